/*
 * Lists an archive folder of exported builds and switches the installed game to one of them.
 * list_archive_builds keeps only subfolders whose name parses as a version, that are real
 * directories at their own canonical path, and that pass validate_export. It sorts them newest
 * first. list_releases and the JSON helpers turn that list into the reply. switch_release first
 * takes the game's operation lock and then lists the folder again. It looks up the exact version,
 * fetches the butler and record paths from a SwitchContext, and installs through
 * install_from_export. The AppHandle overload builds that context from the app.
 */
#include "install/archive.hpp"

#include "core/paths.hpp"
#include "install/butler.hpp"
#include "install/export_install.hpp"
#include "install/managed_folder.hpp"
#include "install/record.hpp"
#include "platform/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

namespace ulvenard::install {

namespace {

namespace fs = std::filesystem;

// Turns a platform listing error into a failed Result that carries only its text.
Result<std::vector<std::string>> folder_names(const fs::path& folder) {
    auto names = platform::list_folder(folder);
    if (!names)
        return fail(names.error().text());
    return std::move(*names);
}

} // namespace

nlohmann::ordered_json write_archive_release(const ArchiveRelease& release) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["version"] = release.version;
    json["source"] = release.source;
    return json;
}

nlohmann::ordered_json archive_releases_json(const std::vector<ArchiveRelease>& releases) {
    nlohmann::ordered_json json = nlohmann::ordered_json::array();
    for (const ArchiveRelease& release : releases)
        json.push_back(write_archive_release(release));
    return json;
}

Result<std::vector<ArchiveBuild>> list_archive_builds(const fs::path& root) {
    // The root is made canonical first, so a symlinked root or one ending in "./" resolves, and
    // each build folder is joined onto this canonical form. Only this failure gets the
    // ARCHIVE_OPEN_FAILED prefix; a listing failure, such as a root that is a plain file, comes
    // back as the bare OS text.
    auto canonical = canonical_path(root);
    if (!canonical)
        return fail(std::string(ARCHIVE_OPEN_FAILED) + canonical.error().text());
    auto names = folder_names(*canonical);
    if (!names)
        return std::unexpected(std::move(names.error()));

    std::vector<ArchiveBuild> builds;
    for (const std::string& name : *names) {
        // Names that do not parse, such as "notes" or "v1.3.0", are skipped without error.
        auto version = core::Version::parse(lossy_utf8(name));
        if (!version)
            continue;
        const fs::path folder = *canonical / name;
        // lstat does not follow links, so a symlink named like a version is not S_ISDIR and is
        // skipped. If lstat itself fails, the whole listing fails rather than just that entry.
        struct stat status;
        if (::lstat(folder.c_str(), &status) != 0)
            return fail(platform::OsError::last().text());
        if (!S_ISDIR(status.st_mode))
            continue;
        // Keeps the folder only when resolving it gives back the same path, so any entry whose
        // real location differs from its joined path is left out.
        auto resolved = canonical_path(folder);
        if (!resolved || !paths_equal(*resolved, folder))
            continue;
        // An export that is incomplete for its own version, for example one holding only the
        // executable, is dropped here.
        if (!validate_export(folder, *version))
            continue;
        builds.push_back(ArchiveBuild{folder, std::move(*version)});
    }
    // Sorts descending by version; stable_sort keeps builds with equal versions in the order the
    // listing gave them.
    std::ranges::stable_sort(builds, std::greater<>(), &ArchiveBuild::version);
    return builds;
}

Result<std::vector<ArchiveRelease>> list_releases(const fs::path& root) {
    auto builds = list_archive_builds(root);
    if (!builds)
        return std::unexpected(std::move(builds.error()));
    std::vector<ArchiveRelease> releases;
    releases.reserve(builds->size());
    for (const ArchiveBuild& build : *builds)
        releases.push_back(ArchiveRelease{build.version.text(), display_path(build.folder)});
    return releases;
}

Result<InstallOutcome> install_archive_build(const ArchiveBuild& build, const fs::path& location,
                                             const fs::path& record_path,
                                             const std::optional<fs::path>& butler, bool repair) {
    // repair maps to Reuse::No, which forces a fresh copy; otherwise an intact installed copy of
    // this version may be activated. Only the outcome is kept from the install result.
    auto installed = install_from_export(build.folder, location, record_path, build.version, butler,
                                         repair ? Reuse::No : Reuse::Yes);
    if (!installed)
        return std::unexpected(std::move(installed.error()));
    return installed->outcome;
}

Result<InstallOutcome> switch_release(Game& game, const SwitchContext& context, const fs::path& root,
                                      const core::Version& version, const fs::path& parent, bool repair) {
    // The lock is tried before anything is read, so a running game or a held operation refuses
    // even when the archive folder is missing. The Operation object stays alive until return, so
    // it covers the whole install.
    Result<Game::Operation> operation = game.begin_operation(LockMode::Try, CLOSE_BEFORE_SWITCHING);
    if (!operation)
        return fail(std::move(operation.error()));
    // The folder is read again instead of trusting the caller's list. The version must equal a
    // build that passes every check, so "1.1.0+other" does not match a "1.1.0" folder.
    auto builds = list_archive_builds(root);
    if (!builds)
        return std::unexpected(std::move(builds.error()));
    auto build = std::ranges::find(*builds, version, &ArchiveBuild::version);
    if (build == builds->end())
        return fail(std::string(RELEASE_MISSING_OR_INCOMPLETE));

    // A failed butler lookup only leaves butler empty, which rules out a local patch but does not
    // fail the switch.
    std::optional<fs::path> butler;
    if (auto found = context.butler_path())
        butler = std::move(*found);
    // The record path is asked for only after the build is found, and its error becomes the reply.
    auto record_path = context.record_path();
    if (!record_path)
        return std::unexpected(std::move(record_path.error()));
    return install_archive_build(*build, parent, *record_path, butler, repair);
}

Result<InstallOutcome> switch_release(const framework::AppHandle& app, const fs::path& root,
                                      const core::Version& version, const fs::path& parent, bool repair) {
    Game* game = app.state<Game>();
    // Start-up registers Game before the window opens; a handle without it is a broken build.
    if (game == nullptr)
        throw std::logic_error("the game state is not registered");
    // Both lambdas are used only during the call below, so capturing app by reference does not
    // outlive it.
    SwitchContext context{[&] { return install_record_path(app); }, [] { return butler_path(); }};
    return switch_release(*game, context, root, version, parent, repair);
}

} // namespace ulvenard::install
