#pragma once
// The thin file layer every write, flush, rename and removal of the launcher goes through, with the
// fault-injection seam (FileFaults) that lets a test make the k-th such call fail with a chosen errno
// and read back the calls that were made.

#include "platform/fd.hpp"
#include "platform/os_error.hpp"

#include <sys/stat.h>
#include <sys/types.h>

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

// rename(2): replaces an existing file at `to` atomically. FileOp::Rename.
OsResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// fsync(2) of a folder, so that a name just created or renamed in it survives a power cut as the file's
// data already does. FileOp::Fsync, with the folder's path (opening the folder is part of the call).
OsResult<void> sync_folder(const std::filesystem::path& folder);
// unlink(2) of a file or link (a link is removed, never its target). FileOp::Remove.
OsResult<void> remove_file(const std::filesystem::path& path);
// rmdir(2) of an empty folder. FileOp::Remove.
OsResult<void> remove_empty_folder(const std::filesystem::path& path);
// mkdir(2) of one folder; an existing entry is EEXIST. FileOp::Mkdir.
OsResult<void> make_folder(const std::filesystem::path& path, mode_t permissions = 0777);
// The folder and every missing ancestor; an existing folder is success, an existing non-folder is
// EEXIST (or ENOTDIR on the way). One FileOp::Mkdir per folder created.
OsResult<void> make_folders(const std::filesystem::path& path);
// Removes a file, a link, or a folder with everything in it. Links are removed, never followed. Stops at
// the first failure and returns it. Missing `path` is ENOENT. One FileOp::Remove per entry. An entry that
// this process's user does not own is left where it is, and so are the folders holding it: the rest
// goes, and the result is EPERM.
OsResult<void> remove_tree(const std::filesystem::path& path);

// An advisory lock on a folder, held for as long as the returned descriptor stays open and released by
// the system when the process ends, however it ends. Locks of separate calls conflict even within one
// process. A lock held elsewhere is tried again until `patience` has passed (anyone who may read a
// folder may lock it, so no wait is unbounded), then fails with EWOULDBLOCK. Not counted by the seam.
enum class FolderLock { Shared, Exclusive };
OsResult<UniqueFd> lock_folder(const std::filesystem::path& folder, FolderLock kind,
                               std::chrono::milliseconds patience = std::chrono::milliseconds(0));
// The whole content of a regular file (open_regular, then reads until end of file).
OsResult<std::string> read_file(const std::filesystem::path& path);

// The stages a folder listing can fail at, for callers that word the two differently.
enum class ListStage { Open, Read };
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
