#pragma once
// Unique temporary files and folders: created exclusively in a given folder under a fixed prefix plus six
// random characters of [A-Za-z0-9], owned by one object, and removed when it goes away unless kept.

#include "core/result.hpp"
#include "platform/files.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard {

// The text of a failed removal: the system's text, " at path ", then the path in double quotes.
std::string removal_error(const platform::OsError& error, const std::filesystem::path& path);

// The prefix of the temporary file write_file_durably writes first; one left by a crash is never `name`.
inline constexpr std::string_view DURABLE_TEMP_PREFIX = ".part-";

// Writes `content` to the file `name` in `folder` (made when missing; its parent must exist) so that it
// survives a crash whole or not at all: a temporary file in the same folder, flushed, renamed over `name`,
// then the folder flushed. A failure is the system's text; the old file, if any, then stays as it was.
Result<void> write_file_durably(const std::filesystem::path& folder, std::string_view name,
                                std::string_view content);
// The same into a folder held open (`folder`, as make_private_folder gives it; `path` names it), so that
// a link put in the folder's place meanwhile leads the writes nowhere.
Result<void> write_file_durably_in(int folder, const std::filesystem::path& path, std::string_view name,
                                   std::string_view content);

// An open temporary file (mode 0600, read and write). The drop closes it and removes it, errors ignored,
// unless it was persisted or kept.
class TempFile {
public:
    // Tries fresh names while one exists already; any other failure is the system's text.
    static Result<TempFile> create(const std::filesystem::path& folder, std::string_view prefix);

    TempFile(TempFile&&) noexcept;
    TempFile& operator=(TempFile&&) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return m_path; }
    platform::File& file() { return m_file; }

    // Each failure is the system's text; the file stays owned, so the drop still removes it.
    Result<void> write(std::string_view bytes);
    Result<void> sync();
    Result<void> close();
    // Renames the file over `target` (replacing it); from then on the file is `target` and no longer
    // removed by the drop. On failure the file stays owned and the error is the system's text.
    Result<void> persist(const std::filesystem::path& target);
    // Closes and removes it now; a failure is removal_error's text, and the file stays owned, so the
    // drop tries once more.
    Result<void> remove();
    // Leaves it on disk: the drop only closes it. Returns its path.
    std::filesystem::path keep();

private:
    TempFile(platform::File file, std::filesystem::path path);
    void discard() noexcept;

    platform::File m_file;
    std::filesystem::path m_path;
    bool m_owned = false;
};

// Makes `folder` (its parent must exist) one that only its owner can change: made with mode 0700
// whatever the umask, or, when it exists already, taken only as a real folder of this user's own and
// closed to everyone else. Gives it open, for write_file_durably_in: a link, a file, or another user's
// folder in its place is refused with the system's text, so nothing is ever written through it.
Result<platform::UniqueFd> make_private_folder(const std::filesystem::path& folder);
// Whether `status` (of a folder, not following a link) is that of a folder of this user's own that
// nobody else may write in: what steers a clean-up is trusted only from such a folder.
bool is_private_folder(const struct stat& status);

// A durable note that describes a temporary folder while it exists: a file named like the folder, in a
// notes folder of its own (a private folder), written before the folder is made and removed after it is
// gone, so that whoever finds the folder after its owner died can tell it is one of the owner's and what
// it was for. The content is made from the folder's name, once that is chosen.
struct FolderNote {
    std::filesystem::path notes;
    std::function<std::string(std::string_view name)> content;
};

// Removes a notes folder that holds no note any more, unless someone is making a folder with a note in its
// parent at this moment; nothing is reported.
void remove_notes_folder_if_empty(const std::filesystem::path& notes);

// A temporary folder (mode 0700). The drop removes it with everything in it, errors ignored, unless kept.
// While owned it holds an exclusive lock on itself (platform::lock_folder), which the system drops with
// the process: a clean-up that cannot take that lock knows a live owner is still at work there. The
// lock is taken while the parent folder is locked shared, so a clean-up that lists the parent under
// its exclusive lock never sees a new folder before its owner holds it.
class TempFolder {
public:
    // With a note, the note is written before the folder is made, both while the parent is locked
    // shared; a note that cannot be written fails the creation before anything is made.
    static Result<TempFolder> create(const std::filesystem::path& folder, std::string_view prefix,
                                     const FolderNote* note = nullptr);

    TempFolder(TempFolder&&) noexcept;
    TempFolder& operator=(TempFolder&&) noexcept;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return m_path; }

    // Removes it with its contents now; a failure is removal_error's text with this folder's path, and
    // the folder stays owned, so the drop tries once more.
    Result<void> remove();
    // Leaves it on disk (for example once it has been renamed into place) and returns its path; the work
    // its note described is over, so the note goes (a failure to remove it is ignored). Its lock goes
    // with it.
    std::filesystem::path keep();
    // Leaves it on disk with its note, for a later clean-up to deal with as the note says; returns its
    // path. Its lock goes with it.
    std::filesystem::path abandon();
    // Replaces the note's content durably. Fails with the system's text, the old note then standing.
    Result<void> rewrite_note(std::string_view content);
    // Removes the note now, durably; the folder stays owned. The system's text when that fails, and the
    // note then stays.
    Result<void> forget_note();
    // The note's path, when the folder has one.
    const std::optional<std::filesystem::path>& note_path() const { return m_note; }
    // Hands its lock to the caller: the folder stays owned and is still removed by the drop, but what
    // holds the lock decides when a clean-up may take it.
    platform::UniqueFd take_lock() { return std::move(m_lock); }

private:
    TempFolder(std::filesystem::path path, platform::UniqueFd lock,
               std::optional<std::filesystem::path> note);
    void discard() noexcept;
    void drop_note() noexcept;

    std::filesystem::path m_path;
    platform::UniqueFd m_lock;
    std::optional<std::filesystem::path> m_note;
    bool m_owned = false;
};

// Whether `name` is one TempFolder::create gives under `prefix`: the prefix and six letters or digits.
bool is_temp_name(std::string_view name, std::string_view prefix);

// A temporary folder taken from an owner that is gone: its lock is held, so no one starts work in it, for
// as long as this lives.
struct AbandonedFolder {
    std::filesystem::path path;
    platform::UniqueFd lock;
};

// The temporary folders made in `parent` under `prefix` whose owner's lock is free: this user's own
// folders, never a link, each with its lock now held. Listed under the parent's exclusive lock, which
// TempFolder::create holds shared while it makes and locks a folder, so none is seen before its owner
// holds it; nothing when that lock cannot be had within `patience` or the parent cannot be listed.
std::vector<AbandonedFolder> take_abandoned_folders(const std::filesystem::path& parent,
                                                    std::string_view prefix,
                                                    std::chrono::milliseconds patience);

} // namespace ulvenard
