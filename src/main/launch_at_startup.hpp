#pragma once
// Launch at sign-in: the session's autostart entry `$XDG_CONFIG_HOME/autostart/<identifier>.desktop`,
// whose Exec line names the running launcher and nothing else. Written whole through a temporary file
// and a rename, removed to turn it off, and read back by exact comparison for the launcher status.

#include "core/result.hpp"
#include "framework/app.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ulvenard::main {

inline constexpr std::string_view LAUNCH_AT_STARTUP_FAILED = "Could not change launch at sign-in. ";
inline constexpr std::string_view INSTALL_PATH_TOO_LONG = "The launcher install path is too long.";
// A path whose characters the entry cannot carry without changing what the session would start.
inline constexpr std::string_view INSTALL_PATH_UNWRITABLE =
    "The launcher install path holds characters that a sign-in entry cannot carry.";
// The most UTF-16 code units launch_at_startup_text may hold, both quotes counted: one short of the
// 260 units that the launcher has always allowed with the terminating NUL.
inline constexpr std::size_t LAUNCH_AT_STARTUP_LIMIT = 259;

// A double quote, the display form of the executable path, a double quote: the text the length limit
// applies to.
std::string launch_at_startup_text(const std::filesystem::path& executable);
// Code units of the text in UTF-16: two for a character outside the Basic Multilingual Plane.
std::size_t utf16_length(std::string_view utf8);

// <config home>/autostart/<identifier>.desktop; "unknown path" when there is no config home.
Result<std::filesystem::path> autostart_entry_path(std::string_view identifier);

// The Exec value as it stands in the file: the path as one quoted argument, with the escapes of the
// Desktop Entry rules (quoting, "%%", then the string escapes), so that no character of the path can
// add an argument, expand a variable or run a command. A path holding "%" is started through env (or sh,
// when it holds "=" too), since GLib refuses an entry whose program it cannot find before undoing "%%".
// Fails with INSTALL_PATH_UNWRITABLE for a path that is not UTF-8 or holds a control character other than
// tab, line feed and carriage return.
Result<std::string> autostart_exec_value(const std::filesystem::path& executable);
// The whole entry the launcher writes for `executable`.
Result<std::string> autostart_entry(const std::filesystem::path& executable);

// Writes the entry (enabled) or removes it (disabled; a missing entry or folder is success). Every
// failure is LAUNCH_AT_STARTUP_FAILED followed by the system's text or one of the texts above.
Result<void> write_launch_at_startup(const std::filesystem::path& entry,
                                     const std::filesystem::path& executable, bool enabled);
// True only when the entry's Exec is exactly what the launcher would write for `executable` and the
// entry is not hidden; false when the entry or its folder is missing; an error when it cannot be read.
Result<bool> read_launch_at_startup(const std::filesystem::path& entry,
                                    const std::filesystem::path& executable);

// The command's work, for the running executable and the app's identifier.
Result<void> set_launch_at_startup(const framework::AppHandle& app, bool enabled);
Result<bool> launch_at_startup_enabled(const framework::AppHandle& app);

} // namespace ulvenard::main
