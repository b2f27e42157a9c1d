#pragma once
// The journal of a managed folder: before a working folder (download, staging or moved-aside) is made, a
// durable note named like it is written into the folder JOURNAL_FOLDER_NAME beside it, and before a step
// moves a build the note says what the step is about to do. The note is the launcher's own mark on the
// folder: a clean-up takes only folders that have one, and a launcher killed at any moment leaves notes
// from which the next start, or the next operation there, finishes or undoes the step (recovery.hpp).

#include "core/result.hpp"
#include "core/temp.hpp"
#include "install/record.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::install {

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

struct JournalNote {
    JournalStep step = JournalStep::Work;
    // The working folder's own name, so a note renamed onto another folder is no note of that folder's.
    std::string name;
    // record_identity of the install.json whose operation wrote it (empty for a download or staging
    // folder being filled, which holds nothing any record lists): a launcher settles moves of builds only
    // for its own record.
    std::string record;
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

std::filesystem::path journal_folder_of(const std::filesystem::path& managed);

// Which install.json a note belongs to: the canonical path of the folder that holds it, made when
// missing. Two data folders of one user are two records, each with its own operation lock. A failure is
// the system's text.
Result<std::string> record_identity(const std::filesystem::path& record_path);
// The same without making anything: nothing when the folder is not there.
std::optional<std::string> existing_record_identity(const std::filesystem::path& record_path);

// A new working folder `prefix` + six random characters in `managed`, its note written first into the
// managed folder's journal (a private folder). The error is the system's text.
Result<TempFolder> create_working_folder(const std::filesystem::path& managed, std::string_view prefix,
                                         const JournalNote& note = {});

// Marks a staging folder of the managed folder and rewrites its note to say it is about to become
// `into`, a build that the install.json at `record_path` will list with `files`. Call right before the
// rename; a failure (the system's text) must stop the rename, so nothing is moved without its note.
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

// Leaves a working folder on disk for good, for a reply to name it: its note is removed durably, so no
// clean-up takes it. Where that fails, this process holds the folder's lock until it ends instead, and a
// later start settles the folder as its note says. Returns its path.
std::filesystem::path keep_named_folder(TempFolder& folder);

} // namespace ulvenard::install
