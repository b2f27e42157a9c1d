#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>

extern char** environ;

namespace ulvenard::platform {

namespace {

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

OsResult<void> set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return os_fail_last();
    return {};
}

// write(2) to a pipe whose reader may have gone, without SIGPIPE even where the process has not called
// ignore_sigpipe (a test program, a library user): the signal is blocked on this thread for the call and
// a signal it raised is taken back before the mask is restored.
ssize_t write_to_pipe(int fd, std::string_view bytes) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending_before;
    sigpending(&pending_before);
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    int error = errno;
    if (put < 0 && error == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return put;
}

ExitStatus status_of(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED)
        status.code = info.si_status;
    else
        status.signal = info.si_status;
    return status;
}

// Everything the child needs, prepared before fork: after it only async-signal-safe calls are allowed,
// since another thread may have held the allocator's lock at the moment of the fork.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_folder = nullptr;
    int program_fd = -1;          // started from when >= 0
    bool program_fd_kept = false; // left open across exec, for an interpreter to read the program by it
    int working_folder_fd = -1;   // entered when >= 0
    std::array<int, 3> streams{-1, -1, -1}; // the descriptor each standard stream takes; -1 inherits
    int report_fd = -1;                     // exec-failure report, close-on-exec
    pid_t parent = -1;
    Lifetime lifetime = Lifetime::DiesWithLauncher;
};

