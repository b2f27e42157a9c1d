#include "install/repair.hpp"

#include "core/paths.hpp"
#include "install/activate.hpp"
#include "install/export_install.hpp"
#include "install/journal/journal.hpp"
#include "install/journal/recovery.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "install/record.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <ranges>
#include <stdexcept>

namespace ulvenard::install {

namespace {

namespace fs = std::filesystem;

std::optional<std::size_t> find_entry(const Library& library, const fs::path& path) {
    for (std::size_t i = 0; i < library.versions.size(); ++i) {
        if (paths_equal(library.versions[i].build, path))
            return i;
    }
    return std::nullopt;
}

std::string message_path(const fs::path& path) {
    return display_path(strip_verbatim_prefix(path));
}

// A fresh copy of the export the old entry came from, in a new staging folder of `managed`.
Result<StagingFolder> stage_from_export(const fs::path& record_path, const Installed& old, Installed& fresh,
                                        const fs::path& managed) {
    auto staging = create_staging_folder(record_path, managed);
    if (!staging)
        return staging;
    auto executable = validate_export(old.source, old.version);
    if (!executable)
        return std::unexpected(std::move(executable.error()));
    fresh.executable = std::move(*executable);
    if (auto listed = list_game_files(old.source, old.source, fresh.files); !listed)
        return std::unexpected(std::move(listed.error()));
    fresh.build = staging->path();
    if (auto copied = copy_listed_files(fresh); !copied)
        return std::unexpected(std::move(copied.error()));
    return staging;
}

// The full build of the old entry's release, downloaded again and rebuilt by butler.
Result<StagingFolder> stage_from_catalog(const fs::path& record_path, const Installed& old, Installed& fresh,
                                         const fs::path& managed, const RepairSources& sources) {
    if (!old.version)
        return fail(std::string(RELEASE_WITHOUT_VERSION));
    // Without the catalogs this launcher could not have downloaded the build in the first place.
    if (!sources.find_full_package)
        throw std::logic_error("repair has no way to find catalog releases");
    std::optional<fs::path> catalog;
    if (!is_official_source(old.source))
        catalog = old.source;
    auto package = sources.find_full_package(catalog, *old.version);
    if (!package)
        return std::unexpected(std::move(package.error()));
    auto staging = download_and_apply_package(sources.downloader, *package, sources.butler, std::nullopt,
                                              record_path, managed, sources.progress);
    if (!staging)
        return staging;
    fresh.download_id = package->signature.sha256;
    auto executable = validate_export(staging->path(), old.version);
    if (!executable)
        return std::unexpected(std::move(executable.error()));
    fresh.executable = std::move(*executable);
    if (auto listed = list_game_files(staging->path(), staging->path(), fresh.files); !listed)
        return std::unexpected(std::move(listed.error()));
    fresh.build = staging->path();
    return staging;
}

} // namespace

Result<void> repair_installation(const fs::path& record_path, const fs::path& path,
                                 const RepairSources& sources) {
    auto library = read_library(record_path);
    if (!library)
        return std::unexpected(std::move(library.error()));
    const std::optional<std::size_t> found = find_entry(*library, path);
    if (!found)
        return fail(std::string(NOT_REGISTERED));
    const fs::path managed = managed_folder_of(library->versions[*found].parent);
    // Adopting that folder would refuse it for being another user's as well, but in the words of an
    // install; a repair, like an uninstall, finds the installation outside what it may change.
    if (managed.is_absolute() && belongs_to_another_user(managed))
        return fail(std::string(OUTSIDE_MANAGED_FOLDER));
    if (auto ready = ensure_managed_folder(managed); !ready)
        return ready;
    remember_location(record_path, library->versions[*found].parent);
    remove_leftovers(record_path, managed, *library);
    // Settling may have moved a build the record lists to a free name, and the record with it.
    const std::optional<std::size_t> index = find_entry(*library, path);
    if (!index)
        return fail(std::string(NOT_REGISTERED));
    const Installed old = library->versions[*index];

    Installed fresh = old;
    fresh.files.clear();
    auto staged = old.download_id ? stage_from_catalog(record_path, old, fresh, managed, sources)
                                  : stage_from_export(record_path, old, fresh, managed);
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    StagingFolder staging = std::move(*staged);
    if (auto written = write_override_cfg(fresh); !written)
        return written;
    if (auto checked = verify_installation(fresh, WithHashes::Yes); !checked)
        return checked;

    // The folder as every rename names it; "1.0.0/." names it too, but no rename can take it as a target.
    const fs::path place = plain_form(old.build);
    // Noted before anything moves: from the rename on, the fresh build is unfinished until the save.
    if (auto noted = note_placing(staging, record_path, place, fresh.files); !noted)
        return fail(std::string(REPLACE_FAILED) + noted.error());
    auto moved = move_aside_installation(old, managed, record_path);
    if (!moved)
        return std::unexpected(std::move(moved.error()));
    // The record keeps the path it knows the build by, whatever spelling the page sent.
    if (auto renamed = place_build(staging.path(), place); !renamed) {
        if (auto restored = restore_installation(std::move(*moved), old.build); !restored)
            return restored;
        return fail(std::string(REPLACE_FAILED) + renamed.error().text());
    }

    fresh.build = old.build;
    Library changed = *library;
    changed.versions[*index] = fresh;
    if (changed.current && paths_equal(changed.current->build, old.build))
        changed.current = fresh;
    if (auto saved = save_library(record_path, changed); !saved) {
        if (auto back = move_build(place, staging.path()); !back) {
            // The fresh build stays in place, unrecorded but intact, and nothing may delete the old one.
            (void)remove_placing_mark(place);
            keep_named_folder(staging);
            if (!moved->moved())
                return fail(std::string(REPAIR_NO_BACKUP) + saved.error() + " " + back.error().text());
            const fs::path backup = moved->keep_for_player();
            return fail(std::string(REPAIR_BACKUP_AT) + message_path(backup) + ". " + saved.error() + " " +
                        back.error().text());
        }
        // The staging folder holds the fresh build again and goes with it when this returns.
        if (auto restored = restore_installation(std::move(*moved), old.build); !restored)
            return restored;
        return fail(std::string(REPAIR_SAVE_FAILED) + saved.error());
    }
    // The old build goes while the placing note still says the save landed: a start after a kill in
    // between knows the build in place for this record's own by it, and deletes the old one rather than
    // keep it. What could not be deleted stays where the reply says, the note with it, for a later try.
    if (auto cleared = moved->close(); !cleared) {
        moved->leave_on_disk();
        staging.abandon();
        return fail(std::string(REPAIR_LEFTOVER) + cleared.error());
    }
    finish_placing(staging, place);
    return {};
}

Result<void> uninstall_installation(const fs::path& record_path, const fs::path& path) {
    auto library = read_library(record_path);
    if (!library)
        return std::unexpected(std::move(library.error()));
    const std::optional<std::size_t> found = find_entry(*library, path);
    if (!found)
        return fail(std::string(NOT_REGISTERED));
    remember_location(record_path, library->versions[*found].parent);
    remove_leftovers(record_path, managed_folder_of(library->versions[*found].parent), *library);
    // Settling may have moved a build the record lists to a free name, and the record with it.
    const std::optional<std::size_t> index = find_entry(*library, path);
    if (!index)
        return fail(std::string(NOT_REGISTERED));
    const Installed entry = library->versions[*index];
    auto moved = move_aside_installation(entry, managed_folder_of(entry.parent), record_path);
    if (!moved)
        return std::unexpected(std::move(moved.error()));

    Library changed = *library;
    if (!changed.preferred_parent)
        changed.preferred_parent = entry.parent;
    std::erase_if(changed.versions, [&](const Installed& other) { return paths_equal(other.build, path); });
    if (changed.play_target && paths_equal(*changed.play_target, path))
        changed.play_target.reset();
    if (changed.current && paths_equal(changed.current->build, path)) {
        changed.current.reset();
        for (const Installed& other : changed.versions | std::views::reverse) {
            if (verify_installation(other, WithHashes::No)) {
                changed.current = other;
                break;
            }
        }
    }

    if (auto saved = save_library(record_path, changed); !saved) {
        if (!moved->moved())
            return fail(std::string(UNINSTALL_SAVE_FAILED) + saved.error());
        const fs::path game = moved->game_path();
        if (auto back = move_build(game, plain_form(entry.build)); !back) {
            moved->keep_for_player();
            return fail(std::string(UNINSTALL_RESTORE_FAILED) + message_path(game) + ". " + saved.error() +
                        " " + back.error().text());
        }
        moved->drop();
        return fail(std::string(UNINSTALL_SAVE_FAILED) + saved.error());
    }
    if (!moved->moved())
        return {};
    const std::string folder = message_path(moved->folder());
    if (auto cleared = moved->close(); !cleared) {
        moved->leave_on_disk();
        return fail(std::string(UNINSTALL_LEFTOVER) + folder + ". " + cleared.error());
    }
    return {};
}

} // namespace ulvenard::install
