/*
 * Serves test objects over HTTP/1.1 on a loopback socket, one connection at a time on a background
 * thread, and records each request it reads. Tests fill it with put, queue faults with queue, set
 * pacing with slow_down and read back what clients sent with requests. The serving thread shares
 * objects_, faults_, requests_ and the pacing values with those calls under a single mutex. Each
 * accepted connection is read up to the end of its headers, answered once by answer and closed,
 * and the oldest queued fault goes to the next request that arrives.
 */
#pragma once
// A storage mirror on 127.0.0.1 written on raw sockets, so a test decides every byte of a reply
// (cpp-httplib rewrites Content-Range on its own). It serves objects under /game/ the way the real
// store does (If-Match, Range with an exact Content-Range) unless the test queues a fault.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavesk::test {

// What the mirror saw of one request: the path as sent on the request line, and each header under
// its lowercased name, where a repeated name keeps its last value.
struct MirrorRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Queued faults are taken in order, one per request, whatever its path; a request that finds the
// queue empty gets the normal answer.
enum class Fault {
  status_500,
  status_412,
  drop_half,       // announces the whole body, sends half of it, hangs up
  ignore_range,    // answers 200 with the whole object to a ranged request
  wrong_range,     // 206 with a Content-Range one byte off
  wrong_etag,      // a weak tag
  chunked,         // no announced length
  gzip_more_data,  // announced length right, but the decoded body is longer
};

class FakeMirror {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back into port_. The serving thread starts last, once the socket listens.
  FakeMirror() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
  // Setting stopping_ before shutting the socket down makes the blocked accept fail, so serve sees
  // the flag and returns and join can finish.
  ~FakeMirror() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  // The /bucket/game/ prefix here is the one answer strips before looking up an object.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bucket/game/"; }

