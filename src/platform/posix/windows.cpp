// Windows of other processes through the X server, as EWMH window managers describe them. XCB
// rather than Xlib: its errors, a lost display's included, come back with the request that caused
// them, where Xlib's handler for a lost display ends the whole process, downloads and all.

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/posix/posix_platform.hpp"

namespace kavesk::platform {
namespace {

// The action codes a _NET_WM_STATE client message carries in its first data word, as EWMH defines
// them.
constexpr std::uint32_t NET_WM_STATE_REMOVE = 0;
constexpr std::uint32_t NET_WM_STATE_ADD = 1;
// Tells the window manager the request comes from a pager-like tool acting for the user.
constexpr std::uint32_t SOURCE_PAGER = 2;

// xcb_disconnect also frees a connection that failed or was lost, so the holder is right for every
// connection xcb_connect hands back.
struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// XCB allocates each reply with malloc and leaves it to the caller, so replies are given back with
// free.
template <class Reply>
struct ReplyDeleter {
  void operator()(Reply* r) const { std::free(r); }
};
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, ReplyDeleter<Reply>>;

// One connection to the display and the root window of its default screen; each PosixPlatform
// method below opens its own, and the connection closes when it goes out of scope.
class Desktop {
 public:
  // No display (or none that answers): no windows.
  static std::optional<Desktop> open() {
    // With DISPLAY unset no connection is tried at all.
    if (std::getenv("DISPLAY") == nullptr) return std::nullopt;
    int screen_number = 0;
    std::unique_ptr<xcb_connection_t, ConnectionCloser> conn(xcb_connect(nullptr, &screen_number));
    // xcb_connect reports failure through an errored connection object rather than null, so the
    // error check is what catches an unreachable display; the holder still disconnects that
    // object.
    if (!conn || xcb_connection_has_error(conn.get())) return std::nullopt;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
    // Steps the root iterator to the screen the display name chose: DISPLAY ":0.1" gives
    // screen_number 1, one step. If there are fewer screens, rem runs out and there is no Desktop.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return std::nullopt;
    return Desktop(std::move(conn), it.data->root);
  }

  // only_if_exists is 0, so the server creates the atom if it does not know the name yet. A
  // missing reply gives XCB_ATOM_NONE. Each call is one round trip.
  xcb_atom_t atom(const char* name) {
    auto cookie = xcb_intern_atom(conn_.get(), 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_.get(), cookie, nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // Reads up to 4096 32-bit units of the property. Anything not in format 32, including a property
  // that is not set, gives an empty list. The value length is in bytes, so 3 windows come back as
  // 12 bytes and a count of 3.
  std::vector<std::uint32_t> cardinal_list(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto cookie = xcb_get_property(conn_.get(), 0, window, property, type, 0, 4096);
    ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn_.get(), cookie, nullptr));
    std::vector<std::uint32_t> out;
    if (!reply || reply->format != 32) return out;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    out.assign(values, values + count);
    return out;
  }

  // The length is in 4-byte units, so at most 1024 bytes are read and a longer value is cut off.
  // Only 8-bit string data counts.
  std::string text_property(xcb_window_t window, xcb_atom_t property) {
    auto cookie = xcb_get_property(conn_.get(), 0, window, property, XCB_ATOM_STRING, 0, 256);
    ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn_.get(), cookie, nullptr));
    if (!reply || reply->format != 8) return {};
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  std::vector<xcb_window_t> client_windows() {
    auto listed = cardinal_list(root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    if (!listed.empty()) return listed;
    // Without a window manager the top-level windows are the root's children.
    auto cookie = xcb_query_tree(conn_.get(), root_);
    ReplyPtr<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(conn_.get(), cookie, nullptr));
    if (!reply) return {};
    const auto* children = xcb_query_tree_children(reply.get());
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(reply.get()));
  }

