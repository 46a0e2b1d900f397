#pragma once
// A launcher core wired to a stand-in of the community site on 127.0.0.1: the fake OS layer, the
// headless shell, and calls through the real dispatcher.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "platform/fake/fake_platform.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::test {

using Json = nlohmann::json;
using commands::CallResult;

class AccountFixture : public ::testing::Test {
 public:
  AccountFixture()
      : platform_(temp_.path()),
        shell_([this](const Json& line) {
          std::lock_guard lock(lines_mutex_);
          lines_.push_back(line);
        }),
        app_(state_, shell_, platform_, tasks_) {}

  ~AccountFixture() override {
    // Commands still waiting (on a captcha) are stopped before the state they use goes away.
    tasks_.shutdown();
  }

  // Starts the stand-in site and points the launcher at it; `suffix` is appended to the base.
  void start_site(std::string suffix = "") {
    site_.start();
    set_base(site_.url() + suffix);
  }
  void set_base(const std::string& base) {
    std::lock_guard lock(platform_.mutex);
    platform_.environment["KAVESK_AUTH_URL"] = base;
  }

  std::future<CallResult> start(const std::string& name, Json args = Json::object()) {
    auto answer = std::make_shared<std::promise<CallResult>>();
    auto future = answer->get_future();
    commands::dispatch_command(app_, name, args, [answer](CallResult r) { answer->set_value(std::move(r)); });
    return future;
  }
  CallResult call(const std::string& name, Json args = Json::object()) {
    return start(name, std::move(args)).get();
  }

  std::vector<Json> shell_lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    for (const auto& line : shell_lines()) {
      if (line.value("event", "") == name) out.push_back(line);
    }
    return out;
  }

  // Waits until the shell shows a view with that label (the command runs on its own thread).
  ::testing::AssertionResult wait_for_view(const std::string& label) {
    // The shell reports a view once it is in place, so the line means it can be navigated.
    return test::eventually([&] {
             for (const auto& line : shell_lines()) {
               if (line.value("shell", "") == "view" && line.value("label", "") == label) return true;
             }
             return false;
           })
           << ": no view " << label;
  }

  // Adds a handler to the stand-in site that records the request (raw target, headers, body)
  // before answering, so a test that has its reply also sees the request.
  void serve(const std::string& method, const std::string& pattern, httplib::Server::Handler handler) {
    auto recorded = [this, handler](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(seen_mutex_);
        seen_.push_back({req.method, req.target, req.headers, req.body});
      }
      handler(req, res);
    };
    if (method == "GET") {
      site_.server().Get(pattern, recorded);
    } else {
      site_.server().Post(pattern, recorded);
    }
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }
  std::size_t request_count() { return requests().size(); }

  std::vector<SeenRequest> requests_to(std::string_view path) {
    std::vector<SeenRequest> out;
    for (auto& r : requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  std::optional<std::string> stored_blob() {
    std::lock_guard lock(platform_.mutex);
    const auto it = platform_.credentials.find("KAVESK/launcher-session");
    if (it == platform_.credentials.end()) return std::nullopt;
    return it->second;
  }

  std::optional<AuthSession> session() {
    std::lock_guard lock(state_.session_lock);
    return state_.session_value;
  }

  TempDir temp_;
  platform::FakePlatform platform_;
  std::mutex lines_mutex_;
  std::vector<Json> lines_;
  HeadlessShell shell_;
  AppState state_;
  TaskRunner tasks_;
  App app_;
  std::mutex seen_mutex_;
  std::vector<SeenRequest> seen_;
  LocalHttpServer site_;
};

inline Json json_body(const SeenRequest& request) {
  return Json::parse(request.body);
}

inline std::string header(const SeenRequest& request, const std::string& name) {
  const auto it = request.headers.find(name);
  return it == request.headers.end() ? std::string("<none>") : it->second;
}

// Replies with the status, the body and its content type.
inline httplib::Server::Handler reply_with(int status, std::string body,
                                           std::string content_type = "application/json") {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  };
}

}  // namespace kavesk::test
