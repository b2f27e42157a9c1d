#pragma once
// Installing a game export: a folder holding a Windows export of the game, copied (or patched from the
// current build) into a new build of the managed folder and recorded in install.json. Also the steps the
// other installs share with it: whether a folder is a complete export, an intact installed copy that can
// be activated instead, and the recording and copying of an export's files.

#include "core/result.hpp"
#include "core/semver.hpp"
#include "framework/app.hpp"
#include "install/game.hpp"
#include "install/install_outcome.hpp"
#include "install/record.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::install {

inline constexpr std::string_view EXPORT_OPEN_FAILED = "Could not open the game export folder. ";
inline constexpr std::string_view EXECUTABLE_PAIR_MISSING =
    "Select the folder containing the Windows executable and its matching PCK.";
// Followed by the missing library's file name and EXPORT_FILE_MISSING_END.
inline constexpr std::string_view EXPORT_INCOMPLETE = "Select the complete Windows export. ";
inline constexpr std::string_view EXPORT_FILE_MISSING_END = " is missing.";
inline constexpr std::string_view LOCATION_INSIDE_EXPORT =
    "Choose an install location separate from the original export.";
inline constexpr std::string_view EXPORT_LIST_FAILED = "Could not read the export folder. ";
// Followed by the relative path and ".".
inline constexpr std::string_view EXPORT_LINK_FOUND = "The export contains a link or special file at ";
// "Could not read " + relative path + ". " + the system's text.
inline constexpr std::string_view EXPORT_FILE_READ_FAILED = "Could not read ";
// "Could not copy " + relative path + ". " + the system's text.
inline constexpr std::string_view EXPORT_FILE_COPY_FAILED = "Could not copy ";

// Whether an install may activate an intact installed copy of the same export instead of making a build.
enum class Reuse { No, Yes };

// The executable of a complete export in `folder`: "Ulvenard.exe" when it and Ulvenard.pck are regular
// files there (links followed), else "ZodeZIV.exe" with ZodeZIV.pck. The two online-services libraries
// are required from 0.7.0 on, and below that (or without a version) as soon as either is present. Only
// names directly in the folder are looked at; nothing is opened.
Result<std::string> validate_export(const std::filesystem::path& folder,
                                    const std::optional<core::Version>& version);

// The most recently activated entry of `library` that is no catalog download, lies in `location`, was
// copied from `export_folder`, has exactly `version` (both absent counts as equal) and passes the full
// check. Paths compare with paths_equal; both should be canonical.
std::optional<Installed> find_reusable_build(const Library& library, const std::filesystem::path& location,
                                             const std::filesystem::path& export_folder,
                                             const std::optional<core::Version>& version);

// Appends one GameFile per file below `folder` (which is `root` or a folder inside it) to `files`, depth
// first in listing order; relative paths are taken below `root`. Zip archives directly in `root` are
// left out, empty folders leave no trace, and a link, a folder that is not its own canonical path, or
// anything but a plain file or folder refuses the whole export.
Result<void> list_game_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                             std::vector<GameFile>& files);

// Copies every file `entry.files` lists from `entry.source` to the same relative path in `entry.build`,
// creating the folders on the way and keeping each file's permission bits. Only plain files are read, and
// every destination is created new, so nothing already in the staging folder is written through.
Result<void> copy_listed_files(const Installed& entry);

// What an install from an export put in place: the activated entry and how it was made.
struct ExportInstall {
    Installed entry;
    InstallOutcome outcome;
};

// Installs the export into the managed folder of `location` and makes it the current installation.
// With a version the entry records it and the export's parent folder as its archive. With Reuse::Yes an
// intact copy of the same export is activated as it is ("cached"), or else a local patch from the current
// installation (when it came from another export) replaces the copy ("patch"); without butler there is
// no patch. Every failure leaves install.json as it was and no staging folder behind.
Result<ExportInstall> install_from_export(const std::filesystem::path& export_folder,
                                          const std::filesystem::path& location,
                                          const std::filesystem::path& record_path,
                                          const std::optional<core::Version>& version,
                                          const std::optional<std::filesystem::path>& butler, Reuse reuse);

// The work of `install_game`: waits for the operation lock, refuses while the game runs, then copies the
// export as a new build without a version, never reusing an installed copy. `record_path` is asked only
// once the game is known not to run.
Result<void> install_game(Game& game, const std::function<Result<std::filesystem::path>()>& record_path,
                          const std::filesystem::path& source, const std::filesystem::path& parent);

// The command's work: `Game` from the handle, the record at install_record_path(app).
Result<void> install_game(const framework::AppHandle& app, const std::filesystem::path& source,
                          const std::filesystem::path& parent);

} // namespace ulvenard::install
