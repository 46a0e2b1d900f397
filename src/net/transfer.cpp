/*
 * Runs a GET into a sink with retries: transfer hands each try to with_retries, which calls
 * attempt with a flag for the last one. Each attempt reloads the sink, plans its offset and limit
 * from the request and what the sink holds, and sends a Range header when it asks for part of the
 * object. The reply head is judged in the on_head callback before the sink's begin is called and
 * any chunk is written. After the reply the sink is flushed whatever happened; then cancel, a
 * recorded verdict, client errors and a short body are checked, in that order, before finish and
 * the caller's body check.
 */
#include "net/transfer.hpp"

#include <utility>

#include "net/retry.hpp"

namespace kavesk::net {
namespace {

using namespace std::chrono_literals;

// Every failure starts as not retryable; transfer sets the flag from the policy once the attempt
// has ended.
TransferFailure failure(TransferFailure::Kind kind, std::string text = {}, long status = 0) {
  return TransferFailure{kind, std::move(text), status, false};
}

// What one attempt is about: where its body starts and how much the sink may hold.
struct Plan {
  std::uint64_t offset = 0;               // first byte asked for
  std::optional<std::uint64_t> limit;     // most bytes the sink may hold
  std::optional<std::uint64_t> complete;  // the bytes the sink holds once the body is complete
};

// Limit and complete count bytes the sink holds, not reply bytes. A range with first 1000 and
// length 500 gives offset 1000, limit 500 (unless byte_limit is set), complete 500. Without a
// range the attempt resumes where the sink ends: a sink holding 300 bytes of a 1000-byte object
// gives offset 300, limit 1000, complete 1000.
Plan plan_attempt(const TransferRequest& request, const Sink& sink) {
  Plan plan;
  if (request.range) {
    plan.offset = request.range->first;
    plan.limit = request.byte_limit.value_or(request.range->length);
    plan.complete = request.range->length;
  } else {
    plan.offset = sink.held();
    // byte_limit wins over size; with neither set, the limit is empty and no limit check runs.
    plan.limit = request.byte_limit ? request.byte_limit : request.size;
    plan.complete = request.size;
  }
  return plan;
}

// How a head is taken: the failure that ends the attempt, or whether the sink starts over.
struct Judgement {
  std::optional<TransferFailure> refusal;
  bool restart = false;
};

// `last`: no attempt follows this one.
Judgement judge(const TransferRequest& request, const Plan& plan, const ReplyHead& head, bool last) {
  const auto refuse = [&](std::string text = {}) {
    return Judgement{failure(TransferFailure::refused, std::move(text), head.status), false};
  };
  // any_status has no effect on ranges. A status that retryable_status accepts fails the attempt
  // as `status`, except on the last attempt with any_status, where it is taken as the object.
  const bool any_status = request.any_status && !request.range;
  if (retryable_status(head.status) && !(any_status && last))
    return {failure(TransferFailure::status, {}, head.status), false};
  Judgement taken;
  // Where the body the reply brings starts within the sink.
  std::uint64_t start = request.range ? 0 : plan.offset;
  // Something partial was asked for, so a 206 must name exactly those bytes: offset 300 of a
  // 1000-byte object needs Content-Range 300-999/1000.
  if (request.range || plan.offset > 0) {
    if (head.status == 206) {
      const auto& range = head.content_range;
      if (!range || range->first != plan.offset) return refuse();
      if (request.range && range->last != plan.offset + request.range->length - 1) return refuse();
      if (!request.range && request.size && range->last != *request.size - 1) return refuse();
      if (request.size && range->complete != request.size) return refuse();
      // A range attempt asks for the whole part again, so the sink drops what it held; a resume
      // keeps it.
      taken.restart = request.range.has_value();
    } else if (!request.range && (any_status || (head.status == 200 && request.whole_reply_restarts))) {
      taken.restart = true;
      start = 0;
    } else {
      return refuse();
    }
  } else if (head.status != 200 && !any_status) {
    return refuse();
  }
  // The length still to come: size 1000 with start 300 gives 700. With an unknown size, or a start
  // beyond it, there is none, and require_length then refuses any head.
  const auto missing = [&]() -> std::optional<std::uint64_t> {
    if (request.range) return request.range->length;
    if (request.size && *request.size >= start) return *request.size - start;
    return std::nullopt;
  }();
  if (request.require_length && (!head.length || head.length != missing)) return refuse();
  // A missing ETag header never equals the quoted tag, so it is refused too.
  if (request.etag && head.header("ETag") != "\"" + *request.etag + "\"") return refuse();
  // Checked only for identity encoding, where announced bytes are stored bytes. The length is
  // compared first so the subtraction cannot wrap: limit 1000, start 300, length 800 gives 300 >
  // 200, so too_much.
  if (plan.limit && head.length && identity_encoded(*head.headers) &&
      (*head.length > *plan.limit || start > *plan.limit - *head.length))
    return {failure(TransferFailure::too_much, {}, head.status), false};
  // The caller's check runs only after every built-in check has passed.
  if (request.check_head) {
    if (auto refusal = request.check_head(head)) return refuse(std::move(*refusal));
  }
  return taken;
}

// The attempt, the bytes it stored, and whether the sink now ends beyond where it started: bytes
// that only replace what a whole reply threw away are no progress.
struct Attempted {
  TransferResult result;
  std::uint64_t stored = 0;
  bool advanced = false;
};

Attempted attempt(const HttpClient& client, const TransferRequest& request, Sink& sink,
                  const TransferProgress& progress, const std::stop_token& cancel, bool last) {
  Attempted end;
  // Reloaded before planning, so the offset reflects what the storage holds now.
  if (auto reloaded = sink.reload(); !reloaded) {
    end.result = std::unexpected(failure(TransferFailure::storage, reloaded.error()));
    return end;
  }
  const Plan plan = plan_attempt(request, sink);
  const std::uint64_t held_before = sink.held();
  std::optional<TransferFailure> verdict;
  bool judged = false;

  // Judges the head and readies the sink before the first byte is taken.
  const auto accept = [&](long status, const Headers& headers) {
    // Marks the head as seen, so a reply that never called on_head is judged after send.
    judged = true;
    ReplyHead head{status, &headers, announced_length(headers), std::nullopt, plan.offset};
    if (auto range = header_value(headers, "Content-Range")) head.content_range = parse_content_range(*range);
    Judgement judgement = judge(request, plan, head, last);
    if (judgement.refusal) {
      verdict = std::move(judgement.refusal);
      return false;
    }
    // The sink starts only once the head has passed, so a refused reply leaves it as it was.
    if (auto begun = sink.begin(judgement.restart); !begun) {
      verdict = failure(TransferFailure::storage, begun.error(), status);
      return false;
    }
    // Whole-object transfers of known size count against the size; otherwise a total is set only
    // when the sink is empty after begin, from an identity-encoded announced length, else 0.
    if (progress.percent) {
      if (request.size && !request.range) {
        progress.percent->set_total(*request.size);
      } else if (sink.held() == 0) {
        const bool counted = head.length && identity_encoded(headers);
        progress.percent->set_total(counted ? *head.length : 0);
      }
    }
    return true;
  };

  // finish runs first so check_body sees the whole stored body.
  const auto complete = [&] {
    if (auto finished = sink.finish(); !finished)
      return TransferResult(std::unexpected(failure(TransferFailure::storage, finished.error())));
    if (request.check_body) {
      if (auto refusal = request.check_body())
        return TransferResult(std::unexpected(failure(TransferFailure::invalid, std::move(*refusal))));
    }
    return TransferResult();
  };

  // Nothing to ask for: an empty part, or an object the sink holds whole already (an empty object is
  // still asked for: its reply proves the tag).
  if ((request.range && request.range->length == 0) ||
      (!request.range && request.size && sink.held() > 0 && sink.held() == *request.size)) {
    // An empty part still starts the sink with restart true, dropping any bytes it held, and
    // completes without a request.
    if (auto begun = sink.begin(request.range.has_value()); !begun) {
      end.result = std::unexpected(failure(TransferFailure::storage, begun.error()));
      return end;
    }
    end.result = complete();
    return end;
  }

  HttpRequest http;
  http.url = request.url;
  http.headers = request.headers;
  // Both ends are inclusive: first 1000 with length 500 asks for bytes=1000-1499; a resume asks
  // open-ended from the offset.
  if (request.range) {
    http.headers.emplace_back("Range", "bytes=" + std::to_string(request.range->first) + "-" +
                                           std::to_string(request.range->first + request.range->length - 1));
  } else if (plan.offset > 0) {
    http.headers.emplace_back("Range", "bytes=" + std::to_string(plan.offset) + "-");
  }
  // Forced whenever stored bytes must line up with offsets or sizes, which compressed bodies would
  // break.
  http.identity = request.identity || request.range || request.size || plan.offset > 0;
  http.redirects = request.redirects;
  http.cancel = cancel;
  // No reply body is longer than what the sink may hold; without a limit the client's cap holds.
  http.max_body = plan.limit;
  http.on_head = accept;
  http.on_body = [&](long, std::string_view chunk) {
    if (chunk.empty()) return true;
    // Room left is limit minus held, floored at 0 so it cannot wrap: limit 1000, held 900, a
    // 200-byte chunk ends as too_much before anything is written.
    if (plan.limit && chunk.size() > *plan.limit - std::min(*plan.limit, sink.held())) {
      verdict = failure(TransferFailure::too_much);
      return false;
    }
    if (auto written = sink.write(chunk); !written) {
      verdict = failure(TransferFailure::storage, written.error());
      return false;
    }
    // Counts this attempt's bytes only, compared with the announced length at the end.
    end.stored += chunk.size();
    if (progress.on_bytes) progress.on_bytes(chunk.size());
    if (progress.percent) progress.percent->report(sink.held());
    return true;
  };

  const HttpResult reply = client.send(http);
  // Taken right after send, before the flush, from what the sink reports it holds.
  end.advanced = sink.held() > held_before;
  // Flushed even after a failure, so partial bytes are kept for the next attempt; a flush error is
  // reported only when nothing failed first.
  if (auto flushed = sink.flush(); !flushed && !verdict)
    verdict = failure(TransferFailure::storage, flushed.error());
  // Cancel outranks any verdict or client error.
  if (cancel.stop_requested()) {
    end.result = std::unexpected(failure(TransferFailure::cancelled));
    return end;
  }
  if (verdict) {
    end.result = std::unexpected(std::move(*verdict));
    return end;
  }
  // The client stopped because the body passed max_body.
  if (!reply && reply.error().too_large) {
    end.result = std::unexpected(failure(TransferFailure::too_much, {}, reply.error().status));
    return end;
  }
  if (!reply) {
    end.result = std::unexpected(failure(TransferFailure::connection, error_chain_text(reply.error())));
    return end;
  }
  // A reply without a body never reached the sink: judge it now.
  if (!judged && !accept(reply->status, reply->headers)) {
    // accept sets a verdict on every path that returns false.
    end.result = std::unexpected(std::move(*verdict));
    return end;
  }
  const auto announced = identity_encoded(reply->headers) ? announced_length(reply->headers) : std::nullopt;
  // For a range, complete is the part's length: a 1000-byte object that ends with 990 held is
  // cut_short, which the default policy retries.
  const bool short_of_size = plan.complete && sink.held() < *plan.complete;
  const bool short_of_reply = announced && end.stored < *announced;
  if (short_of_size || short_of_reply) {
    end.result = std::unexpected(failure(TransferFailure::cut_short, {}, reply->status));
    return end;
  }
  end.result = complete();
  return end;
}

}  // namespace

// The default retry rule; refusals, limits, storage, check_body failures and cancel end the
// transfer.
bool transient_failure(const TransferFailure& failure) {
  return failure.kind == TransferFailure::connection || failure.kind == TransferFailure::status ||
         failure.kind == TransferFailure::cut_short;
}

// No waits: with_retries makes one attempt.
RetryPolicy single_attempt() {
  return RetryPolicy{};
}

// result always holds the latest attempt's outcome. A grown sink sends again_afresh when the
// policy asks, restarting the waits; a cancel that with_retries reports overrides the stored
// result.
TransferResult transfer(const HttpClient& client, const TransferRequest& request, Sink& sink,
                        const RetryPolicy& retry, const TransferProgress& progress, std::stop_token cancel) {
  TransferResult result;
  const RetryEnd ended = with_retries(
      retry.waits, retry.sleep, cancel,
      [&](bool last) {
        Attempted end = attempt(client, request, sink, progress, cancel, last);
        result = std::move(end.result);
        if (result) return AttemptEnd::final;
        TransferFailure& failed = result.error();
        if (failed.kind == TransferFailure::cancelled) return AttemptEnd::final;
        failed.retryable = retry.retryable ? retry.retryable(failed) : false;
        if (!failed.retryable) return AttemptEnd::final;
        return retry.progress_restarts_waits && end.advanced ? AttemptEnd::again_afresh : AttemptEnd::again;
      },
      retry.before_wait);
  if (ended == RetryEnd::cancelled) return std::unexpected(failure(TransferFailure::cancelled));
  return result;
}

HttpClientOptions download_client_options() {
  HttpClientOptions options;
  options.connect_timeout = 15s;
  options.read_timeout = 30s;
  options.receive_buffer = 512 * 1024;
  return options;
}

}  // namespace kavesk::net