[[noreturn]] void fail_in_child(int report_fd) {
    int code = errno;
    ssize_t ignored = ::write(report_fd, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void run_child(ChildPlan plan) {
    // The launcher ignores SIGPIPE and may have handlers installed; the child starts from the defaults.
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &default_action, nullptr);

    if (plan.lifetime == Lifetime::DiesWithLauncher) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            fail_in_child(plan.report_fd);
        // The parent may have gone between fork and prctl; the death signal would then never come.
        if (::getppid() != plan.parent)
            ::_exit(127);
    } else if (::setsid() < 0) {
        fail_in_child(plan.report_fd);
    }

    // Move every descriptor we still need above the standard three, so the dup2 calls below cannot
    // overwrite one another when the launcher itself runs with a standard stream closed.
    if (plan.report_fd < 3) {
        plan.report_fd = ::fcntl(plan.report_fd, F_DUPFD_CLOEXEC, 3);
        if (plan.report_fd < 0)
            ::_exit(127);
    }
    for (int& fd : plan.streams) {
        if (fd >= 0 && fd < 3) {
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (fd < 0)
                fail_in_child(plan.report_fd);
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (plan.streams[target] >= 0 && ::dup2(plan.streams[target], target) < 0)
            fail_in_child(plan.report_fd);
    }

    if (plan.working_folder_fd >= 0) {
        if (::fchdir(plan.working_folder_fd) != 0)
            fail_in_child(plan.report_fd);
    } else if (plan.working_folder != nullptr && ::chdir(plan.working_folder) != 0) {
        fail_in_child(plan.report_fd);
    }
    if (plan.program_fd >= 0 && plan.program_fd < 3) {
        plan.program_fd = ::fcntl(plan.program_fd, F_DUPFD_CLOEXEC, 3);
        if (plan.program_fd < 0)
            fail_in_child(plan.report_fd);
    }

    // Nothing of the launcher's but the report pipe may reach the program, and that closes on exec; the
    // program's own descriptor stays until the exec has it.
    int kept[2] = {plan.report_fd, plan.program_fd >= 0 ? plan.program_fd : plan.report_fd};
    if (kept[1] < kept[0])
        std::swap(kept[0], kept[1]);
    unsigned from = 3;
    for (int fd : kept) {
        if (static_cast<unsigned>(fd) > from)
            ::syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0u);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::syscall(SYS_close_range, from, ~0u, 0u);
    if (plan.program_fd >= 0 && plan.program_fd_kept && ::fcntl(plan.program_fd, F_SETFD, 0) != 0)
        fail_in_child(plan.report_fd);

    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    if (plan.program_fd >= 0)
        ::syscall(SYS_execveat, plan.program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
    else
        ::execve(plan.program, plan.argv, plan.envp);
    fail_in_child(plan.report_fd);
}

struct StreamSetup {
    UniqueFd child_end;  // given to the child
    UniqueFd parent_end; // kept by the Child (pipes only)
};

OsResult<StreamSetup> prepare_stream(Stdio mode, bool child_reads) {
    StreamSetup setup;
    switch (mode) {
    case Stdio::Inherit:
        break;
    case Stdio::Null: {
        int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return os_fail_last();
        setup.child_end.reset(fd);
        break;
    }
    case Stdio::Pipe: {
        auto pipe = make_pipe();
        if (!pipe)
            return std::unexpected(pipe.error());
        setup.child_end = std::move(child_reads ? pipe->read : pipe->write);
        setup.parent_end = std::move(child_reads ? pipe->write : pipe->read);
        break;
    }
    }
    return setup;
}

} // namespace

void end_process_now(int code) {
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // What the process still holds is reachable from the threads and statics that _exit leaves alone, so
    // only what nothing points at any more is reported.
    __lsan_do_leak_check();
#endif
    ::_exit(code);
}

void ignore_sigpipe() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

OsResult<Child> Child::spawn(const SpawnOptions& options) {
    std::error_code absolute_error;
    std::filesystem::path program = std::filesystem::absolute(options.program, absolute_error);
    if (absolute_error)
        return os_fail(absolute_error.value());

    std::vector<std::string> arg_texts;
    arg_texts.reserve(options.arguments.size() + 1);
    arg_texts.push_back(options.program.string());
    arg_texts.insert(arg_texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& text : arg_texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_texts;
    std::vector<char*> envp;
    if (options.environment) {
        env_texts = *options.environment;
        for (auto& text : env_texts)
            envp.push_back(text.data());
        envp.push_back(nullptr);
    }

    std::array<StreamSetup, 3> streams;
    const std::array<Stdio, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int i = 0; i < 3; ++i) {
        auto setup = prepare_stream(modes[i], i == 0);
        if (!setup)
            return std::unexpected(setup.error());
        streams[i] = std::move(*setup);
    }
    auto report = make_pipe();
    if (!report)
        return std::unexpected(report.error());

    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = options.environment ? envp.data() : environ;
    plan.working_folder = options.working_folder ? options.working_folder->c_str() : nullptr;
    plan.working_folder_fd = options.working_folder_fd;
    plan.program_fd = options.program_fd;
    if (plan.program_fd >= 0) {
        // The kernel runs an ELF file from the descriptor alone; anything else (a script) goes to its
        // interpreter as /dev/fd/N, which must still be open once the exec has happened.
        char magic[4] = {};
        plan.program_fd_kept = ::pread(plan.program_fd, magic, sizeof magic, 0) != sizeof magic ||
                               std::memcmp(magic,
                                           "\x7f"
                                           "ELF",
                                           sizeof magic) != 0;
    }
    for (int i = 0; i < 3; ++i)
        plan.streams[i] = streams[i].child_end.get();
    plan.report_fd = report->write.get();
    plan.parent = ::getpid();
    plan.lifetime = options.lifetime;

    // With every signal blocked across fork, no handler of the launcher can run in the child before the
    // child has reset them all.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::fork();
    if (pid == 0)
        run_child(plan);
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        return os_fail(fork_error);

    Child child;
    child.m_pid = pid;
    // Taken before anything can reap the child, so it names this very process: nothing in the launcher
    // waits for any pid but its own children's, one by one.
    int pidfd = pidfd_open(pid);
    int pidfd_error = errno;

    report->write.reset();
    for (auto& stream : streams)
        stream.child_end.reset();

    int exec_error = 0;
    std::size_t got = 0;
    while (got < sizeof exec_error) {
        ssize_t n =
            ::read(report->read.get(), reinterpret_cast<char*>(&exec_error) + got, sizeof exec_error - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > 0 || pidfd < 0) {
        if (got == 0)
            ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0)
            ::close(pidfd);
        return os_fail(got > 0 ? exec_error : pidfd_error);
    }

    child.m_pidfd.reset(pidfd);
    child.m_stdin = std::move(streams[0].parent_end);
    child.m_stdout = std::move(streams[1].parent_end);
    child.m_stderr = std::move(streams[2].parent_end);
    return child;
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_pidfd(std::move(other.m_pidfd)),
      m_stdin(std::move(other.m_stdin)), m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)), m_status(std::exchange(other.m_status, std::nullopt)),
      m_detached(other.m_detached) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this == &other)
        return *this;
    finish_drop();
    m_pid = std::exchange(other.m_pid, -1);
    m_pidfd = std::move(other.m_pidfd);
    m_stdin = std::move(other.m_stdin);
    m_stdout = std::move(other.m_stdout);
    m_stderr = std::move(other.m_stderr);
    m_status = std::exchange(other.m_status, std::nullopt);
    m_detached = other.m_detached;
    return *this;
}

Child::~Child() {
    finish_drop();
}

void Child::finish_drop() {
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
    if (!m_pidfd.valid())
        return;
    if (m_status) {
        m_pidfd.reset();
        return;
    }
    if (!m_detached) {
        (void)kill();
        (void)wait();
        m_pidfd.reset();
        return;
    }
    // A detached child still running: one thread waits for exactly this process, then lets its pidfd go.
    int pidfd = m_pidfd.release();
    try {
        std::thread([pidfd] {
            siginfo_t info;
            while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
                   errno == EINTR) {
            }
            ::close(pidfd);
        }).detach();
    } catch (...) {
        // No thread to be had: the process runs on and is left for init once the launcher ends.
        ::close(pidfd);
    }
}

OsResult<std::optional<ExitStatus>> Child::try_wait() {
    if (m_status)
        return m_status;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd.get()), &info,
                 WEXITED | WNOHANG) != 0)
        return os_fail_last();
    if (info.si_pid == 0)
        return std::optional<ExitStatus>{};
    m_status = status_of(info);
    return m_status;
}

