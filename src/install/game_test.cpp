#include "install/game.hpp"

#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include "platform/latch.hpp"
#include <future>
#include <stdexcept>
#include <thread>

namespace ulvenard::install {
namespace {

// Blocks until the process behind `pidfd` has ended, without reaping it.
void wait_until_ended(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
}

TEST(GameOperation, ATryWhileHeldIsRefusedAtOnce) {
    Game game;
    Result<Game::Operation> held = game.take_operation(LockMode::Try);
    ASSERT_TRUE(held);
    Result<Game::Operation> second = game.take_operation(LockMode::Try);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), OPERATION_ACTIVE);
    // From another thread too, as the command threads do.
    std::thread([&] { EXPECT_FALSE(game.take_operation(LockMode::Try)); }).join();
    { Game::Operation released = std::move(*held); }
    EXPECT_TRUE(game.take_operation(LockMode::Try));
}

TEST(GameOperation, AWaitBlocksUntilTheHolderEndsThenRuns) {
    Game game;
    std::optional<Game::Operation> held;
    held.emplace(std::move(*game.take_operation(LockMode::Try)));

    ulvenard::platform::Latch asking(1);
    std::promise<bool> got;
    std::thread waiter([&] {
        asking.count_down();
        Result<Game::Operation> operation = game.take_operation(LockMode::Wait);
        got.set_value(operation.has_value());
    });
    asking.wait();
    std::future<bool> result = got.get_future();
    // Still held: whatever the waiter does, it cannot have the lock yet.
    EXPECT_FALSE(game.take_operation(LockMode::Try));
    held.reset();
    EXPECT_TRUE(result.get());
    waiter.join();
}

TEST(GameOperation, AFaultWhileHeldBreaksTheLockForGood) {
    Game game;
    try {
        Result<Game::Operation> operation = game.begin_operation(LockMode::Try, CLOSE_BEFORE_SWITCHING);
        ASSERT_TRUE(operation);
        throw std::runtime_error("half-written build");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(game.operation_broken());
    for (LockMode mode : {LockMode::Try, LockMode::Wait, LockMode::Try}) {
        Result<Game::Operation> again = game.take_operation(mode);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), OPERATION_ACTIVE);
    }
    // The game check does not use the operation lock and still works.
    EXPECT_EQ(is_game_running(game), Result<bool>(false));
}

TEST(GameOperation, AnErrorReturnDoesNotBreakTheLock) {
    Game game;
    auto body = [&]() -> Result<void> {
        Result<Game::Operation> operation = game.begin_operation(LockMode::Wait, CLOSE_BEFORE_INSTALLING);
        if (!operation)
            return fail(operation.error());
        return fail("The export has no game executable.");
    };
    EXPECT_FALSE(body());
    EXPECT_FALSE(game.operation_broken());
    EXPECT_TRUE(game.take_operation(LockMode::Try));
}

TEST(GameOperation, ALockTakenDuringAnotherUnwindingIsNotBroken) {
    Game game;
    struct TakesOnUnwind {
        Game& game;
        ~TakesOnUnwind() { Result<Game::Operation> operation = game.take_operation(LockMode::Try); }
    };
    try {
        TakesOnUnwind taker{game};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(game.operation_broken());
}

TEST(IsGameRunning, TracksARealProcessUntilItEnds) {
    Game game;
    EXPECT_EQ(is_game_running(game), Result<bool>(false));

    auto [child, input] = testing::start_stand_in_game();
    const int pidfd = child.pidfd();
    {
        Result<Game::Operation> operation = game.begin_operation(LockMode::Wait, ALREADY_RUNNING);
        ASSERT_TRUE(operation);
        ASSERT_TRUE(game.track_game_process(*operation, std::move(child)));
    }
    EXPECT_EQ(is_game_running(game), Result<bool>(true));
    EXPECT_EQ(is_game_running(game), Result<bool>(true));

    struct Case {
        LockMode mode;
        std::string_view refusal;
    };
    const std::vector<Case> cases = {{LockMode::Wait, CLOSE_BEFORE_INSTALLING},
                                     {LockMode::Wait, ALREADY_RUNNING},
                                     {LockMode::Try, CLOSE_BEFORE_SWITCHING},
                                     {LockMode::Try, CLOSE_BEFORE_MANAGING},
                                     {LockMode::Try, CLOSE_BEFORE_UPDATING}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        Result<Game::Operation> operation = game.begin_operation(c.mode, c.refusal);
        ASSERT_FALSE(operation);
        EXPECT_EQ(operation.error(), c.refusal);
    }
    // A refused prologue leaves the lock free.
    EXPECT_TRUE(game.take_operation(LockMode::Try));

    input.reset();
    wait_until_ended(pidfd);
    EXPECT_EQ(is_game_running(game), Result<bool>(false));
    // Forgotten: later calls answer without asking the system.
    EXPECT_EQ(is_game_running(game), Result<bool>(false));
    EXPECT_TRUE(game.begin_operation(LockMode::Try, CLOSE_BEFORE_SWITCHING));
}

TEST(IsGameRunning, TheLauncherEndingTheTrackingNeverStopsTheGame) {
    auto [child, input] = testing::start_stand_in_game();
    const pid_t pid = child.pid();
    {
        Game game;
        Result<Game::Operation> operation = game.take_operation(LockMode::Wait);
        ASSERT_TRUE(game.track_game_process(*operation, std::move(child)));
    }
    // The tracking is gone; the process is not.
    EXPECT_EQ(::kill(pid, 0), 0);
    input.reset();
}

TEST(IsGameRunning, AFaultUnderTheGameProcessLockBreaksEveryGameCheck) {
    Game game;
    EXPECT_THROW(game.with_game_process([](std::optional<platform::Child>&) -> Result<bool> {
        throw std::runtime_error("poll blew up");
    }),
                 std::runtime_error);
    EXPECT_TRUE(game.game_process_broken());
    Result<bool> running = is_game_running(game);
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error(), GAME_CHECK_FAILED);
    Result<Game::Operation> operation = game.begin_operation(LockMode::Try, CLOSE_BEFORE_SWITCHING);
    ASSERT_FALSE(operation);
    EXPECT_EQ(operation.error(), GAME_CHECK_FAILED);
    // The prologue released the operation lock on its way out.
    EXPECT_TRUE(game.take_operation(LockMode::Try));
}

} // namespace
} // namespace ulvenard::install
