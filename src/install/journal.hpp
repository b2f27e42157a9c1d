#pragma once
// The journal of a managed folder: before a working folder (download, staging or moved-aside) is made, a
// durable note named like it is written into the folder JOURNAL_FOLDER_NAME beside it, and before a step
// moves a build the note says what the step is about to do. The note is the launcher's own mark on the
// folder: a clean-up takes only folders that have one, and a launcher killed at any moment leaves notes
// from which the next start, or the next operation there, finishes or undoes the step (leftovers.hpp).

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
    // lists `build` with exactly these files, and is removed when the save never happened.
    Placing,
};

struct JournalNote {
    JournalStep step = JournalStep::Work;
    std::filesystem::path build;
    // Placing: the folder's identity, which a rename keeps, so that only this folder is ever taken for it.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Placing: files_digest of the entry the save records.
    std::string files;

    friend bool operator==(const JournalNote&, const JournalNote&) = default;
};

// A note is a few lines; anything longer is not one of them and is ignored, so reading never costs more.
inline constexpr std::size_t JOURNAL_NOTE_LIMIT = 16384;

std::string journal_note_text(const JournalNote& note);
std::optional<JournalNote> parse_journal_note(std::string_view text);
// Reads at most JOURNAL_NOTE_LIMIT bytes of a regular file; nothing for anything else.
std::optional<JournalNote> read_journal_note(const std::filesystem::path& path);

// A digest of a list of files (paths, sizes and digests, in order), to tell the record a step saves
// from the one before it.
std::string files_digest(const std::vector<GameFile>& files);

std::filesystem::path journal_folder_of(const std::filesystem::path& managed);

// A new working folder `prefix` + six random characters in `managed`, its note written first. The error
// is the system's text.
Result<TempFolder> create_working_folder(const std::filesystem::path& managed, std::string_view prefix,
                                         const JournalNote& note = {});

// Rewrites the note of a staging folder of the managed folder to say it is about to become `into`, a
// build that install.json will list with `files`. Call right before the rename; a failure (the system's
// text) must stop the rename, so nothing is moved without its note.
Result<void> note_placing(TempFolder& staging, const std::filesystem::path& into,
                          const std::vector<GameFile>& files);

// Leaves a working folder on disk for good, for a reply to name it: its note is removed durably, so no
// clean-up takes it. Where that fails, this process holds the folder's lock until it ends instead, and a
// later start settles the folder as its note says. Returns its path.
std::filesystem::path keep_named_folder(TempFolder& folder);

} // namespace ulvenard::install
