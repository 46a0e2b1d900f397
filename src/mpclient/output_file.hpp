#pragma once
// A file the client update writes: created empty, written in full, and closed with its own check so
// that a failure the system reports only on close is not lost. Closed with its owner otherwise.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kavesk::mpclient {

class OutputFile {
 public:
  static Result<OutputFile> create(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(io_error_text(last_os_error()));
    return OutputFile(fd);
  }

  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&&) = delete;

  Status write(std::string_view bytes) {
    if (auto error = write_all(fd_.get(), bytes)) return fail(io_error_text(error));
    return {};
  }

  // Empties the file and writes from its start again.
  Status truncate() {
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
      return fail(io_error_text(last_os_error()));
    return {};
  }

  Status close() {
    if (auto error = fd_.close()) return fail(io_error_text(error));
    return {};
  }

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace kavesk::mpclient
