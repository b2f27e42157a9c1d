#include "install/game.hpp"

#include "install/record.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace ulvenard::install {

namespace {

// A lock file removed or replaced by hand while this process waited for it: a lock on the old one keeps
// nobody out, so the new one is taken instead. Only someone deleting it again and again runs out of these.
constexpr int LOCK_FILE_ATTEMPTS = 16;

std::string lock_file_error(int code) {
    return std::string(RECORD_OPEN_FAILED) + platform::os_error_text(code);
}

// Whether the lock file could not be made because nobody may write in its folder. No launcher of this
// user could have made it there either, so a command that only reads loses nothing by running without.
bool for_want_of_permission(int code) {
    return code == EACCES || code == EPERM || code == EROFS;
}

// Who takes the file lock: a command, or the start-up sweep, whose hold other launchers' commands wait for
// instead of being refused, as this launcher's own do.
enum class Taker { Command, Sweep };

// Bytes of the lock file that an operation holds record locks on besides its whole-file lock: the first
// while any operation holds it, the second while the sweep does. A record lock can be asked after without
// being taken, which a whole-file lock cannot: so whoever asks makes no command wait or fail.
constexpr off_t RUNNING_BYTE = 0;
constexpr off_t SWEEPING_BYTE = 1;
// How often a command looks whether another launcher's sweep has let go.
constexpr auto SWEEP_POLL = std::chrono::milliseconds(10);

struct flock mark_on(off_t byte, short type) {
    struct flock mark {};
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = byte;
    mark.l_len = 1;
    return mark;
}

// Whether someone holds the mark on `byte` of the file open as `fd`; `unknown` when that cannot be asked.
bool is_marked(int fd, off_t byte, bool unknown) {
    struct flock probe = mark_on(byte, F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0)
        return unknown;
    return probe.l_type != F_UNLCK;
}

bool take_mark(int fd, off_t byte) {
    struct flock mark = mark_on(byte, F_RDLCK);
    return ::fcntl(fd, F_OFD_SETLK, &mark) == 0;
}

// Makes room for the lock file: an entry of this user's own that is no regular file (a folder, a link, a
// socket, left by hand or by another program) goes, as the single-instance guard replaces its own; a
// folder with entries stays, and so does anything of another user's. Gives the errno of what is in the
// way, or 0.
int clear_lock_file_place(const std::filesystem::path& path) {
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISREG(entry.st_mode))
        return 0;
    if (entry.st_uid != ::geteuid())
        return EEXIST;
    const int removed = S_ISDIR(entry.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    return removed == 0 || errno == ENOENT ? 0 : errno;
}

// The advisory lock of one operation on `path`, or no descriptor at all for a command that only reads
// where the file cannot be made. Each take opens the file anew, so locks of two takes conflict even within
// one process; the in-process lock is held already, so no two threads of this process ever wait here at
// once and a wait here is only ever for another process.
Result<platform::UniqueFd> lock_operation_file(const std::filesystem::path& path, LockMode mode,
                                               LibraryUse use, Taker taker) {
    const auto failed = [use](int code) -> Result<platform::UniqueFd> {
        if (use == LibraryUse::ReadsOnly && for_want_of_permission(code))
            return platform::UniqueFd();
        return fail(lock_file_error(code));
    };
    // The record's folder may not exist before the first save.
    if (auto made = platform::make_folders(path.parent_path()); !made)
        return failed(made.error().code);
    for (int attempt = 0; attempt < LOCK_FILE_ATTEMPTS; ++attempt) {
        if (const int in_the_way = clear_lock_file_place(path); in_the_way != 0)
            return failed(in_the_way);
        // Close-on-exec: a game started under the lock must not hold it after this launcher has ended.
        // Opened for reading only, since nothing is ever written to it; what stands in its place by now
        // is never followed, and neither blocks nor becomes a terminal.
        platform::UniqueFd fd(
            ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
        if (!fd) {
            // Something other than a file took the place after it was cleared.
            if (errno == ELOOP || errno == EISDIR || errno == ENXIO)
                continue;
            return failed(errno);
        }
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0)
            return failed(errno);
        if (!S_ISREG(held.st_mode))
            continue;
        const int operation = LOCK_EX | (mode == LockMode::Try ? LOCK_NB : 0);
        while (::flock(fd.get(), operation) != 0) {
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return failed(errno);
            // Another launcher's sweep holds it only for a few renames.
            if (taker == Taker::Command && is_marked(fd.get(), SWEEPING_BYTE, false)) {
                std::this_thread::sleep_for(SWEEP_POLL);
                continue;
            }
            return fail(std::string(OPERATION_ACTIVE));
        }
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino)
            continue;
        if (!take_mark(fd.get(), RUNNING_BYTE) ||
            (taker == Taker::Sweep && !take_mark(fd.get(), SWEEPING_BYTE)))
            return failed(errno);
        return fd;
    }
    return failed(ESTALE);
}

} // namespace

