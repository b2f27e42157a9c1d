#pragma once
// Child processes: started from an explicit program path and argument list (no search path, no shell),
// each held by an owning Child with a pidfd, so the launcher only ever waits for, polls and kills the
// processes it started itself; nothing here reaps by wildcard.

#include "platform/fd.hpp"
#include "platform/os_error.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::platform {

// Makes the whole process ignore SIGPIPE, so a write to a pipe whose reader has gone fails with EPIPE
// instead of ending the launcher (curl's library needs this too). Call once at start, before any thread.
// Children never inherit it: each starts with every signal at its default action.
void ignore_sigpipe();

// Ends the whole process with `code` once its output is out, without exit()'s clean-up: threads may still
// be at work, and destroying statics and running the libraries' own clean-up under them is what exit()
// would do. A sanitized build first runs the leak check that exit() would have run, and ends with the
// checker's own exit code when it finds a leak.
[[noreturn]] void end_process_now(int code);

enum class Stdio {
    Inherit, // the launcher's own stream
    Null,    // /dev/null
    Pipe,    // a pipe whose other end the Child holds (close-on-exec on our side)
};

enum class Lifetime {
    // The child gets SIGKILL when the thread that started it ends, so it cannot outlive the launcher
    // (curl, butler, the sign-in helper). Start such children from a thread that outlives them.
    DiesWithLauncher,
    // The child runs in a session of its own, with an empty signal mask and no death signal, and keeps
    // running when the launcher ends (the game).
    OutlivesLauncher,
};

struct SpawnOptions {
    // Executed exactly as given; a relative path is taken against the launcher's current folder, not
    // against `working_folder`.
    std::filesystem::path program;
    // The arguments after the program; the child's argv[0] is `program`.
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> working_folder;
    // When given (borrowed, open for reading), the program is started from this open file rather than by
    // `program`'s path, and the child works in this open folder rather than `working_folder`: what runs
    // is the very file that was checked, whatever is renamed meanwhile. `program` stays argv[0]. A program
    // that is no ELF file (a script) is read by its interpreter through the descriptor, which it keeps.
    int program_fd = -1;
    int working_folder_fd = -1;
    // Entries "NAME=value"; absent means the launcher's own environment.
    std::optional<std::vector<std::string>> environment;
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    Lifetime lifetime = Lifetime::DiesWithLauncher;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const { return code == 0; }
};

// What communicate() gathered.
struct Communication {
    std::string out;
    std::string err;
    // More came on the stream than its limit; the rest was read and discarded.
    bool out_overflowed = false;
    bool err_overflowed = false;
    // Empty when the deadline passed: the child was then killed and reaped.
    std::optional<ExitStatus> status;
};

struct CommunicateOptions {
    // Written to the child's stdin pipe, which is then closed (closed at once when empty). A child that
    // stops reading early is no error.
    std::string input;
    // Bytes kept of each output pipe; everything past them is read to the end and dropped, so the child
    // never blocks on a full pipe.
    std::size_t out_limit = 1 << 20;
    std::size_t err_limit = 1 << 20;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// An owned child process. Dropping a Child that has not been reaped kills it (SIGKILL) and reaps it,
// unless it was detached. Not shared between threads: one owner polls, waits and kills.
class Child {
public:
    // Starts the program. Exec failures (missing program, no permission) come back here as the system's
    // error. Every descriptor but the three standard streams is closed in the child.
    static OsResult<Child> spawn(const SpawnOptions& options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }
    int pidfd() const { return m_pidfd.get(); }
    // Whether the child has been reaped (its status is known).
    bool has_ended() const { return m_status.has_value(); }

    // The launcher's ends of the pipes asked for; each can be taken once (empty afterwards).
    UniqueFd take_stdin() { return std::move(m_stdin); }
    UniqueFd take_stdout() { return std::move(m_stdout); }
    UniqueFd take_stderr() { return std::move(m_stderr); }

    // Without blocking: the status when the child has ended (it is then reaped), else nothing.
    OsResult<std::optional<ExitStatus>> try_wait();
    // Blocks until the child ends.
    OsResult<ExitStatus> wait();
    // Blocks until the child ends or the time is up; nothing when the time ran out (the child runs on).
    OsResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    OsResult<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline);
    // Sends SIGKILL; a child already reaped is success.
    OsResult<void> kill();

    // Feeds stdin, drains stdout and stderr (the pipes not asked for are skipped) and waits for the end,
    // all at once, so neither side blocks the other. At the deadline the child is killed and reaped and
    // the status is left empty.
    OsResult<Communication> communicate(const CommunicateOptions& options);

    // Stops the drop from killing the child. A detached child is still polled and waited for through
    // this object; if it is dropped before it ended, a background thread waits on its pidfd alone so no
    // zombie is left, and the process keeps running.
    void detach() { m_detached = true; }

private:
    Child() = default;
    void finish_drop();

    pid_t m_pid = -1;
    UniqueFd m_pidfd;
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    UniqueFd m_stderr;
    std::optional<ExitStatus> m_status;
    bool m_detached = false;
};

} // namespace ulvenard::platform
