#include "net/sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "core/files.hpp"
#include "core/io_error.hpp"

namespace kavesk::net {
namespace {

// Small chunks are gathered into writes this large; a chunk this large goes straight to the file.
constexpr std::size_t WRITE_BUFFER = 1u << 20;
// A durable file hands its bytes to the disk in windows this large while it grows, and waits for the
// window before, so that the dirty pages stay few and the final flush has little left to do.
constexpr std::uint64_t WRITEBACK_WINDOW = 16u << 20;

Status io_failure() {
  return fail(io_error_text(last_os_error()));
}

}  // namespace

FileSink::FileSink(int fd, std::uint64_t offset, Options options)
    : fd_(fd), offset_(offset), options_(options) {}

FileSink::FileSink(Opener open, std::uint64_t offset, Options options)
    : open_(std::move(open)), offset_(offset), options_(options) {}

FileSink FileSink::create(const std::filesystem::path& path, Options options) {
  return FileSink(
      [path]() -> Result<int> {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail(io_error_text(last_os_error()));
        return fd;
      },
      0, options);
}

FileSink::FileSink(FileSink&& other) noexcept
    : fd_(std::move(other.fd_)),
      open_(std::move(other.open_)),
      offset_(other.offset_),
      written_(other.written_),
      on_file_(other.on_file_),
      handed_(other.handed_),
      settled_(other.settled_),
      buffer_(std::move(other.buffer_)),
      options_(other.options_) {}

FileSink::~FileSink() {
  if (fd_) (void)flush();
}

int FileSink::release() {
  return fd_.release();
}

Status FileSink::close() {
  if (!fd_) return {};
  if (auto flushed = flush(); !flushed) return flushed;
  if (const auto error = fd_.close()) return fail(io_error_text(error));
  return {};
}

Status FileSink::begin(bool restart) {
  if (!fd_) {
    if (!open_) return fail("the file is closed");
    auto opened = open_();
    if (!opened) return fail(opened.error());
    fd_.reset(*opened);
  }
  if (restart) {
    buffer_.clear();
    offset_ = written_ = on_file_ = handed_ = settled_ = 0;
    if (::ftruncate(fd_.get(), 0) != 0) return io_failure();
  }
  if (::lseek(fd_.get(), static_cast<off_t>(offset_ + on_file_), SEEK_SET) < 0) return io_failure();
  return {};
}

Status FileSink::write(std::string_view chunk) {
  written_ += chunk.size();
  if (buffer_.empty() && chunk.size() >= WRITE_BUFFER / 2) {
    if (auto error = write_all(fd_.get(), chunk)) return fail(io_error_text(error));
    on_file_ += chunk.size();
  } else {
    if (buffer_.capacity() < WRITE_BUFFER) buffer_.reserve(WRITE_BUFFER);
    buffer_.append(chunk);
    if (buffer_.size() >= WRITE_BUFFER / 2) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
  }
  if (options_.durable) start_writeback(false);
  return {};
}

Status FileSink::flush() {
  if (buffer_.empty() || !fd_) return {};
  if (auto error = write_all(fd_.get(), buffer_)) return fail(io_error_text(error));
  on_file_ += buffer_.size();
  buffer_.clear();
  return {};
}

void FileSink::start_writeback(bool final) {
  // Only what this sink wrote; the bytes before the offset were made durable by whoever wrote them.
  if (!final && on_file_ - handed_ < WRITEBACK_WINDOW) return;
  // Waits for the window handed over last time, then starts the new one without waiting.
  if (handed_ > settled_) {
    ::sync_file_range(fd_.get(), static_cast<off_t>(offset_ + settled_),
                      static_cast<off_t>(handed_ - settled_),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    settled_ = handed_;
  }
  if (on_file_ > handed_) {
    ::sync_file_range(fd_.get(), static_cast<off_t>(offset_ + handed_),
                      static_cast<off_t>(on_file_ - handed_), SYNC_FILE_RANGE_WRITE);
    handed_ = on_file_;
  }
}

Status FileSink::finish() {
  if (!fd_) return fail("the file is closed");
  if (auto flushed = flush(); !flushed) return flushed;
  if (options_.durable) {
    start_writeback(true);
    if (::fsync(fd_.get()) != 0) return io_failure();
  }
  return {};
}

Status MemorySink::begin(bool restart) {
  if (restart) bytes_.clear();
  return {};
}

Status MemorySink::write(std::string_view chunk) {
  if (chunk.size() > cap_ - bytes_.size()) return fail("the reply is larger than allowed");
  bytes_.append(chunk);
  return {};
}

}  // namespace kavesk::net
