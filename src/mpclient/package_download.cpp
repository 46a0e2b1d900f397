#include "mpclient/package_download.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <variant>

#include "core/io_error.hpp"
#include "core/text.hpp"
#include "mpclient/extraction.hpp"
#include "mpclient/output_file.hpp"
#include "net/http.hpp"
#include "shell/shell.hpp"

namespace kavesk::mpclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view CANCELLED = "Обновление отменено.";

// done × 100 must not overflow for any 64-bit byte count.
__extension__ using Wide = unsigned __int128;
constexpr std::chrono::milliseconds ENTRY_WAITS[] = {1s, 3s};

// A failed road: its text, or the cancel that ended it.
struct Cancelled {};
using RoadResult = std::expected<void, std::variant<std::string, Cancelled>>;

std::unexpected<std::variant<std::string, Cancelled>> road_failure(std::string text) {
  return std::unexpected(std::variant<std::string, Cancelled>(std::move(text)));
}
std::unexpected<std::variant<std::string, Cancelled>> road_cancelled() {
  return std::unexpected(std::variant<std::string, Cancelled>(Cancelled{}));
}

// Sends a whole percent only when it changed; nothing while the total is unknown.
class Progress {
 public:
  explicit Progress(const ClientProgressSink& sink) : sink_(sink) {}

  void restart(std::uint64_t total) {
    total_ = total;
    last_ = 0;
  }
  void set_total(std::uint64_t total) { total_ = total; }
  void report(std::uint64_t done) {
    if (total_ == 0) return;
    const auto whole = static_cast<Wide>(done) * 100 / total_;
    const auto percent = static_cast<std::uint8_t>(std::min<Wide>(whole, 100));
    if (percent == last_) return;
    last_ = percent;
    if (sink_) sink_(percent);
  }
  void send_zero() {
    if (sink_) sink_(0);
  }

 private:
  const ClientProgressSink& sink_;
  std::uint64_t total_ = 0;
  std::uint8_t last_ = 0;
};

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

// A header value the launcher compares as text: visible ASCII and tabs only.
std::optional<std::string> visible_header(const net::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!iequals_ascii(key, name)) continue;
    const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 32 && b <= 126);
    });
    if (!visible) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The body length the reply states, when the bytes written will be exactly those (not re-encoded).
