#pragma once
// The self-updater facility: reads the "updater" settings (endpoints, public key, whether the signature
// must state the version), asks the endpoints for the update manifest, downloads the installer it names
// into a private folder of its own, writing it as it arrives, verifies the installer's minisign signature,
// and starts the installer detached before the launcher process ends.

#include "core/result.hpp"
#include "core/semver.hpp"
#include "core/temp.hpp"
#include "core/url.hpp"
#include "update/https_get.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::update {

using Json = nlohmann::ordered_json;

// The facility's own failure texts; each is followed by the detail where one is shown.
inline constexpr std::string_view SETTINGS_INVALID = "The launcher update settings are invalid: ";
inline constexpr std::string_view CHECK_FAILED = "Could not check for a launcher update. ";
inline constexpr std::string_view DOWNLOAD_FAILED = "Could not download the launcher update. ";
inline constexpr std::string_view VERSION_NOT_SIGNED =
    "The launcher update signature does not state the version it was signed for.";
inline constexpr std::string_view SIGNED_FOR_OTHER_VERSION =
    "The launcher update signature was made for another version.";
inline constexpr std::string_view INSTALLER_NOT_STARTED = "Could not start the launcher installer. ";

// The trusted-comment field that states the version an update was signed for: "version:0.5.0".
inline constexpr std::string_view SIGNED_VERSION_FIELD = "version";

// The settings entry as the configuration gives it, read: `endpoints` (https URLs, at least one),
// `pubkey` (Base64 of the minisign public key file) and `requireSignedVersion` (true when absent).
struct UpdaterSettings {
    std::vector<core::Url> endpoints;
    MinisignPublicKey key;
    bool require_signed_version = true;
};

// SETTINGS_INVALID followed by what is wrong.
Result<UpdaterSettings> read_updater_settings(const Json& entry);

// How the facility reaches the network and where an installer is put; the launcher uses the defaults,
// tests pass their own certificate authority.
struct UpdaterOptions {
    std::optional<std::filesystem::path> ca_file;
    std::uint64_t max_manifest_bytes = 1 << 20;
    std::uint64_t max_installer_bytes = std::uint64_t{512} << 20;
    // The folder in which each installer gets a private folder of its own. When empty: the launcher's own
    // folder for installers below the user's state folder (`<state>/<identifier>/updates`, mode 0700, made
    // when missing), where its user may run programs; the system's temporary folder, often mounted without
    // that right, only when that folder cannot be had.
    std::filesystem::path installer_parent;
    // The application's identifier, which names the launcher's own folders; none when empty.
    std::string identifier;
};

// The installer's file name inside its private folder. A fixed name: nothing from the network chooses
// where the launcher writes.
inline constexpr std::string_view INSTALLER_FILE_NAME = "ulvenard-launcher-installer";
// The name of an installer's private folder: this prefix and six letters or digits.
inline constexpr std::string_view INSTALLER_FOLDER_PREFIX = "ulvenard-update-";

// The folders in which `options` may have put installers' private folders: the one it names, else the
// launcher's own folder for installers (made or not) and the system's temporary folder, where they go when
// the own folder cannot be had.
std::vector<std::filesystem::path> installer_folders_parents(const UpdaterOptions& options);

// Removes the installers' private folders in `parent` that nothing needs any more, so that no download
// and no installer outlives the update it was for: a download cut short by a close, a signal or a kill
// (its owner's lock went with its process), and an installer that ran and has ended. A folder whose
// owner still holds its lock stays, and so does one that a running process has as its executable's or
// working folder (an installer still at work there). Only this user's own folders of the installers'
// name are touched. A launcher that works in one of them itself (its installer started it there) moves
// to its home first, since it has no use for that folder. Quick: folder listings, /proc and removals.
void remove_dead_installer_folders(const std::filesystem::path& parent);

// An installer on disk, in a private folder of its own, whose signature verified. Dropping it removes the
// folder; installing it hands the folder to the installer, and the next update's clean-up removes it once
// the installer has ended.
class DownloadedInstaller {
public:
    const std::filesystem::path& program() const { return m_program; }

private:
    friend class PendingUpdate;
    DownloadedInstaller(TempFolder folder, std::filesystem::path program)
        : m_folder(std::move(folder)), m_program(std::move(program)) {}

    TempFolder m_folder;
    std::filesystem::path m_program;
};

// A newer launcher offered by an endpoint. Copies are independent.
class PendingUpdate {
public:
    const core::Version& version() const { return m_manifest.version; }
    // The installer's address as parsed (scheme lower-cased).
    const core::Url& download_url() const { return m_url; }
    void set_time_limit(std::chrono::milliseconds limit) { m_time_limit = limit; }

    // Downloads the installer into a new private folder, writing each piece to the file as it arrives, so
    // that no more than curl's buffers is held in memory: `on_chunk` for every piece in order, then
    // `on_finished` once the whole body is on disk and before the signature is looked at. A prehashed
    // signature is checked against the digest taken on the way; a legacy one covers the file itself, which
    // is then read back whole. The installer only once its signature verifies against the configured key
    // and, when required, states this update's version. A file that cannot be made or written ends the
    // download with INSTALLER_NOT_STARTED and the system's text.
    Result<DownloadedInstaller> download(const ChunkCallback& on_chunk,
                                         const std::function<void()>& on_finished) const;

    // Starts the installer detached (it receives the launcher's own executable path as its one argument)
    // and ends the launcher process with exit code 0. Returns only when the installer could not be
    // started, with INSTALLER_NOT_STARTED and the system's text.
    Result<void> install(DownloadedInstaller installer) const;

private:
    friend class Updater;
    PendingUpdate(UpdateManifest manifest, core::Url url, const UpdaterSettings& settings,
                  const UpdaterOptions& options, std::string user_agent,
                  std::chrono::milliseconds time_limit);

    UpdateManifest m_manifest;
    core::Url m_url;
    MinisignPublicKey m_key;
    bool m_require_signed_version;
    UpdaterOptions m_options;
    std::string m_user_agent;
    std::chrono::milliseconds m_time_limit;
};

class Updater {
public:
    // Reads the settings entry; `current` is the running launcher's version.
    static Result<Updater> create(const Json& entry, core::Version current,
                                  std::chrono::milliseconds time_limit, UpdaterOptions options = {});

    // Asks each endpoint in turn until one answers: a 204 reply, or a manifest whose version does not
    // rank above the running launcher's (build metadata aside), offers nothing. The error of the last
    // endpoint when none answers: CHECK_FAILED with the reason, or a manifest's own invalidity.
    Result<std::optional<PendingUpdate>> check() const;

private:
    Updater(UpdaterSettings settings, core::Version current, std::chrono::milliseconds time_limit,
            UpdaterOptions options);

    UpdaterSettings m_settings;
    core::Version m_current;
    std::chrono::milliseconds m_time_limit;
    UpdaterOptions m_options;
};

// Whether `offered` ranks above `current` by semantic-version precedence, which ignores build metadata.
bool is_newer_launcher(const core::Version& offered, const core::Version& current);

} // namespace ulvenard::update
