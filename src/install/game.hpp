#pragma once
// `Game`, the game library's run-time state: the game process this launcher started, and the operation lock
// that keeps library operations (install, switch, download, repair, uninstall, relocation, game start,
// launcher self-update) from running at the same time, in this process and in every other launcher process
// of the user. Also the refusal texts those commands share.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace ulvenard::install {

inline constexpr std::string_view OPERATION_ACTIVE = "Another launcher operation is active.";
inline constexpr std::string_view GAME_CHECK_FAILED = "Could not check the game process.";

// What each library command says while the game it started still runs.
inline constexpr std::string_view CLOSE_BEFORE_INSTALLING =
    "Close Ulvenard before installing or repairing it.";
inline constexpr std::string_view ALREADY_RUNNING = "Ulvenard is already running.";
inline constexpr std::string_view CLOSE_BEFORE_SWITCHING = "Close Ulvenard before switching versions.";
inline constexpr std::string_view CLOSE_BEFORE_MANAGING = "Close Ulvenard before managing its installations.";
inline constexpr std::string_view CLOSE_BEFORE_UPDATING = "Close Ulvenard before updating the launcher.";

// The file beside install.json whose advisory lock stands for the operation lock across processes.
inline constexpr std::string_view OPERATION_LOCK_FILE = "operation.lock";

// OPERATION_LOCK_FILE in the folder of the record at `record_path`.
std::filesystem::path operation_lock_path(const std::filesystem::path& record_path);

// How a command takes the operation lock: `install_game` and `play_game` queue behind the running
// operation; the others are refused at once.
enum class LockMode { Wait, Try };

// What a command does with the library under the lock. One that only reads (starting the game, updating
// the launcher itself) also runs where the lock file cannot be made, such as a record folder the player
// made read-only: the in-process lock still orders it, and no command that writes can run there anyway.
enum class LibraryUse { Writes, ReadsOnly };

// Shared between the UI thread (`launcher_status`, which only polls the game), every command thread and
// the start-up sweep. Lock order: the in-process operation lock, then the file lock of the operation
// (when there is a lock file), then the game-process lock; the game-process lock is held only for one poll
// or one store. A lock held while an exception unwinds is marked broken for the life of the process.
class Game {
public:
    // The operation lock, held from the start of one library operation to its end.
    class Operation {
    public:
        Operation(Operation&& other) noexcept;
        Operation& operator=(Operation&&) = delete;
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;
        // Releases the lock; marks it broken when the scope is left by an exception.
        ~Operation();

    private:
        friend class Game;
        explicit Operation(Game& game);

        Game* m_game; // none once moved from; otherwise this holds the in-process lock
        // Let go before the in-process lock: a thread of this process that takes the lock next must not
        // find the file still locked by this operation.
        platform::UniqueFd m_file_lock;
        int m_exceptions_at_start;
    };

    // Keeps out the operations of this process only.
    Game() = default;
    // Also keeps out every other process's operations: each one holds an exclusive advisory lock on
    // `lock_file` (created when missing, with its folder) for as long as it runs, which the system drops
    // when its owner dies, however it dies.
    explicit Game(std::filesystem::path lock_file) : m_lock_file(std::move(lock_file)) {}
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    // Takes the operation lock. A try that finds it held by a command, here or in another process, and
    // any take of a broken lock, fail with OPERATION_ACTIVE (a broken lock is released again at once); a
    // try that finds a start-up sweep holding it, of this launcher or another, waits, since the sweep
    // holds it only for a few renames. A wait queues behind this process's operations and then behind another
    // process's. An entry of this user's own in the lock file's place (a folder without entries, a link,
    // a socket ...) is replaced by the lock file. A lock file that cannot be opened fails with
    // RECORD_OPEN_FAILED and the system's text, unless `use` only reads and the file could not be made
    // for want of permission: that command then runs under the in-process lock alone.
    Result<Operation> take_operation(LockMode mode, LibraryUse use = LibraryUse::Writes);

    // The prologue of every library command: the operation lock as `mode` and `use` say, then
    // `is_game_running`; a running game ends the command with `refusal`. The lock is held only when this
    // succeeds.
    Result<Operation> begin_operation(LockMode mode, std::string_view refusal,
                                      LibraryUse use = LibraryUse::Writes);

    // The operation lock for the start-up sweep's moves of builds, taken only when it is free here and
    // in every other process (else OPERATION_ACTIVE, as for a try). Commands that come meanwhile, of any
    // launcher, wait for it, whether they try or wait.
    Result<Operation> take_for_upkeep();

    // Whether a library operation holds the lock now, in this process or in another one, seen without
    // taking it, so that whoever asks makes no command wait or fail. Where it cannot tell, it says yes.
    bool operation_running() const;

    // Stores the process that `play_game` started, which must be held under `operation` after
    // `is_game_running` reported false. The child is detached: dropping it never stops the game.
    Result<void> track_game_process(const Operation& operation, platform::Child child);

    bool operation_broken() const { return m_operation_broken.load(); }
    bool game_process_broken() const { return m_child_broken.load(); }

    // Runs `work` (which returns a Result) with the tracked game process under the game-process lock. An
    // exception out of `work` marks that lock broken and goes on unwinding; a broken lock fails with
    // GAME_CHECK_FAILED without running `work`.
    template <typename F>
    auto with_game_process(F&& work) -> std::invoke_result_t<F&, std::optional<platform::Child>&>;

private:
    enum class Holder { None, Command, Upkeep };
    bool hold(LockMode mode, Holder holder);
    void let_go();
    Result<Operation> take(LockMode mode, Holder holder, LibraryUse use);

    std::filesystem::path m_lock_file; // empty: no other process is kept out
    // The in-process operation lock: who holds it, guarded by m_holder_mutex.
    mutable std::mutex m_holder_mutex;
    std::condition_variable m_holder_changed;
    Holder m_holder = Holder::None;
    std::atomic<bool> m_operation_broken = false;

    std::mutex m_child_mutex; // guards m_child
    std::optional<platform::Child> m_child;
    std::atomic<bool> m_child_broken = false;
};

// Whether the game process this launcher started still runs: true, false, or an error text
// (GAME_CHECK_FAILED when the game-process lock is broken, the system's text when the poll fails; the
// process then stays tracked). Seeing that it ended forgets it. Never takes the operation lock.
Result<bool> is_game_running(Game& game);

template <typename F>
auto Game::with_game_process(F&& work) -> std::invoke_result_t<F&, std::optional<platform::Child>&> {
    std::lock_guard lock(m_child_mutex);
    if (m_child_broken.load())
        return fail(std::string(GAME_CHECK_FAILED));
    const int exceptions_at_start = std::uncaught_exceptions();
    struct MarkOnUnwind {
        std::atomic<bool>& broken;
        int exceptions_at_start;
        ~MarkOnUnwind() {
            if (std::uncaught_exceptions() > exceptions_at_start)
                broken.store(true);
        }
    } mark{m_child_broken, exceptions_at_start};
    return work(m_child);
}

} // namespace ulvenard::install
