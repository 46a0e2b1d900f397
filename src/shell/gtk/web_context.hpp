#pragma once
// The web views' common ground: the context each runs in and the settings that lock it down.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/gobject_ptr.hpp"

namespace kavesk::gtk {

// Keeps the web process away from the file system and other pages: the sandbox on, and its data in
// memory unless a folder of its own is given (the launcher's page keeps one stored value across
// runs; a captcha page keeps nothing). The views' own texts follow the page's languages.
GObjectPtr<WebKitWebContext> sandboxed_context(
    const std::vector<std::string>& languages,
    const std::optional<std::filesystem::path>& data_dir = std::nullopt);

GObjectPtr<WebKitSettings> locked_settings();

}  // namespace kavesk::gtk
