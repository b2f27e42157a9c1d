#pragma once
// The managed install folder: the one folder "Ulvenard" the launcher creates and marks inside the install
// location the user chose, the build folders in it and their names, and the staging folders in which a
// new build is assembled before it is moved into place. The marker is what later lets the launcher delete
// anything there.

#include "core/result.hpp"
#include "core/temp.hpp"
#include "install/record.hpp"
#include "platform/os_error.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace ulvenard::install {

inline constexpr std::string_view MANAGED_FOLDER_NAME = "Ulvenard";
inline constexpr std::string_view MARKER_FILE_NAME = ".ulvenard-launcher";
// Exactly 21 bytes, created once and never rewritten.
inline constexpr std::string_view MARKER_CONTENT = "ulvenard-launcher/v1\n";
inline constexpr std::string_view STAGING_PREFIX = "build-";
// The name of a build whose version is unknown.
inline constexpr std::string_view LOCAL_BUILD_NAME = "Local build";

inline constexpr std::string_view NOT_A_REGULAR_MANAGED_FOLDER =
    "Choose an install location with a regular Ulvenard folder.";
inline constexpr std::string_view FOREIGN_MANAGED_FOLDER =
    "That location already contains an Ulvenard folder. Choose another location.";

inline constexpr std::string_view PROGRAMS_CANNOT_START =
    "Programs cannot be started from this install location: its drive does not allow them to run. Choose "
    "another location.";

// The location joined with MANAGED_FOLDER_NAME, not resolved on disk.
std::filesystem::path managed_folder_of(const std::filesystem::path& location);

// realpath(3): the absolute path with every link resolved; fails unless everything on it exists.
platform::OsResult<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Creates the install location with every missing folder above it and returns its canonical path, the
// form stored as `parent` and `preferred_parent`.
Result<std::filesystem::path> create_install_location(const std::filesystem::path& location);

// Creates the managed folder (mode 0755) or adopts an existing one, and gives it the marker. An existing
// folder is adopted only when it is a plain folder of this user at exactly this path and name (letter
// case included, on a drive that ignores it too), and carries the marker or is empty. Then refuses with
// PROGRAMS_CANNOT_START where no game put there could be started (a noexec drive, say).
Result<void> ensure_managed_folder(const std::filesystem::path& managed);

// Reads a marker file: only a regular file (opening never blocks), and never more than one byte past the
// marker's length, so a large file there costs nothing.
platform::OsResult<std::string> read_install_marker(const std::filesystem::path& marker);
// True only for a successful read of exactly MARKER_CONTENT.
bool has_install_marker(const platform::OsResult<std::string>& read);

// Whether the drive of the managed folder open as `managed` keeps the modes the launcher gives, judged
// from its marker: the launcher makes it 0644 and never changes it, so a marker of the user's own that
// shows any other bit (exFAT and NTFS show 0777 for everything, the kernel's FAT drivers their mask) is on
// a drive whose modes are the mount's, the same for every file and no one's choice. Without such a marker
// the modes count as kept.
bool drive_keeps_modes(int managed);
// Whether `status` is of a folder or file of this user's own that nobody else may write to, as far as the
// drive can tell: on a drive that keeps no modes, the mount decides who may write there, for every file
// alike, and only the owner is judged.
bool is_users_own(const struct stat& status, bool keeps_modes);

// The name of an entry's build folder: its installation_version as text, else LOCAL_BUILD_NAME.
std::string build_folder_name(const Installed& entry);

// The first free build folder for `name` in the managed folder: `name`, then "name (2)", "name (3)", ...
// Anything at all in the way (a file, a link, even a dangling one) counts as taken.
Result<std::filesystem::path> choose_build_folder(const std::filesystem::path& managed,
                                                  std::string_view name);

// A staging folder owns its folder and removes it with everything in it when dropped, unless it was kept
// after being renamed into place.
using StagingFolder = TempFolder;

// A new "build-XXXXXX" folder directly in the managed folder, noted in the journal of the record at
// `record_path`.
Result<StagingFolder> create_staging_folder(const std::filesystem::path& record_path,
                                            const std::filesystem::path& managed);

// The mode of a build folder in place: readable by everyone, like any installed program.
inline constexpr mode_t BUILD_FOLDER_MODE = 0755;

// Gives a filled staging folder BUILD_FOLDER_MODE and renames it to `target`, its place as a build. The
// system's error of either step; a failed rename leaves the folder where it was.
platform::OsResult<void> move_build_into_place(const std::filesystem::path& staging,
                                               const std::filesystem::path& target);

} // namespace ulvenard::install
