#pragma once
// The per-user folders of the XDG base-directory rules and the path of the running executable: where the
// launcher keeps its record, its window state, its autostart entry and its runtime socket.

#include "platform/os_error.hpp"

#include <filesystem>
#include <optional>

namespace ulvenard::platform {

// The user's home: $HOME when it is an absolute path, else the password database's entry.
std::optional<std::filesystem::path> home_folder();

// $XDG_DATA_HOME when set to an absolute path (a relative one is ignored, as the rules say), else
// ~/.local/share. Empty when neither is known.
std::optional<std::filesystem::path> data_home();
// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_home();
// $XDG_STATE_HOME, else ~/.local/state.
std::optional<std::filesystem::path> state_home();
// $XDG_RUNTIME_DIR when set to an absolute path; it has no fallback.
std::optional<std::filesystem::path> runtime_folder();
// $TMPDIR when set to an absolute path, else /tmp.
std::filesystem::path temp_folder();

// The absolute path of the running executable (/proc/self/exe).
OsResult<std::filesystem::path> executable_path();

} // namespace ulvenard::platform
