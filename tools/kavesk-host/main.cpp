// kavesk-host: the launcher's core behind a shell without a window, speaking JSON lines on standard
// input and output. Used to drive the commands by hand and from scripts.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "app/app_state_setup.hpp"
#include "commands/dispatch.hpp"
#include "core/json_record.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/posix/posix_platform.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

using kavesk::json::Json;

// Printed for any command-line argument; main exits 0 only when that argument is --help.
constexpr const char* help_text =
    R"(kavesk-host: the KAVESK launcher core without a window, one JSON object per line.

Input (standard input):
  {"id": N, "cmd": NAME, "args": {...}}   call a command; "args" may be left out for {}
  {"dialog": "/some/path"}                 the answer of the next folder or file dialog
  {"dialog": null}                         the next dialog is closed without a choice

Output (standard output):
  {"id": N, "reply": VALUE}                the command's reply
  {"id": N, "error": TEXT}                 the call failed (unknown command, bad argument, ...)
  {"event": NAME, "payload": VALUE}        an event sent to the page
  {"shell": ACTION, ...}                   a window action: show, hide, minimize, close, tray, exit,
                                           dialog, view, closeView, open (an address for the desktop)
  {"input": TEXT}                          a line that could not be read

At the end of input the host waits for the running commands, then exits 0.

The real operating-system layer is used, except the credential store and the registry, which live in
memory, loaded from and saved to the JSON file named by KAVESK_HOST_STATE when it is set:
  {"credentials": {TARGET: SECRET}, "registry": {"HKEY_CURRENT_USER\\KEY": {VALUE: TEXT}}}
)";

// Keys in the state file carry this prefix, while keys in memory do not; load strips it and save
// adds it back.
constexpr std::string_view hkcu = "HKEY_CURRENT_USER\\";

// Every output line goes through one lock, so replies, events and shell actions written at once
// never interleave. Each line is flushed so a script reading the pipe sees it at once.
class Output {
 public:
  void write(const Json& line) {
    std::lock_guard lock(mutex_);
    std::cout << kavesk::json::dump_compact(line) << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
};

// The posix layer with the credential store and the registry kept in memory, and opened addresses
// reported instead of handed to the desktop.
class HostPlatform : public kavesk::platform::PosixPlatform {
 public:
  explicit HostPlatform(Output& out) : out_(out) {}

  kavesk::Result<std::optional<std::string>> read_credential(std::string_view t) override {
    return memory.read_credential(t);
  }
  kavesk::Status write_credential(std::string_view t, std::string_view s) override {
    return memory.write_credential(t, s);
  }
  kavesk::Status delete_credential(std::string_view t) override { return memory.delete_credential(t); }
  std::optional<std::string> read_registry_string(std::string_view k, std::string_view v) override {
    return memory.read_registry_string(k, v);
  }
  kavesk::Status delete_registry_value(std::string_view k, std::string_view v) override {
    return memory.delete_registry_value(k, v);
  }
  // Addresses are reported as a {"shell":"open","url":...} line and always count as opened.
  kavesk::Status open_with_desktop(std::string_view target) override {
    out_.write(Json{{"shell", "open"}, {"url", std::string(target)}});
    return {};
  }

  // A missing file, unreadable text or a top level that is not an object leaves memory empty.
  // Parsing is done without exceptions, so bad JSON is simply not an object. Entries whose values
  // are not strings are skipped.
  void load(const std::string& file) {
    std::ifstream in(file);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    const Json doc = Json::parse(text.str(), nullptr, false);
    if (!doc.is_object()) return;
    if (auto it = doc.find("credentials"); it != doc.end() && it->is_object()) {
      for (const auto& [target, secret] : it->items()) {
        if (secret.is_string()) memory.credentials[target] = secret.get<std::string>();
      }
    }
    if (auto it = doc.find("registry"); it != doc.end() && it->is_object()) {
      for (const auto& [key, values] : it->items()) {
        if (!values.is_object()) continue;
        // Each value is stored under key and name joined by a backslash. For example,
        // "HKEY_CURRENT_USER\\Software\\X" with value "Path" becomes "Software\\X\\Path".
        const std::string k = key.starts_with(hkcu) ? key.substr(hkcu.size()) : key;
        for (const auto& [name, value] : values.items()) {
          if (value.is_string()) memory.registry[k + "\\" + name] = value.get<std::string>();
        }
      }
    }
  }

