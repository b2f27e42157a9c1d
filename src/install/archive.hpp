#pragma once
// Game archive folders: a folder of exported builds, one subfolder per release named after its semantic
// version. Owns the listing of such a folder (`list_releases`) and the switch to one of its builds
// (`switch_release`), which installs it through the export install.

#include "core/result.hpp"
#include "core/semver.hpp"
#include "framework/app.hpp"
#include "install/game.hpp"
#include "install/install_outcome.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::install {

inline constexpr std::string_view ARCHIVE_OPEN_FAILED = "Could not open the game archive folder. ";
inline constexpr std::string_view RELEASE_MISSING_OR_INCOMPLETE = "That release is missing or incomplete.";

// One build of an archive folder: its subfolder and the version its name gives.
struct ArchiveBuild {
    std::filesystem::path folder;
    core::Version version;

    friend bool operator==(const ArchiveBuild&, const ArchiveBuild&) = default;
};

// One item of the `list_releases` reply.
struct ArchiveRelease {
    std::string version;
    // The build's subfolder, for display.
    std::string source;

    friend bool operator==(const ArchiveRelease&, const ArchiveRelease&) = default;
};

// {"version":...,"source":...} in that order.
nlohmann::ordered_json write_archive_release(const ArchiveRelease& release);
// The array of the reply, `[]` when empty.
nlohmann::ordered_json archive_releases_json(const std::vector<ArchiveRelease>& releases);

// The builds of the archive folder, newest version first (stable among equals). A subfolder counts only
// when its name is a semantic version, it is a plain folder that is its own canonical path, and it holds
// a complete export for that version; anything else is left out without a word. The folder is read anew
// on every call.
Result<std::vector<ArchiveBuild>> list_archive_builds(const std::filesystem::path& root);

// The work of `list_releases`.
Result<std::vector<ArchiveRelease>> list_releases(const std::filesystem::path& root);

// Installs one archive build through install_from_export with its version, reusing an intact installed
// copy of it unless `repair` asks for a fresh copy.
Result<InstallOutcome> install_archive_build(const ArchiveBuild& build, const std::filesystem::path& location,
                                             const std::filesystem::path& record_path,
                                             const std::optional<std::filesystem::path>& butler, bool repair);

// Where switch_release finds what it needs once the lock is held and the game is known not to run.
struct SwitchContext {
    std::function<Result<std::filesystem::path>()> record_path;
    // Butler beside the launcher; a failure only means no local patch.
    std::function<Result<std::filesystem::path>()> butler_path;
};

// The work of `switch_release`: tries the operation lock, refuses while the game runs, then installs the
// archive build of exactly `version`.
Result<InstallOutcome> switch_release(Game& game, const SwitchContext& context,
                                      const std::filesystem::path& root, const core::Version& version,
                                      const std::filesystem::path& parent, bool repair);

// The command's work: `Game` from the handle, the record at install_record_path(app), butler_path().
Result<InstallOutcome> switch_release(const framework::AppHandle& app, const std::filesystem::path& root,
                                      const core::Version& version, const std::filesystem::path& parent,
                                      bool repair);

} // namespace ulvenard::install
