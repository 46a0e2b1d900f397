#include "app/test_hooks.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>

namespace kavesk::probe {

bool answer_call(App& app, const std::string& name, const nlohmann::json& args,
                 std::function<void(InvokeResult)>& respond) {
  if (name == "probe_emit") {
    app.shell.emit(args.value("event", ""), args.value("payload", nlohmann::json()));
    respond(nlohmann::json(nullptr));
    return true;
  }
  if (name == "probe_report") {
    std::cout << "csp-probe: " << args.value("line", "") << std::endl;
    respond(nlohmann::json(nullptr));
    return true;
  }
  return false;
}

bool background_work() {
  return std::getenv("KAVESK_PROBE_NO_BACKGROUND") == nullptr;
}

Started start(App& app, RemoteShell& window) {
  Started started;
  // The test can play a running game download, to see where a close sends the window.
  if (std::getenv("KAVESK_PROBE_GAME_DOWNLOAD") != nullptr) started.download = app.game_download_slot.claim();
  // The test can send an event before its page exists, to see that the page still gets it.
  if (const char* early = std::getenv("KAVESK_PROBE_EARLY_EVENT"); early != nullptr) {
    const auto event = nlohmann::json::parse(early, nullptr, false);
    if (event.is_object()) window.emit(event.value("event", ""), event.value("payload", nlohmann::json()));
  }
  // The test can play work that runs on (an install, a download) and sends its progress, to see
  // it reach a page that loaded again; the work stops as all work does when the launcher ends.
  if (std::getenv("KAVESK_PROBE_WORK") != nullptr) {
    app.tasks.spawn([&window](std::stop_token stop) {
      std::cout << "csp-probe: work started" << std::endl;
      std::mutex mutex;
      std::condition_variable_any wake;
      for (int n = 1; !stop.stop_requested(); ++n) {
        window.emit("probe:progress", nlohmann::json{{"n", n}});
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
      }
      std::cout << "csp-probe: work stopped" << std::endl;
    });
  }
  // The test can lay a child view over its page, a plain area whose click makes its script
  // navigate a moment later, a link below it, and below that an area whose click makes its script
  // click links of its own, at once and a moment later; it reports how each navigation was judged.
  if (std::getenv("KAVESK_PROBE_CHILD_VIEW") != nullptr) {
    (void)window.post_to_main([&window] {
      const std::string page =
          "data:text/html,<body style='margin:0'>"
          "<div style='position:absolute;left:0;top:0;width:300px;height:150px;background:green' "
          "onclick=\"setTimeout(function(){location.href='https://script.example.invalid/'},600)\"></div>"
          "<a href='https://link.example.invalid/' style='position:absolute;left:0;top:150px;width:300px;"
          "height:150px;display:block;background:blue'></a>"
          "<div style='position:absolute;left:0;top:300px;width:300px;height:150px;background:red' "
          "onclick=\"function go(to){var a=document.createElement('a');"
          "a.href='https://scriptlink.example.invalid/'+to;document.body.appendChild(a);a.click()}"
          "go('now');setTimeout(function(){go('later')},600)\"></div></body>";
      const auto shown = window.add_child_view("probe-child", {100, 100, 300, 450}, page,
                                               [](const std::string& url, bool by_player) {
                                                 std::cout << "csp-probe: navigation " << url.substr(0, 40)
                                                           << " by_player " << by_player << std::endl;
                                                 return !url.starts_with("https://");
                                               });
      if (!shown) std::cout << "csp-probe: child view failed: " << shown.error() << std::endl;
    });
  }
  // The test can sign a player in without a credential store, play the client's download host
  // with a signing key of its own, and fetch the game from a server of its own.
  if (const char* user = std::getenv("KAVESK_PROBE_SESSION"); user != nullptr)
    started.session = AuthSession{"probe-token", user, std::nullopt};
  if (const char* key = std::getenv("KAVESK_PROBE_CLIENT_KEY"); key != nullptr)
    app.client_update_options.manifest.public_key = key;
  if (const char* source = std::getenv("KAVESK_PROBE_GAME_SOURCE"); source != nullptr) {
    const auto given = nlohmann::json::parse(source, nullptr, false);
    if (given.is_object()) {
      app.game_source = [list = given.value("list", ""), base = given.value("base", "")] {
        game::GameSource own;
        own.list_text = list;
        own.base_url = base;
        return own;
      };
    }
  }
  // The test can run scripts in its page, one a line appended to a file, and reports each value
  // ("script N VALUE", N counting from 1); the line "!views" reports the child views' labels instead.
  if (const char* scripts = std::getenv("KAVESK_PROBE_SCRIPTS"); scripts != nullptr) {
    app.tasks.spawn([&window, path = std::string(scripts)](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::streamoff read = 0;
      int n = 0;
      while (!stop.stop_requested()) {
        std::ifstream file(path);
        file.seekg(read);
        std::string line;
        while (file.good() && std::getline(file, line) && !file.eof()) {
          read = file.tellg();
          const int number = ++n;
          if (line == "!views") {
            nlohmann::json labels = window.child_view_labels();
            std::cout << "csp-probe: script " << number << " " << labels.dump() << std::endl;
            continue;
          }
          window.run_page_script(line, [number](const std::string& value) {
            std::cout << "csp-probe: script " << number << " " << value << std::endl;
          });
        }
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
      }
    });
  }
  return started;
}

}  // namespace kavesk::probe
