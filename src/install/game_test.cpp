#include "install/game.hpp"

#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include "core/temp.hpp"
#include "install/record.hpp"
#include "platform/latch.hpp"
#include "platform/os_error.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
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

// A command that tries the lock, on a thread of its own as the command threads do; it lets go at once.
std::future<Result<void>> try_on_another_thread(Game& game) {
    return std::async(std::launch::async, [&game]() -> Result<void> {
        Result<Game::Operation> operation = game.begin_operation(LockMode::Try, CLOSE_BEFORE_MANAGING);
        if (!operation)
            return fail(operation.error());
        return {};
    });
}

// The start-up sweep holds the lock only to put back what a killed step moved: commands that come
// meanwhile wait for it instead of being refused, while a command's hold still refuses both.
TEST(GameOperation, ATryWaitsForTheSweepsHoldButACommandsHoldRefusesTheSweep) {
    Game game;
    std::optional<Game::Operation> upkeep;
    upkeep.emplace(std::move(*game.take_for_upkeep()));
    EXPECT_FALSE(game.take_for_upkeep());
    std::future<Result<void>> tried = try_on_another_thread(game);
    EXPECT_EQ(tried.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    upkeep.reset();
    EXPECT_EQ(tried.get(), Result<void>());

    Result<Game::Operation> command = game.take_operation(LockMode::Try);
    ASSERT_TRUE(command);
    Result<Game::Operation> refused = game.take_for_upkeep();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OPERATION_ACTIVE);
}

// Another launcher process of the same user, forked from the test: it takes the operation lock through a
// Game of its own on the same lock file, says whether it got it, and holds it until told to end or killed.
class OtherLauncher {
public:
    // Whether it takes the lock for a command or for its start-up sweep.
    enum class Role { Command, Sweep };

    OtherLauncher(const std::filesystem::path& lock_file, LockMode mode, Role role = Role::Command) {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("fork");
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            Game game(lock_file);
            Result<Game::Operation> operation =
                role == Role::Sweep ? game.take_for_upkeep() : game.take_operation(mode);
            const char answer = operation ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            char byte;
            (void)!::read(release[0], &byte, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = platform::UniqueFd(release[1]);
        char answer = 0;
        if (::read(ready[0], &answer, 1) != 1)
            answer = '?';
        ::close(ready[0]);
        m_holds = answer == 'y';
    }
    ~OtherLauncher() {
        if (m_pid > 0)
            end(Ending::Kill);
    }

    bool holds() const { return m_holds; }

    enum class Ending { Release, Kill };
    void end(Ending how) {
        if (how == Ending::Kill)
            ::kill(m_pid, SIGKILL);
        m_release.reset();
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    platform::UniqueFd m_release;
    bool m_holds = false;
};

class GameAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        Result<TempFolder> folder = TempFolder::create(std::filesystem::temp_directory_path(), "operation-");
        ASSERT_TRUE(folder) << folder.error();
        m_folder.emplace(std::move(*folder));
    }
    // Beside a record whose folder does not exist yet, as at the first start.
    std::filesystem::path lock_file() const {
        return operation_lock_path(m_folder->path() / "data" / INSTALL_RECORD_FILE);
    }

private:
    std::optional<TempFolder> m_folder;
};

TEST_F(GameAcrossProcesses, ATryIsRefusedWhileAnotherProcessHoldsTheLock) {
    OtherLauncher other(lock_file(), LockMode::Try);
    ASSERT_TRUE(other.holds());
    Game game(lock_file());
    for (std::string_view refusal : {CLOSE_BEFORE_SWITCHING, CLOSE_BEFORE_MANAGING, CLOSE_BEFORE_UPDATING}) {
        SCOPED_TRACE(refusal);
        Result<Game::Operation> operation = game.begin_operation(LockMode::Try, refusal);
        ASSERT_FALSE(operation);
        EXPECT_EQ(operation.error(), OPERATION_ACTIVE);
    }
    // The other process is refused as well while this one holds it.
    other.end(OtherLauncher::Ending::Release);
    Result<Game::Operation> mine = game.take_operation(LockMode::Try);
    ASSERT_TRUE(mine) << mine.error();
    OtherLauncher refused(lock_file(), LockMode::Try);
    EXPECT_FALSE(refused.holds());
    EXPECT_FALSE(game.operation_broken());
}

