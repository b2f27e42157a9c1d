#pragma once
// The per-user folders of the XDG base-directory rules and the path of the running executable: where the
// launcher keeps its record, its window state, its autostart entry and its runtime socket.

#include "platform/os_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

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
// $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::filesystem::path> cache_home();
// $XDG_RUNTIME_DIR when set to an absolute path; it has no fallback.
std::optional<std::filesystem::path> runtime_folder();
// $TMPDIR when set to an absolute path, else /tmp.
std::filesystem::path temp_folder();

// The absolute path of the running executable: where it is installed, which is where launch at sign-in,
// the helpers beside it and an installer look. Read from /proc/self/exe at each call, so a launcher whose
// folder was moved while it runs is found at its new place; one whose file was replaced while it runs (a
// package upgrade renames a new file over it) is found at that path, which now holds the replacement. A
// launcher whose file was removed and not replaced has no such path: ENOENT.
OsResult<std::filesystem::path> executable_path();

// A file as the system tells files apart, whatever names it has.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The installed path for `link`, the text /proc/self/exe reads for the running file `running`. The kernel
// adds " (deleted)" to that text once the running file has lost its name; the name without that suffix is
// then the installed path when a regular file is there now. A file whose own name ends in " (deleted)" and
// is the running one is its own path.
OsResult<std::filesystem::path> installed_executable_path(std::string_view link, FileIdentity running);

} // namespace ulvenard::platform