std::uint64_t stated_length(const net::Headers& headers) {
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, "Content-Encoding") && !iequals_ascii(trim_ascii(value), "identity")) return 0;
  }
  for (const auto& [key, value] : headers) {
    if (!iequals_ascii(key, "Content-Length")) continue;
    try {
      return std::stoull(std::string(trim_ascii(value)));
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

Status valid_url(std::string_view url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  const std::string text(url);
  const CURLUcode rc =
      parsed ? curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// ---- ranged road: one request per changed file

class RangedRoad {
 public:
  RangedRoad(const RangedFetch& fetch, const PackageTarget& target, Progress& progress,
             std::stop_token cancel, const Sleeper& sleep, const std::string& url)
      : fetch_(fetch),
        target_(target),
        progress_(progress),
        cancel_(std::move(cancel)),
        sleep_(sleep),
        url_(url) {}

  RoadResult run() {
    auto client = net::build_http_client();
    if (!client) return road_failure("download: " + client.error());
    if (auto ok = valid_url(url_); !ok) return road_failure("download: " + ok.error());
    std::uint64_t total = 0;
    for (const auto& entry : fetch_.files) total += entry.compressedSize;
    progress_.restart(total);
    done_ = 0;
    for (const auto& entry : fetch_.files) {
      if (auto fetched = fetch_with_retries(*client, entry); !fetched) return fetched;
      done_ += entry.compressedSize;
    }
    return {};
  }

 private:
  RoadResult fetch_with_retries(const net::HttpClient& client, const IndexedFile& entry) {
    for (std::size_t attempt = 0;; ++attempt) {
      auto fetched = fetch_entry(client, entry);
      if (fetched) return {};
      if (std::holds_alternative<Cancelled>(fetched.error())) return road_cancelled();
      if (attempt == std::size(ENTRY_WAITS))
        return road_failure("download: " + std::get<std::string>(fetched.error()));
      if (!sleep_(ENTRY_WAITS[attempt], cancel_)) return road_cancelled();
    }
  }

  RoadResult fetch_entry(const net::HttpClient& client, const IndexedFile& entry) {
    if (entry.compressedSize != 0) {
      if (auto body = fetch_range(client, entry); !body) return body;
    }
    if (auto placed = extract_verified_zip_entry(entry, target_.partial_file, target_.staging_folder);
        !placed)
      return road_failure(entry.path + ": " + placed.error());
    return {};
  }

  RoadResult fetch_range(const net::HttpClient& client, const IndexedFile& entry) {
    const std::uint64_t end = entry.offset + entry.compressedSize - 1;
    const std::string expected_range = "bytes " + std::to_string(entry.offset) + "-" + std::to_string(end) +
                                       "/" + std::to_string(fetch_.package_size);
    std::optional<OutputFile> file;
    std::optional<std::string> failure;
    std::uint64_t received = 0;
    const auto judge = [&](long status, const net::Headers& headers) -> bool {
      if (status != 206 || visible_header(headers, "Content-Range") != expected_range) {
        failure = format_text("Сервер не вернул запрошенную часть архива для {} (HTTP {})",
                              {entry.path, status_with_reason(status)});
        return false;
      }
      auto created = OutputFile::create(target_.partial_file);
      if (!created) {
        failure = created.error();
        return false;
      }
      file.emplace(std::move(*created));
      return true;
    };

    net::HttpRequest request;
    request.url = url_;
    request.headers = {{"Range", "bytes=" + std::to_string(entry.offset) + "-" + std::to_string(end)},
                       {"Accept-Encoding", "identity"}};
    request.cancel = cancel_;
    request.on_head = judge;
    request.on_body = [&](long, std::string_view chunk) {
      received += chunk.size();
      if (received > entry.compressedSize) {
        failure = "Сервер отправил больше данных, чем указано в манифесте";
        return false;
      }
      if (auto written = file->write(chunk); !written) {
        failure = written.error();
        return false;
      }
      progress_.report(done_ + received);
      return true;
    };
    auto reply = client.send(request);
    if (cancel_.stop_requested()) return road_cancelled();
    if (failure) return road_failure(*failure);
    if (!reply) return road_failure(net::error_chain_text(reply.error()));
    if (!file && !judge(reply->status, reply->headers)) return road_failure(*failure);
    if (auto closed = file->close(); !closed) return road_failure(closed.error());
    if (received != entry.compressedSize)
      return road_failure(format_text("Загрузка файла {} оборвалась", {entry.path}));
    return {};
  }

  const RangedFetch& fetch_;
  const PackageTarget& target_;
  Progress& progress_;
  std::stop_token cancel_;
  const Sleeper& sleep_;
  const std::string& url_;
  std::uint64_t done_ = 0;
};

// ---- whole-package road: resumable download of the archive

class WholeRoad {
 public:
  WholeRoad(const PackageTarget& target, Progress& progress, std::stop_token cancel, const Sleeper& sleep,
            const std::string& url)
      : target_(target), progress_(progress), cancel_(std::move(cancel)), sleep_(sleep), url_(url) {}

  RoadResult run() {
    auto fetched = fetch_archive();
    if (!fetched) {
      if (std::holds_alternative<std::string>(fetched.error()))
        return road_failure("download: " + std::get<std::string>(fetched.error()));
      return fetched;
    }
    auto digest = sha256_file(target_.package_archive);
    if (!digest) return road_failure("hash: " + digest.error());
    if (!same_digest(*digest, target_.digest))
      return road_failure("Хэш загруженного клиента не совпадает с манифестом");
    if (auto extracted = extract_client_package(target_.package_archive, target_.staging_folder); !extracted)
      return road_failure("extract: " + extracted.error());
    return {};
  }

 private:
  // How an attempt's reply is taken.
  enum class Take { append, restart, refuse };

  Take judge(long status, const net::Headers& headers, std::uint64_t resume_from) const {
    if (resume_from > 0 && status == 206) {
      const auto range = visible_header(headers, "Content-Range");
      if (range && range->starts_with("bytes " + std::to_string(resume_from) + "-")) return Take::append;
      return Take::refuse;
    }
    if (status >= 200 && status <= 299 && status != 206) return Take::restart;
    return Take::refuse;
  }

  // Begins taking a reply: a whole reply replaces what the file held.
  Status begin(Take take, const net::Headers& headers) {
    if (take != Take::restart) return {};
    if (done_ > 0) {
      if (auto emptied = file_->truncate(); !emptied) return emptied;
      done_ = 0;
    }
    total_ = stated_length(headers);
    progress_.set_total(total_);
    return {};
  }

  RoadResult fetch_archive() {
    auto client = net::build_http_client();
    if (!client) return road_failure(client.error());
    std::error_code ec;
    fs::create_directories(target_.partial_file.parent_path(), ec);
    if (ec) return road_failure(io_error_text(ec));
    auto created = OutputFile::create(target_.partial_file);
    if (!created) return road_failure(created.error());
    file_.emplace(std::move(*created));
    done_ = 0;
    total_ = 0;
    progress_.restart(0);
    std::uint64_t attempts_without_progress = 0;
    for (;;) {
      const std::uint64_t resume_from = done_;
      auto attempt = run_attempt(*client, resume_from);
      if (attempt) break;
      auto& failure = attempt.error();
      if (failure.cancelled) return road_cancelled();
      if (failure.fatal) return road_failure(failure.text);
      std::chrono::milliseconds wait = 1s;
      if (done_ > resume_from) {
        attempts_without_progress = 0;
      } else if (++attempts_without_progress > 1) {
        return road_failure(failure.text);
      } else {
        wait = 3s;
      }
      if (!sleep_(wait, cancel_)) return road_cancelled();
    }
    if (auto closed = file_->close(); !closed) return road_failure(closed.error());
    file_.reset();
    fs::rename(target_.partial_file, target_.package_archive, ec);
    if (ec) return road_failure(io_error_text(ec));
    return {};
  }

  struct AttemptFailure {
    std::string text;
    bool fatal = false;  // ends the URL without another attempt
    bool cancelled = false;
  };

  std::expected<void, AttemptFailure> run_attempt(const net::HttpClient& client, std::uint64_t resume_from) {
    std::optional<Take> taking;  // the take of a 2xx reply whose body arrived during this attempt
    std::optional<std::string> write_failure;
    net::HttpRequest request;
    request.url = url_;
    if (resume_from > 0)
      request.headers = {{"Range", "bytes=" + std::to_string(resume_from) + "-"},
                         {"Accept-Encoding", "identity"}};
    request.cancel = cancel_;
    // Retried replies (a 5xx) pass through here too: only a reply that is taken reaches the file.
    request.on_head = [&](long status, const net::Headers& headers) {
      const Take take = judge(status, headers, resume_from);
      if (take == Take::refuse) return true;
      if (auto begun = begin(take, headers); !begun) {
        write_failure = begun.error();
        return false;
      }
      taking = take;
      return true;
    };
    request.on_body = [&](long status, std::string_view chunk) {
      if (!taking || status < 200 || status > 299) return true;
      if (auto written = file_->write(chunk); !written) {
        write_failure = written.error();
        return false;
      }
      done_ += chunk.size();
      progress_.report(done_);
      return true;
    };
    auto reply = net::send_with_retry(client, request, sleep_);
    if (cancel_.stop_requested()) return std::unexpected(AttemptFailure{"", false, true});
    if (write_failure) return std::unexpected(AttemptFailure{*write_failure, true});
    if (!reply) {
      // A failure once the reply's head arrived is this attempt's; one before any reply ends the URL.
      return std::unexpected(
          AttemptFailure{net::error_chain_text(reply.error()), !reply.error().response_started});
    }
    const Take take = judge(reply->status, reply->headers, resume_from);
    if (take == Take::refuse)
      return std::unexpected(AttemptFailure{
          format_text("Сервер загрузки клиента вернул HTTP {}", {std::to_string(reply->status)}), true});
    if (!taking) {
      // A reply without a body: it still says what the file holds.
      if (auto begun = begin(take, reply->headers); !begun)
        return std::unexpected(AttemptFailure{begun.error(), true});
    }
    if (total_ == 0 || done_ >= total_) return {};
    return std::unexpected(AttemptFailure{"Загрузка клиента оборвалась"});
  }

  const PackageTarget& target_;
  Progress& progress_;
  std::stop_token cancel_;
  const Sleeper& sleep_;
  const std::string& url_;
  std::optional<OutputFile> file_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
};

// Tries each package address until one gives a verified staging folder.
std::expected<void, std::variant<std::string, Cancelled>> download_from_urls(
    const std::optional<RangedFetch>& ranged, const PackageTarget& target, const ClientProgressSink& sink,
    std::stop_token cancel, const Sleeper& sleep) {
  if (ranged && ranged->files.empty()) return {};
  Progress progress(sink);
  std::vector<std::string> failures;
  for (const auto& url : target.urls) {
    progress.restart(0);
    RoadResult result = ranged ? RangedRoad(*ranged, target, progress, cancel, sleep, url).run()
                               : WholeRoad(target, progress, cancel, sleep, url).run();
    if (result) return {};
    if (std::holds_alternative<Cancelled>(result.error())) return result;
    failures.push_back(url_host_for_message(url) + ": " + std::get<std::string>(result.error()));
    remove_quietly(target.package_archive);
    std::error_code ec;
    if (fs::exists(target.staging_folder, ec)) {
      fs::remove_all(target.staging_folder, ec);
      if (ec) return road_failure(io_error_text(ec));
    }
    progress.send_zero();
  }
  std::string joined;
  for (const auto& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
  return road_failure(joined);
}

}  // namespace

ClientProgressSink download_progress_event(Shell& shell) {
  return [&shell](std::uint8_t percent) { shell.emit("redm:download:progress", percent); };
}

ClientProgressSink launch_status_progress(LaunchStatusSink report) {
  return [report = std::move(report)](std::uint8_t percent) {
    report(format_text("Обновление мультиплеера: {}%", {std::to_string(percent)}), percent);
  };
}

PackageTarget package_target(const fs::path& client_dir, std::uint64_t build, std::string digest,
                             std::vector<std::string> urls) {
  const std::string number = std::to_string(build);
  fs::path archive = client_dir / ("client-" + number + ".zip");
  fs::path partial = archive;
  partial.replace_extension("zip.download");
  return {build,
          std::move(digest),
          std::move(urls),
          std::move(archive),
          std::move(partial),
          client_dir.parent_path() / ("KAVESK_MP.staging-" + number)};
}

Result<DownloadOutcome> download_client_package(const std::optional<RangedFetch>& ranged,
                                                const PackageTarget& target,
                                                const ClientProgressSink& progress, std::stop_token cancel,
                                                Sleeper sleep) {
  auto downloaded = download_from_urls(ranged, target, progress, cancel, sleep);
  if (cancel.stop_requested()) return DownloadOutcome::cancelled;
  if (!downloaded) {
    if (std::holds_alternative<Cancelled>(downloaded.error())) return DownloadOutcome::cancelled;
    return fail(std::get<std::string>(downloaded.error()));
  }
  return DownloadOutcome::done;
}

Result<std::uint64_t> download_and_install_client(const ClientInstallRequest& request,
                                                  const ClientInstallSteps& steps) {
  std::optional<RangedFetch> ranged;
  if (request.file_index) {
    auto selected = steps.select_files_to_fetch(request.file_index->files, request.client_dir, request.quick);
    if (request.cancel.stop_requested()) return fail(std::string(CANCELLED));
    if (!selected) return fail("scan: " + selected.error());
    if (*selected) ranged = RangedFetch{request.file_index->packageSize, std::move(**selected)};
  }
  auto downloaded =
      download_from_urls(ranged, request.target, request.progress, request.cancel, request.sleep);
  if (!downloaded) {
    if (std::holds_alternative<Cancelled>(downloaded.error())) return fail(std::string(CANCELLED));
    return fail(std::get<std::string>(downloaded.error()));
  }
  if (request.cancel.stop_requested()) return fail(std::string(CANCELLED));
  if (auto closed = steps.ensure_game_closed(); !closed) return fail(closed.error());
  std::error_code ec;
  if (fs::is_directory(request.target.staging_folder, ec)) {
    if (auto installed = steps.install_staged_client(request.target.staging_folder, request.client_dir,
                                                     request.target.build);
        !installed)
      return fail("install: " + installed.error());
  }
  if (ranged) return static_cast<std::uint64_t>(ranged->files.size());
  return request.file_index ? static_cast<std::uint64_t>(request.file_index->files.size()) : 0;
}

}  // namespace kavesk::mpclient
