#include "install/game.hpp"

namespace ulvenard::install {

Game::Operation::Operation(Game& game, std::unique_lock<std::mutex> lock)
    : m_game(&game), m_lock(std::move(lock)), m_exceptions_at_start(std::uncaught_exceptions()) {}

Game::Operation::Operation(Operation&& other) noexcept
    : m_game(other.m_game), m_lock(std::move(other.m_lock)),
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
    return Operation(*this, std::move(lock));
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
