#pragma once
// The launcher status: everything the page shows about the game library in one record, built afresh from
// `install.json`, the quick check of every installation and the game slot of `Game`, and its JSON form.

#include "core/result.hpp"
#include "core/semver.hpp"
#include "framework/app.hpp"
#include "install/game.hpp"
#include "install/record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ulvenard::install {

// One installation as the page sees it. Texts are display forms, except `id`, which is the build path
// exactly as stored: the page hands it back to `play_game` and `manage_installation`.
struct InstalledVersion {
    std::filesystem::path id;
    std::string path;
    // Parsed once per entry: the sort key of the list, written as its text.
    std::optional<core::Version> version;
    std::uint64_t bytes = 0;
    bool active = false;
    std::optional<std::string> source; // none for the official catalog
    std::optional<std::string> download_id;
    bool rolling = false;
    bool problem = false; // the quick check fails

    friend bool operator==(const InstalledVersion&, const InstalledVersion&) = default;
};

// The reply of `launcher_status`. Every optional field is written as null when absent.
struct LauncherStatus {
    std::optional<std::string> source;
    std::optional<std::string> archive;
    std::optional<std::string> download_catalog;
    std::optional<std::string> download_id;
    bool official_downloads = true;
    std::string launcher_version;
    // None when the launch-at-sign-in entry could not be read; the page then hides the setting.
    std::optional<bool> launch_at_startup;
    std::optional<core::Version> version;
    // None when the install location is the default one beside install.json and its path is not UTF-8:
    // the page could only hand back a form with characters replaced, which names another folder.
    std::optional<std::string> parent;
    std::vector<InstalledVersion> installed_versions; // newest first, unversioned last
    std::optional<std::filesystem::path> play_target; // exactly as stored
    std::optional<std::string> build;
    std::optional<std::string> problem; // the quick check's text for the current installation
    bool running = false;

    friend bool operator==(const LauncherStatus&, const LauncherStatus&) = default;
};

// The JSON objects with their keys in the page's order. Fail with PATH_NOT_UTF8 when `id` or
// `play_target` is not valid UTF-8 (they are not display forms, so nothing may be replaced in them), or
// with TEXT_NOT_UTF8 for a download id that is not.
Result<nlohmann::ordered_json> write_installed_version(const InstalledVersion& installed);
Result<nlohmann::ordered_json> write_launcher_status(const LauncherStatus& status);

// Reads the launch-at-sign-in state; an error only makes `launch_at_startup` null.
using LaunchAtStartupReader = std::function<Result<bool>()>;

// The version as the status shows the launcher's own: build metadata removed, pre-release kept.
std::string launcher_version_text(const core::Version& version);

// The installations of `library`, newest version first; entries without a version come last, and
// entries of one version keep the most recently activated first. Each gets the quick check.
std::vector<InstalledVersion> installed_versions(const Library& library);

// The status from the record at `record_path`. Reads the record once, gives every installation the quick
// check and polls the game slot; keeps nothing and writes nothing. Fails with the record's texts or the
// game check's text; a failed launch-at-sign-in read does not fail it.
Result<LauncherStatus> launcher_status(const std::filesystem::path& record_path,
                                       const core::Version& launcher_version, Game& game,
                                       const LaunchAtStartupReader& read_launch_at_startup);

// The command's work: the record at `install_record_path(app)`, the launcher version of `app`.
Result<LauncherStatus> launcher_status(const framework::AppHandle& app, Game& game,
                                       const LaunchAtStartupReader& read_launch_at_startup);

} // namespace ulvenard::install