  // The attributes request also shows whether the window still exists; every other read of a
  // vanished window would only come back empty.
  std::optional<TopWindow> describe(xcb_window_t window) {
    auto attrs_cookie = xcb_get_window_attributes(conn_.get(), window);
    ReplyPtr<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(conn_.get(), attrs_cookie, nullptr));
    if (!attrs) return std::nullopt;  // gone meanwhile
    TopWindow out;
    out.id = window;
    const auto pid = cardinal_list(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    // A client that does not set _NET_WM_PID reads as pid 0.
    out.pid = pid.empty() ? 0 : pid[0];
    // WM_CLASS holds the instance name and then the class name, each ending with a NUL.
    const std::string wm_class = text_property(window, XCB_ATOM_WM_CLASS);
    // "xterm\0XTerm\0" gives first_end 5, rest "XTerm\0", and class_name "XTerm". A value with no
    // NUL leaves class_name empty.
    const auto first_end = wm_class.find('\0');
    if (first_end != std::string::npos) {
      const std::string rest = wm_class.substr(first_end + 1);
      out.class_name = rest.substr(0, rest.find('\0'));
    }
    const auto states = cardinal_list(window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
    const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
    out.minimized = std::find(states.begin(), states.end(), hidden) != states.end();
    // VIEWABLE means the window and all its ancestors are mapped. A window the manager marked
    // hidden is not counted as visible even then.
    out.visible = attrs->map_state == XCB_MAP_STATE_VIEWABLE && !out.minimized;
    return out;
  }

  // Sent to the root with the substructure masks and propagate off, which is how EWMH clients make
  // requests of the window manager.
  void client_message(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    // Copies all five 32-bit data words, 20 bytes.
    std::memcpy(event.data.data32, data.data(), sizeof(event.data.data32));
    xcb_send_event(conn_.get(), 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
  }

  // Writing the requests is not enough. The connection is checked afterwards, so a display lost
  // meanwhile reads as failure.
  bool flush_ok() { return xcb_flush(conn_.get()) > 0 && !xcb_connection_has_error(conn_.get()); }
  xcb_connection_t* conn() { return conn_.get(); }
  xcb_window_t root() const { return root_; }

 private:
  Desktop(std::unique_ptr<xcb_connection_t, ConnectionCloser> conn, xcb_window_t root)
      : conn_(std::move(conn)), root_(root) {}

  std::unique_ptr<xcb_connection_t, ConnectionCloser> conn_;
  xcb_window_t root_;
};

}  // namespace

// A window that goes away between the listing and its description is left out.
std::vector<TopWindow> PosixPlatform::top_level_windows() {
  auto desktop = Desktop::open();
  if (!desktop) return {};
  std::vector<TopWindow> out;
  for (const auto window : desktop->client_windows()) {
    if (auto described = desktop->describe(window)) out.push_back(std::move(*described));
  }
  return out;
}

std::optional<std::uint64_t> PosixPlatform::foreground_window() {
  auto desktop = Desktop::open();
  if (!desktop) return std::nullopt;
  const auto active =
      desktop->cardinal_list(desktop->root(), desktop->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  // An active window of none (0) or an unset property both read as no foreground window.
  if (active.empty() || active[0] == XCB_NONE) return std::nullopt;
  return active[0];
}

bool PosixPlatform::bring_to_foreground(std::uint64_t window) {
  auto desktop = Desktop::open();
  if (!desktop) return false;
  const auto id = static_cast<xcb_window_t>(window);
  // The data words are source 2 (pager), the current-time timestamp, and 0 for the requester's own
  // active window.
  desktop->client_message(id, desktop->atom("_NET_ACTIVE_WINDOW"), {SOURCE_PAGER, XCB_CURRENT_TIME, 0, 0, 0});
  // Also raises the window directly, which applies when no window manager acts on the message.
  xcb_configure_window(desktop->conn(), id, XCB_CONFIG_WINDOW_STACK_MODE,
                       std::array<std::uint32_t, 1>{XCB_STACK_MODE_ABOVE}.data());
  return desktop->flush_ok();
}

// The count argument is not used.
void PosixPlatform::flash_window(std::uint64_t window, unsigned) {
  // EWMH has no count: the window manager keeps the mark until the window is looked at.
  auto desktop = Desktop::open();
  if (!desktop) return;
  desktop->client_message(
      static_cast<xcb_window_t>(window), desktop->atom("_NET_WM_STATE"),
      {NET_WM_STATE_ADD, desktop->atom("_NET_WM_STATE_DEMANDS_ATTENTION"), 0, SOURCE_PAGER, 0});
  desktop->flush_ok();
}

// The show command is not used. Every call clears the hidden state and maps the window.
void PosixPlatform::show_window_async(std::uint64_t window, ShowCommand) {
  auto desktop = Desktop::open();
  if (!desktop) return;
  const auto id = static_cast<xcb_window_t>(window);
  desktop->client_message(id, desktop->atom("_NET_WM_STATE"),
                          {NET_WM_STATE_REMOVE, desktop->atom("_NET_WM_STATE_HIDDEN"), 0, SOURCE_PAGER, 0});
  xcb_map_window(desktop->conn(), id);
  desktop->flush_ok();
}

}  // namespace kavesk::platform
