/*
 * Wraps the launcher's POSIX file calls (open, read, write, fsync, close, rename, remove, mkdir)
 * in through_seam, which runs each one directly unless a FileFaults is alive. While one is alive,
 * each watched call is logged and counted, and it may be failed with an armed errno or may end the
 * process. FolderWalk keeps a chain of O_PATH folder descriptors from a root, holds only a bounded
 * number of them open and reopens released ones on the way back up. sync_tree and remove_tree walk
 * trees depth-first with it.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

namespace ulvenard::platform {

// One counter per FileOp named in file_op_name; counts is indexed by the FileOp value, so a new
// operation needs this raised.
constexpr std::size_t FILE_OP_COUNT = 8;

// Everything one FileFaults records and arms; every member is read and changed only under g_mutex.
struct FileFaults::State {
    // One armed failure, matched by form in through_seam: with a folder, nth counts this op's
    // calls under it; with nth 0, the first call of op on a file called name matches; otherwise
    // nth counts calls of op, or calls of every kind when op is empty.
    struct Armed {
        std::optional<FileOp> op; // empty: any call
        std::size_t nth;          // 0: the first call on a path named `name`
        int error;
        std::string name;
        std::optional<std::filesystem::path> folder; // nth counts only calls under it
        std::size_t seen = 0;
        bool done = false;
    };

    // Each watched call in order, with the errno it ended with (0 on success) and whether that
    // errno was injected.
    std::vector<FileCall> calls;
    // Watched calls so far per operation; total counts all of them, and both count the first call
    // as 1.
    std::array<std::size_t, FILE_OP_COUNT> counts{};
    std::size_t total = 0;
    std::vector<Armed> armed;
    // When set, calls on paths outside it go straight through: they are not logged, counted,
    // killed or failed.
    std::optional<std::filesystem::path> scope;
    std::size_t fired = 0;
    // The overall call number at which the process kills itself with SIGKILL, before that call is
    // logged or run.
    std::optional<std::size_t> kill_at;
    std::vector<std::filesystem::path> ignored;
};

namespace {

// The seam's one piece of global state. g_active lets the production path skip the mutex entirely.
std::atomic<bool> g_active{false};
std::mutex g_mutex;
FileFaults::State* g_state = nullptr; // guarded by g_mutex

// Compares component by component, without normalising: "/a/b/c" and "/a/b" itself lie under
// "/a/b", "/a/bc" does not, and an empty folder holds every path.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty())
            continue; // a trailing separator of the folder
        if (p == path.end() || *p != *f)
            return false;
    }
    return true;
}

// One call passing the seam: logged and counted before it runs, failed instead of run when armed.
template <typename F>
auto through_seam(FileOp op, const std::filesystem::path& path, F&& real) -> decltype(real()) {
    // The relaxed flag only spares unwatched runs the mutex; a stale true does no harm because
    // g_state is checked again under the lock.
    if (!g_active.load(std::memory_order_relaxed))
        return real();
    std::size_t index = 0;
    FileFaults::State* state = nullptr;
    {
        std::unique_lock lock(g_mutex);
        state = g_state;
        const auto is_ignored = [&] {
            return std::ranges::any_of(state->ignored, [&](const std::filesystem::path& folder) {
                return lies_under(path, folder);
            });
        };
        // Unwatched calls leave no trace, so nth counts only calls inside scope and outside
        // ignored folders.
        if (state == nullptr || (state->scope && !lies_under(path, *state->scope)) || is_ignored()) {
            lock.unlock();
            return real();
        }
        // Counted before the kill check and the armed failures, so an injected failure still takes
        // a number: after fail(Read, 1), the first read fails and the next one is read 2.
        std::size_t nth_of_op = ++state->counts[static_cast<std::size_t>(op)];
        std::size_t nth_of_all = ++state->total;
        // An unset kill_at never equals a count; kill_at(3) ends the process as the third watched
        // call begins, so that call never runs.
        if (state->kill_at == nth_of_all)
            ::kill(::getpid(), SIGKILL);
        index = state->calls.size();
        state->calls.push_back(FileCall{op, path.string(), 0, false});
        // Entries are tried in the order they were armed, and the first hit returns at once: at
        // most one fires per call, and folder-form entries after it do not count the call.
        for (auto& armed : state->armed) {
            if (armed.done)
                continue;
            bool hit = false;
            if (armed.folder) {
                // fail_in(Write, 2, dir) fails the second write on a path under dir; seen grows
                // only on calls of that op under the folder.
                hit = *armed.op == op && lies_under(path, *armed.folder) && ++armed.seen == armed.nth;
            } else if (armed.nth == 0) {
                // The name form set by fail_named: here nth 0 is not a count, and name is compared
                // with the path's last component.
                hit = *armed.op == op && path.filename() == armed.name;
            } else {
                // fail(Read, 2) fails the second watched read; fail_any(5) fails the fifth watched
                // call of any kind.
                hit = armed.op ? (*armed.op == op && armed.nth == nth_of_op) : armed.nth == nth_of_all;
            }
            if (!hit)
                continue;
            armed.done = true;
            ++state->fired;
            // Logged as injected with the armed errno; the real call never runs, so nothing on
            // disk changes.
            state->calls[index].error = armed.error;
            state->calls[index].injected = true;
            return std::unexpected(OsError{armed.error, {}});
        }
    }
    auto result = real();
    if (!result) {
        std::lock_guard lock(g_mutex);
        // The FileFaults may have ended or been replaced while the call ran; only its own state,
        // if still installed, receives the errno.
        if (g_state == state && index < state->calls.size())
            state->calls[index].error = result.error().code;
    }
    return result;
}

// The same for calls on a name in an open folder: the whole path, which costs a walk's depth to build, is
// made only while a test watches.
template <typename P, typename F>
auto through_seam_at(FileOp op, P&& make_path, F&& real) -> decltype(real()) {
    if (!g_active.load(std::memory_order_relaxed))
        return real();
    return through_seam(op, make_path(), std::forward<F>(real));
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

int open_flags(OpenMode mode) {
    switch (mode) {
    case OpenMode::Read:
        // Non-blocking, so opening a FIFO does not wait for a writer.
        return O_RDONLY | O_NONBLOCK;
    case OpenMode::CreateNew:
        return O_RDWR | O_CREAT | O_EXCL;
    case OpenMode::Truncate:
        return O_WRONLY | O_CREAT | O_TRUNC;
    case OpenMode::Append:
        return O_WRONLY | O_CREAT | O_APPEND;
    }
    return O_RDONLY;
}

OsResult<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t permissions) {
    for (;;) {
        // Every descriptor opened here is close-on-exec, and opening a terminal never makes it the
        // controlling one; EINTR retries the open.
        int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, permissions);
        if (fd >= 0)
            return UniqueFd(fd);
        if (errno != EINTR)
            return os_fail_last();
    }
}

OsResult<UniqueFd> open_fd_at(int folder, const char* name, int flags, mode_t permissions) {
    for (;;) {
        int fd = ::openat(folder, name, flags | O_CLOEXEC | O_NOCTTY, permissions);
        if (fd >= 0)
            return UniqueFd(fd);
        if (errno != EINTR)
            return os_fail_last();
    }
}

// What open_regular keeps: a regular file, switched back to blocking reads.
OsResult<UniqueFd> keep_regular(OsResult<UniqueFd> opened) {
    if (!opened)
        return opened;
    struct stat st;
    if (::fstat(opened->get(), &st) != 0)
        return os_fail_last();
    if (S_ISDIR(st.st_mode))
        return os_fail(EISDIR);
    // FIFOs, devices and sockets are refused; a folder keeps the system's own EISDIR.
    if (!S_ISREG(st.st_mode))
        return std::unexpected(OsError{EINVAL, "Not a regular file"});
    int flags = ::fcntl(opened->get(), F_GETFL);
    // O_NONBLOCK served only the open; reads afterwards block as on any file.
    if (flags < 0 || ::fcntl(opened->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return os_fail_last();
    return opened;
}

OsResult<bool> is_real_folder(const std::filesystem::path& path) {
    struct stat st;
    // lstat, so a link to a folder does not count as a folder.
    if (::lstat(path.c_str(), &st) != 0)
        return os_fail_last();
    return S_ISDIR(st.st_mode);
}

// The names in an open folder but "." and "..", in the order the system gives them; `failed` makes the
// error of a failed read.
template <typename Failed> OsResult<std::vector<std::string>> read_names(DIR* dir, const Failed& failed) {
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; errno, cleared before each call,
        // tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                return failed(ListStage::Read);
            return names;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
}

} // namespace

std::string_view file_op_name(FileOp op) {
    switch (op) {
    case FileOp::Open:
        return "open";
    case FileOp::Read:
        return "read";
    case FileOp::Write:
        return "write";
    case FileOp::Fsync:
        return "fsync";
    case FileOp::Close:
        return "close";
    case FileOp::Rename:
        return "rename";
    case FileOp::Remove:
        return "remove";
    case FileOp::Mkdir:
        return "mkdir";
    }
    return "?";
}

OsResult<File> File::open(const std::filesystem::path& path, OpenMode mode, mode_t permissions) {
    // An injected failure returns before any file is opened; the path is kept so the file's later
    // calls are logged under it.
    auto fd = through_seam(FileOp::Open, path, [&] { return open_fd(path, open_flags(mode), permissions); });
    if (!fd)
        return std::unexpected(fd.error());
    return File(std::move(*fd), path);
}

OsResult<File> File::open_regular(const std::filesystem::path& path) {
    auto fd = through_seam(FileOp::Open, path, [&]() -> OsResult<UniqueFd> {
        // Non-blocking, so that opening a FIFO returns at once and can be refused.
        return keep_regular(open_fd(path, O_RDONLY | O_NONBLOCK, 0));
    });
    if (!fd)
        return std::unexpected(fd.error());
    return File(std::move(*fd), path);
}

OsResult<File> File::open_in(int folder, const std::string& name, const std::filesystem::path& path,
                             OpenMode mode, mode_t permissions) {
    auto fd = through_seam(FileOp::Open, path, [&] {
        // O_NOFOLLOW: a link in place of `name` is not opened through.
        return open_fd_at(folder, name.c_str(), open_flags(mode) | O_NOFOLLOW, permissions);
    });
    if (!fd)
        return std::unexpected(fd.error());
    return File(std::move(*fd), path);
}

OsResult<File> File::open_regular_in(int folder, const std::string& name, const std::filesystem::path& path) {
    auto fd = through_seam(FileOp::Open, path, [&] {
        return keep_regular(open_fd_at(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0));
    });
    if (!fd)
        return std::unexpected(fd.error());
    return File(std::move(*fd), path);
}

OsResult<std::size_t> File::read(std::span<std::byte> buffer) {
    // One read, retried only on EINTR; it may fill less than the buffer, and 0 means end of file.
    return through_seam(FileOp::Read, m_path, [&] { return read_some(m_fd.get(), buffer); });
}

OsResult<void> File::write(std::string_view bytes) {
    return through_seam(FileOp::Write, m_path, [&] { return write_all(m_fd.get(), bytes); });
}

OsResult<void> File::sync() {
    return through_seam(FileOp::Fsync, m_path, [&]() -> OsResult<void> {
        if (::fsync(m_fd.get()) != 0)
            return os_fail_last();
        return {};
    });
}

OsResult<void> File::close() {
    auto result = through_seam(FileOp::Close, m_path, [&]() -> OsResult<void> {
        // Linux releases the descriptor whatever close reports, EINTR included, so it is never retried.
        if (::close(m_fd.release()) != 0)
            return os_fail_last();
        return {};
    });
    // An injected failure skipped the real close; the descriptor must not outlive the call either way.
    m_fd.reset();
    return result;
}

OsResult<struct stat> File::status() const {
    struct stat st;
    if (::fstat(m_fd.get(), &st) != 0)
        return os_fail_last();
    return st;
}

OsResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Logged under the source path only; the rename replaces an existing destination.
    return through_seam(FileOp::Rename, from, [&]() -> OsResult<void> {
        if (::rename(from.c_str(), to.c_str()) != 0)
            return os_fail_last();
        return {};
    });
}

OsResult<void> sync_folder(const std::filesystem::path& folder) {
    return through_seam(FileOp::Fsync, folder, [&]() -> OsResult<void> {
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            return os_fail_last();
        if (::fsync(fd.get()) != 0)
            return os_fail_last();
        return {};
    });
}

OsResult<void> rename_in(int folder, const std::string& from, const std::string& to,
                         const std::filesystem::path& path) {
    return through_seam(FileOp::Rename, path, [&]() -> OsResult<void> {
        if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0)
            return os_fail_last();
        return {};
    });
}

OsResult<void> sync_folder_in(int folder, const std::filesystem::path& path) {
    return through_seam(FileOp::Fsync, path, [&]() -> OsResult<void> {
        if (::fsync(folder) != 0)
            return os_fail_last();
        return {};
    });
}

namespace {

// fsync(2) of `name` in the folder `folder` ("." for the folder itself), opened for the call.
OsResult<void> sync_entry(int folder, const char* name, int flags, const std::filesystem::path& path) {
    return through_seam(FileOp::Fsync, path, [&]() -> OsResult<void> {
        // flags is O_DIRECTORY for "." and 0 for a file; O_NOFOLLOW keeps a link in the entry's
        // place from being opened.
        UniqueFd opened(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags));
        // A file its owner may only write (a build keeps the modes its release gave) is synced through a
        // descriptor for writing, which changes nothing in it.
        if (!opened && errno == EACCES && flags == 0)
            opened.reset(::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!opened)
            return os_fail_last();
        if (::fsync(opened.get()) != 0)
            return os_fail_last();
        return {};
    });
}

} // namespace

OsResult<void> sync_tree(const std::filesystem::path& root) {
    // By open folders, a few held at a time, so a tree of any depth stays within the open-file limit.
    auto walk = FolderWalk::open(root);
    if (!walk)
        return std::unexpected(std::move(walk.error()));
    // One name list per open level, reversed so that popping from the back yields the system's
    // order; an empty list at the back means that folder's entries are all done.
    std::vector<std::vector<std::string>> pending;
    const auto list_here = [&]() -> OsResult<void> {
        auto names = walk->list();
        if (!names)
            return std::unexpected(std::move(names.error()));
        std::ranges::reverse(*names);
        pending.push_back(std::move(*names));
        return {};
    };
    if (auto listed = list_here(); !listed)
        return listed;
    while (!pending.empty()) {
        if (pending.back().empty()) {
            // A folder is synced after everything inside it and then left; the root's list is
            // popped last and is not left.
            if (auto synced = sync_entry(walk->fd(), ".", O_DIRECTORY, walk->path()); !synced)
                return synced;
            pending.pop_back();
            if (!pending.empty()) {
                if (auto up = walk->leave(); !up)
                    return up;
            }
            continue;
        }
        const std::string name = std::move(pending.back().back());
        pending.back().pop_back();
        auto status = walk->status(name);
        if (!status)
            return std::unexpected(std::move(status.error()));
        if (S_ISDIR(status->st_mode)) {
            if (auto entered = walk->enter(name); !entered)
                return entered;
            if (auto listed = list_here(); !listed)
                return listed;
        } else if (S_ISREG(status->st_mode)) {
            if (auto synced = sync_entry(walk->fd(), name.c_str(), 0, walk->path() / name); !synced)
                return synced;
        }
    }
    return {};
}

OsResult<void> remove_file(const std::filesystem::path& path) {
    return through_seam(FileOp::Remove, path, [&]() -> OsResult<void> {
        if (::unlink(path.c_str()) != 0)
            return os_fail_last();
        return {};
    });
}

OsResult<void> remove_empty_folder(const std::filesystem::path& path) {
    return through_seam(FileOp::Remove, path, [&]() -> OsResult<void> {
        if (::rmdir(path.c_str()) != 0)
            return os_fail_last();
        return {};
    });
}

OsResult<void> make_folder(const std::filesystem::path& path, mode_t permissions) {
    return through_seam(FileOp::Mkdir, path, [&]() -> OsResult<void> {
        if (::mkdir(path.c_str(), permissions) != 0)
            return os_fail_last();
        return {};
    });
}

OsResult<void> make_folder_in(int folder, const std::string& name, const std::filesystem::path& path,
                              mode_t permissions) {
    return through_seam(FileOp::Mkdir, path, [&]() -> OsResult<void> {
        if (::mkdirat(folder, name.c_str(), permissions) != 0)
            return os_fail_last();
        return {};
    });
}

OsResult<void> make_folders(const std::filesystem::path& path) {
    std::filesystem::path target = path;
    while (!target.has_filename() && target.has_relative_path())
        target = target.parent_path(); // "a/b/" names the folder "a/b"

    // Climbs to the nearest existing folder and collects the missing ones deepest first: for
    // "/a/b/c" with only "/a" present, missing is "/a/b/c" then "/a/b", and they are made in
    // reverse order.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = target; !at.empty(); at = at.parent_path()) {
        struct stat st;
        if (::stat(at.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                break;
            // An existing entry that is not a folder gives EEXIST when it is the target itself and
            // ENOTDIR when it stands in the target's way.
            return os_fail(at == target ? EEXIST : ENOTDIR);
        }
        if (errno != ENOENT)
            return os_fail_last();
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        auto made = make_folder(*it);
        if (made)
            continue;
        // Another process may have made it meanwhile; only a folder counts.
        if (made.error().code == EEXIST) {
            auto folder = is_real_folder(*it);
            if (folder && *folder)
                continue;
        }
        return made;
    }
    return {};
}

namespace {

// Owner read, write and search on a folder of the user's own that lacks one of them: without write
// nothing in it can be unlinked, without read it cannot be listed, without search nothing in it reached.
// The folder is the one a walk holds (`held`, opened without following a link), changed through its
// descriptor's /proc entry, so a link put in its place meanwhile cannot pass the change on elsewhere;
// without /proc, by its name in the folder above.
OsResult<void> give_back_owner_access(int held, int above, const std::string& name) {
    struct stat st;
    if (::fstat(held, &st) != 0)
        return os_fail_last();
    if ((st.st_mode & S_IRWXU) == S_IRWXU)
        return {};
    // Keeps the special, group and other bits and adds owner rwx: 0500 becomes 0700, and 01555
    // becomes 01755.
    const mode_t mode = (st.st_mode & 07777) | S_IRWXU;
    const std::string link = "/proc/self/fd/" + std::to_string(held);
    if (::chmod(link.c_str(), mode) == 0)
        return {};
    // Only a missing /proc entry (ENOENT) falls back to the name; any other chmod error, or the
    // fallback's own error, is returned.
    if (errno != ENOENT || ::fchmodat(above, name.c_str(), mode, 0) != 0)
        return os_fail_last();
    return {};
}

} // namespace

OsResult<void> remove_tree(const std::filesystem::path& path) {
    const uid_t self = ::geteuid();
    struct stat top;
    if (::lstat(path.c_str(), &top) != 0)
        return os_fail_last();
    // A top not owned by the effective user is refused with EPERM before anything is touched.
    if (top.st_uid != self)
        return os_fail(EPERM);
    // A file or link at the top is unlinked; because of lstat, a link to a folder is removed and
    // not followed.
    if (!S_ISDIR(top.st_mode))
        return remove_file(path);
    auto walk = FolderWalk::open(path);
    if (!walk)
        return std::unexpected(walk.error());
    // The top folder's rights are restored by its path, since no folder descriptor above it is
    // held.
    if (auto opened = give_back_owner_access(walk->fd(), AT_FDCWD, path.native()); !opened)
        return opened;

    // Depth-first without recursion, so a deep tree cannot exhaust the stack: a folder is listed once,
    // its files removed and its subfolders kept; it is removed itself once the walk
    // comes back out of it. A folder that keeps another user's entry stays, and so does every folder
    // above it.
    struct Level {
        // Subfolders found in the listing, entered one at a time through next.
        std::vector<std::string> folders;
        std::size_t next = 0;
        // Set when this folder or any folder below it keeps a foreign entry, so it cannot be
        // emptied and stays.
        bool keeps_foreign = false;
    };
    // Any foreign entry makes the end result EPERM, even once everything else is gone.
    bool skipped = false;
    auto list_level = [&](Level& level) -> OsResult<void> {
        auto names = walk->list();
        if (!names)
            return std::unexpected(names.error());
        for (const std::string& name : *names) {
            auto st = walk->status(name);
            if (!st)
                return std::unexpected(st.error());
            // A foreign entry, folder or not, is left unlisted and untouched.
            if (st->st_uid != self) {
                skipped = true;
                level.keeps_foreign = true;
                continue;
            }
            if (S_ISDIR(st->st_mode)) {
                level.folders.push_back(name);
                continue;
            }
            // Files are removed while the folder is listed; each removal is logged as a Remove of
            // its full path.
            auto removed = through_seam_at(
                FileOp::Remove, [&] { return walk->path() / name; },
                [&]() -> OsResult<void> {
                    if (::unlinkat(walk->fd(), name.c_str(), 0) != 0)
                        return os_fail_last();
                    return {};
                });
            if (!removed)
                return removed;
        }
        return {};
    };

    std::vector<Level> levels(1);
    if (auto listed = list_level(levels.back()); !listed)
        return listed;
    // Runs while the walk is below the root, or while the root still has subfolders to enter.
    while (levels.size() > 1 || levels.back().next < levels.back().folders.size()) {
        Level& level = levels.back();
        if (level.next < level.folders.size()) {
            const std::string name = level.folders[level.next++];
            const int above = walk->fd();
            if (auto entered = walk->enter(name); !entered)
                return entered;
            // Rights are restored on entering and before listing: listing needs read, and removing
            // inside needs write and search.
            if (auto opened = give_back_owner_access(walk->fd(), above, name); !opened)
                return opened;
            levels.emplace_back();
            if (auto listed = list_level(levels.back()); !listed)
                return listed;
            continue;
        }
        // For an exhausted level, the flag is read before the pop; the walk then leaves, and the
        // folder is removed from its parent unless it kept a foreign entry, which then marks the
        // parent too.
        const bool keeps_foreign = level.keeps_foreign;
        levels.pop_back();
        // Read before leave, which drops the level and its name.
        const std::string name = walk->name();
        if (auto left = walk->leave(); !left)
            return left;
        if (keeps_foreign) {
            levels.back().keeps_foreign = true;
            continue;
        }
        auto removed = through_seam_at(
            FileOp::Remove, [&] { return walk->path() / name; },
            [&]() -> OsResult<void> {
                if (::unlinkat(walk->fd(), name.c_str(), AT_REMOVEDIR) != 0)
                    return os_fail_last();
                return {};
            });
        if (!removed)
            return removed;
    }
    // A root holding its own file f and a folder d with a foreign g loses f but keeps d and
    // itself, and the call returns EPERM.
    if (!levels.back().keeps_foreign) {
        if (auto removed = remove_empty_folder(path); !removed)
            return removed;
    }
    if (skipped)
        return os_fail(EPERM);
    return {};
}

OsResult<FolderWalk> FolderWalk::open(const std::filesystem::path& root, std::size_t held) {
    // An O_PATH descriptor names the folder without read permission on it and cannot be read, so
    // list opens "." itself; device and inode are recorded for reopen_current.
    auto fd = open_fd(root, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!fd)
        return std::unexpected(fd.error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0)
        return os_fail_last();
    FolderWalk walk(held);
    walk.m_levels.push_back(Level{root.native(), st.st_dev, st.st_ino, std::move(*fd)});
    return walk;
}

// Joined as text: a path object parses its components at every join, which for a deep walk costs its
// depth each time.
std::filesystem::path FolderWalk::path() const {
    // The root's text with each name added after one '/', never doubling a trailing one: root
    // "/tmp/" and name "a" give "/tmp/a".
    std::string joined = m_levels.front().name;
    for (std::size_t i = 1; i < m_levels.size(); ++i) {
        if (!joined.empty() && joined.back() != '/')
            joined += '/';
        joined += m_levels[i].name;
    }
    return joined;
}

std::filesystem::path FolderWalk::relative() const {
    std::string joined;
    for (std::size_t i = 1; i < m_levels.size(); ++i) {
        if (i > 1)
            joined += '/';
        joined += m_levels[i].name;
    }
    return joined;
}

OsResult<void> FolderWalk::enter(const std::string& name) {
    // With O_NOFOLLOW and O_DIRECTORY, a link in place of the folder is not entered.
    auto opened = open_fd_at(fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!opened)
        return std::unexpected(opened.error());
    struct stat st;
    if (::fstat(opened->get(), &st) != 0)
        return os_fail_last();
    m_levels.push_back(Level{name, st.st_dev, st.st_ino, std::move(*opened)});
    // Let go of the shallowest folder held once the chain holds more than the bound.
    if (depth() - m_lowest_held + 1 > m_held) {
        // With m_held 2 and levels 1 and 2 held, entering level 3 lets go of level 1's descriptor,
        // and m_lowest_held becomes 2.
        m_levels[m_lowest_held].fd.reset();
        ++m_lowest_held;
    }
    return {};
}

OsResult<void> FolderWalk::leave() {
    if (depth() == 0)
        return os_fail(EINVAL);
    // The child's descriptor outlives the pop, as the way back up through "..".
    UniqueFd child = std::move(m_levels.back().fd);
    m_levels.pop_back();
    if (depth() == 0) {
        m_lowest_held = 1;
        return {};
    }
    if (depth() >= m_lowest_held)
        return {};
    // Otherwise this level's descriptor was let go on the way down: it becomes the lowest held and
    // is reopened from the child.
    m_lowest_held = depth();
    return reopen_current(child.get());
}

OsResult<void> FolderWalk::reopen_current(int child) {
    Level& level = m_levels.back();
    auto parent = open_fd_at(child, "..", O_PATH | O_DIRECTORY, 0);
    struct stat st;
    // The parent is taken only when its device and inode match the folder recorded on entry.
    if (parent && ::fstat(parent->get(), &st) == 0 && st.st_dev == level.device && st.st_ino == level.inode) {
        level.fd = std::move(*parent);
        return {};
    }
    // The child was moved elsewhere meanwhile: the folder is what its names lead to now, as a walk by
    // paths would find it.
    UniqueFd at;
    // Opens each name from the root down, not following links, and records the identity found as
    // the folder's new one.
    for (std::size_t i = 1; i < m_levels.size(); ++i) {
        const int from = i == 1 ? m_levels.front().fd.get() : at.get();
        auto next = open_fd_at(from, m_levels[i].name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
        if (!next)
            return std::unexpected(next.error());
        at = std::move(*next);
    }
    if (::fstat(at.get(), &st) != 0)
        return os_fail_last();
    level.device = st.st_dev;
    level.inode = st.st_ino;
    level.fd = std::move(at);
    return {};
}

OsResult<void> FolderWalk::go_to(const std::vector<std::string_view>& names) {
    return go_to(names, false);
}

OsResult<void> FolderWalk::go_to_making(const std::vector<std::string_view>& names) {
    return go_to(names, true);
}

OsResult<void> FolderWalk::go_to(const std::vector<std::string_view>& names, bool make_missing) {
    // Keeps the levels the current chain shares with `names`, leaves the rest and enters the
    // remainder: at a/b/c, the names {a, b, x} leave once and then enter x.
    std::size_t shared = 0;
    // m_levels[0] is the root, so names[i] pairs with m_levels[i + 1].
    while (shared < names.size() && shared < depth() && m_levels[shared + 1].name == names[shared])
        ++shared;
    while (depth() > shared) {
        if (auto left = leave(); !left)
            return left;
    }
    for (std::size_t i = shared; i < names.size(); ++i) {
        const std::string name(names[i]);
        auto entered = enter(name);
        // Only a missing folder is made; EEXIST from another maker in the meantime is accepted,
        // and entering is tried again.
        if (!entered && make_missing && entered.error().code == ENOENT) {
            auto made = through_seam_at(
                FileOp::Mkdir, [&] { return path() / name; },
                [&]() -> OsResult<void> {
                    if (::mkdirat(fd(), name.c_str(), 0777) != 0)
                        return os_fail_last();
                    return {};
                });
            if (!made && made.error().code != EEXIST)
                return made;
            entered = enter(name);
        }
        if (!entered)
            return entered;
    }
    return {};
}

OsResult<std::vector<std::string>> FolderWalk::list(ListStage* failed_at) const {
    auto failed = [failed_at](ListStage stage) {
        auto error = os_fail_last();
        if (failed_at)
            *failed_at = stage;
        return error;
    };
    // The walk's descriptor is O_PATH and cannot be read, so "." is opened again for reading.
    auto readable = open_fd_at(fd(), ".", O_RDONLY | O_DIRECTORY, 0);
    if (!readable)
        return failed(ListStage::Open);
    DirHandle dir(::fdopendir(readable->get()));
    if (!dir)
        return failed(ListStage::Open);
    // The DIR stream now owns the descriptor; until this line, a failure still closes it through
    // UniqueFd.
    readable->release();
    return read_names(dir.get(), failed);
}

OsResult<struct stat> FolderWalk::status(const std::string& name) const {
    struct stat st;
    if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return os_fail_last();
    return st;
}

OsResult<UniqueFd> lock_folder(const std::filesystem::path& folder, FolderLock kind,
                               std::chrono::milliseconds patience) {
    // The lock belongs to this descriptor's open file and lasts until the returned descriptor, and
    // any copy of it, is closed.
    auto fd = open_fd(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!fd)
        return std::unexpected(fd.error());
    const int operation = (kind == FolderLock::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    // Tries without blocking every 5 ms until patience runs out; zero patience tries once, and the
    // last EWOULDBLOCK is returned.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::flock(fd->get(), operation) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
            return os_fail_last();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fd;
}

OsResult<std::string> read_file(const std::filesystem::path& path) {
    // open_regular refuses folders, FIFOs and devices before any read.
    auto file = File::open_regular(path);
    if (!file)
        return std::unexpected(file.error());
    std::string content;
    std::array<std::byte, 65536> block;
    // Reads 64 KiB blocks until a read returns 0, each one a Read through the seam; a 100 KiB file
    // read in full blocks takes three reads.
    for (;;) {
        auto got = file->read(block);
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            return content;
        content.append(reinterpret_cast<const char*>(block.data()), *got);
    }
}

// Works by path and follows a link to a folder, unlike FolderWalk::list.
OsResult<std::vector<std::string>> list_folder(const std::filesystem::path& folder, ListStage* failed_at) {
    auto failed = [failed_at](ListStage stage) {
        // Read before anything else can overwrite errno.
        auto error = os_fail_last();
        if (failed_at)
            *failed_at = stage;
        return error;
    };
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir)
        return failed(ListStage::Open);
    return read_names(dir.get(), failed);
}

FileFaults::FileFaults() : m_state(std::make_unique<State>()) {
    // Installs its state as the one the seam uses; a newer FileFaults replaces an older one's
    // state.
    std::lock_guard lock(g_mutex);
    g_state = m_state.get();
    g_active.store(true, std::memory_order_relaxed);
}

FileFaults::~FileFaults() {
    std::lock_guard lock(g_mutex);
    // Clears the seam only while its own state is installed, so ending an older FileFaults leaves
    // a newer one working.
    if (g_state == m_state.get()) {
        g_state = nullptr;
        g_active.store(false, std::memory_order_relaxed);
    }
}

void FileFaults::fail(FileOp op, std::size_t nth, int error) {
    std::lock_guard lock(g_mutex);
    m_state->armed.push_back({op, nth, error, {}, {}});
}

void FileFaults::fail_any(std::size_t nth, int error) {
    std::lock_guard lock(g_mutex);
    m_state->armed.push_back({std::nullopt, nth, error, {}, {}});
}

void FileFaults::fail_in(FileOp op, std::size_t nth, const std::filesystem::path& folder, int error) {
    std::lock_guard lock(g_mutex);
    m_state->armed.push_back({op, nth, error, {}, folder});
}

void FileFaults::fail_named(FileOp op, std::string name, int error) {
    std::lock_guard lock(g_mutex);
    m_state->armed.push_back({op, 0, error, std::move(name), {}});
}

void FileFaults::limit_to(const std::filesystem::path& folder) {
    std::lock_guard lock(g_mutex);
    m_state->scope = folder;
}

void FileFaults::ignore(const std::filesystem::path& folder) {
    std::lock_guard lock(g_mutex);
    m_state->ignored.push_back(folder);
}

void FileFaults::kill_at(std::size_t nth) {
    std::lock_guard lock(g_mutex);
    m_state->kill_at = nth;
}

std::vector<FileCall> FileFaults::calls() const {
    std::lock_guard lock(g_mutex);
    return m_state->calls;
}

std::size_t FileFaults::count(FileOp op) const {
    std::lock_guard lock(g_mutex);
    return m_state->counts[static_cast<std::size_t>(op)];
}

std::size_t FileFaults::count_all() const {
    std::lock_guard lock(g_mutex);
    return m_state->total;
}

std::size_t FileFaults::fired() const {
    std::lock_guard lock(g_mutex);
    return m_state->fired;
}

} // namespace ulvenard::platform
