#pragma once
// The one resumable transfer every download goes through: a GET into a sink, its reply head judged
// before a byte is stored, a byte limit, progress, cancel, and retries by the caller's own waits.
// Each attempt continues from what the sink holds; a whole reply to a resume starts the sink over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/progress.hpp"
#include "net/http.hpp"
#include "net/reply_head.hpp"
#include "net/sink.hpp"

namespace kavesk::net {

// A reply's head as the checks see it, its length headers already read strictly.
struct ReplyHead {
  long status = 0;
  const Headers* headers = nullptr;
  std::optional<std::uint64_t> length;  // the announced body length
  std::optional<ContentRange> content_range;
  std::uint64_t offset = 0;  // the first byte asked for

  std::optional<std::string> header(std::string_view name) const { return header_value(*headers, name); }
};

struct TransferRequest {
  std::string url;
  Headers headers;  // sent as given (If-Match, say)
  // The object's full size when known: a ranged reply must name it, and the sink never holds more.
  std::optional<std::uint64_t> size;
  // A part of the object (`length` bytes from `first`) instead of the object from the sink's length
  // on. Each attempt asks for all of it again; an empty part is complete without a request.
  struct Range {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
  };
  std::optional<Range> range;
  // Most bytes the sink may hold; more ends the transfer (too_much). Defaults to `size`.
  std::optional<std::uint64_t> byte_limit;
  // The reply must announce exactly the length still missing.
  bool require_length = false;
  // The reply's ETag must be this tag, in quotes.
  std::optional<std::string> etag;
  // A whole reply (200) to a resume starts the sink over instead of being refused.
  bool whole_reply_restarts = false;
  // The reply is the object whatever its status (a host's error page, which the caller's own check
  // of the content then refuses). A 408, 429 or 5xx is still retried; the last attempt's is kept.
  // A reply other than 206 to a resume starts the sink over. Not for parts of an object.
  bool any_status = false;
  // The body exactly as stored (no compression). Forced on for ranges and known sizes.
  bool identity = false;
  Redirects redirects = Redirects::same_host;
  // The caller's own checks of an accepted head: a refusal text, or none to go on.
  std::function<std::optional<std::string>(const ReplyHead&)> check_head;
  // The caller's check of the finished sink (its content, say): a failure text, or none.
  std::function<std::optional<std::string>()> check_body;
};

// How one attempt, or the whole transfer, ended badly.
struct TransferFailure {
  enum Kind {
    cancelled,   // the stop token fired
    connection,  // no reply, or the reply broke off (text: the transport's chain)
    status,      // a 408, 429 or 5xx status
    refused,     // the head did not pass the checks (text: a check_head refusal, else empty)
    too_much,    // more bytes than the limit, announced or sent
    cut_short,   // the reply ended before the body was complete
    storage,     // the sink failed (text: its text)
    invalid,     // check_body refused (text: its text)
  } kind = connection;
  std::string text;
  long http_status = 0;    // the reply's status, when there was one
  bool retryable = false;  // as judged by the policy
};

inline bool is_cancel(const TransferFailure& failure) {
  return failure.kind == TransferFailure::cancelled;
}

using TransferResult = std::expected<void, TransferFailure>;

// Whether a failed attempt is tried again. Connection trouble, a cut-short body and the 408/429/5xx
// statuses are, by default.
bool transient_failure(const TransferFailure& failure);

struct RetryPolicy {
  // The waits between attempts; their number fixes the attempts (one more).
  std::vector<std::chrono::milliseconds> waits;
  // An attempt that left the sink holding more than before it starts the waits over from the first;
  // a whole reply to a resume that breaks off again is no progress, however much it brought.
  bool progress_restarts_waits = false;
  std::function<bool(const TransferFailure&)> retryable = transient_failure;
  Sleeper sleep = sleep_for;
  // Told before each wait (the game download shows "retrying" from then until bytes arrive).
  std::function<void()> before_wait;
};

// No retries: one attempt.
RetryPolicy single_attempt();

struct TransferProgress {
  // Told of every byte count stored (the bytes of this chunk).
  std::function<void(std::uint64_t stored)> on_bytes;
  // Reports the sink's bytes against the object's size (or the announced length of a whole reply).
  PercentReporter* percent = nullptr;
};

// Runs the transfer into the sink until it completes, fails for good, runs out of retries, or is
// cancelled. The failure returned is the last attempt's.
TransferResult transfer(const HttpClient& client, const TransferRequest& request, Sink& sink,
                        const RetryPolicy& retry, const TransferProgress& progress, std::stop_token cancel);

// The client of the long downloads (the game's files, the client's packages): connection time-out
// 15 s, 30 s of silence as the read time-out, no limit on the whole request; large receive buffers.
HttpClientOptions download_client_options();

}  // namespace kavesk::net
