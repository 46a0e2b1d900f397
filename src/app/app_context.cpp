#include "app/app_context.hpp"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "deployment.hpp"

namespace kavesk {

namespace {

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
  return w;
}

std::string base_policy() {
  return "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; script-src 'self'; connect-src ipc: " +
         std::string(IPC_ORIGIN);
}

// Appends a source to one directive of a policy, leaving the other directives as they are.
std::string add_source(std::string_view policy, std::string_view directive, std::string_view source) {
  std::string out;
  bool added = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    const std::size_t end = std::min(policy.find(';', start), policy.size());
    std::string part(policy.substr(start, end - start));
    const auto first = part.find_first_not_of(' ');
    if (first != std::string::npos && part.compare(first, directive.size(), directive) == 0 &&
        (part.size() == first + directive.size() || part[first + directive.size()] == ' ')) {
      part += " " + std::string(source);
      added = true;
    }
    out += part;
    if (end == policy.size()) break;
    out += ';';
    start = end + 1;
  }
  if (!added) out += "; " + std::string(directive) + " " + std::string(source);
  return out;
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
  context.updater.endpoints = {
      std::string(deployment::downloadHost) + "/launcher/latest.json",
      std::string(deployment::codeHostingFallback) + "/kavorg/launcher/releases/latest/download/latest.json"};
  context.updater.pubkey = std::string(deployment::launcherUpdatePublicKey);
  context.updater.install_mode = "passive";
  if (find_page_file(page, "/index.html") == nullptr) throw std::runtime_error("the page has no index.html");
  return context;
}

const WindowConfig* find_main_window(const AppContext& context) {
  const auto it = std::find_if(context.windows.begin(), context.windows.end(),
                               [](const WindowConfig& w) { return w.label == MAIN_WINDOW_LABEL; });
  return it == context.windows.end() ? nullptr : &*it;
}

std::string page_policy(std::string_view policy, std::string_view script_hash, std::string_view style_nonce) {
  std::string out(policy);
  if (!script_hash.empty()) out = add_source(out, "script-src", script_hash);
  if (!style_nonce.empty()) out = add_source(out, "style-src", "'nonce-" + std::string(style_nonce) + "'");
  return out;
}

std::string fresh_style_nonce() {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes for the style nonce");
  unsigned char encoded[4 * ((sizeof random + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, random, sizeof random);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

std::string fill_style_nonce(std::string html, std::string_view nonce) {
  for (std::size_t at = html.find(STYLE_NONCE_PLACEHOLDER); at != std::string::npos;
       at = html.find(STYLE_NONCE_PLACEHOLDER, at + nonce.size())) {
    html.replace(at, STYLE_NONCE_PLACEHOLDER.size(), nonce);
  }
  return html;
}

}  // namespace kavesk
