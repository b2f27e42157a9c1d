#include "install/journal/recovery.hpp"

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "install/butler.hpp"
#include "install/journal/journal.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <span>

namespace ulvenard::install {

namespace {

namespace fs = std::filesystem;

// The random part temporary folders get after their prefix.
constexpr std::size_t RANDOM_PART = 6;
// How long a sweep waits for the working folders being made in a managed folder; never long, for they
// hold it only while they lock their new folder.
constexpr auto LISTING_PATIENCE = std::chrono::seconds(2);
// The prefix of a location note being written by an earlier launcher.
constexpr std::string_view OLD_NOTE_TEMP_PREFIX = ".tmp";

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

bool lists_build(const Library& library, const fs::path& build) {
    const auto names = [&](const Installed& entry) { return paths_equal(entry.build, build); };
    return std::ranges::any_of(library.versions, names) || (library.current && names(*library.current));
}

// Whether install.json lists `build` with exactly the files a placing note names: the save of that step
// landed.
bool lists_build_with(const Library& library, const fs::path& build, const std::string& files) {
    const auto matches = [&](const Installed& entry) {
        return paths_equal(entry.build, build) && files_digest(entry.files) == files;
    };
    return std::ranges::any_of(library.versions, matches) || (library.current && matches(*library.current));
}

std::optional<struct stat> link_status(const fs::path& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return status;
}

bool is_own_folder(const fs::path& path) {
    auto status = link_status(path);
    return status && S_ISDIR(status->st_mode) && status->st_uid == ::geteuid();
}

bool is_missing(const fs::path& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// Renames a build and makes the new name durable before anything is done on the strength of it.
bool rename_durably(const fs::path& from, const fs::path& to) {
    return move_build(from, to).has_value();
}

// Components compared as path equality compares them, for finding a location among many at once.
using PathKey = std::vector<std::string>;

// The install locations the record names, each once.
std::vector<fs::path> recorded_locations(const Library& library) {
    std::vector<fs::path> locations;
    std::set<PathKey> seen;
    const auto add = [&](const fs::path& location) {
        if (seen.insert(path_components(location)).second)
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

fs::path location_note_of(const fs::path& record_path, const fs::path& location) {
    return work_locations_folder(record_path) / sha256_hex(location.native());
}

// A folder of notes, opened itself (never through a link in its place), when it is a private folder: what
// anyone else could have put or renamed there steers nothing.
std::optional<platform::FolderWalk> open_private_folder(const fs::path& folder) {
    auto walk = platform::FolderWalk::open(folder);
    if (!walk)
        return std::nullopt;
    struct stat status;
    if (::fstat(walk->fd(), &status) != 0 || !is_private_folder(status))
        return std::nullopt;
    return std::move(*walk);
}

// A note's text when it is a regular file of this user's own of at most LOCATION_NOTE_LIMIT bytes, the
// name `name` in the open folder `folder`, never reached through a link.
std::optional<std::string> read_location_note(int folder, const std::string& name, const fs::path& note) {
    auto file = platform::File::open_regular_in(folder, name, note);
    if (!file)
        return std::nullopt;
    if (auto status = file->status(); !status || status->st_uid != ::geteuid())
        return std::nullopt;
    std::string text;
    std::array<std::byte, LOCATION_NOTE_LIMIT + 1> block;
    while (text.size() <= LOCATION_NOTE_LIMIT) {
        auto got = file->read(std::span(block).first(LOCATION_NOTE_LIMIT + 1 - text.size()));
        if (!got)
            return std::nullopt;
        if (*got == 0)
            return text;
        text.append(reinterpret_cast<const char*>(block.data()), *got);
    }
    return std::nullopt;
}

bool folder_is_empty(const fs::path& folder) {
    auto names = platform::list_folder(folder);
    return names ? names->empty() : names.error().is_not_found() || names.error().code == ENOTDIR;
}

// Whether `folder` is there and empty.
bool holds_nothing(const fs::path& folder) {
    auto names = platform::list_folder(folder);
    return names && names->empty();
}

// Whether the record's journal of `managed`, and the one earlier launchers kept there, hold nothing: no
// note is left to settle there.
bool journal_is_empty(const fs::path& record_path, const fs::path& managed) {
    return folder_is_empty(journal_of(record_path, managed)) && folder_is_empty(earlier_journal_of(managed));
}

// The notes of one managed folder, in the order they are settled: a staging folder renamed into place
// must be taken back before a moved-aside build can return to the place it took.
struct FoundNote {
    std::string name;
    JournalNote note;
    // The folder of notes it lies in.
    fs::path journal;
    // An aside note whose build a placing note has already given back.
    bool settled = false;
    // An aside note whose build a placed build replaced, the save of that step having landed: what stands
    // at its path is this record's own.
    bool replaced = false;
};

// Whether a note fits the folder it is named for: a note renamed onto another folder is none. A note of
// the first form does not say its name, so at least its step must fit the kind of folder.
bool fits_its_folder(const JournalNote& note, std::string_view name) {
    if (!note.legacy)
        return note.name == name;
    switch (note.step) {
    case JournalStep::Work:
        return !name.starts_with(UNINSTALL_PREFIX);
    case JournalStep::Aside:
        return name.starts_with(UNINSTALL_PREFIX);
    case JournalStep::Placing:
        return name.starts_with(STAGING_PREFIX);
    }
    return false;
}

void claim_noted_folder(const fs::path& managed, const Library& library, const FoundNote& found,
                        Leftovers& into) {
    const fs::path folder = managed / found.name;
    const fs::path note = found.journal / found.name;
    // A build is never a leftover, whatever its name.
    if (lists_build(library, folder))
        return;
    if (!is_own_folder(folder)) {
        if (is_missing(folder))
            (void)platform::remove_file(note);
        return;
    }
    auto lock = platform::lock_folder(folder, platform::FolderLock::Exclusive);
    if (!lock)
        return;
    into.add(folder, std::move(*lock), note);
}

// A moved-aside build of this record's waiting to return to `build`: its folder, held, and the build
// inside it as a folder of this user's own.
struct AsideBuild {
    FoundNote* found = nullptr;
    platform::UniqueFd lock;
};

std::optional<AsideBuild> aside_build_for(const fs::path& managed, const fs::path& build,
                                          std::vector<FoundNote>& aside) {
    for (FoundNote& found : aside) {
        if (found.settled || found.note.legacy || !paths_equal(found.note.build, build))
            continue;
        const fs::path folder = managed / found.name;
        if (!is_own_folder(folder) || !is_own_folder(folder / MOVED_BUILD_NAME))
            continue;
        auto lock = platform::lock_folder(folder, platform::FolderLock::Exclusive);
        if (!lock)
            continue;
        return AsideBuild{&found, std::move(*lock)};
    }
    return std::nullopt;
}

// A staging folder whose note says it was about to become a build. Gives whether the note is settled;
// an unsettled one keeps the build it names from being given back its moved-aside files.
bool settle_placing(const fs::path& managed, const Library& library, const FoundNote& found,
                    std::vector<FoundNote>& aside, Settle settle, Leftovers& into) {
    const fs::path staging = managed / found.name;
    const fs::path note = found.journal / found.name;
    if (!is_missing(staging)) {
        // Never renamed, or renamed back: only the staging folder is left to remove.
        claim_noted_folder(managed, library, found, into);
        return true;
    }
    const fs::path& build = found.note.build;
    auto status = link_status(build);
    const bool own_folder = status && S_ISDIR(status->st_mode) && status->st_uid == ::geteuid() &&
                            paths_equal(build.parent_path(), managed);
    const bool same_folder = own_folder && static_cast<std::uint64_t>(status->st_dev) == found.note.device &&
                             static_cast<std::uint64_t>(status->st_ino) == found.note.inode;
    // The identity is only a first check: a copied location gives the folder a new one, and a folder
    // made later may get the old one again. The mark inside is what proves it the placed build.
    const bool ours =
        found.note.legacy ? same_folder : own_folder && has_placing_mark(build, found.note.mark);
    if (!ours) {
        (void)platform::remove_file(note);
        return true;
    }
    auto lock = platform::lock_folder(build, platform::FolderLock::Exclusive);
    if (!lock)
        return false;
    if (lists_build_with(library, build, found.note.files)) {
        // The build it replaced is deleted now; until it is gone, the mark and this note stay, for they
        // alone tell the build at its path from one another record's launcher put there.
        std::vector<fs::path> replaced;
        for (FoundNote& previous : aside) {
            if (paths_equal(previous.note.build, build)) {
                previous.replaced = true;
                replaced.push_back(previous.journal / previous.name);
            }
        }
        if (!replaced.empty() && !found.note.legacy)
            into.add_placed(build, note, std::move(replaced));
        else if (found.note.legacy || remove_placing_mark(build))
            (void)platform::remove_file(note);
        return true;
    }
    // A note of the first form cannot say whose save it waited for: another record in this location may
    // list the build, so it stays as it is.
    if (found.note.legacy)
        return false;
    // Unfinished: it goes back under its working name before anything else, so it never holds a build
    // folder name a moment longer than needed.
    if (settle == Settle::WithoutMovingBuilds) {
        into.mark_unsettled();
        return false;
    }
    if (!lists_build(library, build)) {
        if (!rename_durably(build, staging))
            return false;
        into.add(staging, std::move(*lock), note);
        return true;
    }
    // The record lists this path with the files of the build before: the fresh one makes way only for
    // that build, in the same step, so the path never stands empty. With none to put back, what stands
    // is left for the check to judge, and only the step's traces go.
    auto previous = aside_build_for(managed, build, aside);
    if (!previous) {
        if (remove_placing_mark(build))
            (void)platform::remove_file(note);
        return true;
    }
    if (!rename_durably(build, staging))
        return false;
    // Should the recorded build not go back, the staging folder stands under its working name with its
    // note, and a later start removes it before it gives the recorded build back.
    if (!rename_durably(managed / previous->found->name / MOVED_BUILD_NAME, build))
        return false;
    previous->found->settled = true;
    into.add(staging, std::move(*lock), note);
    into.add(managed / previous->found->name, std::move(previous->lock),
             previous->found->journal / previous->found->name);
    return true;
}

// A moved-aside build the record still lists whose path another folder took meanwhile (another data
// folder's launcher installed the same version there, say): the copy is this record's only one, so it
// takes a free build name and the record follows it there, where the status shows it. Gives whether
// it did; otherwise everything stays as it is, note and all, for the next try.
bool keep_under_free_name(const fs::path& record_path, Library& library, const fs::path& game,
                          const fs::path& build) {
    auto free = choose_build_folder(build.parent_path(), build.filename().string());
    if (!free || !move_build(game, *free))
        return false;
    Library changed = library;
    const auto follow = [&](Installed& entry) {
        if (paths_equal(entry.build, build))
            entry.build = *free;
    };
    std::ranges::for_each(changed.versions, follow);
    if (changed.current)
        follow(*changed.current);
    if (changed.play_target && paths_equal(*changed.play_target, build))
        changed.play_target = *free;
    if (!save_library(record_path, changed)) {
        (void)move_build(*free, game);
        return false;
    }
    library = std::move(changed);
    return true;
}

void settle_aside(const fs::path& record_path, const fs::path& managed, Library& library,
                  const FoundNote& found, const std::set<PathKey>& unsettled, Settle settle,
                  Leftovers& into) {
    if (found.settled)
        return;
    const fs::path folder = managed / found.name;
    const fs::path& build = found.note.build;
    if (unsettled.contains(path_components(build)) || !is_own_folder(folder)) {
        if (is_missing(folder))
            (void)platform::remove_file(found.journal / found.name);
        return;
    }
    auto lock = platform::lock_folder(folder, platform::FolderLock::Exclusive);
    if (!lock)
        return;
    const fs::path game = folder / MOVED_BUILD_NAME;
    if (lists_build(library, build) && is_missing(build) && is_own_folder(game) &&
        paths_equal(build.parent_path(), managed)) {
        // The record still lists the build and nothing took its place: the step is undone. When the
        // rename fails, everything stays as it is, note and all, for the next try.
        if (settle == Settle::WithoutMovingBuilds) {
            into.mark_unsettled();
            return;
        }
        if (!rename_durably(game, build))
            return;
    } else if (!found.note.legacy && !found.replaced && lists_build(library, build) && is_own_folder(game) &&
               paths_equal(build.parent_path(), managed)) {
        // Never deleted while the record lists it: what took its path is not this record's.
        if (settle == Settle::WithoutMovingBuilds) {
            into.mark_unsettled();
            return;
        }
        if (!keep_under_free_name(record_path, library, game, build))
            return;
    } else if (found.note.legacy) {
        // A note of the first form cannot say which record dropped the build: it may be another's that
        // still lists it, so the folder stays whole.
        return;
    }
    into.add(folder, std::move(*lock), found.journal / found.name);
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

void remember_location(const fs::path& record_path, const fs::path& location) {
    const std::string text = location.native();
    const fs::path note = location_note_of(record_path, location);
    const std::string name = note.filename().string();
    if (auto folder = open_private_folder(note.parent_path())) {
        if (auto noted = read_location_note(folder->fd(), name, note); noted && *noted == text)
            return;
    }
    // A file or a link in the notes folder's place, a full disk: this place is then found only while the
    // record names it, which is what a launcher without these notes had.
    if (!platform::make_folders(note.parent_path().parent_path()))
        return;
    if (auto notes = make_private_folder(note.parent_path()))
        (void)write_file_durably_in(notes->get(), note.parent_path(), name, text);
}

namespace {

struct LocationNote {
    fs::path location;
    fs::path note;
};

// Every readable location note, duplicates included, in one pass: each is opened once and read only up
// to the limit.
std::vector<LocationNote> location_notes(const fs::path& record_path) {
    std::vector<LocationNote> notes;
    const fs::path folder = work_locations_folder(record_path);
    auto open = open_private_folder(folder);
    if (!open)
        return notes;
    auto names = open->list();
    if (!names)
        return notes;
    for (const std::string& name : *names) {
        if (name.starts_with(DURABLE_TEMP_PREFIX) || name.starts_with(OLD_NOTE_TEMP_PREFIX))
            continue;
        auto text = read_location_note(open->fd(), name, folder / name);
        if (!text || text->empty() || text->find('\0') != std::string::npos || !fs::path(*text).is_absolute())
            continue;
        notes.push_back({fs::path(std::move(*text)), folder / name});
    }
    return notes;
}

} // namespace

std::vector<fs::path> remembered_locations(const fs::path& record_path) {
    std::vector<fs::path> locations;
    std::set<PathKey> seen;
    for (LocationNote& note : location_notes(record_path)) {
        if (seen.insert(path_components(note.location)).second)
            locations.push_back(std::move(note.location));
    }
    return locations;
}

void Leftovers::remove() {
    for (Claimed& claimed : m_folders) {
        auto removed = platform::remove_tree(claimed.folder);
        if (removed || removed.error().is_not_found()) {
            (void)platform::remove_file(claimed.note);
            remove_notes_folder_if_empty(claimed.note.parent_path());
        }
        claimed.lock.reset();
    }
    m_folders.clear();
    for (const Placed& placed : m_placed) {
        const bool all_gone = std::ranges::all_of(placed.replaced, [](const fs::path& note) {
            struct stat status;
            return ::lstat(note.c_str(), &status) != 0 && errno == ENOENT;
        });
        if (all_gone && remove_placing_mark(placed.build))
            (void)platform::remove_file(placed.note);
    }
    m_placed.clear();
}

void Leftovers::merge(Leftovers&& other) {
    for (Claimed& claimed : other.m_folders)
        m_folders.push_back(std::move(claimed));
    other.m_folders.clear();
    for (Placed& placed : other.m_placed)
        m_placed.push_back(std::move(placed));
    other.m_placed.clear();
    m_unsettled = m_unsettled || other.m_unsettled;
    for (fs::path& place : other.m_unsettled_places)
        m_unsettled_places.push_back(std::move(place));
    other.m_unsettled_places.clear();
}

void claim_leftovers(const fs::path& record_path, const fs::path& managed, Library& library, Leftovers& into,
                     Settle settle) {
    // A relative location names no folder of the launcher's, only one of the working folder.
    if (!managed.is_absolute() || !is_marked_managed_folder(managed))
        return;
    // Held while listing: a working folder made meanwhile has its note and its owner's lock before this
    // sees either.
    auto listing = platform::lock_folder(managed, platform::FolderLock::Exclusive, LISTING_PATIENCE);
    if (!listing)
        return;
    const std::optional<std::string> record = existing_record_identity(record_path);
    std::vector<FoundNote> placing;
    std::vector<FoundNote> aside;
    std::vector<FoundNote> work;
    const auto read_journal = [&](const fs::path& journal, bool earlier) {
        // Read through one descriptor of the folder itself, never through a link in its place, and only
        // while nobody but this user could have put or renamed anything in it: on a games drive that keeps
        // no modes, a journal of the earlier layout counts for nothing.
        auto notes = open_private_folder(journal);
        if (!notes)
            return;
        auto names = notes->list();
        if (!names)
            return;
        for (const std::string& name : *names) {
            if (name.starts_with(DURABLE_TEMP_PREFIX)) {
                // A note being written when its writer died: writers hold the managed folder shared.
                auto status = notes->status(name);
                if (status && status->st_uid == ::geteuid())
                    (void)platform::remove_file(journal / name);
                continue;
            }
            if (!is_working_folder_name(name))
                continue;
            auto note = read_journal_note(notes->fd(), name, journal / name);
            if (!note || !fits_its_folder(*note, name))
                continue;
            // A note of the record's journal serves the place it names; one in the place itself never
            // named one.
            if (earlier ? !note->managed.empty() : !paths_equal(note->managed, managed))
                continue;
            // Another record's step is its own launcher's to settle, against its own record.
            if (!note->legacy && note->step != JournalStep::Work && !names_record(note->record, record))
                continue;
            auto& bucket = note->step == JournalStep::Placing ? placing
                           : note->step == JournalStep::Aside ? aside
                                                              : work;
            bucket.push_back({name, std::move(*note), journal});
        }
    };
    read_journal(journal_of(record_path, managed), false);
    read_journal(earlier_journal_of(managed), true);
    std::set<PathKey> unsettled;
    for (const FoundNote& found : placing) {
        if (!settle_placing(managed, library, found, aside, settle, into))
            unsettled.insert(path_components(found.note.build));
    }
    for (const FoundNote& found : aside)
        settle_aside(record_path, managed, library, found, unsettled, settle, into);
    for (const FoundNote& found : work)
        claim_noted_folder(managed, library, found, into);
    // This holds the managed folder alone, so nobody is about to write a note in the earlier layout; the
    // record's journal goes only while nobody is making a working folder anywhere.
    if (holds_nothing(earlier_journal_of(managed)))
        (void)platform::remove_empty_folder(earlier_journal_of(managed));
    if (holds_nothing(journal_of(record_path, managed)))
        remove_notes_folder_if_empty(journal_of(record_path, managed));
}

Leftovers claim_leftovers(const fs::path& record_path, Settle settle) {
    Leftovers claimed;
    auto library = read_library(record_path);
    if (!library)
        return claimed;
    std::vector<fs::path> locations = recorded_locations(*library);
    std::set<PathKey> known;
    for (const fs::path& location : locations)
        known.insert(path_components(location));
    const std::vector<LocationNote> remembered = location_notes(record_path);
    for (const LocationNote& note : remembered) {
        if (known.insert(path_components(note.location)).second)
            locations.push_back(note.location);
    }
    for (const fs::path& location : locations) {
        const fs::path managed = managed_folder_of(location);
        Leftovers here;
        claim_leftovers(record_path, managed, *library, here, settle);
        if (here.unsettled())
            claimed.add_unsettled_place(managed);
        claimed.merge(std::move(here));
    }
    // Notes are forgotten only by a claim that runs under the operation lock; the sweep forgets them
    // apart (forget_settled_locations).
    if (settle == Settle::WithoutMovingBuilds)
        return claimed;
    // A place whose journal is empty now has nothing left to settle; the next operation there notes it
    // again before it starts. One whose folders were only just taken keeps its note until a later start
    // finds them gone.
    for (const LocationNote& note : remembered) {
        if (journal_is_empty(record_path, managed_folder_of(note.location)))
            (void)platform::remove_file(note.note);
    }
    return claimed;
}

void forget_settled_locations(const fs::path& record_path, const std::function<bool()>& operation_running) {
    for (const LocationNote& note : location_notes(record_path)) {
        const fs::path managed = managed_folder_of(note.location);
        if (operation_running())
            return;
        if (!journal_is_empty(record_path, managed))
            continue;
        if (!platform::remove_file(note.note))
            continue;
        // An operation that began before the note went may have found it in place and so not written it:
        // it must be there again before that operation makes anything in the place. Asked after the
        // removal, so that an operation that begins later finds the note gone and writes it itself.
        if (operation_running() || !journal_is_empty(record_path, managed)) {
            remember_location(record_path, note.location);
            return;
        }
    }
}

void remove_leftovers(const fs::path& record_path, const fs::path& managed, const Library& library) {
    Library copy = library;
    remove_leftovers(record_path, managed, copy);
}

void remove_leftovers(const fs::path& record_path, const fs::path& managed, Library& library) {
    Leftovers claimed;
    claim_leftovers(record_path, managed, library, claimed);
    claimed.remove();
}

void remove_leftovers(const fs::path& record_path) {
    claim_leftovers(record_path).remove();
}

} // namespace ulvenard::install
