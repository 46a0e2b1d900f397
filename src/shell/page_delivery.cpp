#include "shell/page_delivery.hpp"

#include <utility>

namespace kavesk {

PageDelivery::PageDelivery(RunScript run, PageBridge::PostToMain post_to_main, PageBridge::Start start)
    : run_(std::move(run)),
      post_to_main_(post_to_main),
      bridge_([this](const PageBridge::Sent& sent) { deliver(sent); }, std::move(post_to_main), start) {}

void PageDelivery::deliver(const PageBridge::Sent& sent) {
  (void)post_to_main_([this, sent] {
    if (sent.page != bridge_.page()) {
      bridge_.resend(sent);
      return;
    }
    run_(PageBridge::event_script(sent.event, sent.payload), [this, sent](bool ran) {
      if (!ran) not_taken(sent);
    });
  });
}

void PageDelivery::not_taken(const PageBridge::Sent& sent) {
  if (sent.page != bridge_.page()) {
    bridge_.resend(sent);
  } else {
    // The script itself cannot fail: the page is gone, and its end will be heard in a moment.
    bridge_.hold_for_next_page(sent);
  }
}

}  // namespace kavesk
