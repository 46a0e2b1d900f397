/*
 * Serves HTTP/1.1 on a free loopback port from one background thread, one connection at a time,
 * answering from stored objects and redirects and bending each answer by a fault chosen per
 * request. Tests set objects, redirects, faults and pacing through the setters and read back the
 * recorded requests and the body bytes sent; all of this is shared with the serving thread under
 * mutex_. answer() parses and records a request, picks its fault, then writes through send_all(),
 * and each connection is closed after one reply.
 */
#include "support/fault_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>

namespace kavesk::test {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The reason phrase is always X; Connection: close matches serve() closing each client after one
// answer.
std::string head(int status, const HeaderList& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

// Chunk sizes are bare lowercase hex: 65536 gives 10000.
std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

}  // namespace

std::optional<std::string> ServerRequest::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Window bits 16 + 15 ask zlib for a gzip wrapper; compressBound plus 64 bytes leaves room for its
// header and trailer, so one Z_FINISH call can end the stream.
std::string gzip_bytes(std::string_view plain) {
  std::string packed(compressBound(static_cast<uLong>(plain.size())) + 64, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  return packed;
}

// The zeroed address has port 0, so bind takes a free port that getsockname reports; connects made
// before serve() runs wait in the backlog.
FaultServer::FaultServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(fd_, 16);
  thread_ = std::thread([this] { serve(); });
}

// stopping_ is set before the shutdown so that the accept failure the shutdown causes ends serve()
// instead of being retried; join also waits for a connection still being answered.
FaultServer::~FaultServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::string FaultServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Replaces any earlier object at the path; an endless size of 0 marks stored content.
void FaultServer::put(const std::string& path, std::string content, std::optional<std::string> etag) {
  std::lock_guard lock(mutex_);
  objects_[path] = {std::move(content), std::move(etag), 0};
}

void FaultServer::put_endless(const std::string& path, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  objects_[path] = {{}, std::nullopt, size};
}

void FaultServer::redirect(const std::string& path, std::string location) {
  redirect_with_lines(path, {"Location: " + location});
}

// The lines go as written into a 302 head, and a redirect hides an object at the same path.
void FaultServer::redirect_with_lines(const std::string& path, std::vector<std::string> lines) {
  std::lock_guard lock(mutex_);
  redirects_[path] = std::move(lines);
}

void FaultServer::compress_when_accepted(bool on) {
  std::lock_guard lock(mutex_);
  compress_ = on;
}

// Queued faults are used one per request, before the rule; a times below 1 queues nothing.
void FaultServer::queue(Fault fault, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) queued_.push_back(fault);
}

// The rule runs only when the queue is empty, and gets the request's index counting from 0.
void FaultServer::fault_rule(std::function<Fault(std::size_t)> rule) {
  std::lock_guard lock(mutex_);
  rule_ = std::move(rule);
}

void FaultServer::slow_down(std::size_t piece, std::chrono::milliseconds pace) {
  std::lock_guard lock(mutex_);
  piece_ = piece;
  pace_ = pace;
}

std::vector<ServerRequest> FaultServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FaultServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::uint64_t FaultServer::body_bytes_sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void FaultServer::serve() {
  for (;;) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    answer(client);
    ::close(client);
  }
}

