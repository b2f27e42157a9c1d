/*
 * Installs a release chosen from a catalog. It reuses an intact recorded installation when one
 * matches; otherwise it applies a delta patch over an installed base when the delta is smaller,
 * and falls back to the full package. The result is then validated, recorded and activated.
 * download_release takes the game operation, resolves the patch tool and record paths, and
 * installs either the newest release as rolling or the exact requested version.
 * install_catalog_release prepares the location, the managed folder and the library, and clears
 * leftovers, before anything is downloaded.
 */
#include "official/install_release.hpp"

#include "core/paths.hpp"
#include "install/activate.hpp"
#include "install/butler.hpp"
#include "install/export_install.hpp"
#include "install/journal/recovery.hpp"
#include "install/verify.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace ulvenard::official {

namespace {

namespace fs = std::filesystem;
using install::Installed;
using install::InstallMethod;
using install::InstallOutcome;
using install::Library;
using install::WithHashes;

// Links are followed, as the patch tool is started through them.
bool is_existing_file(const fs::path& path) {
    // stat, not lstat, so a link that leads to a regular file counts as existing.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Rolling installations are found wherever they lie; a chosen version only in its own install location.
bool may_reuse(const Installed& entry, const Release& release, const fs::path& location, bool rolling) {
    // A rolling request reuses from any location. A chosen version accepts an entry in its own
    // location, or a rolling entry wherever it lies.
    if (!rolling && !paths_equal(entry.parent, location) && !entry.rolling)
        return false;
    if (!entry.version || *entry.version != release.version)
        return false;
    // The download id must match too, so a different build of the same version is not reused.
    if (!entry.download_id || *entry.download_id != release.download_id())
        return false;
    // A full hash check before reuse, so damaged files are downloaded again rather than activated.
    return static_cast<bool>(install::verify_installation(entry, WithHashes::Yes));
}

const Installed* find_reusable_copy(const Library& library, const Release& release, const fs::path& location,
                                    bool rolling) {
    // Scanning from the end, the last matching entry in the library's list wins.
    for (auto entry = library.versions.rbegin(); entry != library.versions.rend(); ++entry) {
        if (may_reuse(*entry, release, location, rolling))
            return &*entry;
    }
    return nullptr;
}

// The most recently activated intact installation of the update patch's base release, from anywhere.
const Installed* find_patch_base(const Library& library, const core::Version& from) {
    for (auto entry = library.versions.rbegin(); entry != library.versions.rend(); ++entry) {
        // Any source and any location will do as a base, as long as the version matches and its
        // files verify with hashes.
        const std::optional<core::Version> version = install::installation_version(*entry);
        if (version && *version == from && install::verify_installation(*entry, WithHashes::Yes))
            return &*entry;
    }
    return nullptr;
}

Result<void> activate(const fs::path& record_path, const Installed& entry, Library& library, bool rolling) {
    return rolling ? install::activate_rolling_build(record_path, entry, library)
                   : install::activate_build(record_path, entry, library);
}

} // namespace

// The patch and signature sizes added together; in the test catalogs, 5 + 5 gives 10.
std::uint64_t full_package_total(const Release& release) {
    return release.full.patch.bytes + release.full.signature.bytes;
}

// No delta gives nullopt, which leaves the full package as the only download.
std::optional<std::uint64_t> delta_total(const Release& release) {
    if (!release.delta)
        return std::nullopt;
    return release.delta->patch.bytes + release.delta->signature.bytes;
}

Result<InstallOutcome> install_catalog_release(const ReleaseTools& tools, fs::path source, Release release,
                                               const fs::path& location, const fs::path& record_path,
                                               bool repair, bool rolling) {
    // The location is created and made canonical before anything else, so the paths compared and
    // recorded later are canonical.
    Result<fs::path> canonical_location = install::create_install_location(location);
    if (!canonical_location)
        return fail(std::move(canonical_location.error()));
    const fs::path managed = install::managed_folder_of(*canonical_location);
    if (auto ready = install::ensure_managed_folder(managed); !ready)
        return fail(std::move(ready.error()));
    Result<Library> library = install::read_library(record_path);
    if (!library)
        return fail(std::move(library.error()));
    install::remember_location(record_path, *canonical_location);
    // An earlier launcher killed during a download leaves its working folders; they go before this one
    // makes its own.
    install::remove_leftovers(record_path, managed, *library);

    const std::uint64_t full_bytes = full_package_total(release);
    if (!repair) {
        // A repair skips reuse (and later the patch), so it always downloads the full package.
        if (const Installed* found = find_reusable_copy(*library, release, *canonical_location, rolling)) {
            // A copy, so the library's own entry is not changed before activation. It takes this
            // catalog's source, and a chosen-version install turns rolling off.
            Installed copy = *found;
            copy.source = std::move(source);
            if (!rolling)
                copy.rolling = false;
            if (auto activated = activate(record_path, copy, *library, rolling); !activated)
                return fail(std::move(activated.error()));
            // Cached reports zero downloaded bytes, with the full size given for reference.
            return InstallOutcome{InstallMethod::Cached, 0, full_bytes};
        }
    }

    // The patch tool is checked only after reuse, so a cached install works without it.
    if (!is_existing_file(tools.butler))
        return fail(std::string(UPDATE_COMPONENT_MISSING));

    std::optional<install::StagingFolder> staging;
    std::uint64_t patch_bytes = 0;
    const std::optional<std::uint64_t> patch_total = delta_total(release);
    // The patch is used only when strictly smaller: a delta of 45 bytes against a full 105 goes
    // ahead, while equal sizes take the full package.
    if (patch_total && !repair && *patch_total < full_bytes) {
        if (const Installed* base = find_patch_base(*library, release.delta->from)) {
            const install::Package package{release.delta->patch, release.delta->signature};
            // A patch that cannot be fetched or applied costs only the time it took: the full build follows.
            auto patched = install::download_and_apply_package(
                tools.downloader, package, tools.butler, base->build, record_path, managed, tools.progress);
            if (patched) {
                staging.emplace(std::move(*patched));
                // A nonzero patch_bytes is what later selects DownloadPatch as the outcome.
                patch_bytes = *patch_total;
            }
        }
    }
    if (!staging) {
        auto built = install::download_and_apply_package(tools.downloader, release.full, tools.butler,
                                                         std::nullopt, record_path, managed, tools.progress);
        if (!built)
            return fail(std::move(built.error()));
        staging.emplace(std::move(*built));
    }

    // Checks the exported build against the release version and gives the executable's name.
    Result<std::string> executable = install::validate_export(staging->path(), release.version);
    if (!executable)
        return fail(std::move(executable.error()));

    Installed entry;
    entry.source = std::move(source);
    entry.parent = *canonical_location;
    entry.build = staging->path();
    entry.version = release.version;
    entry.download_id = release.download_id();
    entry.rolling = rolling;
    entry.executable = std::move(*executable);
    // Files are listed relative to the staging root, which also serves as the build path.
    if (auto listed = install::list_game_files(staging->path(), staging->path(), entry.files); !listed)
        return fail(std::move(listed.error()));
    if (auto written = install::write_override_cfg(entry); !written)
        return fail(std::move(written.error()));
    // No hashes here: the files were just produced, so only their presence and shape are checked.
    if (auto checked = install::verify_installation(entry, WithHashes::No); !checked)
        return fail(std::move(checked.error()));
    // finish_install takes over the staging folder.
    if (auto finished = install::finish_install(record_path, entry, *library, std::move(*staging)); !finished)
        return fail(std::move(finished.error()));

    return InstallOutcome{patch_bytes != 0 ? InstallMethod::DownloadPatch : InstallMethod::Download,
                          patch_bytes, full_bytes};
}

// The catalog's front release is the newest. It is installed as rolling with no repair, so reuse
// from any location applies.
Result<InstallOutcome> download_latest_release(const ReleaseCatalogs& catalogs, const ReleaseTools& tools,
                                               const std::optional<fs::path>& catalog,
                                               const fs::path& location, const fs::path& record_path) {
    Result<DownloadCatalog> loaded = catalogs.load_download_catalog(catalog);
    if (!loaded)
        return fail(std::move(loaded.error()));
    if (loaded->releases.empty())
        return fail(std::string(NO_RELEASES));
    return install_catalog_release(tools, std::move(loaded->source), std::move(loaded->releases.front()),
                                   location, record_path, false, true);
}

Result<InstallOutcome> download_release(install::Game& game, const ReleaseCatalogs& catalogs,
                                        const install::Downloader& downloader, const CommandPaths& paths,
                                        const install::ProgressSink& progress,
                                        const DownloadRequest& request) {
    // Kept in a local for the whole install; if it cannot be begun in Try mode, the command ends
    // before any path is resolved.
    Result<install::Game::Operation> operation =
        game.begin_operation(install::LockMode::Try, install::CLOSE_BEFORE_SWITCHING);
    if (!operation)
        return fail(std::move(operation.error()));

    Result<fs::path> butler = paths.butler();
    if (!butler)
        return fail(std::move(butler.error()));
    Result<fs::path> record = paths.record();
    if (!record)
        return fail(std::move(record.error()));
    const ReleaseTools tools{downloader, std::move(*butler), progress};

    // Without a version, request.repair is not used: the latest release is installed as rolling.
    if (!request.version)
        return download_latest_release(catalogs, tools, request.catalog, request.parent, *record);
    Result<FoundRelease> found = catalogs.find_catalog_release(request.catalog, *request.version);
    if (!found)
        return fail(std::move(found.error()));
    return install_catalog_release(tools, std::move(found->source), std::move(found->release), request.parent,
                                   *record, request.repair, false);
}

Result<InstallOutcome> download_release(const framework::AppHandle& app, const ReleaseCatalogs& catalogs,
                                        const install::Downloader& downloader,
                                        const DownloadRequest& request) {
    install::Game* game = app.state<install::Game>();
    // Start-up registers Game before the window opens; a handle without it is a broken build.
    if (game == nullptr)
        throw std::logic_error("the game state is not registered");
    // The record path is resolved through the app only when the install asks for it.
    const CommandPaths paths{install::butler_path, [&app] { return install::install_record_path(app); }};
    return download_release(*game, catalogs, downloader, paths, install::app_progress_sink(app), request);
}

} // namespace ulvenard::official
