/*
 * Builds a running core for tests and records what the headless shell reports. Commands can be
 * awaited with a time limit through call, or left running through start. The shell's lines are
 * kept under a mutex and read back as a copy.
 */
#include "support/app_fixture.hpp"

#include <chrono>

#include "support/patience.hpp"

namespace kavesk::test {

AppFixture::AppFixture()
    : shell([this](const nlohmann::json& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }) {
  // Like a real machine's, the temporary folder is there before anything is put in it.
  std::filesystem::create_directories(platform.temp);
}

AppFixture::~AppFixture() {
  // Pending tasks are awaited before the main loop stops.
  tasks.wait_idle();
  shell.stop_main_loop();
}

std::future<commands::CallResult> AppFixture::start(std::string_view name, const nlohmann::json& args) {
  // The promise is shared with the callback, so it stays alive for as long as the callback does,
  // even after this call returns.
  auto answer = std::make_shared<std::promise<commands::CallResult>>();
  auto future = answer->get_future();
  commands::dispatch_command(app, name, args,
                             [answer](commands::CallResult r) { answer->set_value(std::move(r)); });
  return future;
}

commands::CallResult AppFixture::call(std::string_view name, const nlohmann::json& args) {
  auto future = start(name, args);
  // A command that never answers records a failure and returns an error, instead of blocking the
  // test.
  if (future.wait_for(patience()) != std::future_status::ready) {
    ADD_FAILURE() << "command " << name << " did not answer";
    return std::unexpected(std::string("no answer"));
  }
  return future.get();
}

std::vector<nlohmann::json> AppFixture::shell_lines() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read it without holding the lock.
  return lines_;
}

std::vector<nlohmann::json> AppFixture::events(std::string_view name) const {
  std::vector<nlohmann::json> out;
  for (const auto& line : shell_lines()) {
    // Only lines whose "event" field equals the name count, and their payloads are collected in
    // the order they were reported.
    if (line.contains("event") && line["event"] == name) out.push_back(line["payload"]);
  }
  return out;
}

}  // namespace kavesk::test
