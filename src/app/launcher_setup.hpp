#pragma once
// The setup hook that runs once when the event loop is ready: the clean-up of the data folder and
// the background tasks.

#include <filesystem>
#include <string_view>

#include "app/app_context.hpp"
#include "commands/app.hpp"
#include "update/self_update.hpp"

namespace kavesk {

// Leftovers of a browser profile and of old log files in the launcher's data folder. The log names
// are matched exactly; the others are looked up through the file system, whose case rules apply.
inline constexpr std::string_view STALE_LOG_FILES[] = {"main.log", "ps-debug.log"};
inline constexpr std::string_view STALE_PROFILE_FOLDERS[] = {
    "Cache",   "Code Cache",      "DawnCache",    "GPUCache",          "Local Storage",
    "Network", "Session Storage", "blob_storage", "Shared Dictionary", "logs"};
inline constexpr std::string_view STALE_PROFILE_FILES[] = {"Local State", "Preferences"};

// Removes the leftovers from the folder; every file-system error is ignored.
void clean_launcher_data_dir(const std::filesystem::path& data_dir);

// What the self-update needs of the application context.
update::SelfUpdateSettings self_update_settings(const AppContext& context);

// The self-update's view of the running launcher: its OS layer, its gates, the page's events (through
// `events`, or straight to the page), and the shell to end or restart it.
update::UpdateContext self_update_context(App& app, EventSink& events);
update::UpdateContext self_update_context(App& app);

// Starts the clean-up and the background tasks on the task runner; never fails.
void launcher_setup(App& app, update::SelfUpdateSettings self_update);

}  // namespace kavesk
