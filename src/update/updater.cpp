#include "update/updater.hpp"

#include "core/paths.hpp"
#include "core/temp.hpp"
#include "install/in_use.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace ulvenard::update {
namespace {

constexpr std::string_view OWN_INSTALLERS_FOLDER = "updates";
// How long the clean-up waits for a download that is making its folder; never long, for it holds the
// parent only while it locks its new folder.
constexpr auto LISTING_PATIENCE = std::chrono::seconds(2);

std::string user_agent(const core::Version& current) {
    return "Ulvenard-Launcher/" + current.text();
}

std::string status_text(long status) {
    return "The server answered with HTTP status " + std::to_string(status) + ".";
}

core::Version without_build_metadata(const core::Version& version) {
    std::string text = version.text();
    text.erase(std::min(text.find('+'), text.size()));
    Result<core::Version> parsed = core::Version::parse(text);
    return parsed ? *parsed : version;
}

Result<std::vector<core::Url>> read_endpoints(const Json& entry) {
    auto found = entry.find("endpoints");
    if (found == entry.end() || !found->is_array() || found->empty())
        return fail(std::string(SETTINGS_INVALID) + "`endpoints` must list at least one https URL.");
    std::vector<core::Url> endpoints;
    for (const Json& endpoint : *found) {
        if (!endpoint.is_string())
            return fail(std::string(SETTINGS_INVALID) + "`endpoints` must list at least one https URL.");
        Result<core::Url> url = core::parse_url(endpoint.get<std::string>());
        if (!url || url->scheme != "https")
            return fail(std::string(SETTINGS_INVALID) + "the endpoint \"" + endpoint.get<std::string>() +
                        "\" is not an https URL.");
        endpoints.push_back(std::move(*url));
    }
    return endpoints;
}

// The installer is written and closed before it is started, but a child that another thread forks in
// that moment holds the write descriptor until its own exec closes it, and Linux refuses to execute a
// file open for writing (ETXTBSY). That lasts microseconds, so a few short retries cover it.
platform::OsResult<platform::Child> start_installer(const platform::SpawnOptions& options) {
    constexpr int ATTEMPTS = 50;
    for (int attempt = 1;; ++attempt) {
        platform::OsResult<platform::Child> child = platform::Child::spawn(options);
        if (child || child.error().code != ETXTBSY || attempt == ATTEMPTS)
            return child;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The launcher's own folder for installers, below the user's state folder; nothing when the user has no
// state folder.
std::optional<std::filesystem::path> own_installers_folder(std::string_view identifier) {
    std::optional<std::filesystem::path> state = platform::state_home();
    if (identifier.empty() || !state)
        return std::nullopt;
    return *state / identifier / OWN_INSTALLERS_FOLDER;
}

// The launcher's own folder for installers, made private when missing; nothing when the user has no state
// folder or it cannot be made there. A folder in the user's own home lets the user run what it holds,
// where the system's temporary folder is often mounted noexec, and no other user can take its name first.
std::optional<std::filesystem::path> own_installer_parent(std::string_view identifier) {
    std::optional<std::filesystem::path> folder = own_installers_folder(identifier);
    if (!folder || !platform::make_folders(folder->parent_path()))
        return std::nullopt;
    if (auto made = platform::make_folder(*folder, 0700); !made && made.error().code != EEXIST)
        return std::nullopt;
    struct stat status {};
    if (::lstat(folder->c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    return folder;
}

// An installer that starts the new launcher leaves it working in the installer's folder, unless it moved
// elsewhere first. The launcher reads no path relative to it, and staying there would keep that folder
// for as long as the launcher runs.
void leave_installer_folder(const std::filesystem::path& parent) {
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    const std::filesystem::path installers = std::filesystem::canonical(parent, error);
    if (error || here.empty())
        return;
    const std::vector<std::string> inside = path_components(here);
    const std::vector<std::string> around = path_components(installers);
    // Only an installer's own folder: the parent may be the system's temporary folder, where a launcher
    // can have been started for reasons of its player's.
    if (inside.size() <= around.size() || !std::equal(around.begin(), around.end(), inside.begin()) ||
        !inside[around.size()].starts_with(INSTALLER_FOLDER_PREFIX))
        return;
    const std::filesystem::path home = platform::home_folder().value_or("/");
    if (::chdir(home.c_str()) != 0)
        (void)::chdir("/");
}

// The installer's file as the download writes it: its private folder and the file are made with the first
// piece (or at the end, for an empty body), so that nothing is made for a download that never starts.
// Lives on the downloading thread.
class InstallerFile {
public:
    explicit InstallerFile(const UpdaterOptions& options)
        : m_parent(options.installer_parent), m_identifier(options.identifier) {}

    // False once anything failed; failure() then says why.
    bool write(std::string_view piece) {
        if (m_failure || !open())
            return false;
        if (auto written = m_file->write(piece); !written) {
            m_failure = written.error().text();
            return false;
        }
        return true;
    }

    const std::optional<std::string>& failure() const { return m_failure; }

    // Flushes and closes the file: the folder holding it as INSTALLER_FILE_NAME, or the system's text.
    Result<TempFolder> finish() {
        if (!open())
            return fail(*m_failure);
        if (auto synced = m_file->sync(); !synced)
            return fail(synced.error().text());
        if (auto closed = m_file->close(); !closed)
            return fail(closed.error().text());
        return std::move(*m_folder);
    }

private:
    bool open() {
        if (m_file)
            return true;
        if (m_failure)
            return false;
        if (m_parent.empty())
            m_parent = own_installer_parent(m_identifier).value_or(platform::temp_folder());
        Result<TempFolder> folder = TempFolder::create(m_parent, INSTALLER_FOLDER_PREFIX);
        if (!folder) {
            m_failure = folder.error();
            return false;
        }
        platform::OsResult<platform::File> file =
            platform::File::open(folder->path() / INSTALLER_FILE_NAME, platform::OpenMode::CreateNew, 0700);
        if (!file) {
            m_failure = file.error().text();
            return false;
        }
        m_folder.emplace(std::move(*folder));
        m_file.emplace(std::move(*file));
        return true;
    }

    std::filesystem::path m_parent;
    std::string m_identifier;
    std::optional<TempFolder> m_folder;
    std::optional<platform::File> m_file;
    std::optional<std::string> m_failure;
};

// A legacy signature covers the installer itself, so the file is read back whole for it; minisign makes
// such signatures only when asked to.
Result<std::string> verify_legacy(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  const std::filesystem::path& program) {
    // The installer was written here just now: failing to read it back is the system's doing, not the
    // signature's.
    platform::OsResult<std::string> bytes = platform::read_file(program);
    if (!bytes)
        return fail(std::string(INSTALLER_NOT_STARTED) + bytes.error().text());
    return verify_minisign(key, signature, *bytes);
}

// Command bodies may still run on other threads, so the process ends without exit()'s clean-up.
[[noreturn]] void end_launcher_process() {
    platform::end_process_now(0);
}

} // namespace

std::vector<std::filesystem::path> installer_folders_parents(const UpdaterOptions& options) {
    if (!options.installer_parent.empty())
        return {options.installer_parent};
    std::vector<std::filesystem::path> parents;
    if (std::optional<std::filesystem::path> own = own_installers_folder(options.identifier))
        parents.push_back(*own);
    // A launcher that could not have its own folder (a full or read-only state folder) downloaded here.
    parents.push_back(platform::temp_folder());
    return parents;
}

void remove_dead_installer_folders(const std::filesystem::path& parent) {
    leave_installer_folder(parent);
    // A download holds its folder's lock until the folder is gone; one whose lock is free was cut short.
    std::vector<AbandonedFolder> taken =
        take_abandoned_folders(parent, INSTALLER_FOLDER_PREFIX, LISTING_PATIENCE);
    for (const AbandonedFolder& dead : taken) {
        // An installer that ran keeps its folder as its working folder (or its executable there) for as
        // long as it works; the lock of the launcher that started it went with that launcher.
        std::error_code error;
        const std::filesystem::path canonical = std::filesystem::canonical(dead.path, error);
        if (error || install::process_using_folder(canonical))
            continue;
        (void)platform::remove_tree(dead.path);
    }
}

Result<UpdaterSettings> read_updater_settings(const Json& entry) {
    if (!entry.is_object())
        return fail(std::string(SETTINGS_INVALID) + "the entry is not an object.");
    Result<std::vector<core::Url>> endpoints = read_endpoints(entry);
    if (!endpoints)
        return fail(std::move(endpoints.error()));
    auto pubkey = entry.find("pubkey");
    if (pubkey == entry.end() || !pubkey->is_string())
        return fail(std::string(SETTINGS_INVALID) + "`pubkey` must be a text.");
    Result<MinisignPublicKey> key = decode_minisign_public_key(pubkey->get<std::string>());
    if (!key)
        return fail(std::string(SETTINGS_INVALID) + key.error());
    bool require_signed_version = true;
    if (auto required = entry.find("requireSignedVersion"); required != entry.end()) {
        if (!required->is_boolean())
            return fail(std::string(SETTINGS_INVALID) + "`requireSignedVersion` must be true or false.");
        require_signed_version = required->get<bool>();
    }
    return UpdaterSettings{std::move(*endpoints), *key, require_signed_version};
}

bool is_newer_launcher(const core::Version& offered, const core::Version& current) {
    return without_build_metadata(offered) > without_build_metadata(current);
}

Updater::Updater(UpdaterSettings settings, core::Version current, std::chrono::milliseconds time_limit,
                 UpdaterOptions options)
    : m_settings(std::move(settings)), m_current(std::move(current)), m_time_limit(time_limit),
      m_options(std::move(options)) {}

Result<Updater> Updater::create(const Json& entry, core::Version current,
                                std::chrono::milliseconds time_limit, UpdaterOptions options) {
    Result<UpdaterSettings> settings = read_updater_settings(entry);
    if (!settings)
        return fail(std::move(settings.error()));
    return Updater(std::move(*settings), std::move(current), time_limit, std::move(options));
}

Result<std::optional<PendingUpdate>> Updater::check() const {
    std::string last_failure;
    for (const core::Url& endpoint : m_settings.endpoints) {
        HttpsGet request{endpoint.serialize(), m_time_limit,          m_options.max_manifest_bytes,
                         m_options.ca_file,    user_agent(m_current), nullptr};
        Result<HttpsReply> reply = https_get(request);
        if (!reply) {
            last_failure = std::string(CHECK_FAILED) + reply.error();
            continue;
        }
        if (reply->status == 204)
            return std::nullopt;
        if (reply->status != 200) {
            last_failure = std::string(CHECK_FAILED) + status_text(reply->status);
            continue;
        }
        Result<UpdateManifest> manifest = read_update_manifest(reply->body);
        if (!manifest) {
            last_failure = std::move(manifest.error());
            continue;
        }
        if (!is_newer_launcher(manifest->version, m_current))
            return std::nullopt;
        // A relative installer address is taken against the endpoint it came from.
        Result<core::Url> url = core::parse_url(manifest->url, &endpoint);
        if (!url) {
            last_failure =
                std::string(MANIFEST_INVALID) + "the installer address is not a URL: " + url.error();
            continue;
        }
        return PendingUpdate(std::move(*manifest), std::move(*url), m_settings, m_options,
                             user_agent(m_current), m_time_limit);
    }
    return fail(std::move(last_failure));
}

PendingUpdate::PendingUpdate(UpdateManifest manifest, core::Url url, const UpdaterSettings& settings,
                             const UpdaterOptions& options, std::string user_agent,
                             std::chrono::milliseconds time_limit)
    : m_manifest(std::move(manifest)), m_url(std::move(url)), m_key(settings.key),
      m_require_signed_version(settings.require_signed_version), m_options(options),
      m_user_agent(std::move(user_agent)), m_time_limit(time_limit) {}

Result<DownloadedInstaller> PendingUpdate::download(const ChunkCallback& on_chunk,
                                                    const std::function<void()>& on_finished) const {
    // Read now, refused only after the download as before; a prehashed signature lets the digest be taken
    // on the way.
    Result<MinisignSignature> signature = parse_minisign_signature(m_manifest.signature);
    std::optional<MinisignDigest> digest;
    if (signature && signature->prehashed)
        digest.emplace();

    InstallerFile file(m_options);
    BodySink on_body = [&](std::string_view piece) {
        if (!file.write(piece))
            return false;
        if (digest)
            digest->update(piece);
        return true;
    };
    HttpsGet request{m_url.serialize(), m_time_limit, m_options.max_installer_bytes,
                     m_options.ca_file, m_user_agent, &on_chunk,
                     &on_body};
    Result<HttpsReply> reply = https_get(request);
    if (file.failure())
        return fail(std::string(INSTALLER_NOT_STARTED) + *file.failure());
    if (!reply)
        return fail(std::string(DOWNLOAD_FAILED) + reply.error());
    if (reply->status != 200)
        return fail(std::string(DOWNLOAD_FAILED) + status_text(reply->status));
    Result<TempFolder> folder = file.finish();
    if (!folder)
        return fail(std::string(INSTALLER_NOT_STARTED) + folder.error());
    const std::filesystem::path program = folder->path() / INSTALLER_FILE_NAME;
    DownloadedInstaller installer(std::move(*folder), program);
    if (on_finished)
        on_finished();

    if (!signature)
        return fail(std::move(signature.error()));
    Result<std::string> comment = digest ? verify_minisign_digest(m_key, *signature, digest->finish())
                                         : verify_legacy(m_key, *signature, program);
    if (!comment)
        return fail(std::move(comment.error()));
    if (m_require_signed_version) {
        std::optional<std::string_view> signed_version =
            trusted_comment_field(*comment, SIGNED_VERSION_FIELD);
        if (!signed_version)
            return fail(std::string(VERSION_NOT_SIGNED));
        Result<core::Version> parsed = core::Version::parse(*signed_version);
        if (!parsed || *parsed != m_manifest.version)
            return fail(std::string(SIGNED_FOR_OTHER_VERSION));
    }
    return installer;
}

Result<void> PendingUpdate::install(DownloadedInstaller installer) const {
    const std::filesystem::path& program = installer.program();
    platform::SpawnOptions options;
    options.program = program;
    if (platform::OsResult<std::filesystem::path> launcher = platform::executable_path())
        options.arguments.push_back(launcher->string());
    options.working_folder = program.parent_path();
    options.stdin_mode = platform::Stdio::Null;
    options.stdout_mode = platform::Stdio::Null;
    options.stderr_mode = platform::Stdio::Null;
    options.lifetime = platform::Lifetime::OutlivesLauncher;
    platform::OsResult<platform::Child> child = start_installer(options);
    if (!child)
        return fail(std::string(INSTALLER_NOT_STARTED) + child.error().text());
    child->detach();
    // The installer runs from this folder, which its own process keeps from the next update's clean-up
    // until it ends; the clean-up then removes it.
    installer.m_folder.keep();
    end_launcher_process();
}

} // namespace ulvenard::update
