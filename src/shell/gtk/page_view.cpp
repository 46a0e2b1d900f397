// The page: its view, the scheme that serves its embedded files, and the bridge's channels.
#include <memory>
#include <string>
#include <utility>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/web_context.hpp"
#include "shell/page_script.hpp"

namespace kavesk::gtk {

using Json = nlohmann::json;

namespace {

// The scheme registered on the page's own context in create_page_view; page_origin must start with
// it, or the page's own addresses would be refused by the navigation policy.
constexpr const char* page_scheme = "kavesk";

// How the page script posts on a channel here: through the view's script message handlers, which
// give a promise of the answer on a channel registered with replies.
constexpr std::string_view open_channel = R"JS((name) => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[name];
  return channel ? (text) => channel.postMessage(text) : null;
})JS";
constexpr std::string_view page_origin = "kavesk://localhost/";

bool is_own_page(std::string_view uri) {
  return uri.starts_with(page_origin);
}

// Each 0–255 channel becomes GdkRGBA's 0.0–1.0 range, in the order red, green, blue, alpha; {255,
// 128, 0, 255} gives (1.0, about 0.502, 0.0, 1.0).
GdkRGBA rgba(const std::array<std::uint8_t, 4>& c) {
  return GdkRGBA{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
}

// A page that has loaded but not said within this time that it painted still gets its window on
// screen: a broken page must not leave the player without a window.
constexpr guint show_fallback_ms = 10000;

// Only for the trace; any reason other than the two named reads "ended".
const char* ending_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "out of memory";
    default:
      return "ended";
  }
}

}  // namespace

// The same address at start-up and after every end of the page, so a page that loads again starts
// from its first state.
void GtkShell::load_page() {
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(page_view_), (std::string(page_origin) + config_.page).c_str());
}

// Runs from the view's web-process-terminated signal on the main thread. The old page is ended
// before the new one is asked for, so no call or child view of the old page survives into the new
// one.
void GtkShell::page_process_ended(WebKitWebProcessTerminationReason reason) {
  // The view goes with the shell once the loop has ended; there is no page to bring back then.
  if (!loop_running_) return;
  trace(std::string("page process ") + ending_text(reason));
  end_page();
  // may_load_again is asked once per end, and only when it was set.
  if (!page_watch_.may_load_again || page_watch_.may_load_again()) {
    // The page comes back as at start-up; the work that runs goes on, and the new page reads what runs
    // with its first state.
    cover_page();
    load_page();
    return;
  }
  give_up_on_page();
}

// The bridge hears first, so its waiting calls end before the handler and the child views do. The
// loop stops only because each close_child_view takes its label out of child_views_.
void GtkShell::end_page() {
  bridge_.page_ended();
  // The child views were the page's: whatever waited on them is cancelled, and none stays over the
  // page that loads in its place.
  if (page_end_handler_) page_end_handler_();
  while (!child_views_.empty()) close_child_view(child_views_.begin()->first);
}

// Like page_process_ended, except that the work is not asked whether the page may load again. It
// does nothing once the loop has stopped, after the work gave up, or before the view exists.
void GtkShell::reload_page() {
  on_main([this] {
    if (!loop_running_ || gave_up_ || page_view_ == nullptr) return;
    trace("page loads again");
    end_page();
    cover_page();
    load_page();
  });
}

// Cancelling the fallback and clearing staged_ leaves leave_stage and bring_on_screen with nothing
// to do, so nothing later puts this window on the screen; place() reports none from here on
// because of gave_up_.
void GtkShell::give_up_on_page() {
  // The work ends this window and asks the player in a box of its own; until then no window without
  // its page is shown.
  trace("page ended too often; the work gives up on the window");
  gave_up_ = true;
  if (show_fallback_ != 0) {
    g_source_remove(show_fallback_);
    show_fallback_ = 0;
  }
  staged_ = false;
  if (window_) gtk_widget_hide(window_.get());
}

