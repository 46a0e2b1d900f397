#pragma once
// How events reach the page the window shows: the bridge decides when an event goes out, and this
// hands it to the page on the main thread, marked with the page it went out to.
//
// An event reaches the page some time after it was sent, and the page may end meanwhile: its process
// dies before the window hears of it, or the window has loaded another page by the time the event's
// turn comes. Such an event goes back to the bridge for the page in its place (held until that page
// listens), so that no end of work or last percent is lost with the page.

#include <functional>
#include <string>

#include "shell/page_bridge.hpp"

namespace kavesk {

class PageDelivery {
 public:
  // Runs an event's script in the page shown now (main thread) and tells `done` whether it ran: false
  // when the page was gone.
  using RunScript = std::function<void(const std::string& script, std::function<void(bool ran)> done)>;

  PageDelivery(RunScript run, PageBridge::PostToMain post_to_main, PageBridge::Start start);

  // Its page_ended() is where the page shown ends: from then on events wait for the page loaded in its
  // place, and those on their way to the page that ended come back to it.
  PageBridge& bridge() { return bridge_; }

 private:
  void deliver(const PageBridge::Sent& sent);
  void not_taken(const PageBridge::Sent& sent);

  const RunScript run_;
  const PageBridge::PostToMain post_to_main_;
  // Last: its deliveries reach the members above.
  PageBridge bridge_;
};

}  // namespace kavesk
