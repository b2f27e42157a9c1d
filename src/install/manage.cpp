/*
 * Carries out management actions on the install record: choosing the build Play starts, letting
 * Play follow the Latest release again, setting where new installations go, and handing repair and
 * uninstall to their own functions. Each action reads the library, changes it and saves it back. A
 * failed check returns its text without saving. manage_installation takes the game's operation
 * lock before it asks the context, or looks at the action or path.
 */
#include "install/manage.hpp"

#include "core/paths.hpp"
#include "install/activate.hpp"
#include "install/butler.hpp"
#include "install/journal/recovery.hpp"
#include "install/managed_folder.hpp"
#include "install/record.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <utility>

namespace ulvenard::install {

namespace {

namespace fs = std::filesystem;

// Uses stat, not lstat, so links are followed. A failed stat, for a missing path say, counts as no
// folder.
bool is_folder(const fs::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Whether `folder` or any folder above it holds a valid marker, that is, lies in a managed folder.
bool within_managed_folder(const fs::path& folder) {
    // Checks `folder` itself first, then each parent. It stops after the root, whose parent is
    // itself, or after the top of a relative path, whose parent is empty. For /a/b it reads the
    // marker in /a/b, then /a, then /.
    for (fs::path at = folder;; at = at.parent_path()) {
        // Only a marker that reads back as exactly MARKER_CONTENT counts. A missing or differently
        // worded file lets the walk go on upward.
        if (has_install_marker(read_install_marker(at / MARKER_FILE_NAME)))
            return true;
        if (at == at.parent_path() || at.parent_path().empty())
            return false;
    }
}

} // namespace

Result<void> select_installation(const fs::path& record_path, const fs::path& path) {
    auto library = read_library(record_path);
    if (!library)
        return std::unexpected(std::move(library.error()));
    auto found = std::ranges::find_if(library->versions,
                                      [&](const Installed& entry) { return paths_equal(entry.build, path); });
    if (found == library->versions.end())
        return fail(std::string(NOT_REGISTERED));
    // A copy, not a reference. activate_build receives the library, and the tests show it reorders
    // versions and drops duplicates, so a reference into that vector could end up naming another
    // entry.
    const Installed entry = *found;
    if (entry.rolling)
        library->play_target.reset();
    else
        library->play_target = entry.build;
    return activate_build(record_path, entry, *library);
}

Result<void> select_latest(const fs::path& record_path) {
    auto library = read_library(record_path);
    if (!library)
        return std::unexpected(std::move(library.error()));
    library->play_target.reset();
    if (auto saved = save_library(record_path, *library); !saved)
        return fail(std::string(SELECT_LATEST_FAILED) + saved.error());
    return {};
}

Result<void> set_install_location(const fs::path& record_path, const fs::path& path) {
    auto library = read_library(record_path);
    if (!library)
        return std::unexpected(std::move(library.error()));
    // realpath resolves links, "." and "..", so the checks below judge the folder actually
    // reached. A missing path fails here with the system's text.
    auto canonical = canonical_path(path);
    if (!canonical)
        return fail(std::string(LOCATION_OPEN_FAILED) + canonical.error().text());
    if (!is_folder(*canonical) || within_managed_folder(*canonical))
        return fail(std::string(CHOOSE_PARENT_FOLDER));
    library->preferred_parent = *canonical;
    if (auto saved = save_library(record_path, *library); !saved)
        return fail(std::string(LOCATION_SAVE_FAILED) + saved.error());
    // Once another location is chosen the record forgets this one, and then only the note finds what
    // an operation killed here left.
    remember_location(record_path, *canonical);
    return {};
}

Result<void> manage_installation(Game& game, const ManageContext& context, InstallationAction action,
                                 const std::optional<fs::path>& path) {
    // Held in `operation` until the function returns, so the whole action runs under the lock. A
    // running game or a held lock refuses here, before the record path is ever asked for.
    Result<Game::Operation> operation = game.begin_operation(LockMode::Try, CLOSE_BEFORE_MANAGING);
    if (!operation)
        return fail(std::move(operation.error()));
    auto record_path = context.record_path();
    if (!record_path)
        return std::unexpected(std::move(record_path.error()));
    // "latest" is the one action that needs no path, and looks at none.
    if (action != InstallationAction::Latest && !path)
        return fail(std::string(CHOOSE_INSTALLATION_OR_FOLDER));

    switch (action) {
    case InstallationAction::Latest:
        return select_latest(*record_path);
    case InstallationAction::Location:
        return set_install_location(*record_path, *path);
    case InstallationAction::Select:
        return select_installation(*record_path, *path);
    case InstallationAction::Repair: {
        // Asked for only here, so the other actions never need butler. Its failure is returned
        // unchanged.
        auto butler = context.butler_path();
        if (!butler)
            return std::unexpected(std::move(butler.error()));
        RepairSources sources{std::move(*butler), context.downloader, context.find_full_package,
                              context.progress};
        return repair_installation(*record_path, *path, sources);
    }
    case InstallationAction::Uninstall:
        return uninstall_installation(*record_path, *path);
    }
    std::unreachable();
}

Result<void> manage_installation(const framework::AppHandle& app, InstallationAction action,
                                 const std::optional<fs::path>& path, FullPackageFinder find_full_package) {
    Game* game = app.state<Game>();
    // Start-up registers Game before the window opens; a handle without it is a broken build.
    if (game == nullptr)
        throw std::logic_error("the game state is not registered");
    // The lambda captures `app` by reference. That holds because `context` lives only for the call
    // below.
    ManageContext context{[&] { return install_record_path(app); }, [] { return butler_path(); },
                          Downloader(), std::move(find_full_package), app_progress_sink(app)};
    return manage_installation(*game, context, action, path);
}

} // namespace ulvenard::install