// Another launcher's sweep holds the lock only for a few renames: a command of this one that tries waits
// for it, as for this launcher's own sweep, while a sweep of this one is refused as ever.
TEST_F(GameAcrossProcesses, ATryWaitsForAnotherLaunchersSweep) {
    for (OtherLauncher::Ending ending : {OtherLauncher::Ending::Release, OtherLauncher::Ending::Kill}) {
        SCOPED_TRACE(ending == OtherLauncher::Ending::Kill ? "killed" : "released");
        OtherLauncher sweep(lock_file(), LockMode::Try, OtherLauncher::Role::Sweep);
        ASSERT_TRUE(sweep.holds());
        Game game(lock_file());
        EXPECT_TRUE(game.operation_running());
        Result<Game::Operation> own_sweep = game.take_for_upkeep();
        ASSERT_FALSE(own_sweep);
        EXPECT_EQ(own_sweep.error(), OPERATION_ACTIVE);
        std::future<Result<void>> tried = try_on_another_thread(game);
        EXPECT_EQ(tried.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        sweep.end(ending);
        EXPECT_EQ(tried.get(), Result<void>());
    }
}

// A waiting command queues behind the other process, whose lock goes with it however it ends; meanwhile
// the commands of this process that try are refused at once instead of waiting too.
TEST_F(GameAcrossProcesses, AWaitQueuesBehindAnotherProcessUntilItsHolderEndsOrDies) {
    for (OtherLauncher::Ending ending : {OtherLauncher::Ending::Release, OtherLauncher::Ending::Kill}) {
        SCOPED_TRACE(ending == OtherLauncher::Ending::Kill ? "killed" : "released");
        OtherLauncher other(lock_file(), LockMode::Try);
        ASSERT_TRUE(other.holds());
        Game game(lock_file());
        // Set once the waiter's prologue is over: true when it holds the lock.
        std::promise<bool> got_mine;
        std::future<bool> holding = got_mine.get_future();
        std::promise<void> release_mine;
        std::future<Result<void>> waited = std::async(std::launch::async, [&]() -> Result<void> {
            Result<Game::Operation> operation = game.begin_operation(LockMode::Wait, CLOSE_BEFORE_INSTALLING);
            got_mine.set_value(operation.has_value());
            if (!operation)
                return fail(operation.error());
            release_mine.get_future().wait();
            return {};
        });
        EXPECT_EQ(holding.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        Result<Game::Operation> tried = game.take_operation(LockMode::Try);
        ASSERT_FALSE(tried);
        EXPECT_EQ(tried.error(), OPERATION_ACTIVE);

        other.end(ending);
        // Once the holder is gone the waiter gets the lock, but the system promises no order between it
        // and a process that asks at that moment: the check below waits until the waiter has it.
        if (holding.wait_for(std::chrono::seconds(30)) != std::future_status::ready || !holding.get()) {
            release_mine.set_value();
            FAIL() << "the waiter did not get the lock once its holder had ended";
        }
        // The waiter now holds the lock for this process: another process is kept out.
        {
            OtherLauncher later(lock_file(), LockMode::Try);
            EXPECT_FALSE(later.holds());
            // A forked child shares this process's open lock until it ends, so it goes first.
        }
        release_mine.set_value();
        EXPECT_EQ(waited.get(), Result<void>());
        EXPECT_TRUE(game.take_operation(LockMode::Try));
    }
}

TEST_F(GameAcrossProcesses, AGameStartedUnderTheLockDoesNotKeepItAfterTheLauncherEnds) {
    int started[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        ::close(started[0]);
        Game game(lock_file());
        Result<Game::Operation> operation = game.take_operation(LockMode::Wait);
        platform::SpawnOptions options;
        options.program = "/bin/sleep";
        options.arguments = {"60"};
        options.lifetime = platform::Lifetime::OutlivesLauncher;
        platform::OsResult<platform::Child> game_process = platform::Child::spawn(options);
        const pid_t pid = operation && game_process ? game_process->pid() : 0;
        if (game_process)
            game_process->detach();
        (void)!::write(started[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(started[1]);
    pid_t game_pid = 0;
    ASSERT_EQ(::read(started[0], &game_pid, sizeof game_pid), static_cast<ssize_t>(sizeof game_pid));
    ::close(started[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    ASSERT_GT(game_pid, 0);
    EXPECT_EQ(::kill(game_pid, 0), 0) << "the game should still run";

    Game game(lock_file());
    EXPECT_TRUE(game.take_operation(LockMode::Try));
    ::kill(game_pid, SIGKILL);
}

TEST_F(GameAcrossProcesses, ALockFileThatCannotBeOpenedIsTheRecordFoldersFailure) {
    const std::filesystem::path record_folder = lock_file().parent_path();
    std::filesystem::create_directories(record_folder.parent_path());
    std::ofstream(record_folder) << "a file where the launcher's folder belongs";
    Game game(lock_file());
    for (LockMode mode : {LockMode::Try, LockMode::Wait}) {
        Result<Game::Operation> operation = game.take_operation(mode);
        ASSERT_FALSE(operation);
        EXPECT_TRUE(operation.error().starts_with(RECORD_OPEN_FAILED)) << operation.error();
    }
    EXPECT_FALSE(game.operation_broken());
    // Nothing stays held: once the folder is there, operations go on.
    std::filesystem::remove(record_folder);
    EXPECT_TRUE(game.take_operation(LockMode::Try));
}

// A socket file at `path`, as a program that ended without removing it leaves one.
void leave_socket_file(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// What the player or another program left where the lock file goes: it gives way to the lock file, which
// then keeps another process out as ever; only a folder with something in it stays, refusing with the
// record's text.
TEST_F(GameAcrossProcesses, AnEntryOfTheUsersOwnInTheLockFilesPlaceGivesWay) {
    namespace fs = std::filesystem;
    const fs::path elsewhere = lock_file().parent_path().parent_path() / "elsewhere";
    struct Case {
        std::string name;
        std::function<void(const fs::path& lock)> leave;
        bool gives_way;
    };
    const std::vector<Case> cases = {
        {"an empty folder", [](const fs::path& lock) { fs::create_directory(lock); }, true},
        {"a link to a file elsewhere", [&](const fs::path& lock) { fs::create_symlink(elsewhere, lock); },
         true},
        {"a dangling link", [](const fs::path& lock) { fs::create_symlink("/nonexistent/lock", lock); },
         true},
        {"a socket", [](const fs::path& lock) { leave_socket_file(lock); }, true},
        {"a FIFO", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, true},
        {"a folder with a file in it",
         [](const fs::path& lock) {
             fs::create_directory(lock);
             std::ofstream(lock / "notes.txt") << "the player's";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(lock_file().parent_path());
        std::ofstream(elsewhere) << "kept";
        c.leave(lock_file());
        Game game(lock_file());
        for (LibraryUse use : {LibraryUse::Writes, LibraryUse::ReadsOnly}) {
            Result<Game::Operation> operation = game.take_operation(LockMode::Try, use);
            if (!c.gives_way) {
                ASSERT_FALSE(operation);
                EXPECT_TRUE(operation.error().starts_with(RECORD_OPEN_FAILED)) << operation.error();
                continue;
            }
            ASSERT_TRUE(operation) << operation.error();
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_file())));
            OtherLauncher other(lock_file(), LockMode::Try);
            EXPECT_FALSE(other.holds());
        }
        EXPECT_EQ(install::testing::read_bytes(elsewhere), "kept");
        if (!c.gives_way) {
            EXPECT_EQ(install::testing::read_bytes(lock_file() / "notes.txt"), "the player's");
        }
        EXPECT_FALSE(game.operation_broken());
        fs::remove_all(lock_file());
    }
}

// A record folder the player made read-only, with no lock file yet: commands that only read run under
// the in-process lock, which still orders them; commands that write are refused with the record's text.
// Once a lock file is there, both take it and keep another process out.
TEST_F(GameAcrossProcesses, InAReadOnlyRecordFolderOnlyCommandsThatReadRunWithoutTheLockFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes in a read-only folder all the same";
    namespace fs = std::filesystem;
    const fs::path folder = lock_file().parent_path();
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    Game game(lock_file());
    for (LockMode mode : {LockMode::Try, LockMode::Wait}) {
        Result<Game::Operation> writes = game.take_operation(mode, LibraryUse::Writes);
        ASSERT_FALSE(writes);
        EXPECT_EQ(writes.error(), std::string(RECORD_OPEN_FAILED) + platform::os_error_text(EACCES));
        Result<Game::Operation> reads = game.take_operation(mode, LibraryUse::ReadsOnly);
        ASSERT_TRUE(reads) << reads.error();
        Result<Game::Operation> second = game.take_operation(LockMode::Try, LibraryUse::ReadsOnly);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), OPERATION_ACTIVE);
    }
    EXPECT_FALSE(fs::exists(lock_file()));

    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    std::ofstream(lock_file()).flush();
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    for (LibraryUse use : {LibraryUse::Writes, LibraryUse::ReadsOnly}) {
        Result<Game::Operation> operation = game.take_operation(LockMode::Try, use);
        ASSERT_TRUE(operation) << operation.error();
        OtherLauncher other(lock_file(), LockMode::Try);
        EXPECT_FALSE(other.holds());
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
}

// Whether an operation runs is seen, here and from another process, without taking the lock: asking
// again and again never makes a command of this process fail.
TEST_F(GameAcrossProcesses, WhetherAnOperationRunsIsSeenWithoutDisturbingOne) {
    Game game(lock_file());
    EXPECT_FALSE(game.operation_running());
    {
        Result<Game::Operation> held = game.take_operation(LockMode::Try);
        ASSERT_TRUE(held);
        EXPECT_TRUE(game.operation_running());
        // A launcher of its own sees it through the file alone.
        EXPECT_TRUE(Game(lock_file()).operation_running());
    }
    EXPECT_FALSE(game.operation_running());
    {
        OtherLauncher other(lock_file(), LockMode::Try);
        ASSERT_TRUE(other.holds());
        EXPECT_TRUE(game.operation_running());
        other.end(OtherLauncher::Ending::Kill);
        EXPECT_FALSE(game.operation_running());
    }

    std::atomic<bool> done = false;
    Game watcher(lock_file());
    std::thread asking([&] {
        while (!done.load())
            (void)watcher.operation_running();
    });
    int refused = 0;
    for (int i = 0; i < 2000; ++i)
        refused += !game.take_operation(LockMode::Try);
    done.store(true);
    asking.join();
    EXPECT_EQ(refused, 0);
}

} // namespace
} // namespace ulvenard::install
