#pragma once
// The work behind each of the page's 13 commands, as one table that the dispatcher is built with. Every
// entry gets its arguments already read, by value and in reading order; an empty entry makes its command
// answer `body_missing_error` after its arguments were read.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/semver.hpp"
#include "framework/app.hpp"
#include "framework/call.hpp"
#include "install/game.hpp"
#include "install/install_outcome.hpp"
#include "install/installation_action.hpp"
#include "social/social.hpp"

namespace ulvenard::framework::gtk {
class Dialogs;
}

namespace ulvenard::main {

using framework::AppHandle;
using framework::Json;
namespace fs = std::filesystem;

struct CommandBodies {
    // Answered on the UI thread; short reads and writes only.
    // The `LauncherStatus` as JSON.
    std::function<Result<Json>(const AppHandle& app, install::Game& game)> launcher_status;
    // The array of `PatchNote`, newest first; it has no error.
    std::function<Json()> patch_notes;
    // The command answers with the requested value itself.
    std::function<Result<void>(const AppHandle& app, bool enabled)> set_launch_at_startup;

    // Each on a thread of its own. Bodies that need `Game` take it from the handle.
    // The array of `CatalogRelease` (`[]` when empty).
    std::function<Result<Json>(std::optional<fs::path> catalog)> list_downloads;
    // The array of `ArchiveRelease` (`[]` when empty).
    std::function<Result<Json>(fs::path root)> list_releases;
    std::function<Result<install::InstallOutcome>(AppHandle app, std::optional<fs::path> catalog,
                                                  std::optional<core::Version> version, fs::path parent,
                                                  bool repair)>
        download_release;
    std::function<Result<install::InstallOutcome>(AppHandle app, fs::path root, core::Version version,
                                                  fs::path parent, bool repair)>
        switch_release;
    std::function<Result<void>(AppHandle app, fs::path source, fs::path parent)> install_game;
    std::function<Result<void>(AppHandle app, install::InstallationAction action,
                               std::optional<fs::path> installation)>
        manage_installation;
    std::function<Result<void>(AppHandle app, std::optional<fs::path> build)> play_game;
    // The chosen path as display text, or none when the dialog was cancelled.
    std::function<Result<std::optional<std::string>>(AppHandle app, std::string title,
                                                     std::optional<bool> catalog)>
        choose_folder;
    std::function<Result<void>(AppHandle app)> install_launcher_update;
    // Gets the managed `Social` and the raw "action" member, which it reads itself: its reading failures
    // use the framework's argument error with the key `action` and the command `friends_request`.
    std::function<Result<Json>(social::Social& social, Json action)> friends_request;
};

// The table of the launcher itself, every body wired. `choose_folder` shows its pickers through `dialogs`,
// by default the system's own on the GTK main thread.
CommandBodies launcher_command_bodies(std::shared_ptr<framework::gtk::Dialogs> dialogs = {});

// What a command answers whose work this build does not have.
std::string body_missing_error(std::string_view command);

} // namespace ulvenard::main