// Pacing is read once per call. MSG_NOSIGNAL turns a vanished peer into a failed send instead of
// SIGPIPE, and false tells callers to stop writing. Only bytes sent with body true count toward
// body_bytes_sent(); no pause follows the last piece.
bool FaultServer::send_all(int client, std::string_view bytes, bool body) {
  std::size_t piece;
  std::chrono::milliseconds pace;
  {
    std::lock_guard lock(mutex_);
    piece = piece_;
    pace = pace_;
  }
  while (!bytes.empty()) {
    const auto n = ::send(client, bytes.data(), std::min(bytes.size(), piece), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (body) {
      std::lock_guard lock(mutex_);
      sent_ += static_cast<std::uint64_t>(n);
    }
    if (!bytes.empty() && pace.count() > 0) std::this_thread::sleep_for(pace);
  }
  return true;
}

// A connection that closes before the blank line ending the head gets no reply and is not
// recorded.
void FaultServer::answer(int client) {
  std::string raw;
  char buffer[4096];
  while (raw.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ServerRequest request;
  const auto first_space = raw.find(' ');
  // The path is the token between the first two spaces, query included: GET /a?b=1 HTTP/1.1 gives
  // /a?b=1.
  request.path = raw.substr(first_space + 1, raw.find(' ', first_space + 1) - first_space - 1);
  // Names are lowercased and values lose leading spaces, so Range: bytes=5-9 stores range as
  // bytes=5-9; a repeated header keeps its last value.
  for (std::size_t at = raw.find("\r\n") + 2; at < raw.find("\r\n\r\n");) {
    const auto end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, end - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto value = line.find_first_not_of(' ', colon + 1);
    request.headers[name] = value == std::string::npos ? std::string() : line.substr(value);
    at = end + 2;
  }

  // A request body is read whole before the reply, so closing the socket never resets the reply.
  if (const auto length = request.header("content-length")) {
    const std::size_t wanted = raw.find("\r\n\r\n") + 4 + std::stoull(*length);
    while (raw.size() < wanted) {
      const auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
  }

  Fault fault = Fault::none;
  Stored object;
  bool found = false;
  bool compress = false;
  std::optional<std::vector<std::string>> redirect_lines;
  {
    std::lock_guard lock(mutex_);
    const std::size_t nth = requests_.size();
    requests_.push_back(request);
    if (!queued_.empty()) {
      fault = queued_.front();
      queued_.pop_front();
    } else if (rule_) {
      fault = rule_(nth);
    }
    if (auto it = redirects_.find(request.path); it != redirects_.end()) redirect_lines = it->second;
    if (auto it = objects_.find(request.path); it != objects_.end()) {
      object = it->second;
      found = true;
    }
    compress = compress_;
  }
  // Status faults answer before redirects and the object lookup, so they apply to any path.
  const auto status_only = [&](int status) { send_all(client, head(status, {{"Content-Length", "0"}})); };
  switch (fault) {
    case Fault::status_404:
      return status_only(404);
    case Fault::status_500:
      return status_only(500);
    case Fault::status_503:
      return status_only(503);
    default:
      break;
  }
  if (redirect_lines) {
    std::string raw_head = "HTTP/1.1 302 X\r\nConnection: close\r\nContent-Length: 0\r\n";
    for (const auto& line : *redirect_lines) raw_head += line + "\r\n";
    return (void)send_all(client, raw_head + "\r\n");
  }
  if (!found) return status_only(404);

  // An endless body goes out in 64 KiB chunks: 100000 bytes become chunks of 65536 and 34464. Only
  // chunk data counts as body bytes.
  if (object.endless > 0) {
    if (!send_all(client, head(200, {{"Transfer-Encoding", "chunked"}}))) return;
    const std::string piece(64 * 1024, 'e');
    for (std::uint64_t left = object.endless; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
      if (!send_all(client, hex(n) + "\r\n") ||
          !send_all(client, std::string_view(piece).substr(0, n), true) || !send_all(client, "\r\n"))
        return;
      left -= n;
    }
    send_all(client, "0\r\n\r\n");
    return;
  }

  // A tagged object needs If-Match equal to the quoted tag, else 412; status_412 forces 412 either
  // way, and wrong_etag returns the weak W/ form.
  HeaderList tag;
  if (object.etag) {
    const std::string quoted = "\"" + *object.etag + "\"";
    if (fault == Fault::status_412 || request.header("if-match") != quoted) return status_only(412);
    tag = {{"ETag", fault == Fault::wrong_etag ? "W/" + quoted : quoted}};
  } else if (fault == Fault::status_412) {
    return status_only(412);
  }
  const auto with_tag = [&](HeaderList headers) {
    headers.insert(headers.end(), tag.begin(), tag.end());
    return headers;
  };

  const std::string& all = object.content;
  std::size_t from = 0;
  std::size_t to = all.empty() ? 0 : all.size() - 1;
  // ignore_range and whole_halved answer a ranged request as unranged, with 200 and the whole
  // object.
  const auto range_header = request.header("range");
  const bool ranged =
      range_header.has_value() && fault != Fault::ignore_range && fault != Fault::whole_halved;
  if (ranged) {
    // substr(6) skips bytes= and stoull stops at the dash; an open end keeps the last byte, so
    // bytes=4- of 10 bytes sends bytes 4 to 9 with Content-Range bytes 4-9/10.
    from = std::stoull(range_header->substr(6));
    const auto dash = range_header->find('-');
    if (dash + 1 < range_header->size()) to = std::stoull(range_header->substr(dash + 1));
  }
  std::string body = all.empty() ? std::string() : all.substr(from, to - from + 1);
  std::size_t total = all.size();
  std::size_t named_from = from;
  // wrong_total and wrong_start bend only the Content-Range numbers; extra_byte, short_body and
  // damaged change the body, and Content-Length follows its changed size.
  switch (fault) {
    case Fault::wrong_total:
      total += 1;
      break;
    case Fault::wrong_start:
      named_from += 1;
      break;
    case Fault::extra_byte:
      body += "!";
      break;
    case Fault::short_body:
      body.pop_back();
      break;
    case Fault::damaged:
      body[body.size() / 2] ^= 0x5A;
      break;
    default:
      break;
  }
  HeaderList headers;
  if (ranged) {
    headers.emplace_back("Content-Range", "bytes " + std::to_string(named_from) + "-" + std::to_string(to) +
                                              "/" + std::to_string(total));
  }
  const int status = ranged ? 206 : 200;
  if (fault == Fault::chunked) {
    headers.emplace_back("Transfer-Encoding", "chunked");
    if (send_all(client, head(status, with_tag(headers))))
      send_all(client, hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n", true);
    return;
  }
  // gzip_as_stored labels the body gzip without packing it. Real packing needs
  // compress_when_accepted(true), an unranged request with no fault and gzip in Accept-Encoding,
  // and then Content-Length is the packed size.
  if (fault == Fault::gzip_as_stored) headers.emplace_back("Content-Encoding", "gzip");
  const auto accepts = request.header("accept-encoding").value_or("");
  if (compress && !ranged && fault == Fault::none && accepts.find("gzip") != std::string::npos) {
    body = gzip_bytes(body);
    headers.emplace_back("Content-Encoding", "gzip");
  }
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  // The full Content-Length is announced but only half the body is sent (none for drop_at_start)
  // before closing: a 10-byte body sends 5.
  if (fault == Fault::drop_half || fault == Fault::drop_at_start || fault == Fault::whole_halved) {
    const std::size_t sent = fault == Fault::drop_at_start ? 0 : body.size() / 2;
    if (send_all(client, head(status, with_tag(headers))))
      send_all(client, std::string_view(body).substr(0, sent), true);
    return;
  }
  if (send_all(client, head(status, with_tag(headers)))) send_all(client, body, true);
}

}  // namespace kavesk::test
