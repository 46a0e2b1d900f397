/*
 * Builds the launcher's fixed AppContext in memory from constants and the deployment values, and
 * checks that the embedded page has an index.html. find_main_window then picks the window labelled
 * "main" out of the context, and shell_config copies out only what the window layer needs to show
 * that window.
 */
#include "app/app_context.hpp"

#include <algorithm>
#include <stdexcept>

#include "deployment.hpp"

namespace kavesk {

namespace {

// A fixed 1400×768 window with no native frame. It starts hidden, and dropping files on it is
// turned off.
WindowConfig main_window_config() {
  WindowConfig w;
  w.label = std::string(MAIN_WINDOW_LABEL);
  w.page = "index.html";
  w.title = "KAVESK";
  w.class_name = std::string(LAUNCHER_WINDOW_CLASS);
  w.width = 1400;
  w.height = 768;
  w.centered = true;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = true;
  w.closable = true;
  w.decorations = false;  // the page draws its own header with a drag region
  w.visible = false;      // shown once its page has loaded
  w.file_drop = false;
  w.background = {0, 0, 0, 255};
  w.page_background = {0x10, 0x10, 0x10, 255};  // the page's panel colour
  return w;
}

// Scripts come only from the launcher's own origin. Images may also come from data: and https:
// addresses. Connections are allowed only to the ipc: scheme and IPC_ORIGIN, which leaves the page
// no network connections of its own.
std::string base_policy() {
  return "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; script-src 'self'; connect-src ipc: " +
         std::string(IPC_ORIGIN);
}

}  // namespace

AppContext build_app_context(PageFiles page, PageFiles icons) {
  AppContext context;
  context.product_name = "KAVESK";
  context.version = std::string(deployment::product_version);
  context.identifier = "example.kavesk.launcher";
  context.windows.push_back(main_window_config());
  context.content_security_policy = base_policy();
  context.page = page;
  context.icons = icons;
  // Two update manifests: the download host first, then the code-hosting fallback.
  context.updater.endpoints = {
      std::string(deployment::downloadHost) + "/launcher/latest.json",
      std::string(deployment::codeHostingFallback) + "/kavorg/launcher/releases/latest/download/latest.json"};
  context.updater.pubkey = std::string(deployment::launcherUpdatePublicKey);
  context.updater.install_mode = "passive";
  // The check runs after the context is filled in, and it throws rather than returning, so every
  // context that comes back has a /index.html.
  if (find_page_file(page, "/index.html") == nullptr) throw std::runtime_error("the page has no index.html");
  return context;
}

// The pointer points into context.windows and stays valid only while that vector is unchanged and
// the context lives.
const WindowConfig* find_main_window(const AppContext& context) {
  const auto it = std::find_if(context.windows.begin(), context.windows.end(),
                               [](const WindowConfig& w) { return w.label == MAIN_WINDOW_LABEL; });
  return it == context.windows.end() ? nullptr : &*it;
}

ShellConfig shell_config(const AppContext& context, const WindowConfig& main_window) {
  ShellConfig config;
  config.product_name = context.product_name;
  config.main_window = main_window;
  config.content_security_policy = context.content_security_policy;
  config.page = context.page;
  config.icons = context.icons;
  // The page is Russian: the web view's own texts (form hints, its dialogs) follow it.
  config.page_languages = {"ru"};
  return config;
}

}  // namespace kavesk
