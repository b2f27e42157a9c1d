#include "install/leftovers.hpp"

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "install/butler.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

namespace ulvenard::install {

namespace {

namespace fs = std::filesystem;

// The random part temporary folders get after their prefix.
constexpr std::size_t RANDOM_PART = 6;
// How long a sweep waits for the working folders being made in a managed folder; never long, for they
// hold it only while they lock their new folder.
constexpr auto LISTING_PATIENCE = std::chrono::seconds(2);
// The prefix of a note being written in the remembered locations' folder.
constexpr std::string_view NOTE_TEMP_PREFIX = ".tmp";

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_plain_folder(const fs::path& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The same checks as before a build is moved aside: the folder itself, not one reached through a link,
// with its own marker file, for that is what allows deleting there at all.
bool is_marked_managed_folder(const fs::path& managed) {
    const fs::path marker = managed / MARKER_FILE_NAME;
    if (!is_plain_folder(managed))
        return false;
    auto canonical = canonical_path(managed);
    auto canonical_marker = canonical_path(marker);
    return canonical && paths_equal(*canonical, managed) && canonical_marker &&
           paths_equal(*canonical_marker, marker) && has_install_marker(read_install_marker(marker));
}

bool is_recorded_build(const Library& library, const fs::path& folder) {
    const auto names = [&](const Installed& entry) { return paths_equal(entry.build, folder); };
    return std::ranges::any_of(library.versions, names) || (library.current && names(*library.current));
}

// Anything at all under the kept name counts: keeping a folder is never the wrong way to err.
bool is_kept(const fs::path& folder) {
    struct stat status;
    return ::lstat((folder / KEPT_MARK_NAME).c_str(), &status) == 0 || errno != ENOENT;
}

bool is_own_folder(const fs::path& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

// The install locations the record names, each once.
std::vector<fs::path> recorded_locations(const Library& library) {
    std::vector<fs::path> locations;
    const auto add = [&](const fs::path& location) {
        if (std::ranges::none_of(locations,
                                 [&](const fs::path& known) { return paths_equal(known, location); }))
            locations.push_back(location);
    };
    for (const Installed& entry : library.versions)
        add(entry.parent);
    if (library.current)
        add(library.current->parent);
    if (library.preferred_parent)
        add(*library.preferred_parent);
    return locations;
}

fs::path work_locations_folder(const fs::path& record_path) {
    return record_path.parent_path() / WORK_LOCATIONS_FOLDER;
}

// The remembered locations: each note holds one absolute path, and anything else there is skipped.
std::vector<fs::path> remembered_locations(const fs::path& record_path) {
    std::vector<fs::path> locations;
    const fs::path folder = work_locations_folder(record_path);
    auto names = platform::list_folder(folder);
    if (!names)
        return locations;
    for (const std::string& name : *names) {
        if (name.starts_with(NOTE_TEMP_PREFIX))
            continue;
        auto text = platform::read_file(folder / name);
        if (text && !text->empty() && text->find('\0') == std::string::npos && fs::path(*text).is_absolute())
            locations.emplace_back(*text);
    }
    return locations;
}

Result<void> write_note(const fs::path& folder, const fs::path& note, const std::string& text) {
    if (auto made = platform::make_folders(folder); !made)
        return fail(made.error().text());
    auto temp = TempFile::create(folder, NOTE_TEMP_PREFIX);
    if (!temp)
        return fail(std::move(temp.error()));
    if (auto written = temp->write(text); !written)
        return written;
    if (auto synced = temp->sync(); !synced)
        return synced;
    if (auto closed = temp->close(); !closed)
        return closed;
    if (auto persisted = temp->persist(note); !persisted)
        return persisted;
    // The note's name must outlast a crash as well as its content.
    if (auto synced = platform::sync_folder(folder); !synced)
        return fail(synced.error().text());
    return {};
}

} // namespace

bool is_working_folder_name(std::string_view name) {
    constexpr std::array<std::string_view, 3> PREFIXES = {DOWNLOAD_FOLDER_PREFIX, STAGING_PREFIX,
                                                          UNINSTALL_PREFIX};
    return std::ranges::any_of(PREFIXES, [&](std::string_view prefix) {
        return name.size() == prefix.size() + RANDOM_PART && name.starts_with(prefix) &&
               std::ranges::all_of(name.substr(prefix.size()), is_letter_or_digit);
    });
}

Result<void> remember_location(const fs::path& record_path, const Library& library,
                               const fs::path& location) {
    const std::vector<fs::path> known = recorded_locations(library);
    if (std::ranges::any_of(known, [&](const fs::path& other) { return paths_equal(other, location); }))
        return {};
    const std::string text = location.native();
    const fs::path folder = work_locations_folder(record_path);
    const fs::path note = folder / sha256_hex(text);
    if (auto noted = platform::read_file(note); noted && *noted == text)
        return {};
    if (auto written = write_note(folder, note, text); !written)
        return fail(std::string(REMEMBER_LOCATION_FAILED) + written.error());
    return {};
}

void Leftovers::remove() {
    for (auto& [folder, lock] : m_folders) {
        (void)platform::remove_tree(folder);
        lock.reset();
    }
    m_folders.clear();
}

void claim_leftovers(const fs::path& managed, const Library& library, Leftovers& into) {
    // A relative location names no folder of the launcher's, only one of the working folder.
    if (!managed.is_absolute() || !is_marked_managed_folder(managed))
        return;
    // Held while listing: a working folder made meanwhile is locked by its owner before this sees it.
    auto listing = platform::lock_folder(managed, platform::FolderLock::Exclusive, LISTING_PATIENCE);
    if (!listing)
        return;
    auto names = platform::list_folder(managed);
    if (!names)
        return;
    for (const std::string& name : *names) {
        const fs::path folder = managed / name;
        if (!is_working_folder_name(name) || !is_own_folder(folder) || is_recorded_build(library, folder))
            continue;
        auto lock = platform::lock_folder(folder, platform::FolderLock::Exclusive);
        if (!lock)
            continue;
        // Only under the lock: an owner marks its folder before it lets go of it.
        if (is_kept(folder))
            continue;
        into.add(folder, std::move(*lock));
    }
}

Leftovers claim_leftovers(const fs::path& record_path) {
    Leftovers claimed;
    auto library = read_library(record_path);
    if (!library)
        return claimed;
    std::vector<fs::path> locations = recorded_locations(*library);
    for (fs::path& location : remembered_locations(record_path)) {
        if (std::ranges::none_of(locations,
                                 [&](const fs::path& known) { return paths_equal(known, location); }))
            locations.push_back(std::move(location));
    }
    for (const fs::path& location : locations)
        claim_leftovers(managed_folder_of(location), *library, claimed);
    return claimed;
}

void remove_leftovers(const fs::path& managed, const Library& library) {
    Leftovers claimed;
    claim_leftovers(managed, library, claimed);
    claimed.remove();
}

void remove_leftovers(const fs::path& record_path) {
    claim_leftovers(record_path).remove();
}

void sweep_leftovers_at_start(const framework::AppHandle& app) {
    auto record_path = install_record_path(app);
    if (!record_path)
        return;
    // Reading the record and listing its managed folders happen on the thread too, so the window does not
    // wait for a slow disk or for another launcher that is making a working folder.
    // Without a thread nothing is removed now: every install, repair and uninstall sweeps its own folder
    // first, and the next start tries again.
    try {
        std::thread([record_path = std::move(*record_path)] {
            try {
                remove_leftovers(record_path);
            } catch (const std::exception&) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

} // namespace ulvenard::install
