#pragma once
// The two destructive actions on one installation: repair, which rebuilds it in place from the export it
// was copied from or the catalog release it was downloaded as, and uninstall, which removes it from the
// record and deletes its build folder. Old files are moved aside first and deleted only once install.json
// has been saved, so every failure before the save leaves the installation as it was.

#include "core/result.hpp"
#include "core/semver.hpp"
#include "install/butler.hpp"
#include "install/download.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace ulvenard::install {

inline constexpr std::string_view NOT_REGISTERED = "That installation is no longer registered.";
inline constexpr std::string_view RELEASE_WITHOUT_VERSION = "The installed release has no version.";
inline constexpr std::string_view REPLACE_FAILED = "Could not replace the installed files. ";
inline constexpr std::string_view REPAIR_SAVE_FAILED = "Could not save the repair. ";
// Followed by the backup folder, ". ", the save error, a space and the rename error.
inline constexpr std::string_view REPAIR_BACKUP_AT = "Could not save the repair. The backup is at ";
// In its place when there was no old build to back up.
inline constexpr std::string_view REPAIR_NO_BACKUP =
    "Could not save the repair. The old build folder was already gone, so there is no backup. ";
inline constexpr std::string_view REPAIR_LEFTOVER =
    "The version was repaired, but the old game files could not be cleared. ";
inline constexpr std::string_view UNINSTALL_SAVE_FAILED = "Could not save the uninstall. ";
// Followed by the moved build's folder, ". ", the save error, a space and the rename error.
inline constexpr std::string_view UNINSTALL_RESTORE_FAILED =
    "Could not save the uninstall or restore the original location. The installation is at ";
// Followed by the "uninstall-" folder, ". " and the deletion error.
inline constexpr std::string_view UNINSTALL_LEFTOVER =
    "The version was removed from the library, but Windows could not clear all its files at ";

// Loads a catalog and gives the full package of the release with exactly `version`: the official
// catalog when `catalog` is none, else the private catalog file at that path. The catalogs live above
// the game library, so the launcher hands this in.
using FullPackageFinder = std::function<Result<Package>(const std::optional<std::filesystem::path>& catalog,
                                                        const core::Version& version)>;

// What a repair of a catalog download needs besides the record.
struct RepairSources {
    std::filesystem::path butler;
    Downloader downloader;
    FullPackageFinder find_full_package;
    ProgressSink progress;
};

// Rebuilds the installation whose build equals `path` into a staging folder, checks it in full, then
// swaps it in for the old build and saves the record with the fresh file list. An export is copied again
// (its files recorded afresh); a catalog download is downloaded again as the full build of its recorded
// version, never patched and never reused. The build keeps its path, its place in `versions` and every
// recorded field but its files, executable and download id.
Result<void> repair_installation(const std::filesystem::path& record_path, const std::filesystem::path& path,
                                 const RepairSources& sources);

// Removes the installation whose build equals `path`: moves its folder aside, drops it from the record
// (with `play_target` when it named it), makes the most recently activated remaining installation that
// passes the quick check current when it was current, saves, then deletes the old files.
Result<void> uninstall_installation(const std::filesystem::path& record_path,
                                    const std::filesystem::path& path);

} // namespace ulvenard::install