  // Keys are paths below /bucket/game/, and a later put for the same path replaces both content
  // and tag. The tag is kept bare and wrapped in quotes when served.
  void put(const std::string& path, std::string content, std::string etag) {
    std::lock_guard lock(mutex_);
    objects_[path] = {std::move(content), std::move(etag)};
  }
  // For example, queue(Fault::status_500, 2) makes the next two requests fail.
  void queue(Fault fault, int times = 1) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) faults_.push_back(fault);
  }
  // Returns a copy taken under the lock, so it can be read while the thread keeps serving.
  std::vector<MirrorRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Each reply of a whole object sends its body in pieces this large, one every `pace`.
  void slow_down(std::size_t piece, std::chrono::milliseconds pace) {
    std::lock_guard lock(mutex_);
    piece_ = piece;
    pace_ = pace;
  }

 private:
  struct Stored {
    std::string content;
    std::string etag;
  };

  // A failed accept loops back to test stopping_. Clients are served one after another, so a
  // slowed reply holds back the next connection.
  void serve() {
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  // The reason phrase is a fixed placeholder. Each reply says Connection: close because serve
  // closes the socket after one answer.
  static std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    return out + "\r\n";
  }

  // piece and pace are read once under the lock, so slow_down during a reply does not change it.
  // There is no sleep after the last piece. A send that fails or returns zero ends the reply
  // silently, and MSG_NOSIGNAL keeps a client's hang-up from raising SIGPIPE.
  void send_all(int client, std::string_view bytes) {
    std::size_t piece;
    std::chrono::milliseconds pace;
    {
      std::lock_guard lock(mutex_);
      piece = piece_;
      pace = pace_;
    }
    while (!bytes.empty()) {
      const auto n = ::send(client, bytes.data(), std::min(bytes.size(), piece), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      if (!bytes.empty() && pace.count() > 0) std::this_thread::sleep_for(pace);
    }
  }

  void answer(int client) {
    std::string raw;
    char buffer[4096];
    // Only the headers are read; a request body is never consumed. A peer that closes before the
    // blank line gets no answer.
    while (raw.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
    MirrorRequest request;
    const auto first_space = raw.find(' ');
    // The path is the text between the first and second spaces of the request line.
    request.path = raw.substr(first_space + 1, raw.find(' ', first_space + 1) - first_space - 1);
    for (std::size_t at = raw.find("\r\n") + 2; at < raw.find("\r\n\r\n");) {
      const auto end = raw.find("\r\n", at);
      const std::string line = raw.substr(at, end - at);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value starts at the first non-space after the colon; trailing spaces are kept.
      request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      at = end + 2;
    }
    std::optional<Fault> fault;
    Stored object;
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      // Each request is recorded, and takes a queued fault, before anything decides its answer, so
      // requests that end in 404 or 500 are counted too.
      requests_.push_back(request);
      if (!faults_.empty()) {
        fault = faults_.front();
        faults_.pop_front();
      }
      const std::string prefix = "/bucket/game/";
      if (request.path.starts_with(prefix)) {
        if (auto it = objects_.find(request.path.substr(prefix.size())); it != objects_.end()) {
          object = it->second;
          found = true;
        }
      }
    }
    // Checks run in this order: a queued 500 before the lookup, then 404, then 412. A request
    // without If-Match gets an empty string from operator[], which never equals the quoted tag, so
    // it is refused.
    if (fault == Fault::status_500) return send_all(client, head(500, {{"Content-Length", "0"}}));
    if (!found) return send_all(client, head(404, {{"Content-Length", "0"}}));
    const std::string etag = "\"" + object.etag + "\"";
    if (fault == Fault::status_412 || request.headers["if-match"] != etag) {
      return send_all(client, head(412, {{"Content-Length", "0"}}));
    }
    std::size_t offset = 0;
    if (auto range = request.headers.find("range"); range != request.headers.end()) {
      // substr(6) skips "bytes=", and stoull stops at the '-', so "bytes=400-" gives 400. Any end
      // of the range is ignored.
      offset = std::stoull(range->second.substr(6));
    }
    const std::string body = object.content.substr(offset);
    const std::string length = std::to_string(body.size());
    const auto size = object.content.size();
    // For a 1000-byte object and offset 400 this is "bytes 400-999/1000", with a 600-byte body.
    std::string content_range =
        "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
    // With no fault, value_or picks status_500, which has already returned above, so the switch
    // lands in default and the normal reply follows.
    switch (fault.value_or(Fault::status_500)) {
      case Fault::drop_half:
        // For 1000 bytes from offset 0 it announces 1000, sends 500 and closes.
        return send_all(client,
                        head(offset > 0 ? 206 : 200,
                             {{"Content-Length", length}, {"Content-Range", content_range}, {"ETag", etag}}) +
                            body.substr(0, body.size() / 2));
      case Fault::ignore_range:
        return send_all(
            client, head(200, {{"Content-Length", std::to_string(size)}, {"ETag", etag}}) + object.content);
      case Fault::wrong_range:
        // Only content_range changes, and the code falls through to the normal reply. The wrong
        // value therefore shows only in the 206 of a ranged request; an unranged one gets a plain
        // 200.
        content_range = "bytes " + std::to_string(offset + 1) + "-" + std::to_string(size - 1) + "/" +
                        std::to_string(size);
        break;
      case Fault::wrong_etag:
        return send_all(client, head(200, {{"Content-Length", length}, {"ETag", "W/" + etag}}) + body);
      case Fault::chunked: {
        char hex[32];
        // The whole body goes in one chunk sized in hex, followed by the terminating zero-size
        // chunk.
        std::snprintf(hex, sizeof hex, "%zx", body.size());
        return send_all(client, head(200, {{"Transfer-Encoding", "chunked"}, {"ETag", etag}}) + hex + "\r\n" +
                                    body + "\r\n0\r\n\r\n");
      }
      case Fault::gzip_more_data:
        // `content` is a gzip stream here; what it decodes to is longer than the listed size.
        return send_all(
            client,
            head(200, {{"Content-Length", length}, {"Content-Encoding", "gzip"}, {"ETag", etag}}) + body);
      default:
        break;
    }
    // 206 is sent only when offset is above 0, so "bytes=0-" is answered like a plain GET.
    if (offset > 0) {
      return send_all(
          client,
          head(206, {{"Content-Length", length}, {"Content-Range", content_range}, {"ETag", etag}}) + body);
    }
    send_all(client, head(200, {{"Content-Length", length}, {"ETag", etag}}) + body);
  }

  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the serving thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Stored> objects_;
  std::deque<Fault> faults_;
  std::vector<MirrorRequest> requests_;
  // 1 MiB pieces and a zero pace send each reply without pauses until slow_down changes them.
  std::size_t piece_ = 1 << 20;
  std::chrono::milliseconds pace_{0};
};

}  // namespace kavesk::test
