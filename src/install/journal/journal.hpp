#pragma once
// The journal of a record: before a working folder (download, staging or moved-aside) is made in a managed
// folder, a durable note named like it is written into the record's journal, and before a step moves a
// build the note says what the step is about to do. The journal lives beside install.json, in the
// launcher's own data folder, one folder of notes per managed folder (journal_of): a games drive may hold
// no modes, owners or links (exFAT, FAT32, NTFS), so nothing that steers a removal is kept there. The note
// is the launcher's own mark on the folder: a clean-up takes only folders that have one, and a launcher
// killed at any moment leaves notes from which the next start, or the next operation there, finishes or
// undoes the step (recovery.hpp). Earlier launchers kept the notes in the managed folder itself
// (earlier_journal_of); those are still read, by the rules they were written under.

#include "core/result.hpp"
#include "core/temp.hpp"
#include "install/record.hpp"
#include "platform/os_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::install {

// The folder beside install.json that holds the record's journal.
inline constexpr std::string_view RECORD_JOURNAL_NAME = "journal";
// Where earlier launchers kept the notes of a managed folder: inside it.
inline constexpr std::string_view JOURNAL_FOLDER_NAME = ".ulvenard-journal";

// What the working folder is doing, one kind per step that moves a build.
enum class JournalStep {
    // A download or staging folder being filled: it is only ever removed.
    Work,
    // An "uninstall-" folder into which `build` is moved: the build goes back while install.json still
    // lists it and its folder is free, and is deleted otherwise.
    Aside,
    // A staging folder about to be renamed to `build`: once renamed it is unfinished until install.json
    // lists `build` with exactly these files; until then it makes way for the recorded build, or goes
    // when the record lists none there.
    Placing,
};

// The name of the mark a staging folder gets before it is renamed into place, holding the note's `mark`:
// what tells the placed build from any other folder at its path, wherever the location was copied.
inline constexpr std::string_view PLACING_MARK_NAME = ".ulvenard-placing";
// A build holding a file of the mark's name at its top cannot be placed: the mark would write over it.
inline constexpr std::string_view PLACING_NAME_TAKEN =
    "The game files contain a file named .ulvenard-placing, a name the launcher keeps for its own use. "
    "Remove that file from the game files and try again.";

struct JournalNote {
    JournalStep step = JournalStep::Work;
    // The working folder's own name, so a note renamed onto another folder is no note of that folder's.
    std::string name;
    // record_identity of the install.json whose operation wrote it (empty for a download or staging
    // folder being filled, which holds nothing any record lists): a launcher settles moves of builds only
    // for its own record.
    std::string record;
    // The managed folder the working folder lies in, as plain_form gives it (empty in a note of the
    // earlier layout, which lay in that folder): a note counts only for the place it names.
    std::filesystem::path managed;
    // As plain_form gives it, so every spelling the record may hold names the same folder.
    std::filesystem::path build;
    // Placing: the folder's identity when it was renamed, a first check only (a copied location gives
    // its folders new ones).
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Placing: files_digest of the entry the save records.
    std::string files;
    // Placing: the content of the folder's PLACING_MARK_NAME.
    std::string mark;
    // Written by a launcher whose notes named neither their folder nor their record: such a note is
    // settled only in ways that take nothing from any record (see claim_leftovers).
    bool legacy = false;

    friend bool operator==(const JournalNote&, const JournalNote&) = default;
};

// A note is a few lines; anything longer is not one of them and is ignored, so reading never costs more.
inline constexpr std::size_t JOURNAL_NOTE_LIMIT = 16384;

std::string journal_note_text(const JournalNote& note);
std::optional<JournalNote> parse_journal_note(std::string_view text);
// Reads the note `name` in the open folder `folder` (`path` names it): only a regular file of this
// user's own, at most JOURNAL_NOTE_LIMIT bytes, never through a link; nothing for anything else.
std::optional<JournalNote> read_journal_note(int folder, const std::string& name,
                                             const std::filesystem::path& path);

// A digest of a list of files (paths, sizes and digests, in order), to tell the record a step saves
// from the one before it.
std::string files_digest(const std::vector<GameFile>& files);

// The folder of the record's journal that holds the notes of `managed`, beside install.json at
// `record_path`.
std::filesystem::path journal_of(const std::filesystem::path& record_path,
                                 const std::filesystem::path& managed);
// The folder of notes earlier launchers kept in `managed`.
std::filesystem::path earlier_journal_of(const std::filesystem::path& managed);

// Which install.json a note belongs to: the canonical path of the folder that holds it, made when
// missing. Two data folders of one user are two records, each with its own operation lock. A failure is
// the system's text.
Result<std::string> record_identity(const std::filesystem::path& record_path);
// The same without making anything: nothing when the folder is not there.
std::optional<std::string> existing_record_identity(const std::filesystem::path& record_path);
// Whether a note's record `noted` is the record of `identity`: the same path, or one that leads there now,
// as the old path of a data folder moved elsewhere does when a link is left in its place. A copy of a data
// folder is another record, and so is a data folder whose old path is gone.
bool names_record(std::string_view noted, const std::optional<std::string>& identity);

// A new working folder `prefix` + six random characters in `managed`, its note written first into the
// record's journal (a private folder, made durably when missing). The error is the system's text.
Result<TempFolder> create_working_folder(const std::filesystem::path& record_path,
                                         const std::filesystem::path& managed, std::string_view prefix,
                                         const JournalNote& note = {});

// Marks a staging folder of the managed folder and rewrites its note to say it is about to become
// `into`, a build that the install.json at `record_path` will list with `files`. Call right before the
// rename; a failure (the system's text, or PLACING_NAME_TAKEN when the build holds a file of the mark's
// name) must stop the rename, so nothing is moved without its note.
Result<void> note_placing(TempFolder& staging, const std::filesystem::path& record_path,
                          const std::filesystem::path& into, const std::vector<GameFile>& files);

// The step of a staging folder renamed to `build` is over (its save landed, or the build stays where a
// reply names it): the placing mark goes from the build. Gives whether it went; where it did not, the
// note must stay for a later start to take it.
bool remove_placing_mark(const std::filesystem::path& build);
// Whether `build` holds the placing mark `mark`, as a regular file of this user's own.
bool has_placing_mark(const std::filesystem::path& build, std::string_view mark);

// The save of a placed build landed: its mark goes, then the note with the staging folder's ownership.
// When the mark cannot be removed, the note stays on disk, so that a later start removes both.
void finish_placing(TempFolder& staging, const std::filesystem::path& build);

// Renames a build folder (into place, aside or back) and makes the rename durable: the folder it left and
// the one it entered are flushed before this returns, so that no save of install.json that counts on the
// rename outlasts it in a power cut. The error is the rename's; a flush that fails after the rename is
// not reported, for the rename stands either way and the caller goes on as after any rename.
platform::OsResult<void> move_build(const std::filesystem::path& from, const std::filesystem::path& to);

// Publishes a complete staged build at `target`: every file's data and every folder is flushed first, so
// that the build's name never survives a power cut without its contents, then it is opened up and moved
// into place (move_build_into_place), durably as move_build. A failed flush moves nothing.
platform::OsResult<void> place_build(const std::filesystem::path& staging,
                                     const std::filesystem::path& target);

// Leaves a working folder on disk for good, for a reply to name it: its note is removed durably, so no
// clean-up takes it. Where that fails, this process holds the folder's lock until it ends instead, and a
// later start settles the folder as its note says. Returns its path.
std::filesystem::path keep_named_folder(TempFolder& folder);

} // namespace ulvenard::install
