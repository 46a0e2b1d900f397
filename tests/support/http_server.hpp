#pragma once
// An HTTP server on 127.0.0.1 for tests, on a free port, stopped when the object goes away.
// Handlers are cpp-httplib's; requests are recorded for the test to look at.

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavesk::test {

struct SeenRequest {
  std::string method;
  std::string path;  // with the query, as sent
  httplib::Headers headers;
  std::string body;
};

class LocalHttpServer {
 public:
  LocalHttpServer();
  ~LocalHttpServer();

  httplib::Server& server() { return server_; }
  // Starts listening (call after adding handlers).
  void start();
  void stop();

  int port() const { return port_; }
  std::string url(std::string_view path = "") const;

  std::vector<SeenRequest> requests() const;
  std::size_t request_count() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// An address on which nothing listens: connections to it are refused.
std::string refused_url(std::string_view path = "/");

}  // namespace kavesk::test
