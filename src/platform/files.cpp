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

constexpr std::size_t FILE_OP_COUNT = 8;

struct FileFaults::State {
    struct Armed {
        std::optional<FileOp> op; // empty: any call
        std::size_t nth;          // 0: the first call on a path named `name`
        int error;
        std::string name;
        std::optional<std::filesystem::path> folder; // nth counts only calls under it
        std::size_t seen = 0;
        bool done = false;
    };

    std::vector<FileCall> calls;
    std::array<std::size_t, FILE_OP_COUNT> counts{};
    std::size_t total = 0;
    std::vector<Armed> armed;
    std::optional<std::filesystem::path> scope;
    std::size_t fired = 0;
    std::optional<std::size_t> kill_at;
    std::vector<std::filesystem::path> ignored;
};

namespace {

// The seam's one piece of global state. g_active lets the production path skip the mutex entirely.
std::atomic<bool> g_active{false};
std::mutex g_mutex;
FileFaults::State* g_state = nullptr; // guarded by g_mutex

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
        if (state == nullptr || (state->scope && !lies_under(path, *state->scope)) || is_ignored()) {
            lock.unlock();
            return real();
        }
        std::size_t nth_of_op = ++state->counts[static_cast<std::size_t>(op)];
        std::size_t nth_of_all = ++state->total;
        if (state->kill_at == nth_of_all)
            ::kill(::getpid(), SIGKILL);
        index = state->calls.size();
        state->calls.push_back(FileCall{op, path.string(), 0, false});
        for (auto& armed : state->armed) {
            if (armed.done)
                continue;
            bool hit = false;
            if (armed.folder) {
                hit = *armed.op == op && lies_under(path, *armed.folder) && ++armed.seen == armed.nth;
            } else if (armed.nth == 0) {
                hit = *armed.op == op && path.filename() == armed.name;
            } else {
                hit = armed.op ? (*armed.op == op && armed.nth == nth_of_op) : armed.nth == nth_of_all;
            }
            if (!hit)
                continue;
            armed.done = true;
            ++state->fired;
            state->calls[index].error = armed.error;
            state->calls[index].injected = true;
            return std::unexpected(OsError{armed.error, {}});
        }
    }
    auto result = real();
    if (!result) {
        std::lock_guard lock(g_mutex);
        if (g_state == state && index < state->calls.size())
            state->calls[index].error = result.error().code;
    }
    return result;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

int open_flags(OpenMode mode) {
    switch (mode) {
    case OpenMode::Read:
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
        int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, permissions);
        if (fd >= 0)
            return UniqueFd(fd);
        if (errno != EINTR)
            return os_fail_last();
    }
}

OsResult<bool> is_real_folder(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return os_fail_last();
    return S_ISDIR(st.st_mode);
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
    auto fd = through_seam(FileOp::Open, path, [&] { return open_fd(path, open_flags(mode), permissions); });
    if (!fd)
        return std::unexpected(fd.error());
    return File(std::move(*fd), path);
}

OsResult<File> File::open_regular(const std::filesystem::path& path) {
    auto fd = through_seam(FileOp::Open, path, [&]() -> OsResult<UniqueFd> {
        // Non-blocking, so that opening a FIFO returns at once and can be refused below.
        auto opened = open_fd(path, O_RDONLY | O_NONBLOCK, 0);
        if (!opened)
            return opened;
        struct stat st;
        if (::fstat(opened->get(), &st) != 0)
            return os_fail_last();
        if (S_ISDIR(st.st_mode))
            return os_fail(EISDIR);
        if (!S_ISREG(st.st_mode))
            return std::unexpected(OsError{EINVAL, "Not a regular file"});
        int flags = ::fcntl(opened->get(), F_GETFL);
        if (flags < 0 || ::fcntl(opened->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return os_fail_last();
        return opened;
    });
    if (!fd)
        return std::unexpected(fd.error());
    return File(std::move(*fd), path);
}

OsResult<std::size_t> File::read(std::span<std::byte> buffer) {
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

OsResult<void> make_folders(const std::filesystem::path& path) {
    std::filesystem::path target = path;
    while (!target.has_filename() && target.has_relative_path())
        target = target.parent_path(); // "a/b/" names the folder "a/b"

    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = target; !at.empty(); at = at.parent_path()) {
        struct stat st;
        if (::stat(at.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                break;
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

OsResult<void> remove_tree(const std::filesystem::path& path) {
    const uid_t self = ::geteuid();
    struct stat top;
    if (::lstat(path.c_str(), &top) != 0)
        return os_fail_last();
    if (top.st_uid != self)
        return os_fail(EPERM);
    if (!S_ISDIR(top.st_mode))
        return remove_file(path);

    // Depth-first without recursion, so a deep tree cannot exhaust the stack: a folder is listed once,
    // its files removed and its subfolders pushed; it is removed itself when it comes up again. A folder
    // that keeps another user's entry stays, and so does every folder above it.
    struct Pending {
        std::filesystem::path folder;
        std::size_t parent;
        bool listed = false;
        bool keeps_foreign = false;
    };
    constexpr std::size_t NO_PARENT = static_cast<std::size_t>(-1);
    std::vector<Pending> stack{{path, NO_PARENT}};
    bool skipped = false;
    while (!stack.empty()) {
        if (stack.back().listed) {
            if (stack.back().keeps_foreign) {
                if (stack.back().parent != NO_PARENT)
                    stack[stack.back().parent].keeps_foreign = true;
            } else if (auto removed = remove_empty_folder(stack.back().folder); !removed) {
                return removed;
            }
            stack.pop_back();
            continue;
        }
        const std::size_t index = stack.size() - 1;
        stack.back().listed = true;
        std::filesystem::path folder = stack.back().folder;
        DirHandle dir(::opendir(folder.c_str()));
        if (!dir)
            return os_fail_last();
        std::vector<std::filesystem::path> subfolders;
        for (;;) {
            errno = 0;
            dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0)
                    return os_fail_last();
                break;
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            std::filesystem::path child = folder / name;
            struct stat st;
            if (::lstat(child.c_str(), &st) != 0)
                return os_fail_last();
            if (st.st_uid != self) {
                skipped = true;
                stack[index].keeps_foreign = true;
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                subfolders.push_back(std::move(child));
                continue;
            }
            auto removed = remove_file(child);
            if (!removed)
                return removed;
        }
        for (auto& sub : subfolders)
            stack.push_back({std::move(sub), index});
    }
    if (skipped)
        return os_fail(EPERM);
    return {};
}

OsResult<UniqueFd> lock_folder(const std::filesystem::path& folder, FolderLock kind,
                               std::chrono::milliseconds patience) {
    auto fd = open_fd(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!fd)
        return std::unexpected(fd.error());
    const int operation = (kind == FolderLock::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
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
    auto file = File::open_regular(path);
    if (!file)
        return std::unexpected(file.error());
    std::string content;
    std::array<std::byte, 65536> block;
    for (;;) {
        auto got = file->read(block);
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            return content;
        content.append(reinterpret_cast<const char*>(block.data()), *got);
    }
}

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
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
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

FileFaults::FileFaults() : m_state(std::make_unique<State>()) {
    std::lock_guard lock(g_mutex);
    g_state = m_state.get();
    g_active.store(true, std::memory_order_relaxed);
}

FileFaults::~FileFaults() {
    std::lock_guard lock(g_mutex);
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