OsResult<ExitStatus> Child::wait() {
    if (m_status)
        return *m_status;
    siginfo_t info;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd.get()), &info, WEXITED) == 0)
            break;
        if (errno != EINTR)
            return os_fail_last();
    }
    m_status = status_of(info);
    return *m_status;
}

OsResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    return wait_until(std::chrono::steady_clock::now() + limit);
}

OsResult<std::optional<ExitStatus>> Child::wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto status = try_wait();
        if (!status || *status)
            return status;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::optional<ExitStatus>{};
        // The pidfd becomes readable when the process ends.
        pollfd entry{m_pidfd.get(), POLLIN, 0};
        int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
        if (::poll(&entry, 1, timeout) < 0 && errno != EINTR)
            return os_fail_last();
    }
}

OsResult<void> Child::kill() {
    if (m_status || !m_pidfd.valid())
        return {};
    if (pidfd_send_signal(m_pidfd.get(), SIGKILL) != 0 && errno != ESRCH)
        return os_fail_last();
    return {};
}

OsResult<Communication> Child::communicate(const CommunicateOptions& options) {
    Communication result;
    std::string_view input = options.input;
    if (m_stdin && input.empty())
        m_stdin.reset();
    for (UniqueFd* fd : {&m_stdin, &m_stdout, &m_stderr}) {
        if (fd->valid()) {
            auto made = set_nonblocking(fd->get());
            if (!made)
                return std::unexpected(made.error());
        }
    }

    std::array<std::byte, 65536> block;
    auto drain = [&](UniqueFd& fd, std::string& kept, bool& overflowed, std::size_t limit) -> OsResult<void> {
        for (;;) {
            ssize_t got = ::read(fd.get(), block.data(), block.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN)
                    return {};
                return os_fail_last();
            }
            if (got == 0) {
                fd.reset();
                return {};
            }
            std::size_t room = limit - std::min(limit, kept.size());
            std::size_t take = std::min(room, static_cast<std::size_t>(got));
            kept.append(reinterpret_cast<const char*>(block.data()), take);
            if (take < static_cast<std::size_t>(got))
                overflowed = true;
        }
    };

    bool ended = false;
    while (m_stdin || m_stdout || m_stderr) {
        std::array<pollfd, 4> entries{};
        nfds_t count = 0;
        auto add = [&](int fd, short events) { entries[count++] = pollfd{fd, events, 0}; };
        if (m_stdin)
            add(m_stdin.get(), POLLOUT);
        if (m_stdout)
            add(m_stdout.get(), POLLIN);
        if (m_stderr)
            add(m_stderr.get(), POLLIN);
        if (!ended)
            add(m_pidfd.get(), POLLIN);

        int timeout = -1;
        if (options.deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.deadline -
                                                                     std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
        }
        int ready = ::poll(entries.data(), count, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return os_fail_last();
        }
        if (ready == 0)
            continue; // the deadline check at the top ends the loop

        if (m_stdin && (entries[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write_to_pipe(m_stdin.get(), input);
            if (put >= 0) {
                input.remove_prefix(static_cast<std::size_t>(put));
                if (input.empty())
                    m_stdin.reset();
            } else if (errno == EPIPE) {
                m_stdin.reset(); // the child closed its end: it wants no more
            } else if (errno != EINTR && errno != EAGAIN) {
                return os_fail_last();
            }
        }
        if (m_stdout) {
            auto drained = drain(m_stdout, result.out, result.out_overflowed, options.out_limit);
            if (!drained)
                return std::unexpected(drained.error());
        }
        if (m_stderr) {
            auto drained = drain(m_stderr, result.err, result.err_overflowed, options.err_limit);
            if (!drained)
                return std::unexpected(drained.error());
        }
        if (!ended) {
            auto status = try_wait();
            if (!status)
                return std::unexpected(status.error());
            if (*status) {
                // A process the child left behind may hold the pipes open for ever, so stop once the
                // child has ended, after one last read of what it wrote before it went.
                ended = true;
                for (auto [fd, kept, overflowed, limit] :
                     {std::tuple{&m_stdout, &result.out, &result.out_overflowed, options.out_limit},
                      std::tuple{&m_stderr, &result.err, &result.err_overflowed, options.err_limit}}) {
                    if (!fd->valid())
                        continue;
                    auto drained = drain(*fd, *kept, *overflowed, limit);
                    if (!drained)
                        return std::unexpected(drained.error());
                }
                break;
            }
        }
    }
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();

    OsResult<std::optional<ExitStatus>> status;
    if (options.deadline) {
        status = wait_until(*options.deadline);
    } else if (auto waited = wait()) {
        status = std::optional<ExitStatus>(*waited);
    } else {
        status = std::unexpected(waited.error());
    }
    if (!status)
        return std::unexpected(status.error());
    if (!*status) {
        (void)kill();
        auto reaped = wait();
        if (!reaped)
            return std::unexpected(reaped.error());
        return result;
    }
    result.status = **status;
    return result;
}

} // namespace ulvenard::platform
