#include "game/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "deployment.hpp"
#include "game/download_target.hpp"
#include "net/transfer.hpp"
#include "net/url.hpp"

namespace kavesk::game {
namespace {

bool empty_regular_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_regular_file(status) && fs::file_size(path, ec) == 0 && !ec;
}

// The part file: continued when started, created when new, or taken over when it exists but is
// empty (a run that was stopped between creating it and its first chunk). It must still hold
// exactly the bytes counted before the request; `changed` tells that it does not.
Result<int> open_part_file(const fs::path& part, std::uint64_t offset, bool& changed) {
  const auto failed = [&](std::error_code ec) { return fail(io_error_text(ec)); };
  const auto open_fd = [&](int flags) { return ::open(part.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644); };
  UniqueFd fd(offset > 0 ? open_fd(O_WRONLY | O_APPEND) : open_fd(O_WRONLY | O_CREAT | O_EXCL));
  if (!fd && offset == 0 && errno == EEXIST && empty_regular_file(part))
    fd.reset(open_fd(O_WRONLY | O_APPEND));
  if (!fd) return failed(last_os_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(last_os_error());
  if (static_cast<std::uint64_t>(info.st_size) != offset) {
    changed = true;
    return fail("changed");
  }
  return fd.release();
}

// The part file as the disk holds it at the start of every attempt: a file removed or cut short
// between two attempts is continued from what is left of it (from byte 0 when it is gone), never
// written through the descriptor of the attempt before. The counters follow the bytes on disk.
class PartFile final : public net::Sink {
 public:
  PartFile(const FileTransfer& transfer, DownloadCounters& counters)
      : transfer_(transfer), counters_(counters) {}

  std::uint64_t held() const override { return file_ ? file_->held() : 0; }

  Status reload() override {
    std::optional<std::uint64_t> before;
    if (file_) {
      before = file_->held();
      auto closed = file_->close();
      file_.reset();
      if (!closed) return closed;
    }
    auto saved = saved_file_len(transfer_.part, transfer_.entry);
    if (!saved) {
      worded_ = true;
      return fail(saved.error());
    }
    const std::uint64_t offset = saved->value_or(0);
    if (before && *before != offset) counters_.downloaded += offset - *before;  // wraps down when it shrank
    file_.emplace([this, offset] { return open_part_file(transfer_.part, offset, changed_); }, offset,
                  net::FileSink::Options{.durable = true});
    return {};
  }
  Status begin(bool restart) override { return file_->begin(restart); }
  Status write(std::string_view chunk) override { return file_->write(chunk); }
  Status flush() override { return file_ ? file_->flush() : Status{}; }
  Status finish() override { return file_->finish(); }
  Status close() { return file_ ? file_->close() : Status{}; }

  // The file's length differs from what the attempt measured before its request.
  bool changed() const { return changed_; }
  // The failure's text is already the player's.
  bool worded() const { return worded_; }

 private:
  const FileTransfer& transfer_;
  DownloadCounters& counters_;
  std::optional<net::FileSink> file_;
  bool changed_ = false;
  bool worded_ = false;
};

// The text the player reads for a failure that ends the file's transfer.
std::string final_text(const net::TransferFailure& failure, const FileTransfer& transfer,
                       const PartFile& part) {
  using Kind = net::TransferFailure;
  const Object& entry = transfer.entry;
  if (failure.retryable) return "Связь с хранилищем прервалась. Нажмите «Продолжить», чтобы докачать игру";
  switch (failure.kind) {
    case Kind::refused:
      if (failure.http_status == 412)
        return "Сборка игры в хранилище изменилась. Проверьте обновления лаунчера";
      return format_text("Хранилище вернуло неожиданные данные для {} (HTTP {})",
                         {entry.path, std::to_string(failure.http_status)});
    case Kind::too_much:
      return format_text("Хранилище прислало лишние данные для {}", {entry.path});
    case Kind::storage:
      if (part.worded()) return failure.text;
      if (part.changed()) return format_text("Локальный файл {} изменился во время скачивания", {entry.path});
      return save_error_text(transfer.part, failure.text);
    default:
      return "Связь с хранилищем прервалась. Нажмите «Продолжить», чтобы докачать игру";
  }
}

}  // namespace

std::string storage_base_url() {
  std::string host(deployment::storageMirrorHost);
  while (host.ends_with('/')) host.pop_back();
  return host + "/" + std::string(deployment::storageMirrorBucket) + "/game/";
}

std::string game_file_url(std::string_view base_url, std::string_view list_path) {
  return net::url_with_path(base_url, list_path);
}

CancellableStatus transfer_game_file(const FileTransfer& transfer, const TransferContext& context,
                                     DownloadCounters& counters) {
  const Object& entry = transfer.entry;

  // The mirror must prove it serves exactly the listed version, from exactly the offset asked for.
  net::TransferRequest request;
  request.url = game_file_url(context.base_url, entry.path);
  request.headers.emplace_back("If-Match", "\"" + entry.etag + "\"");
  request.size = entry.size;
  request.require_length = true;
  request.etag = entry.etag;

  PartFile part(transfer, counters);
  net::RetryPolicy retry;
  retry.waits.assign(GAME_RETRY_DELAYS.begin(), GAME_RETRY_DELAYS.end());
  retry.progress_restarts_waits = true;
  retry.sleep = context.sleep;
  retry.before_wait = [&counters] { counters.retrying = true; };
  net::TransferProgress progress;
  progress.on_bytes = [&counters](std::uint64_t stored) {
    counters.retrying = false;
    counters.downloaded += stored;
  };

  const auto done = net::transfer(context.client, request, part, retry, progress, context.cancel);
  if (!done) {
    return failure_from(done.error(), [&](const net::TransferFailure& failure) {
      return final_text(failure, transfer, part);
    });
  }
  // Complete, also when a retry wait found the part file already whole.
  counters.retrying = false;
  if (auto closed = part.close(); !closed) return fail(save_error_text(transfer.part, closed.error()));
  std::error_code ec;
  fs::rename(transfer.part, transfer.target, ec);
  if (ec) return fail(save_error_text(transfer.target, io_error_text(ec)));
  return {};
}

}  // namespace kavesk::game
