#pragma once
// Starting the game: `play_game` checks one installation in full, starts its executable in its build
// folder as a process that outlives the launcher, and hands the process to `Game`, which watches it.

#include "core/result.hpp"
#include "framework/app.hpp"
#include "install/game.hpp"
#include "install/record.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ulvenard::install {

inline constexpr std::string_view INSTALL_FIRST = "Install Ulvenard first.";
inline constexpr std::string_view GAME_START_FAILED = "Could not start Ulvenard. ";
inline constexpr std::string_view GAME_TRACK_FAILED = "Could not track the game process.";

// The game as it is started: the build's executable run directly (no search path, no shell, no
// arguments) in the build folder, with the launcher's environment and standard streams, in a session of
// its own so that it keeps running when the launcher ends.
platform::SpawnOptions play_command(const Installed& entry);

// "Could not start Ulvenard. " followed by the system's text.
std::string game_start_error(const platform::OsError& error);

// Starts the installation whose build equals `build` (path equality; only `versions` is searched), or
// the current one when `build` is none. Waits for the operation lock and holds it throughout; refuses
// while the game it started runs, before the record is read; starts nothing unless the full check,
// every file's SHA-256 included, passes, and starts the executable it checked: opened once through the
// managed folder and the build folder, each this user's own and closed to others, and started from that
// descriptor in that folder. Never waits for the game.
Result<void> play_game(Game& game, const std::filesystem::path& record_path,
                       const std::optional<std::filesystem::path>& build);

// The command's work: `Game` from the handle, the record at `install_record_path(app)`.
Result<void> play_game(const framework::AppHandle& app, const std::optional<std::filesystem::path>& build);

} // namespace ulvenard::install
