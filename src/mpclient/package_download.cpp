#include "mpclient/package_download.hpp"

#include <algorithm>
#include <memory>
#include <variant>

#include "core/files.hpp"
#include "core/io_error.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "mpclient/extraction.hpp"
#include "mpclient/staged_install.hpp"
#include "net/transfer.hpp"
#include "net/url.hpp"

namespace kavesk::mpclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A ranged entry is tried three times, whatever failed.
constexpr std::chrono::milliseconds ENTRY_WAITS[] = {1s, 3s};
// Beside the client folder: a run's own staging folder, "KAVESK_MP.staging-{build}-" and a random tail.
constexpr std::string_view STAGING_PREFIX = "KAVESK_MP.staging-";
// The archive: after an attempt that brought bytes the wait is short and the count starts over; two
// attempts in a row without bytes end the address.
constexpr std::chrono::milliseconds ARCHIVE_WAITS[] = {1s, 3s};

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string status_with_reason(long status) {
  const auto reason = reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

// A reply longer than the manifest's size, or, with none stated, than the bound.
std::string_view too_much_text(const std::optional<std::uint64_t>& stated) {
  return stated ? "Сервер отправил больше данных, чем указано в манифесте"
                : "Сервер отправил больше данных, чем разрешено";
}

// ---- changed files only: one ranged request per changed file of the archive

class ChangedFilesDownload {
 public:
  ChangedFilesDownload(const RangedFetch& fetch, const PackageTarget& target, PercentReporter& progress,
                       std::stop_token cancel, const Sleeper& sleep, const std::string& url)
      : fetch_(fetch),
        target_(target),
        progress_(progress),
        cancel_(std::move(cancel)),
        sleep_(sleep),
        url_(url) {}

  CancellableStatus run() {
    if (auto ok = net::valid_url(url_); !ok) return fail("download: " + ok.error());
    const net::HttpClient client(net::download_client_options());
    std::uint64_t total = 0;
    for (const auto& entry : fetch_.files) total += entry.compressedSize;
    progress_.reset(0);
    progress_.set_total(total);
    done_ = 0;
    for (const auto& entry : fetch_.files) {
      if (auto fetched = fetch_entry(client, entry); !fetched) return fetched;
      done_ += entry.compressedSize;
    }
    return {};
  }

 private:
  // The entry's bytes into the part file, then verified into the staging folder; any failure is
  // tried again after the entry's waits. An empty entry needs no request.
  CancellableStatus fetch_entry(const net::HttpClient& client, const IndexedFile& entry) {
    net::TransferRequest request;
    request.url = url_;
    request.size = fetch_.package_size;
    request.range = net::TransferRequest::Range{entry.offset, entry.compressedSize};
    net::RetryPolicy retry;
    retry.waits.assign(std::begin(ENTRY_WAITS), std::end(ENTRY_WAITS));
    retry.retryable = [](const net::TransferFailure&) { return true; };
    retry.sleep = sleep_;
    std::uint64_t received = 0;
    net::TransferProgress progress;
    progress.on_bytes = [&](std::uint64_t stored) {
      received += stored;
      progress_.report(done_ + received);
    };
    auto file = create_unnamed_file_at(target_.staging_folder);
    if (!file) return fail("download: " + io_error_text(file.error()));
    net::FileSink part(file->release(), 0, {});
    request.check_body = [&]() -> std::optional<std::string> {
      if (auto placed = extract_verified_zip_entry(entry, part.fd(), target_.staging_folder); !placed)
        return entry.path + ": " + placed.error();
      return std::nullopt;
    };
    // Each attempt counts the entry from its start again.
    retry.before_wait = [&] { received = 0; };
    auto fetched = net::transfer(client, request, part, retry, progress, cancel_);
    if (fetched) {
      if (auto closed = part.close(); !closed) return fail("download: " + closed.error());
      return {};
    }
    return failure_from(fetched.error(), [&](const net::TransferFailure& failure) {
      return "download: " + failure_text(failure, entry);
    });
  }

  static std::string failure_text(const net::TransferFailure& failure, const IndexedFile& entry) {
    using Kind = net::TransferFailure;
    switch (failure.kind) {
      case Kind::status:
      case Kind::refused:
        return format_text("Сервер не вернул запрошенную часть архива для {} (HTTP {})",
                           {entry.path, status_with_reason(failure.http_status)});
      case Kind::too_much:
        return "Сервер отправил больше данных, чем указано в манифесте";
      case Kind::cut_short:
        return format_text("Загрузка файла {} оборвалась", {entry.path});
      default:
        return failure.text;
    }
  }

  const RangedFetch& fetch_;
  const PackageTarget& target_;
  PercentReporter& progress_;
  std::stop_token cancel_;
  const Sleeper& sleep_;
  const std::string& url_;
  std::uint64_t done_ = 0;
};

// ---- the whole archive: one resumable download

// The room a download asks for before it writes: what the reply announces, or what the signed size
// still leaves, and the bytes the index says it unpacks to. A reply that states no length of an
// archive whose size nothing states could be anything up to the bound, so then the room is asked as
// the file grows instead: for each chunk before it is written, again once the file has taken half of
// what the last answer gave (others may be filling the disk too).
class RoomAskingSink final : public net::Sink {
 public:
  RoomAskingSink(net::FileSink& file, const PackageTarget& target) : file_(file), target_(target) {}

  // Judges the reply's head: a refusal text, or none.
  std::optional<std::string> check_head(const net::ReplyHead& head) {
    stepwise_ = !head.length && !target_.size;
    unasked_ = 0;
    if (!target_.free_space || stepwise_) return std::nullopt;
    const std::uint64_t archive =
        head.length ? *head.length : *target_.size - std::min(*target_.size, head.offset);
    const std::uint64_t needed = archive + target_.unpacked_size.value_or(0);
    if (const auto free = target_.free_space(); free && *free < needed)
      return not_enough_space_text(needed, *free);
    return std::nullopt;
  }

  std::uint64_t held() const override { return file_.held(); }
  Status begin(bool restart) override { return file_.begin(restart); }
  Status write(std::string_view chunk) override {
    if (stepwise_ && target_.free_space && chunk.size() > unasked_) {
      if (auto room = ask_room(chunk.size()); !room) return room;
    }
    unasked_ -= std::min<std::uint64_t>(unasked_, chunk.size());
    return file_.write(chunk);
  }
  Status flush() override { return file_.flush(); }
  Status finish() override { return file_.finish(); }

 private:
  // The text counts what this file holds already on both sides: the room the archive needs so far
  // against the room it had.
  Status ask_room(std::uint64_t chunk) {
    const auto free = target_.free_space();
    if (!free) {
      unasked_ = UNSTATED_PACKAGE_LIMIT;
      return {};
    }
    if (*free < chunk) return fail(not_enough_space_text(held() + chunk, held() + *free));
    unasked_ = *free / 2;
    return {};
  }

  net::FileSink& file_;
  const PackageTarget& target_;
  bool stepwise_ = false;
  std::uint64_t unasked_ = 0;  // bytes that may still be written before the room is asked again
};

class WholeArchiveDownload {
 public:
  WholeArchiveDownload(const PackageTarget& target, PercentReporter& progress, std::stop_token cancel,
                       const Sleeper& sleep, const std::string& url)
      : target_(target), progress_(progress), cancel_(std::move(cancel)), sleep_(sleep), url_(url) {}

  // The archive is downloaded into a file without a name, hashed through its descriptor and unpacked
  // from that same descriptor: what is unpacked is what was hashed.
  CancellableStatus run() {
    auto archive = fetch_archive();
    if (!archive) {
      if (std::holds_alternative<std::string>(archive.error()))
        return fail("download: " + std::get<std::string>(archive.error()));
      return std::unexpected(std::move(archive.error()));
    }
    auto digest = sha256_of_file(archive->get());
    if (!digest) return fail("hash: " + digest.error());
    if (!same_digest(*digest, target_.digest))
      return fail("Хэш загруженного клиента не совпадает с манифестом");
    const auto limit = target_.unpacked_size.value_or(MAX_UNPACKED_PACKAGE);
    if (auto extracted =
            extract_client_package(archive->get(), target_.staging_folder, limit, room_to_unpack());
        !extracted)
      return fail("extract: " + extracted.error());
    return {};
  }

 private:
  // Resumes after a broken reply; a server that answers a resume with the whole archive starts the
  // file over. Never more than the signed size is written.
  Cancellable<UniqueFd> fetch_archive() {
    auto part = create_unnamed_file_at(target_.staging_folder);
    if (!part) return fail(io_error_text(part.error()));
    net::FileSink file(part->release(), 0, {});
    RoomAskingSink sink(file, target_);
    const net::HttpClient client(net::download_client_options());
    net::TransferRequest request;
    request.url = url_;
    request.size = target_.size;
    request.byte_limit = target_.size.value_or(target_.unstated_size_limit);
    request.whole_reply_restarts = true;
    request.check_head = [&sink](const net::ReplyHead& head) { return sink.check_head(head); };
    net::RetryPolicy retry;
    retry.waits.assign(std::begin(ARCHIVE_WAITS), std::end(ARCHIVE_WAITS));
    retry.progress_restarts_waits = true;
    retry.sleep = sleep_;
    progress_.reset(0);
    progress_.set_total(0);
    net::TransferProgress progress;
    progress.percent = &progress_;
    auto fetched = net::transfer(client, request, sink, retry, progress, cancel_);
    if (!fetched)
      return failure_from(fetched.error(),
                          [this](const auto& failure) { return failure_text(failure, target_); });
    if (auto flushed = file.flush(); !flushed) return fail(flushed.error());
    return UniqueFd(file.release());
  }

  // The room for the files the package unpacks to, asked before the first is written.
  RoomCheck room_to_unpack() const {
    if (!target_.free_space) return {};
    return [this](std::uint64_t needed) -> Status {
      if (const auto free = target_.free_space(); free && *free < needed)
        return fail(not_enough_space_text(needed, *free));
      return {};
    };
  }

  static std::string failure_text(const net::TransferFailure& failure, const PackageTarget& target) {
    using Kind = net::TransferFailure;
    switch (failure.kind) {
      case Kind::refused:
        if (!failure.text.empty()) return failure.text;
        [[fallthrough]];
      case Kind::status:
        return format_text("Сервер загрузки клиента вернул HTTP {}", {std::to_string(failure.http_status)});
      case Kind::too_much:
        return std::string(too_much_text(target.size));
      case Kind::cut_short:
        return "Загрузка клиента оборвалась";
      default:
        return failure.text;
    }
  }

  const PackageTarget& target_;
  PercentReporter& progress_;
  std::stop_token cancel_;
  const Sleeper& sleep_;
  const std::string& url_;
};

// What a failed package address left in the staging folder goes; the folder itself stays, held open.
Status clear_staging(const PackageTarget& target) {
  if (const auto error = empty_own_folder(target.staging_folder)) return fail(io_error_text(error));
  return {};
}

// Tries each package address until one gives a verified staging folder.
CancellableStatus download_from_urls(const std::optional<RangedFetch>& ranged, const PackageTarget& target,
                                     const PercentSink& sink, std::stop_token cancel, const Sleeper& sleep) {
  if (ranged && ranged->files.empty()) return {};
  PercentReporter progress(sink, 0);
  std::vector<std::string> failures;
  for (const auto& url : target.urls) {
    progress.reset(0);
    CancellableStatus result = ranged
                                   ? ChangedFilesDownload(*ranged, target, progress, cancel, sleep, url).run()
                                   : WholeArchiveDownload(target, progress, cancel, sleep, url).run();
    if (result) return {};
    if (is_cancelled(result.error())) return result;
    failures.push_back(url_host_for_message(url) + ": " + std::get<std::string>(result.error()));
    if (auto cleared = clear_staging(target); !cleared) return cleared;
    // The page shows the next address from zero, whatever it showed.
    progress.reset();
    progress.send(0);
  }
  std::string joined;
  for (const auto& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
  return fail(joined);
}

}  // namespace

PackageTarget package_target(std::uint64_t build, std::string digest, std::vector<std::string> urls) {
  PackageTarget target;
  target.build = build;
  target.digest = std::move(digest);
  target.urls = std::move(urls);
  return target;
}

Result<OwnFolder> claim_staging_folder(int parent, std::uint64_t build) {
  // Staging folders of runs that ended without cleaning up (the launcher was closed or crashed during
  // an update) hold only downloaded files; every client change runs under the client gate, so none of
  // them is in use.
  remove_own_folders_at(parent, STAGING_PREFIX);
  auto made = make_own_folder_at(parent, std::string(STAGING_PREFIX) + std::to_string(build) + "-");
  if (!made && made.error() == std::errc::file_exists) return fail(std::string(STAGING_REPLACED));
  if (!made) return fail(io_error_text(made.error()));
  return std::move(*made);
}

CancellableStatus download_client_package(const std::optional<RangedFetch>& ranged,
                                          const PackageTarget& target, const PercentSink& progress,
                                          std::stop_token cancel, Sleeper sleep) {
  auto downloaded = download_from_urls(ranged, target, progress, cancel, sleep);
  if (cancel.stop_requested()) return cancelled();
  return downloaded;
}

}  // namespace kavesk::mpclient
