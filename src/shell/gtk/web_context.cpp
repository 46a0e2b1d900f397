/*
 * Builds the WebKit context and settings the web views share: a sandboxed context whose data lives
 * in a given folder or only in memory, and settings with developer tools, automatic window opening
 * and file-URL access off.
 */
#include "shell/gtk/web_context.hpp"

namespace kavesk::gtk {

GObjectPtr<WebKitWebContext> sandboxed_context(const std::vector<std::string>& languages,
                                               const std::optional<std::filesystem::path>& data_dir) {
  // A folder gets stored data and cache in its data and cache subfolders; without one, nothing
  // outlives the context.
  auto data = data_dir ? adopt(webkit_website_data_manager_new(
                             "base-data-directory", (*data_dir / "data").c_str(), "base-cache-directory",
                             (*data_dir / "cache").c_str(), nullptr))
                       : adopt(webkit_website_data_manager_new_ephemeral());
  auto context = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  if (!languages.empty()) {
    std::vector<const gchar*> list;
    for (const auto& language : languages) list.push_back(language.c_str());
    // WebKit reads the list up to a null pointer; the strings stay owned by languages for the
    // call.
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context.get(), list.data());
  }
  return context;
}

GObjectPtr<WebKitSettings> locked_settings() {
  auto settings = adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  return settings;
}

}  // namespace kavesk::gtk
