#pragma once
// Moving a build folder out of the way before it is deleted or replaced: the checks that it really is a
// build folder of a marked managed folder holding nothing the install record does not list, the one
// rename into an "uninstall-" folder that then owns it, and the rename back.

#include "core/result.hpp"
#include "core/temp.hpp"
#include "install/record.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::install {

inline constexpr std::string_view UNINSTALL_PREFIX = "uninstall-";
// The name the moved build folder has inside its "uninstall-" folder.
inline constexpr std::string_view MOVED_BUILD_NAME = "game";
// A file every "uninstall-" folder gets before a build is moved into it, so that a reply can always name
// the folder as holding a build. Once a reply did, the folder has no journal note, and no clean-up ever
// removes it.
inline constexpr std::string_view KEPT_MARK_NAME = ".ulvenard-kept";

inline constexpr std::string_view OUTSIDE_MANAGED_FOLDER =
    "This installation is outside the managed Ulvenard folder.";
inline constexpr std::string_view LINKED_ENTRY_FOUND =
    "The installation contains a linked file or folder. Move it out before uninstalling.";
inline constexpr std::string_view EXTRA_FILES_FOUND =
    "The installation contains extra files. Move them out before continuing.";
inline constexpr std::string_view CHECK_INSTALLED_FILES_FAILED = "Could not check the installed files. ";
inline constexpr std::string_view CHECK_INSTALLATION_FAILED = "Could not check the game installation. ";
inline constexpr std::string_view PREPARE_UNINSTALL_FAILED = "Could not prepare the uninstall. ";
inline constexpr std::string_view MOVE_ASIDE_FAILED =
    "Could not remove the game installation. Close any programs using its files. ";
inline constexpr std::string_view RESTORE_FAILED =
    "Could not restore the original installation. Its files are at ";

// The files an entry lists, compared by path equality: "data//a.ogg" and "data/a.ogg" are one file.
class AllowedFiles {
public:
    explicit AllowedFiles(const std::vector<GameFile>& files);

    bool contains(const std::filesystem::path& relative) const;
    bool empty() const { return m_components.empty(); }

private:
    std::set<std::vector<std::string>> m_components;
};

// A build folder moved aside, or nothing when there was no folder to move. It owns its "uninstall-"
// folder and deletes it with the build inside when dropped (failures ignored), unless it was closed or
// left on disk first.
class MovedAsideBuild {
public:
    // Nothing moved.
    MovedAsideBuild() = default;
    explicit MovedAsideBuild(TempFolder folder) : m_folder(std::move(folder)) {}

    bool moved() const { return m_folder.has_value(); }
    // The "uninstall-" folder; only when moved().
    const std::filesystem::path& folder() const { return m_folder->path(); }
    // Where the build is now: the subfolder MOVED_BUILD_NAME; only when moved().
    std::filesystem::path game_path() const { return folder() / MOVED_BUILD_NAME; }

    // Deletes the folder with the build now; failures ignored.
    void drop() { m_folder.reset(); }
    // Deletes the folder with the build now. A failure is the system's text, " at path " and the folder's
    // path in double quotes; what could not be deleted then stays on disk.
    Result<void> close();
    // Leaves the folder with the build on disk, for its path to be reported; returns that path. Its
    // journal note stays, so a later clean-up tries again to delete it.
    std::filesystem::path leave_on_disk();
    // Leaves the folder on disk for good, for a reply to name it as holding a build: its journal note is
    // removed durably, so no clean-up of this or a later launcher touches it (it carries the kept mark
    // since before the build moved in). Where the note cannot be removed, this process holds the
    // folder's lock for the rest of its life instead. Returns its path.
    std::filesystem::path keep_for_player();

private:
    std::optional<TempFolder> m_folder;
};

// Walks `folder` (below `root`) and refuses a link, anything behind a link, and every file whose path
// relative to `root` is not among `allowed`. Folders need no entry of their own, so empty ones pass;
// listed files that are missing are not looked for. Nothing is changed.
Result<void> check_installed_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                   const AllowedFiles& allowed);

// Whether `path` names an entry of another user's. Neither such a managed folder nor such a build is this
// user's to move aside or to repair in: a build moved aside there would land in a folder its owner can no
// longer reach. Both are refused as lying outside the managed folder.
bool belongs_to_another_user(const std::filesystem::path& path);

// Moves the entry's build folder into a new "uninstall-" folder of `managed` (the entry's parent joined
// with "Ulvenard") by one rename, after checking that it is a plain, correctly named folder directly in
// that marked managed folder and that it holds only files the entry lists. Before the rename the
// "uninstall-" folder has its journal note (the build it takes and the record at `record_path` that lists
// it, for a later start of that record's to give back while the record lists it) and the kept mark;
// either failing refuses with PREPARE_UNINSTALL_FAILED. A build folder that does not exist is nothing
// moved. Every refusal leaves the disk unchanged.
Result<MovedAsideBuild> move_aside_installation(const Installed& entry, const std::filesystem::path& managed,
                                                const std::filesystem::path& record_path);

// Renames the moved build back to `target`. When that fails, the "uninstall-" folder is kept for good
// (keep_for_player) and the text names where the files are.
Result<void> restore_installation(MovedAsideBuild moved, const std::filesystem::path& target);

} // namespace ulvenard::install
