#pragma once
// The folders an install, repair or uninstall makes in a managed folder while it works (download, staging
// and moved-aside folders) and removes when it ends: a launcher closed or killed in between leaves them
// behind, and this finishes or undoes what their journal notes (journal.hpp) say was under way, then
// removes them. Only a folder with a note is the launcher's: a player's folder of a look-alike name has
// none and is never touched, and a moved-aside folder that a reply named as holding a build has lost its
// note, so its path stays valid for good. A working folder is proved in use by its owner's lock on it
// (TempFolder), which the system drops with the owner, so no launcher process removes another's work,
// whatever became of the single-instance guard.

#include "core/result.hpp"
#include "install/record.hpp"
#include "platform/fd.hpp"

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace ulvenard::install {

// The folder beside install.json that holds one note per install location the launcher works in, so that
// a launcher killed there still finds what it left when install.json no longer (or not yet) names the
// place. A note goes once a start finds nothing left to clean there.
inline constexpr std::string_view WORK_LOCATIONS_FOLDER = "work-locations";
// A location note holds one path; a file longer than any path is not one and is ignored unread.
inline constexpr std::size_t LOCATION_NOTE_LIMIT = 4096;

// Whether `name` is one the launcher gives its working folders: a download, staging or moved-aside prefix
// followed by exactly six letters or digits.
bool is_working_folder_name(std::string_view name);

// Notes the canonical `location` beside `record_path`. Called before an operation makes its first working
// folder there. A note that cannot be written costs only the clean-up of that place after a crash, so
// the operation goes on regardless.
void remember_location(const std::filesystem::path& record_path, const std::filesystem::path& location);

// The locations noted beside `record_path`, each once, in one pass over the notes.
std::vector<std::filesystem::path> remembered_locations(const std::filesystem::path& record_path);

// Working folders that a clean-up has taken: each one's lock is held, so no owner is at work in it, and
// nothing can start there until they are removed.
class Leftovers {
public:
    Leftovers() = default;
    Leftovers(Leftovers&&) noexcept = default;
    Leftovers& operator=(Leftovers&&) noexcept = default;

    void add(std::filesystem::path folder, platform::UniqueFd lock, std::filesystem::path note) {
        m_folders.push_back({std::move(folder), std::move(lock), std::move(note)});
    }
    // A placed build whose save landed, waiting for the moved-aside builds it replaced (their notes
    // `replaced`) to be removed: then its placing mark and note `note` go as well.
    void add_placed(std::filesystem::path build, std::filesystem::path note,
                    std::vector<std::filesystem::path> replaced) {
        m_placed.push_back({std::move(build), std::move(note), std::move(replaced)});
    }
    bool empty() const { return m_folders.empty(); }
    // Whether a claim that was not to move builds left a step to settle.
    bool unsettled() const { return m_unsettled; }
    void mark_unsettled() { m_unsettled = true; }
    // The managed folders where that happened, when the claim went through a record's locations.
    const std::vector<std::filesystem::path>& unsettled_places() const { return m_unsettled_places; }
    void add_unsettled_place(std::filesystem::path managed) {
        m_unsettled_places.push_back(std::move(managed));
    }
    // Takes over what `other` claimed.
    void merge(Leftovers&& other);
    // Removes every one, leaving what this user does not own, and then its note; failures ignored: what
    // stays keeps its note and is tried again next time.
    void remove();

private:
    struct Claimed {
        std::filesystem::path folder;
        platform::UniqueFd lock;
        std::filesystem::path note;
    };
    struct Placed {
        std::filesystem::path build;
        std::filesystem::path note;
        std::vector<std::filesystem::path> replaced;
    };
    std::vector<Claimed> m_folders;
    std::vector<Placed> m_placed;
    bool m_unsettled = false;
    std::vector<std::filesystem::path> m_unsettled_places;
};

// How far a claim goes: all the way, or only as far as needs no operation lock (it then moves no build
// the record lists, forgets no location note, and marks what it left unsettled).
enum class Settle { Everything, WithoutMovingBuilds };

// Settles the journal of `managed`, provided it is a plain folder carrying the marker, for every note
// whose folder no live owner holds. Only notes that are this user's own regular files, in a journal that
// is a private folder (not a link), count; of the steps that move builds, only those of the record at
// `record_path` (`library` is what it holds), so that two records sharing a location never settle each
// other's. Links are never followed, and only this user's folders are taken:
// - a staging folder renamed into place (proved by its placing mark) whose save never happened is renamed
//   back and taken when `library` lists no build at its path, and in the same step as the moved-aside
//   build it replaced returns when `library` lists the path with other files; with no build to put
//   back it stays for the check to judge. One whose save landed only loses its mark and note;
// - a moved-aside build whose save never happened (`library` lists its build and its folder is free)
//   is renamed back, and its emptied folder taken; one `library` lists whose path a folder not of this
//   record's took meanwhile keeps its files under a free build name, and the record (saved, and
//   `library` with it) follows it there; any other moved-aside folder is taken whole;
// - every other noted working folder is taken.
// Notes of the first form, which name no record, settle only in ways that take nothing from any record:
// their working folders go, a moved-aside build returns to a free place `library` lists, and a placed
// build whose save landed loses its note; anything else stays whole.
// Quick: renames and note removals only; what is taken is removed by Leftovers::remove.
void claim_leftovers(const std::filesystem::path& record_path, const std::filesystem::path& managed,
                     Library& library, Leftovers& into, Settle settle = Settle::Everything);

// The same for every managed folder the record knows (those of every entry's install location and of
// the preferred one) and for every remembered location. A record that cannot be read takes nothing.
// Each managed folder where a step was left to settle is listed in unsettled_places(). Settling
// everything, it also forgets the location notes of places left with nothing to settle, and the caller
// keeps library operations out while it runs: it moves builds the record lists.
Leftovers claim_leftovers(const std::filesystem::path& record_path, Settle settle = Settle::Everything);

// Forgets the notes of remembered locations whose managed folder has nothing left to settle, one by one,
// without the operation lock, so no command waits for this however many there are. An operation notes its
// place before it works there, which only a note forgotten under it could undo: so while
// `operation_running` says one runs, the rest are left for the next start, and a note forgotten just as
// one began is written again.
void forget_settled_locations(const std::filesystem::path& record_path,
                              const std::function<bool()>& operation_running);

// Claims and removes, on the calling thread. An operation passes the record it goes on with, which
// then holds what the settling saved.
void remove_leftovers(const std::filesystem::path& record_path, const std::filesystem::path& managed,
                      Library& library);
void remove_leftovers(const std::filesystem::path& record_path, const std::filesystem::path& managed,
                      const Library& library);
void remove_leftovers(const std::filesystem::path& record_path);

} // namespace ulvenard::install