// The scheme and its security flags go on the context before the view is made on it. Each
// channel's handler is handed a pointer into channel_links_, a member of the shell, so the
// pointers stay valid as long as the shell does.
GtkWidget* GtkShell::create_page_view() {
  page_context_ = sandboxed_context(shell_config_.page_languages, page_data_dir_);
  webkit_web_context_register_uri_scheme(
      page_context_.get(), page_scheme,
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(page_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);

  page_content_ = adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = page_content_.get();
  // channel_links_ has PAGE_CHANNELS.size() entries, so index i always has its slot.
  for (std::size_t i = 0; i < PAGE_CHANNELS.size(); ++i) {
    const auto& channel = PAGE_CHANNELS[i];
    channel_links_[i] = ChannelLink{this, channel.channel};
    const std::string name(channel.name);
    // On an answered channel the handler returns TRUE, which tells WebKit the reply will be given;
    // the page's postMessage then gives a promise that settles when it is.
    if (channel.answered()) {
      webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
      g_signal_connect(content, ("script-message-with-reply-received::" + name).c_str(),
                       G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer link) -> gboolean {
                         const auto* to = static_cast<ChannelLink*>(link);
                         to->shell->page_message(to->channel, message, reply);
                         return TRUE;
                       }),
                       &channel_links_[i]);
    } else {
      webkit_user_content_manager_register_script_message_handler(content, name.c_str());
      g_signal_connect(content, ("script-message-received::" + name).c_str(),
                       G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, gpointer link) {
                         const auto* to = static_cast<ChannelLink*>(link);
                         to->shell->page_message(to->channel, message, nullptr);
                       }),
                       &channel_links_[i]);
    }
  }
  // Injected into the top frame at document start, so open_channel is there before any of the
  // page's own scripts run.
  const std::string script = page_script(open_channel);
  WebKitUserScript* bridge =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  // The content manager holds its own reference to the script, so this one can go.
  webkit_user_script_unref(bridge);

  auto settings = locked_settings();
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context_.get(),
                              "user-content-manager", content, "settings", settings.get(), nullptr));
  const GdkRGBA background = rgba(config_.background);
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  // Without a drag destination on the view, files dropped on it are not taken by the view.
  if (!config_.file_drop) gtk_drag_dest_unset(view);

  // Returning TRUE means the page never shows the view's context menu.
  g_signal_connect(view, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);
  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer) -> gboolean {
        // FALSE lets the view decide responses by its default.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
              WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          // Only navigation to the page's own origin goes ahead; every other address, and any
          // request for a new window, falls through to be ignored.
          if (uri != nullptr && is_own_page(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
          }
        }
        // Foreign pages and new windows: the page opens addresses through open_url.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }),
      nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     static_cast<GtkShell*>(self)->page_process_ended(reason);
                   }),
                   this);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     // The bridge and the page watch hear of a load as it starts, before any of
                     // its messages can come.
                     if (event == WEBKIT_LOAD_STARTED) {
                       shell->bridge_.page_loading();
                       if (shell->page_watch_.loading) shell->page_watch_.loading();
                     }
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     shell->trace(std::string("page loaded: ") + webkit_web_view_get_uri(v));
                     // A timer is armed only while the window is staged or the page is covered,
                     // and only one at a time; a page loading in a window that is shown and
                     // uncovered arms none.
                     if ((!shell->staged_ && !shell->covered()) || shell->show_fallback_ != 0) return;
                     // unstage, uncover_page and give_up_on_page each remove it, so it fires only
                     // when the page has not said it painted within 10 seconds of loading.
                     shell->show_fallback_ = g_timeout_add(
                         show_fallback_ms,
                         +[](gpointer self) -> gboolean {
                           auto* shell = static_cast<GtkShell*>(self);
                           shell->show_fallback_ = 0;
                           shell->trace("page did not say it painted; showing the window");
                           // Uncovers first; leave_stage does nothing unless the window is still
                           // staged.
                           shell->uncover_page();
                           shell->leave_stage();
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   this);
  return view;
}

void GtkShell::page_message(PageChannel channel, JSCValue* message, WebKitScriptMessageReply* reply) {
  // The check goes by the address the view shows now. On an answered channel the page's promise is
  // rejected with this text; on the others the message is dropped.
  if (page_channel(channel).own_page_only && !from_own_page()) {
    if (reply != nullptr) {
      webkit_script_message_reply_return_error_message(
          reply, "calls are accepted from the launcher's own page only");
    }
    return;
  }
  switch (channel) {
    case PageChannel::invoke:
      receive_invoke(message, reply);
      return;
    case PageChannel::drag:
      begin_drag();
      return;
    case PageChannel::listening:
      trace("page listening");
      bridge_.page_listening();
      if (page_watch_.listening) page_watch_.listening();
      return;
    case PageChannel::painted:
      page_painted();
      return;
  }
}

// A true answer from cover_.painted() queues a draw, so page_view_drawn waits for that frame's
// after-paint before taking the cover away; leave_stage then moves a staged window to its start
// place.
void GtkShell::page_painted() {
  trace("page painted");
  if (cover_.painted()) gtk_widget_queue_draw(page_view_);
  leave_stage();
}

