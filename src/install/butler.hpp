#pragma once
// Rebuilding game builds with butler, the patch tool shipped beside the launcher: where it is found, how
// it is run, its `apply` and `diff` command lines, the download and rebuild of one catalog package with
// its progress reports, and the local patch that replaces copying a whole export when an intact build
// can serve as its base. Patch and signature files are opaque here; only butler reads them.

#include "core/result.hpp"
#include "install/download.hpp"
#include "install/install_outcome.hpp"
#include "install/managed_folder.hpp"
#include "install/record.hpp"
#include "platform/process.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::install {

inline constexpr std::string_view BUTLER_FILE_NAME = "butler";

// The download temporary folder of one package or local patch, and what it holds.
inline constexpr std::string_view DOWNLOAD_FOLDER_PREFIX = ".tmp";
inline constexpr std::string_view PATCH_FILE_NAME = "release.pwr";
inline constexpr std::string_view SIGNATURE_FILE_NAME = "release.pwr.sig";
// butler's own staging folder.
inline constexpr std::string_view CHECKPOINTS_FOLDER_NAME = "checkpoints";
// The old build of a full build: a patch from nothing.
inline constexpr std::string_view EMPTY_FOLDER_NAME = "empty";

inline constexpr std::string_view DOWNLOADING_UPDATE_LABEL = "Downloading game update";
inline constexpr std::string_view DOWNLOADING_FILES_LABEL = "Downloading game files";
inline constexpr std::string_view INSTALLING_LABEL = "Verifying and installing game files";

inline constexpr std::string_view BUTLER_FAILED = "Butler could not rebuild this release. ";

// The two files butler applies: a patch and the signature file of the build it produces.
struct Package {
    Artifact patch;
    Artifact signature;

    friend bool operator==(const Package&, const Package&) = default;
};

// "butler" in the folder of the running executable; the error is the system's text.
Result<std::filesystem::path> butler_path();

// One run of butler: the program and its arguments, every path already in command-line form.
struct ButlerCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;
};

// How butler ended, for the text after BUTLER_FAILED: "exit code: 1"; a code with its highest bit set in
// hexadecimal, "exit code: 0xc0000005"; a child ended by a signal "signal: 9 (SIGKILL)".
std::string butler_exit_text(const platform::ExitStatus& status);

// Runs butler to its end with an empty, closed standard input; both output pipes are read to their end
// and discarded, so butler never blocks on a full one. A failure to start is the system's text; a
// non-zero exit is BUTLER_FAILED followed by butler_exit_text. Blocks the calling thread throughout.
Result<void> run_butler(const ButlerCommand& command);

// The arguments of `apply`: the rebuilt build goes to `output`, butler keeps its checkpoints in
// `download_folder`/checkpoints.
std::vector<std::string> butler_apply_arguments(const std::filesystem::path& old_build,
                                                const std::filesystem::path& download_folder,
                                                const std::filesystem::path& output,
                                                const std::filesystem::path& patch,
                                                const std::filesystem::path& signature);

// Rebuilds the build that `patch` makes of `old_build` into a new staging folder of `managed` and returns
// it. A failed run removes the staging folder.
Result<StagingFolder>
butler_apply(const std::filesystem::path& butler, const std::filesystem::path& old_build,
             const std::filesystem::path& record_path, const std::filesystem::path& managed,
             const std::filesystem::path& download_folder, const std::filesystem::path& patch,
             const std::filesystem::path& signature);

// Downloads the package's patch and signature into a new download folder of `managed`, reporting
// progress over both, then rebuilds it over `old_build` (a delta) or over an empty folder (a full build)
// into a new staging folder. The download folder is removed on every way out.
Result<StagingFolder> download_and_apply_package(const Downloader& downloader, const Package& package,
                                                 const std::filesystem::path& butler,
                                                 const std::optional<std::filesystem::path>& old_build,
                                                 const std::filesystem::path& record_path,
                                                 const std::filesystem::path& managed,
                                                 const ProgressSink& progress);

// A build made by patching an intact installation into an export, with what it cost.
struct LocalPatch {
    StagingFolder staging;
    InstallOutcome outcome; // method Patch
};

// Makes a patch from the base installation's build to the export (`entry.source`, whose files
// `entry.files` lists), applies it into a staging folder and checks the result in full; worth it only when
// the patch and its signature together are smaller than `full_bytes`. Every failure is silent: nothing
// means "copy the export instead". On success `entry.build` is the staging folder; after a failure it may
// name a removed one.
std::optional<LocalPatch> try_local_patch(const std::optional<std::filesystem::path>& butler,
                                          Installed& entry, const std::filesystem::path& record_path,
                                          const std::filesystem::path& managed, std::uint64_t full_bytes,
                                          const Installed& base);

// Whether `path` lies directly in `folder` (path equality) and has the extension "zip" in any ASCII case.
bool is_export_zip(const std::filesystem::path& path, const std::filesystem::path& folder);

} // namespace ulvenard::install
