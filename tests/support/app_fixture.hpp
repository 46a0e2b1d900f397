#pragma once
// A running core without a window: fake OS layer in a temporary folder, the headless shell, the
// shared state and a task runner, with a way to call a command and wait for its answer.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "commands/dispatch.hpp"
#include "platform/fake/fake_platform.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace kavesk::test {

class AppFixture : public ::testing::Test {
 protected:
  AppFixture();
  ~AppFixture() override;

  // Calls the command and waits for its answer (task commands answer from their own thread).
  commands::CallResult call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
  // Starts the command and gives the future of its answer, for tests that act while it runs.
  std::future<commands::CallResult> start(std::string_view name,
                                          const nlohmann::json& args = nlohmann::json::object());

  // Everything the shell reported: events and window actions, in order.
  std::vector<nlohmann::json> shell_lines() const;
  std::vector<nlohmann::json> events(std::string_view name) const;

  TempDir dir;
  platform::FakePlatform platform{dir.path()};
  HeadlessShell shell;
  AppState state;
  TaskRunner tasks;
  App app{state, shell, platform, tasks};

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> lines_;
};

}  // namespace kavesk::test