// Runs on the main thread for each request on the page's scheme. A path with no embedded file, or
// whose file fails to decompress, ends the request as not found, with the path and the reason.
void GtkShell::serve(WebKitURISchemeRequest* request) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = find_page_file(shell_config_.page, path);
  auto bytes = file != nullptr ? decompress(*file) : Result<std::string>(fail("no such file"));
  if (!bytes) {
    GErrorPtr error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", path.c_str(), bytes.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  std::string policy = shell_config_.content_security_policy;
  // Only the index gets a nonce, new each time it is served: filled into its bytes and put into
  // the policy with the page's script hash.
  if (file->path == "/index.html") {
    const std::string nonce = fresh_style_nonce();
    *bytes = fill_style_nonce(std::move(*bytes), nonce);
    policy = page_policy(policy, shell_config_.page.script_hash, nonce);
  }
  const std::string type(content_type_for(file->path));
  const gsize size = bytes->size();
  GBytesPtr body(g_bytes_new(bytes->data(), size));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(body.get()));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // With a header map of our own the response's content-type setter is ignored: it goes here.
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Goes by the view's present address, not by the frame that sent the message; no view or no
// address counts as foreign.
bool GtkShell::from_own_page() const {
  const char* uri = page_view_ ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(page_view_)) : nullptr;
  return uri != nullptr && is_own_page(uri);
}

// A message that is not a string reaches the bridge as empty text. The shared handle keeps the
// reply and its script context alive until the bridge answers, which may come later than this
// return.
void GtkShell::receive_invoke(JSCValue* message, WebKitScriptMessageReply* reply) {
  std::string text;
  if (jsc_value_is_string(message)) text = GText(jsc_value_to_string(message)).get();
  // The reply handle and its script context stay on the main thread with the bridge's waiting call.
  struct Reply {
    ScriptReplyPtr reply;
    GObjectPtr<JSCContext> js;
  };
  auto handle = std::make_shared<Reply>();
  handle->reply.reset(webkit_script_message_reply_ref(reply));
  handle->js.reset(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
  bridge_.receive_call_text(text, [this, handle](const std::string& name, const InvokeResult& result) {
    if (result) {
      trace("bridge: " + name + " ok");
      // The result's reply text is parsed as JSON in the page's own context, so the promise
      // resolves to a value rather than to a string.
      auto value = adopt(jsc_value_new_from_json(handle->js.get(), PageBridge::reply_text(*result).c_str()));
      webkit_script_message_reply_return_value(handle->reply.get(), value.get());
    } else {
      trace("bridge: " + name + " failed: " + result.error());
      webkit_script_message_reply_return_error_message(handle->reply.get(), result.error().c_str());
    }
  });
}

// Moves the window with the pointer while the page's drag area is held.
void GtkShell::begin_drag() {
  if (!window_) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_.get()));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkWindow* surface = gtk_widget_get_window(window_.get());
  if (pointer == nullptr || surface == nullptr) return;
  gint x = 0, y = 0;
  GdkModifierType buttons{};
  // Root coordinates, as gtk_window_begin_move_drag wants; the button state comes from the
  // window's own query.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &buttons);
  // The message arrives after the press; once the button is up there is nothing left to drag.
  if ((buttons & GDK_BUTTON1_MASK) == 0) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_.get()), 1, x, y, GDK_CURRENT_TIME);
}

// With no view, `done` is never called. The heap copy of `done` is owned by the callback's
// unique_ptr, so it is freed once, whether the script ran or failed; the script's value is
// dropped.
void GtkShell::run_event_script(const std::string& script, std::function<void(bool)> done) {
  if (page_view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(page_view_), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
      nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        (*done)(error == nullptr);
      },
      new std::function<void(bool)>(std::move(done)));
}

// Posted to the main thread, since the view is touched only there. With no view, `done` hears
// "error: no page" at once.
void GtkShell::run_page_script(const std::string& script, std::function<void(std::string)> done) {
  on_main([this, script, done = std::move(done)]() mutable {
    if (page_view_ == nullptr) return done("error: no page");
    auto* waiting = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(page_view_), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::string)>> done(
              static_cast<std::function<void(std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            (*done)(std::string("error: ") + (error != nullptr ? error->message : "no value"));
            if (error != nullptr) g_error_free(error);
            return;
          }
          // jsc_value_to_json gives null for values JSON cannot hold, such as undefined, which
          // then reads "undefined".
          GText text(jsc_value_to_json(value, 0));
          g_object_unref(value);
          (*done)(text ? std::string(text.get()) : std::string("undefined"));
        },
        waiting);
  });
}

// Any thread; the bridge takes the event from here on.
void GtkShell::emit(std::string_view event, const Json& payload) {
  bridge_.emit(event, payload);
}

}  // namespace kavesk::gtk