  void save(const std::string& file) {
    Json doc{{"credentials", Json::object()}, {"registry", Json::object()}};
    // The memory's lock is held while its maps are read, so a command still writing cannot change
    // them mid-copy.
    std::lock_guard lock(memory.mutex);
    for (const auto& [target, secret] : memory.credentials) doc["credentials"][target] = secret;
    for (const auto& [name, value] : memory.registry) {
      // The last backslash separates key from value name, reversing load. For example,
      // "Software\\X\\Path" is saved as key "HKEY_CURRENT_USER\\Software\\X" with value "Path".
      const auto split = name.rfind('\\');
      doc["registry"][std::string(hkcu) + name.substr(0, split)][name.substr(split + 1)] = value;
    }
    // The file stands in for the credential store: only its owner may read it.
    std::ofstream(file, std::ios::app).close();
    std::error_code ignored;
    // The file is created empty first and narrowed to owner-only before the secrets are written
    // into it; a failure to change its permissions is ignored.
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ignored);
    std::ofstream(file, std::ios::trunc) << doc.dump(2) << '\n';
  }

  // Public so load and save can fill and read its maps directly.
  kavesk::platform::FakePlatform memory;

 private:
  Output& out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::cout << help_text;
    return std::string_view(argv[1]) == "--help" ? 0 : 2;
  }
  Output out;
  HostPlatform platform(out);
  const char* state_file = std::getenv("KAVESK_HOST_STATE");
  // Loaded before build_app_state so the state is built from the saved credentials and registry.
  if (state_file != nullptr) platform.load(state_file);

  // Events and window actions from the shell share the same Output as replies.
  kavesk::HeadlessShell shell([&out](const Json& line) { out.write(line); });
  auto state = kavesk::build_app_state(platform);
  kavesk::TaskRunner tasks;
  kavesk::App app(*state, shell, platform, tasks);
  shell.set_invoke_handler([&app](const std::string& name, const Json& args, auto respond) {
    kavesk::commands::dispatch_command(app, name, args, std::move(respond));
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    // Lines of only spaces, tabs or carriage returns are skipped silently rather than reported.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto message = kavesk::json::parse_strict(line);
    if (!message || !message->is_object()) {
      // A line that fails to parse reports the parser's error; a line that parses to something
      // other than an object reports "not an object".
      out.write(Json{{"input", message ? std::string("not an object") : message.error()}});
      continue;
    }
    if (message->contains("dialog")) {
      const Json& answer = (*message)["dialog"];
      // A string queues that path as the next dialog's choice; null or any other value queues a
      // closed dialog.
      shell.queue_dialog_answer(answer.is_string()
                                    ? std::optional<std::filesystem::path>(answer.get<std::string>())
                                    : std::nullopt);
      continue;
    }
    // A call without "id" gets a null one; the id is copied into the callback so the reply can be
    // matched to its call.
    const Json id = message->value("id", Json(nullptr));
    // The rest of the line is a call as the page sends it, read by the page's bridge.
    shell.receive_call(std::move(*message), [&out, id](const std::string&, const kavesk::InvokeResult& r) {
      out.write(r ? Json{{"id", id}, {"reply", *r}} : Json{{"id", id}, {"error", r.error()}});
    });
  }
  // The calls read so far reach their commands, the commands end, and their answers go out.
  shell.wait_main_idle();
  tasks.wait_idle();
  shell.wait_main_idle();
  shell.stop_main_loop();
  // Saved only after every command has ended, so their credential and registry writes are
  // included.
  if (state_file != nullptr) platform.save(state_file);
  return 0;
}
