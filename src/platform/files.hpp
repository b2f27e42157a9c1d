#pragma once
// The thin file layer every write, flush, rename and removal of the launcher goes through, with the
// fault-injection seam (FileFaults) that lets a test make the k-th such call fail with a chosen errno
// and read back the calls that were made.

#include "platform/fd.hpp"
#include "platform/os_error.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::platform {

// The calls the seam counts. Every function below names the one it makes; a call that fails for real
// is logged the same as one that succeeds.
enum class FileOp { Open, Read, Write, Fsync, Close, Rename, Remove, Mkdir };

std::string_view file_op_name(FileOp op);

enum class OpenMode {
    // Read only. Opening never blocks, so a FIFO cannot hang the caller.
    Read,
    // Read and write; the file must not exist yet (O_EXCL). The way temporary and marker files are made.
    CreateNew,
    // Write only; created when missing, emptied when present.
    Truncate,
    // Write only at the end; created when missing.
    Append,
};

class File {
public:
    // Counts as FileOp::Open. `permissions` apply to a file this call creates (before the umask).
    static OsResult<File> open(const std::filesystem::path& path, OpenMode mode, mode_t permissions = 0600);
    // Opens for reading, following links, and refuses what is not a regular file: a folder fails with
    // EISDIR, a FIFO, socket or device with the text "Not a regular file". Counts as FileOp::Open.
    static OsResult<File> open_regular(const std::filesystem::path& path);
    // The same two for a name directly in an open folder (`folder` a descriptor, as FolderWalk holds), so
    // that the cost does not grow with the folder's depth. A link in the name's place is never followed
    // (ELOOP). `path` is the file's whole path, for the seam and for path().
    static OsResult<File> open_in(int folder, const std::string& name, const std::filesystem::path& path,
                                  OpenMode mode, mode_t permissions = 0600);
    static OsResult<File> open_regular_in(int folder, const std::string& name,
                                          const std::filesystem::path& path);

    File() = default;
    File(File&&) noexcept = default;
    File& operator=(File&&) noexcept = default;
    // Closes without reporting; call close() where the outcome matters.
    ~File() = default;

    // Reads up to buffer.size() bytes; 0 means end of file. FileOp::Read.
    OsResult<std::size_t> read(std::span<std::byte> buffer);
    // Writes every byte. FileOp::Write (one per call, however many write(2) it takes).
    OsResult<void> write(std::string_view bytes);
    // fsync(2). FileOp::Fsync.
    OsResult<void> sync();
    // Closes the descriptor and reports the system's verdict. The descriptor is gone afterwards even when
    // this fails. FileOp::Close.
    OsResult<void> close();
    // fstat(2) of the open file; not counted by the seam.
    OsResult<struct stat> status() const;

    bool is_open() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }
    const std::filesystem::path& path() const { return m_path; }

private:
    File(UniqueFd fd, std::filesystem::path path) : m_fd(std::move(fd)), m_path(std::move(path)) {}

    UniqueFd m_fd;
    std::filesystem::path m_path;
};

