#include "game/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/text.hpp"
#include "deployment.hpp"
#include "game/download_target.hpp"

namespace kavesk::game {
namespace {

// The part file while an attempt writes to it; closed however the attempt ends.
class PartFile {
 public:
  PartFile() = default;
  explicit PartFile(int fd) : fd_(fd) {}
  PartFile(PartFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PartFile& operator=(PartFile&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::error_code write_all(std::string_view bytes) const { return kavesk::write_all(fd_, bytes); }
  std::error_code flush_to_disk() const { return ::fsync(fd_) == 0 ? std::error_code() : last_os_error(); }
  std::expected<std::uint64_t, std::error_code> length() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return std::unexpected(last_os_error());
    return static_cast<std::uint64_t>(info.st_size);
  }

 private:
  int fd_ = -1;
};

std::expected<PartFile, std::error_code> open_fd(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(last_os_error());
  return PartFile(fd);
}

bool empty_regular_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_regular_file(status) && fs::file_size(path, ec) == 0 && !ec;
}

// A started file is continued; a new one is created, or taken over when it exists but is empty
// (a run that was stopped between creating it and its first chunk).
std::expected<PartFile, std::error_code> open_part_file(const fs::path& part, std::uint64_t offset) {
  if (offset > 0) return open_fd(part, O_WRONLY | O_APPEND);
  auto created = open_fd(part, O_WRONLY | O_CREAT | O_EXCL);
  if (created || created.error() != std::errc::file_exists || !empty_regular_file(part)) return created;
  return open_fd(part, O_WRONLY | O_APPEND);
}

bool retryable_status(long status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// How one attempt goes on after the mirror's answer (or its silence).
struct Verdict {
  enum Kind { go_on, retry, final } kind = go_on;
  std::string text;
};

Verdict final_failure(std::string text) {
  return {Verdict::final, std::move(text)};
}

// The length the reply announces for its body; none when it does not (chunked, or unreadable).
std::optional<std::uint64_t> announced_length(const net::HttpResponse& head) {
  if (head.header("Transfer-Encoding")) return std::nullopt;
  const auto lengths = head.headers_named("Content-Length");
  if (lengths.size() != 1 || lengths[0].empty() || lengths[0].size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : lengths[0]) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string in_quotes(std::string_view tag) {
  return "\"" + std::string(tag) + "\"";
}

// The mirror must prove it serves exactly the listed version, from exactly the offset asked for.
Verdict judge_reply(const net::HttpResponse& head, const Object& entry, std::uint64_t offset) {
  if (retryable_status(head.status)) return {Verdict::retry, {}};
  if (head.status == 412)
    return final_failure("Сборка игры в хранилище изменилась. Проверьте обновления лаунчера");
  const auto unexpected = [&] {
    return final_failure(format_text("Хранилище вернуло неожиданные данные для {} (HTTP {})",
                                     {entry.path, std::to_string(head.status)}));
  };
  if (offset > 0) {
    const std::string range = "bytes " + std::to_string(offset) + "-" + std::to_string(entry.size - 1) + "/" +
                              std::to_string(entry.size);
    if (head.status != 206 || head.header("Content-Range") != range) return unexpected();
  } else if (head.status != 200) {
    return unexpected();
  }
  if (announced_length(head) != entry.size - offset) return unexpected();
  if (head.header("ETag") != in_quotes(entry.etag)) return unexpected();
  return {};
}

std::string percent_encoded_segment(std::string_view segment) {
  // The URL standard's path segment set: C0 controls, space, the characters below, and non-ASCII.
  static constexpr std::string_view encoded = " \"#<>?`{}/%";
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || encoded.find(ch) != std::string_view::npos) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

enum class Attempt { done, retry };

// One request, from reading the offset to a complete part file. The outer failure is final.
Result<Attempt> attempt_transfer(const FileTransfer& transfer, const TransferContext& context,
                                 DownloadCounters& counters) {
  const Object& entry = transfer.entry;
  auto saved = saved_file_len(transfer.part, entry);
  if (!saved) return fail(saved.error());
  const std::uint64_t offset = saved->value_or(0);

  if (saved->has_value() && offset == entry.size) {
    // Complete on an earlier run, which stopped before giving it its name.
    auto file = open_fd(transfer.part, O_WRONLY | O_APPEND);
    if (!file) return fail(save_error_text(transfer.part, io_error_text(file.error())));
    if (auto ec = file->flush_to_disk()) return fail(save_error_text(transfer.part, io_error_text(ec)));
    return Attempt::done;
  }

  Verdict verdict;
  PartFile file;
  bool head_judged = false;
  std::uint64_t written = offset;

  // Judges the reply and opens the part file before the first byte is taken.
  const auto accept_head = [&](const net::HttpResponse& head) {
    head_judged = true;
    verdict = judge_reply(head, entry, offset);
    if (verdict.kind != Verdict::go_on) return false;
    auto opened = open_part_file(transfer.part, offset);
    if (!opened) {
      verdict = final_failure(save_error_text(transfer.part, io_error_text(opened.error())));
      return false;
    }
    const auto length = opened->length();
    if (!length) {
      verdict = final_failure(save_error_text(transfer.part, io_error_text(length.error())));
      return false;
    }
    if (*length != offset) {
      verdict = final_failure(format_text("Локальный файл {} изменился во время скачивания", {entry.path}));
      return false;
    }
    file = std::move(*opened);
    return true;
  };

  net::HttpRequest request;
  request.url = game_file_url(context.base_url, entry.path);
  request.headers.emplace_back("If-Match", in_quotes(entry.etag));
  if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  request.cancel = context.cancel;
  request.on_head = [&](long status, const net::Headers& headers) {
    net::HttpResponse head;
    head.status = status;
    head.headers = headers;
    return accept_head(head);
  };
  request.on_body = [&](long, std::string_view chunk) {
    if (chunk.empty()) return true;
    if (chunk.size() > entry.size - written) {
      verdict = final_failure(format_text("Хранилище прислало лишние данные для {}", {entry.path}));
      return false;
    }
    if (auto ec = file.write_all(chunk)) {
      verdict = final_failure(save_error_text(transfer.part, io_error_text(ec)));
      return false;
    }
    written += chunk.size();
    counters.retrying = false;
    counters.downloaded += chunk.size();
    return true;
  };

  const auto reply = context.client.send(request);
  if (context.cancel.stop_requested()) return fail(std::string(TRANSFER_PAUSED));
  // A reply without a body never reached the sink: judge it now.
  if (!head_judged && reply) accept_head(*reply);
  if (verdict.kind == Verdict::final) return fail(verdict.text);
  if (verdict.kind == Verdict::retry || !reply || written != entry.size) return Attempt::retry;
  if (auto ec = file.flush_to_disk()) return fail(save_error_text(transfer.part, io_error_text(ec)));
  counters.retrying = false;
  return Attempt::done;
}

}  // namespace

std::string storage_base_url() {
  std::string host(deployment::storageMirrorHost);
  while (host.ends_with('/')) host.pop_back();
  return host + "/" + std::string(deployment::storageMirrorBucket) + "/game/";
}

std::string game_file_url(std::string_view base_url, std::string_view list_path) {
  std::string url(base_url);
  for (std::size_t start = 0;;) {
    const auto slash = list_path.find('/', start);
    if (start > 0) url += '/';
    url += percent_encoded_segment(list_path.substr(start, slash - start));
    if (slash == std::string_view::npos) return url;
    start = slash + 1;
  }
}

Status transfer_game_file(const FileTransfer& transfer, const TransferContext& context,
                          DownloadCounters& counters) {
  std::size_t retries = 0;
  for (;;) {
    const std::uint64_t start_mark = counters.downloaded;
    auto attempt = attempt_transfer(transfer, context, counters);
    if (!attempt) return fail(attempt.error());
    if (*attempt == Attempt::done) break;
    // An attempt that brought data starts the waits over.
    const std::size_t index = counters.downloaded > start_mark ? 0 : retries;
    if (index >= GAME_RETRY_DELAYS.size()) {
      return fail("Связь с хранилищем прервалась. Нажмите «Продолжить», чтобы докачать игру");
    }
    counters.retrying = true;
    if (!context.sleep(GAME_RETRY_DELAYS[index], context.cancel)) return fail(std::string(TRANSFER_PAUSED));
    retries = index + 1;
  }
  std::error_code ec;
  fs::rename(transfer.part, transfer.target, ec);
  if (ec) return fail(save_error_text(transfer.target, io_error_text(ec)));
  return {};
}

}  // namespace kavesk::game
