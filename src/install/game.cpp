#include "install/game.hpp"

#include "install/record.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace ulvenard::install {

namespace {

// A lock file removed or replaced by hand while this process waited for it: a lock on the old one keeps
// nobody out, so the new one is taken instead. Only someone deleting it again and again runs out of these.
constexpr int LOCK_FILE_ATTEMPTS = 16;

std::string lock_file_error(int code) {
    return std::string(RECORD_OPEN_FAILED) + platform::os_error_text(code);
}

// The advisory lock of one operation on `path`. Each take opens the file anew, so locks of two takes
// conflict even within one process; the in-process lock is held already, so no two threads of this
// process ever wait here at once and a wait here is only ever for another process.
Result<platform::UniqueFd> lock_operation_file(const std::filesystem::path& path, LockMode mode) {
    // The record's folder may not exist before the first save.
    if (auto made = platform::make_folders(path.parent_path()); !made)
        return fail(lock_file_error(made.error().code));
    for (int attempt = 0; attempt < LOCK_FILE_ATTEMPTS; ++attempt) {
        // Close-on-exec: a game started under the lock must not hold it after this launcher has ended.
        platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd)
            return fail(lock_file_error(errno));
        const int operation = LOCK_EX | (mode == LockMode::Try ? LOCK_NB : 0);
        while (::flock(fd.get(), operation) != 0) {
            if (errno == EINTR)
                continue;
            if (errno == EWOULDBLOCK)
                return fail(std::string(OPERATION_ACTIVE));
            return fail(lock_file_error(errno));
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd.get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return fd;
    }
    return fail(lock_file_error(ESTALE));
}

} // namespace

std::filesystem::path operation_lock_path(const std::filesystem::path& record_path) {
    return record_path.parent_path() / OPERATION_LOCK_FILE;
}

Game::Operation::Operation(Game& game, std::unique_lock<std::mutex> lock, platform::UniqueFd file_lock)
    : m_game(&game), m_lock(std::move(lock)), m_file_lock(std::move(file_lock)),
      m_exceptions_at_start(std::uncaught_exceptions()) {}

Game::Operation::Operation(Operation&& other) noexcept
    : m_game(other.m_game), m_lock(std::move(other.m_lock)), m_file_lock(std::move(other.m_file_lock)),
      m_exceptions_at_start(other.m_exceptions_at_start) {
    other.m_game = nullptr;
}

Game::Operation::~Operation() {
    // A body that faults unwinds through here: whatever it was doing to the library may be half done, so
    // no later operation may start in this process.
    if (m_game != nullptr && m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions_at_start)
        m_game->m_operation_broken.store(true);
}

Result<Game::Operation> Game::take_operation(LockMode mode) {
    std::unique_lock lock(m_operation, std::defer_lock);
    if (mode == LockMode::Wait)
        lock.lock();
    else if (!lock.try_lock())
        return fail(std::string(OPERATION_ACTIVE));
    if (m_operation_broken.load())
        return fail(std::string(OPERATION_ACTIVE));
    // Taken under the in-process lock, never the other way round: a thread waiting for another process
    // holds nothing that process could need.
    platform::UniqueFd file_lock;
    if (!m_lock_file.empty()) {
        Result<platform::UniqueFd> locked = lock_operation_file(m_lock_file, mode);
        if (!locked)
            return fail(std::move(locked.error()));
        file_lock = std::move(*locked);
    }
    return Operation(*this, std::move(lock), std::move(file_lock));
}

Result<Game::Operation> Game::begin_operation(LockMode mode, std::string_view refusal) {
    Result<Operation> operation = take_operation(mode);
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
