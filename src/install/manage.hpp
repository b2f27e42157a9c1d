#pragma once
// `manage_installation`: changes to the library of installed builds that install nothing new. Choosing
// the installation Play starts (one build, or the Latest release), choosing where new installations go,
// and dispatching repair and uninstall, all under the operation lock for the whole action.

#include "core/result.hpp"
#include "framework/app.hpp"
#include "install/download.hpp"
#include "install/game.hpp"
#include "install/installation_action.hpp"
#include "install/repair.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace ulvenard::install {

inline constexpr std::string_view CHOOSE_INSTALLATION_OR_FOLDER = "Choose an installation or a folder.";
inline constexpr std::string_view SELECT_LATEST_FAILED = "Could not select Latest release. ";
inline constexpr std::string_view LOCATION_OPEN_FAILED = "Could not open the install location. ";
inline constexpr std::string_view CHOOSE_PARENT_FOLDER =
    "Choose the parent folder where the launcher should create its Ulvenard folder.";
inline constexpr std::string_view LOCATION_SAVE_FAILED = "Could not save the install location. ";

// Makes the installation whose build equals `path` current and the one Play starts (Play follows the
// Latest release when it is the rolling one). Its files are not checked here.
Result<void> select_installation(const std::filesystem::path& record_path, const std::filesystem::path& path);

// Play follows the Latest release again; nothing else changes.
Result<void> select_latest(const std::filesystem::path& record_path);

// Records the canonical form of `path` as the location for new installations. Refused when it is no
// folder, or when it or a folder above it carries a valid managed-folder marker: the location is the
// folder that holds the managed folder, never the managed folder or anything inside one. Creates nothing.
Result<void> set_install_location(const std::filesystem::path& record_path,
                                  const std::filesystem::path& path);

// What manage_installation asks for only once the lock is held and the game is known not to run.
struct ManageContext {
    std::function<Result<std::filesystem::path>()> record_path;
    // Butler beside the launcher, asked for by every repair; its failure is the reply.
    std::function<Result<std::filesystem::path>()> butler_path;
    Downloader downloader;
    FullPackageFinder find_full_package;
    ProgressSink progress;
};

// The work of `manage_installation`: tries the operation lock and refuses while the game runs before it
// looks at the action or `path`, then runs the one action.
Result<void> manage_installation(Game& game, const ManageContext& context, InstallationAction action,
                                 const std::optional<std::filesystem::path>& path);

// The command's work: `Game` from the handle, the record at install_record_path(app), butler_path(), the
// system's curl, and progress reported as `download-progress` events of `app`.
Result<void> manage_installation(const framework::AppHandle& app, InstallationAction action,
                                 const std::optional<std::filesystem::path>& path,
                                 FullPackageFinder find_full_package);

} // namespace ulvenard::install
