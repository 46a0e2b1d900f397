#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavesk::test {

LocalHttpServer::LocalHttpServer() {
  // Recorded after the handler ran but before the response is written, so a client that has its
  // answer always finds its request here.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    std::string target = req.path;
    if (!req.params.empty()) {
      target += '?';
      bool first = true;
      for (const auto& [k, v] : req.params) {
        if (!first) target += '&';
        first = false;
        target += k + "=" + v;
      }
    }
    seen_.push_back({req.method, target, req.headers, req.body});
  });
}

LocalHttpServer::~LocalHttpServer() {
  stop();
}

void LocalHttpServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // The socket already listens after the bind; connections wait in its backlog until the loop runs.
  while (!server_.is_running()) std::this_thread::yield();
}

void LocalHttpServer::stop() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string LocalHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t LocalHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

std::string refused_url(std::string_view path) {
  // Bind a port and close it again without listening: nothing answers there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace kavesk::test