std::filesystem::path operation_lock_path(const std::filesystem::path& record_path) {
    return record_path.parent_path() / OPERATION_LOCK_FILE;
}

Game::Operation::Operation(Game& game) : m_game(&game), m_exceptions_at_start(std::uncaught_exceptions()) {}

Game::Operation::Operation(Operation&& other) noexcept
    : m_game(other.m_game), m_file_lock(std::move(other.m_file_lock)),
      m_exceptions_at_start(other.m_exceptions_at_start) {
    other.m_game = nullptr;
}

Game::Operation::~Operation() {
    if (m_game == nullptr)
        return;
    // A body that faults unwinds through here: whatever it was doing to the library may be half done, so
    // no later operation may start in this process.
    if (std::uncaught_exceptions() > m_exceptions_at_start)
        m_game->m_operation_broken.store(true);
    // The whole-file lock goes before the marks do, so a launcher that waits while the sweep's mark is
    // there never finds the lock held without it and takes itself for refused.
    if (m_file_lock)
        ::flock(m_file_lock.get(), LOCK_UN);
    m_file_lock.reset();
    m_game->let_go();
}

bool Game::hold(LockMode mode, Holder holder) {
    std::unique_lock guard(m_holder_mutex);
    if (mode == LockMode::Wait) {
        m_holder_changed.wait(guard, [&] { return m_holder == Holder::None; });
    } else {
        // The sweep holds the lock only for the renames that undo a killed step: a command is not refused
        // for that, only for another command.
        if (holder == Holder::Command)
            m_holder_changed.wait(guard, [&] { return m_holder != Holder::Upkeep; });
        if (m_holder != Holder::None)
            return false;
    }
    m_holder = holder;
    return true;
}

void Game::let_go() {
    {
        std::lock_guard guard(m_holder_mutex);
        m_holder = Holder::None;
    }
    m_holder_changed.notify_all();
}

Result<Game::Operation> Game::take(LockMode mode, Holder holder, LibraryUse use) {
    if (!hold(mode, holder))
        return fail(std::string(OPERATION_ACTIVE));
    Operation operation(*this);
    if (m_operation_broken.load())
        return fail(std::string(OPERATION_ACTIVE));
    // Taken under the in-process lock, never the other way round: a thread waiting for another process
    // holds nothing that process could need.
    if (!m_lock_file.empty()) {
        Result<platform::UniqueFd> locked = lock_operation_file(
            m_lock_file, mode, use, holder == Holder::Upkeep ? Taker::Sweep : Taker::Command);
        if (!locked)
            return fail(std::move(locked.error()));
        operation.m_file_lock = std::move(*locked);
    }
    return operation;
}

Result<Game::Operation> Game::take_operation(LockMode mode, LibraryUse use) {
    return take(mode, Holder::Command, use);
}

Result<Game::Operation> Game::take_for_upkeep() {
    return take(LockMode::Try, Holder::Upkeep, LibraryUse::Writes);
}

bool Game::operation_running() const {
    {
        std::lock_guard guard(m_holder_mutex);
        if (m_holder != Holder::None)
            return true;
    }
    if (m_lock_file.empty())
        return false;
    platform::UniqueFd fd(
        ::open(m_lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    // No file, or something in its place that every operation would have replaced first: nobody holds it.
    if (!fd)
        return errno != ENOENT && errno != ELOOP;
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0)
        return true;
    if (!S_ISREG(held.st_mode))
        return false;
    return is_marked(fd.get(), RUNNING_BYTE, true);
}

Result<Game::Operation> Game::begin_operation(LockMode mode, std::string_view refusal, LibraryUse use) {
    Result<Operation> operation = take_operation(mode, use);
    if (!operation)
        return operation;
    Result<bool> running = is_game_running(*this);
    if (!running)
        return fail(std::move(running.error()));
    if (*running)
        return fail(std::string(refusal));
    return operation;
}

Result<void> Game::track_game_process(const Operation&, platform::Child child) {
    child.detach();
    return with_game_process([&](std::optional<platform::Child>& slot) -> Result<void> {
        slot.emplace(std::move(child));
        return {};
    });
}

Result<bool> is_game_running(Game& game) {
    return game.with_game_process([](std::optional<platform::Child>& slot) -> Result<bool> {
        if (!slot)
            return false;
        platform::OsResult<std::optional<platform::ExitStatus>> ended = slot->try_wait();
        if (!ended)
            return fail(ended.error().text());
        if (!ended->has_value())
            return true;
        // Reaped by try_wait; the exit code is of no interest to anyone.
        slot.reset();
        return false;
    });
}

} // namespace ulvenard::install
