#pragma once
// The common end of every install: the shared-save lines appended to a build's "override.cfg", the
// rename of a staged build into its final build folder, and the activation that makes an entry the
// current installation and saves install.json once, replacing the previous rolling build when the entry
// is rolling.

#include "core/result.hpp"
#include "install/managed_folder.hpp"
#include "install/record.hpp"

#include <filesystem>
#include <string_view>

namespace ulvenard::install {

inline constexpr std::string_view OVERRIDE_CFG_NAME = "override.cfg";
// Appended to "override.cfg" so that every installed build keeps its saves in the one user folder
// "Ulvenard". The leading line feed ends a last line that had none.
inline constexpr std::string_view SHARED_SAVE_SETTINGS = "\n"
                                                         "[application]\n"
                                                         "config/use_custom_user_dir=true\n"
                                                         "config/custom_user_dir_name=\"Ulvenard\"\n";
static_assert(SHARED_SAVE_SETTINGS.size() == 86);

inline constexpr std::string_view CONFIGURE_SAVES_FAILED =
    "Could not configure the shared Ulvenard save folder. ";
inline constexpr std::string_view FINISH_INSTALL_FAILED = "Could not finish installing Ulvenard. ";
inline constexpr std::string_view ACTIVATE_FAILED = "Could not activate the installed build. ";
inline constexpr std::string_view STAGED_INSTALLATION_AT = " The staged installation is at ";

// Appends SHARED_SAVE_SETTINGS to "override.cfg" in the entry's build folder (creating the file), then
// records the file afresh: every entry of `files` naming it is removed and one new GameFile appended.
// A failure to open is worded; a failure to write, close or describe the file is the system's text alone.
Result<void> write_override_cfg(Installed& entry);

// Renames the staging folder to the entry's final build folder (its build_folder_name in the managed
// folder of its parent, with the collision counter), sets the entry's `build` to it and activates the
// entry, rolling or not. When the activation fails the build is renamed back into the staging folder,
// which is then deleted, unless that rename fails too: the text then says where the build stays.
Result<void> finish_install(const std::filesystem::path& record_path, Installed& entry, Library& library,
                            StagingFolder staging);

// Makes a copy of the entry the current installation and the last of `versions` (every other entry with
// the same build goes), fills an unset `preferred_parent` with its parent and saves install.json.
// `library` changes only when the save succeeded.
Result<void> activate_build(const std::filesystem::path& record_path, const Installed& entry,
                            Library& library);

// As activate_build, for the rolling installation: the previous rolling build (the first other rolling
// entry) is moved aside before the save, deleted after it succeeded, and moved back when it failed.
Result<void> activate_rolling_build(const std::filesystem::path& record_path, const Installed& entry,
                                    Library& library);

} // namespace ulvenard::install
