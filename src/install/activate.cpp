#include "install/activate.hpp"

#include "core/paths.hpp"
#include "install/journal/journal.hpp"
#include "install/journal/recovery.hpp"
#include "install/move_aside.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace ulvenard::install {

namespace {

void remove_by_build(std::vector<Installed>& versions, const std::filesystem::path& build) {
    std::erase_if(versions, [&](const Installed& other) { return paths_equal(other.build, build); });
}

// Appending follows links and blocks on a FIFO until a reader comes, so an "override.cfg" that a patch
// made into anything but a plain file is refused before it is opened: the lines must land in the build,
// not in whatever file a link names.
platform::OsResult<void> refuse_special_file(const std::filesystem::path& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return {};
        return platform::os_fail_last();
    }
    if (S_ISLNK(status.st_mode))
        return platform::os_fail(ELOOP);
    if (!S_ISREG(status.st_mode))
        return std::unexpected(platform::OsError{EINVAL, "Not a regular file"});
    return {};
}

} // namespace

Result<void> write_override_cfg(Installed& entry) {
    const std::filesystem::path path = entry.build / OVERRIDE_CFG_NAME;
    if (auto plain = refuse_special_file(path); !plain)
        return fail(std::string(CONFIGURE_SAVES_FAILED) + plain.error().text());
    auto file = platform::File::open(path, platform::OpenMode::Append, 0644);
    if (!file)
        return fail(std::string(CONFIGURE_SAVES_FAILED) + file.error().text());
    if (auto written = file->write(SHARED_SAVE_SETTINGS); !written)
        return fail(written.error().text());
    if (auto closed = file->close(); !closed)
        return fail(closed.error().text());

    const std::filesystem::path relative(OVERRIDE_CFG_NAME);
    std::erase_if(entry.files, [&](const GameFile& file) { return paths_equal(file.relative, relative); });
    auto record = game_file(entry.build, relative);
    if (!record)
        return fail(record.error().text());
    entry.files.push_back(std::move(*record));
    return {};
}

Result<void> finish_install(const std::filesystem::path& record_path, Installed& entry, Library& library,
                            StagingFolder staging) {
    auto final_folder = choose_build_folder(managed_folder_of(entry.parent), build_folder_name(entry));
    if (!final_folder)
        return std::unexpected(std::move(final_folder.error()));
    // From the rename on, the build is unfinished until the save: its note says so first.
    if (auto noted = note_placing(staging, record_path, *final_folder, entry.files); !noted)
        return fail(std::string(FINISH_INSTALL_FAILED) + noted.error());
    if (auto moved = place_build(staging.path(), *final_folder); !moved)
        return fail(std::string(FINISH_INSTALL_FAILED) + moved.error().text());
    entry.build = *final_folder;

    auto activated = entry.rolling ? activate_rolling_build(record_path, entry, library)
                                   : activate_build(record_path, entry, library);
    if (activated) {
        finish_placing(staging, *final_folder);
        return {};
    }
    // Back under the staging name, the build is deleted with the staging folder; only a build that cannot
    // go back stays, unrecorded, and the text says where.
    if (auto back = move_build(*final_folder, staging.path()); !back) {
        (void)remove_placing_mark(*final_folder);
        keep_named_folder(staging);
        return fail(activated.error() + std::string(STAGED_INSTALLATION_AT) +
                    display_path(strip_verbatim_prefix(*final_folder)) + ". " + back.error().text());
    }
    return activated;
}

Result<void> activate_build(const std::filesystem::path& record_path, const Installed& entry,
                            Library& library) {
    Library changed = library;
    if (!changed.preferred_parent)
        changed.preferred_parent = entry.parent;
    remove_by_build(changed.versions, entry.build);
    changed.versions.push_back(entry);
    changed.current = entry;
    if (auto saved = save_library(record_path, changed); !saved)
        return fail(std::string(ACTIVATE_FAILED) + saved.error());
    library = std::move(changed);
    return {};
}

Result<void> activate_rolling_build(const std::filesystem::path& record_path, const Installed& entry,
                                    Library& library) {
    Library changed = library;
    MovedAsideBuild moved;
    std::optional<std::filesystem::path> old_build;
    auto previous = std::ranges::find_if(changed.versions, [&](const Installed& other) {
        return other.rolling && !paths_equal(other.build, entry.build);
    });
    if (previous != changed.versions.end()) {
        remember_location(record_path, previous->parent);
        auto aside = move_aside_installation(*previous, managed_folder_of(previous->parent), record_path);
        if (!aside)
            return std::unexpected(std::move(aside.error()));
        moved = std::move(*aside);
        old_build = previous->build;
        remove_by_build(changed.versions, *old_build);
    }

    auto activated = activate_build(record_path, entry, changed);
    if (!activated) {
        if (!moved.moved())
            return activated;
        if (auto restored = restore_installation(std::move(moved), *old_build); !restored)
            return restored;
        return activated;
    }
    library = std::move(changed);
    // The old rolling build goes only now that install.json no longer lists it; a failure to delete it
    // leaves an "uninstall-" folder but takes nothing from the new installation.
    moved.drop();
    return {};
}

} // namespace ulvenard::install
