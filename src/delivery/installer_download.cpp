/*
 * Downloads an installer into a file the platform creates, through the shared transfer engine, and
 * turns the engine's failures into the installer's own failure kinds. InstallerSink adapts the
 * file to the engine's sink: a restart truncates the file and zeroes its count, and each write
 * adds to it. The request asks for identity encoding, a byte limit, restarts over the whole reply
 * and redirects to any host. It retries only when the source asks for it. The file is finished
 * only after a transfer that succeeded, and is then handed to the caller.
 */
#include "delivery/installer_download.hpp"

#include <algorithm>

#include "net/sink.hpp"
#include "net/transfer.hpp"

namespace kavesk::delivery {

namespace {

using Failure = InstallerFetchFailure;

// The engine's sink over an installer file: what it holds is what was written since the last start.
class InstallerSink final : public net::Sink {
 public:
  explicit InstallerSink(platform::InstallerFile& file) : file_(file) {}

  std::uint64_t held() const override { return held_; }
  Status begin(bool restart) override {
    // Without a restart, the bytes already written and their count both stay.
    if (!restart) return {};
    held_ = 0;
    return file_.truncate();
  }
  Status write(std::string_view chunk) override {
    if (auto written = file_.write(chunk); !written) return written;
    // Counted only after the file accepted the chunk, so held never includes a failed write.
    held_ += chunk.size();
    return {};
  }
  Status finish() override { return {}; }

 private:
  platform::InstallerFile& file_;
  std::uint64_t held_ = 0;
};

std::string too_large(std::uint64_t limit) {
  return "the installer is larger than " + std::to_string(limit) + " bytes";
}

bool success_status(long status) {
  return status >= 200 && status <= 299;
}

Failure failure_of(const net::TransferFailure& failed, std::uint64_t limit) {
  using Kind = net::TransferFailure::Kind;
  switch (failed.kind) {
    case Kind::cancelled:
      return {Failure::Kind::cancelled, 0, {}};
    case Kind::status:
      return {Failure::Kind::status, failed.http_status, {}};
    case Kind::refused:
      // A refusal with no text and a status outside 2xx is reported as a plain status failure.
      // With a 2xx status it gets a stock text instead.
      if (failed.text.empty() && !success_status(failed.http_status))
        return {Failure::Kind::status, failed.http_status, {}};
      return {Failure::Kind::transfer, failed.http_status,
              failed.text.empty() ? "the reply does not match the request" : failed.text};
    case Kind::too_much:
      // With a limit of 1000 the text reads "the installer is larger than 1000 bytes".
      return {Failure::Kind::transfer, 0, too_large(limit)};
    case Kind::cut_short:
      return {Failure::Kind::transfer, 0, "the reply ended before the installer was complete"};
    case Kind::storage:
      return {Failure::Kind::file, 0, failed.text};
    case Kind::connection:
    case Kind::invalid:
      // Connection and invalid failures fall through to a transfer failure carrying the engine's
      // own status and text.
      break;
  }
  return {Failure::Kind::transfer, failed.http_status, failed.text};
}

std::vector<std::chrono::milliseconds> retry_waits() {
  return {std::begin(net::RETRY_DELAYS), std::end(net::RETRY_DELAYS)};
}

}  // namespace

FetchedInstaller fetch_installer(const platform::Platform& platform, std::string_view name,
                                 const InstallerSource& source, PercentReporter* progress,
                                 std::stop_token stop) {
  auto created = platform.create_installer_file(name);
  // A file that cannot be created is a file failure with the platform's text; nothing is fetched.
  if (!created) return std::unexpected(Failure{Failure::Kind::file, 0, created.error()});
  InstallerSink sink(**created);
  net::install_crypto_provider();
  const net::HttpClient client(source.client);

  net::TransferRequest request;
  request.url = source.url;
  request.headers = source.headers;
  request.byte_limit = source.size_limit;
  request.identity = true;
  request.whole_reply_restarts = true;
  // Unless the source demands 2xx only, any status is accepted.
  request.any_status = !source.success_status_only;
  // The installer's own signature is what protects it, wherever it is served from.
  request.redirects = net::Redirects::any_host;
  // One attempt unless the source asks for retries, which then wait out the engine's delay table
  // through the source's sleep.
  net::RetryPolicy retry = net::single_attempt();
  if (source.retried) {
    retry.waits = retry_waits();
    retry.sleep = source.sleep;
  }
  net::TransferProgress report;
  report.percent = progress;
  const auto done = net::transfer(client, request, sink, retry, report, stop);
  if (!done) return std::unexpected(failure_of(done.error(), source.size_limit));
  // Reached only after a successful transfer; a failed transfer returns above without finishing
  // the file.
  if (auto finished = (*created)->finish(); !finished)
    return std::unexpected(Failure{Failure::Kind::file, 0, finished.error()});
  return std::move(*created);
}

}  // namespace kavesk::delivery
