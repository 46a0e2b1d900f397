/*
 * Downloads an installer over HTTP into a file the platform creates, enforcing a byte limit and an
 * optional rule that only 2xx replies count. fetch_installer wires two callbacks into the request.
 * on_head empties the file and resets the counters for each reply, retried ones included, and
 * refuses a stated length above the limit. on_body counts and writes the chunks. A callback that
 * stops records its reason in refused, which after send returns is checked after cancellation but
 * ahead of the transport error it caused.
 */
#include "update/installer_download.hpp"

#include <charconv>

#include "core/text.hpp"

namespace kavesk::update {

namespace {

using Failure = InstallerFetchFailure;

bool success_status(long status) {
  return status >= 200 && status <= 299;
}

// Only the first Content-Length header counts, matched case-insensitively. Surrounding spaces are
// trimmed: " 42 " gives 42, while an empty value, "42x" or a number past uint64 gives nullopt.
std::optional<std::uint64_t> stated_length(const net::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!iequals_ascii(name, "Content-Length")) continue;
    const auto text = trim_ascii(value);
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

std::string too_large(std::uint64_t limit) {
  return "the installer is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

FetchedInstaller fetch_installer(const platform::Platform& platform, std::string_view name,
                                 const InstallerSource& source, PercentReporter* progress, std::stop_token stop) {
  auto created = platform.create_installer_file(name);
  if (!created) return std::unexpected(Failure{Failure::Kind::file, 0, created.error()});
  auto& file = **created;

  std::optional<Failure> refused;
  bool keep = true;
  std::uint64_t received = 0;
  net::HttpRequest request;
  request.url = source.url;
  request.headers = source.headers;
  request.headers.emplace_back("Accept-Encoding", "identity");
  request.cancel = stop;
  // Every reply (a retry's too) starts the file over. The body of a reply that is no installer is
  // read past, so the retry rule still sees its status.
  request.on_head = [&](long status, const net::Headers& headers) {
    received = 0;
    // With success_status_only off, every body is kept. With it on, a non-2xx body is still read
    // and counted against the limit, but it is not written and sets no progress total.
    keep = success_status(status) || !source.success_status_only;
    if (auto emptied = file.truncate(); !emptied) {
      refused = Failure{Failure::Kind::file, 0, emptied.error()};
      return false;
    }
    const auto length = stated_length(headers);
    // A missing or unreadable length passes here and leaves the total at 0; the body check still
    // enforces the limit.
    if (length && *length > source.size_limit) {
      refused = Failure{Failure::Kind::transfer, 0, too_large(source.size_limit)};
      return false;
    }
    if (progress && keep) progress->set_total(length.value_or(0));
    return true;
  };
  request.on_body = [&](long, std::string_view chunk) {
    // Comparing against limit minus received cannot overflow, because received never exceeds the
    // limit. With limit 100 and 90 received, a 10-byte chunk passes and an 11-byte chunk is
    // refused.
    if (chunk.size() > source.size_limit - received) {
      refused = Failure{Failure::Kind::transfer, 0, too_large(source.size_limit)};
      return false;
    }
    received += chunk.size();
    // Skipped bodies still count toward the limit above before being dropped.
    if (!keep) return true;
    if (auto written = file.write(chunk); !written) {
      refused = Failure{Failure::Kind::file, 0, written.error()};
      return false;
    }
    if (progress) progress->report(received);
    return true;
  };

  net::install_crypto_provider();
  const net::HttpClient client(source.client);
  const auto response =
      source.retried ? net::send_with_retry(client, request, source.sleep) : client.send(request);
  // A stop comes first, so a cancelled transfer reports cancelled even if a callback also recorded
  // a refusal.
  if (stop.stop_requested()) return std::unexpected(Failure{Failure::Kind::cancelled, 0, {}});
  if (refused) return std::unexpected(*refused);
  if (!response) return std::unexpected(Failure{Failure::Kind::transfer, 0, net::error_chain_text(response.error())});
  if (source.success_status_only && !success_status(response->status))
    return std::unexpected(Failure{Failure::Kind::status, response->status, {}});
  // The file is finished only after every check has passed; the created handle then goes back to
  // the caller.
  if (auto finished = file.finish(); !finished)
    return std::unexpected(Failure{Failure::Kind::file, 0, finished.error()});
  return std::move(*created);
}

}  // namespace kavesk::update