// Whether `error` is a file system's answer to a mode change it cannot hold: fusefat's ENOSYS, the EPERM
// of the kernel's FAT and exFAT drivers outside their masks. The launcher fails nothing on such a change.
inline bool mode_change_refused(int error) {
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

// rename(2): replaces an existing file at `to` atomically. FileOp::Rename.
OsResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// fsync(2) of a folder, so that a name just created or renamed in it survives a power cut as the file's
// data already does. FileOp::Fsync, with the folder's path (opening the folder is part of the call).
OsResult<void> sync_folder(const std::filesystem::path& folder);
// The same two for names directly in an open folder (`folder` a descriptor that may be read), so that a
// link put in the folder's place meanwhile leads nowhere: `path` is the whole path of `from`, or of the
// folder, for the seam. FileOp::Rename and FileOp::Fsync.
OsResult<void> rename_in(int folder, const std::string& from, const std::string& to,
                         const std::filesystem::path& path);
OsResult<void> sync_folder_in(int folder, const std::filesystem::path& path);
// unlink(2) of a file or link (a link is removed, never its target). FileOp::Remove.
OsResult<void> remove_file(const std::filesystem::path& path);
// rmdir(2) of an empty folder. FileOp::Remove.
OsResult<void> remove_empty_folder(const std::filesystem::path& path);
// mkdir(2) of one folder; an existing entry is EEXIST. FileOp::Mkdir.
OsResult<void> make_folder(const std::filesystem::path& path, mode_t permissions = 0777);
// mkdirat(2) of one folder directly in an open folder; `path` names it for the seam. FileOp::Mkdir.
OsResult<void> make_folder_in(int folder, const std::string& name, const std::filesystem::path& path,
                              mode_t permissions = 0777);
// The folder and every missing ancestor; an existing folder is success, an existing non-folder is
// EEXIST (or ENOTDIR on the way). One FileOp::Mkdir per folder created.
OsResult<void> make_folders(const std::filesystem::path& path);
// The stages a folder listing can fail at, for callers that word the two differently.
enum class ListStage { Open, Read };

// Removes a file, a link, or a folder with everything in it. Links are removed, never followed. Stops at
// the first failure and returns it. Missing `path` is ENOENT. One FileOp::Remove per entry. An entry that
// this process's user does not own is left where it is, and so are the folders holding it: the rest
// goes, and the result is EPERM. A folder of the user's own without owner read, write or search
// permission (a build keeps its folders' modes, 0555 among them) gets them back before it is emptied,
// since nothing can be unlinked in a folder its owner may not write. The walk goes by open folders, so
// its time grows with the number of entries, not with their depth.
OsResult<void> remove_tree(const std::filesystem::path& path);

// fsync(2) of every regular file and folder in the tree at `root` (the root last), so that what was
// written there survives a power cut before a rename publishes the tree. Links and special files are
// not followed or synced. Stops at the first failure and returns it. One FileOp::Fsync per entry synced,
// with its path (opening it is part of the call).
OsResult<void> sync_tree(const std::filesystem::path& root);

// A walk through a folder tree by open folder handles: every step opens one name relative to the folder
// above it (openat, fstatat), so a step costs the same at any depth and no path is ever resolved from the
// root again, nor limited by PATH_MAX. A name entered is never a link (O_NOFOLLOW), so the walk stays
// below its root. Only the few deepest folders of the current chain are held open (`held`, besides the
// root), so that a tree of any depth stays within the open-file limit; going back up to a folder that
// was let go reopens it by ".." of its child, checked to be the same folder (device and inode) as the
// one entered, and only when it is not (the tree changed meanwhile) by its names from the root.
// Not shared between threads: each walker owns its own.
class FolderWalk {
public:
    static constexpr std::size_t DEFAULT_HELD = 8;

    // Opens `root` itself; its last component is not followed when it is a link (ELOOP or ENOTDIR).
    static OsResult<FolderWalk> open(const std::filesystem::path& root, std::size_t held = DEFAULT_HELD);

    FolderWalk(FolderWalk&&) noexcept = default;
    FolderWalk& operator=(FolderWalk&&) noexcept = default;

    // The descriptor of the folder the walk is in (O_PATH: good for every *at call, not for reading).
    int fd() const { return m_levels.back().fd.get(); }
    // 0 at the root.
    std::size_t depth() const { return m_levels.size() - 1; }
    // The name of the folder the walk is in, below the root (empty at the root).
    const std::string& name() const { return m_levels.back().name; }
    // The current folder's path: the root joined with every name entered. Builds the text anew, so it is
    // for messages and the seam, not for system calls.
    std::filesystem::path path() const;
    // The current folder's path relative to the root (empty at the root).
    std::filesystem::path relative() const;

    // Into the folder `name` directly in the current one. A link there fails (ELOOP or ENOTDIR), so does
    // anything that is not a folder.
    OsResult<void> enter(const std::string& name);
    // Back to the folder above; at the root, EINVAL.
    OsResult<void> leave();
    // To the folder named by `names` below the root: up to the deepest folder it shares with the current
    // one, then down by the rest, one name at a time.
    OsResult<void> go_to(const std::vector<std::string_view>& names);
    // The same, making each missing folder on the way down (mkdirat, mode 0777 before the umask; one
    // FileOp::Mkdir each). A folder another process makes meanwhile is entered all the same.
    OsResult<void> go_to_making(const std::vector<std::string_view>& names);

    // The names in the current folder, in the order the system lists them, without "." and "..".
    OsResult<std::vector<std::string>> list(ListStage* failed_at = nullptr) const;
    // fstatat(2) of `name` in the current folder, not following a link.
    OsResult<struct stat> status(const std::string& name) const;

private:
    struct Level {
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
        UniqueFd fd;
    };

    FolderWalk(std::size_t held) : m_held(held == 0 ? 1 : held) {}
    OsResult<void> reopen_current(int child);
    OsResult<void> go_to(const std::vector<std::string_view>& names, bool make_missing);

    std::vector<Level> m_levels;
    // The lowest level below the root that is still held; every level from it to the deepest is held.
    std::size_t m_lowest_held = 1;
    std::size_t m_held;
};

// An advisory lock on a folder, held for as long as the returned descriptor stays open and released by
// the system when the process ends, however it ends. Locks of separate calls conflict even within one
// process. A lock held elsewhere is tried again until `patience` has passed (anyone who may read a
// folder may lock it, so no wait is unbounded), then fails with EWOULDBLOCK. Not counted by the seam.
enum class FolderLock { Shared, Exclusive };
OsResult<UniqueFd> lock_folder(const std::filesystem::path& folder, FolderLock kind,
                               std::chrono::milliseconds patience = std::chrono::milliseconds(0));
// The whole content of a regular file (open_regular, then reads until end of file).
OsResult<std::string> read_file(const std::filesystem::path& path);

// The names in a folder, in the order the system lists them, without "." and "..". The folder is closed
// before this returns, so a caller descending a deep tree never holds more than one folder open. Not
// counted by the seam. When it fails and `failed_at` is given, it says which stage failed.
OsResult<std::vector<std::string>> list_folder(const std::filesystem::path& folder,
                                               ListStage* failed_at = nullptr);

// One logged file call.
struct FileCall {
    FileOp op;
    std::string path;
    // The errno the call failed with, real or injected; 0 when it succeeded.
    int error = 0;
    bool injected = false;
};

// Test seam. While one FileFaults lives, every call of the layer above is logged and counted, and the
// faults armed on it fire: the call is not made and fails with the chosen errno. Counting starts at the
// construction, from 1. Only one may live at a time; it is safe to use from several threads (one mutex
// guards the log and the counters). Production code never creates one, and then the layer costs one
// relaxed atomic load per call.
class FileFaults {
public:
    FileFaults();
    ~FileFaults();
    FileFaults(const FileFaults&) = delete;
    FileFaults& operator=(const FileFaults&) = delete;

    // The nth call of `op` fails with `error`.
    void fail(FileOp op, std::size_t nth, int error);
    // The nth call of any kind fails with `error`.
    void fail_any(std::size_t nth, int error);
    // The nth call of `op` among those on paths under `folder` fails with `error`.
    void fail_in(FileOp op, std::size_t nth, const std::filesystem::path& folder, int error);
    // The first call of `op` on a path whose last name is `name` fails with `error`, for a file whose
    // folder gets a random name.
    void fail_named(FileOp op, std::string name, int error);
    // Only calls whose path lies under `folder` (component-wise prefix) are logged, counted and failed.
    void limit_to(const std::filesystem::path& folder);
    // Calls whose path lies under `folder` are not logged, counted or failed, for a test whose counts
    // concern other calls than the bookkeeping made there.
    void ignore(const std::filesystem::path& folder);
    // The process kills itself (SIGKILL) in place of making the nth call of any kind: what a crash or a
    // killed launcher leaves at exactly that step, for tests that run the code in a child process.
    void kill_at(std::size_t nth);

    std::vector<FileCall> calls() const;
    std::size_t count(FileOp op) const;
    std::size_t count_all() const;
    // How many armed faults have fired.
    std::size_t fired() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace ulvenard::platform
