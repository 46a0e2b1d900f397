#pragma once
// A file the client update writes, created by its caller inside an opened folder: written in full,
// and closed with its own check so that a failure the system reports only on close is not lost.
// Closed with its owner otherwise.

#include <unistd.h>

#include <string_view>
#include <utility>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kavesk::mpclient {

class OutputFile {
 public:
  explicit OutputFile(UniqueFd fd) : fd_(std::move(fd)) {}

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
  UniqueFd fd_;
};

}  // namespace kavesk::mpclient
