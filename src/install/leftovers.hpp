#pragma once
// The folders an install, repair or uninstall makes in a managed folder while it works (download, staging
// and moved-aside folders) and removes when it ends: a launcher closed or killed in between leaves them
// behind, and this removes them again.

#include "framework/app.hpp"
#include "install/record.hpp"

#include <filesystem>
#include <string_view>

namespace ulvenard::install {

// Whether `name` is one the launcher gives its working folders: a download, staging or moved-aside prefix
// followed by exactly six letters or digits.
bool is_working_folder_name(std::string_view name);

// Removes every folder directly in `managed` whose name is a working folder's and that no entry of
// `library` names as its build, provided `managed` is a plain folder carrying the marker. Links are
// removed as links, never followed, and nothing else is touched. Failures are ignored: what stays is
// tried again next time. A moved-aside build holds only files its record listed, so no player data goes.
void remove_leftovers(const std::filesystem::path& managed, const Library& library);

// The same for every managed folder the record knows: those of every entry's install location and of
// the preferred one. A record that cannot be read removes nothing.
void remove_leftovers(const std::filesystem::path& record_path);

// The start-up sweep of the running launcher, once it holds the single-instance guard: on a thread of
// its own under the operation lock, so that the window opens meanwhile and no library operation runs
// while folders are removed.
void sweep_leftovers_at_start(const framework::AppHandle& app);

} // namespace ulvenard::install
