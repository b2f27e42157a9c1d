/*
 * Tests for Child and its helpers that spawn real system programs (/bin/sh, echo, cat, grep, env)
 * and check what they print, how they end and what they inherit. Most go through shell, which
 * wraps a script in sh -c, and output_of, which runs options to the end through communicate and
 * returns stdout. Several tests change process-wide state (the current folder, an environment
 * variable, the thread's signal mask, descriptor 0) and put it back before their checks run, so
 * later tests start from the runner's own state.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace ulvenard::platform {
namespace {

namespace fs = std::filesystem;

const fs::path SH = "/bin/sh";

// stdout is piped by default; a caller that only wants the status sets it back to Inherit so no
// unread pipe is left behind.
SpawnOptions shell(std::string script) {
    SpawnOptions options;
    options.program = SH;
    options.arguments = {"-c", std::move(script)};
    options.stdout_mode = Stdio::Pipe;
    return options;
}

// Runs the options to the end and returns the child's standard output.
std::string output_of(SpawnOptions options) {
    // Forced to Pipe so there is always something to collect. communicate({}) has no input, no
    // deadline and 1 MiB limits, so a child that never ends hangs the test and output past 1 MiB
    // is cut.
    options.stdout_mode = Stdio::Pipe;
    auto child = Child::spawn(options);
    // On failure the system's text is streamed after the expectation, so the log names the cause.
    EXPECT_TRUE(child) << (child ? "" : child.error().text());
    if (!child)
        return {};
    auto done = child->communicate({});
    EXPECT_TRUE(done);
    return done ? done->out : std::string();
}

TEST(Process, ExitStatusReportsCodeOrSignal) {
    struct Case {
        std::string script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // kill -9 $$ makes the shell signal itself, so the status carries a signal and no code.
    // success() compares the optional code with 0, which is false for an empty code, matching
    // c.code == 0.
    const Case cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 3", 3, std::nullopt},
        {"exit 255", 255, std::nullopt},
        {"kill -9 $$", std::nullopt, SIGKILL},
        {"kill -TERM $$", std::nullopt, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto options = shell(c.script);
        // Inherited stdout leaves no pipe to drain, so wait() alone is enough.
        options.stdout_mode = Stdio::Inherit;
        auto child = Child::spawn(options);
        ASSERT_TRUE(child);
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, c.code);
        EXPECT_EQ(status->signal, c.signal);
        EXPECT_EQ(status->success(), c.code == 0);
        EXPECT_TRUE(child->has_ended());
    }
}

// A program started from its open file runs as that file, in the open folder, whatever was renamed into
// their places since: an ELF program (a copy of the system's echo) and a script, which its interpreter
// reads through the descriptor the child keeps.
TEST(Process, AProgramStartedFromItsOpenFileIsThatFileInThatFolder) {
    // mkdtemp rewrites the XXXXXX in place in the string's buffer, so scratch then names the
    // folder it created.
    std::string scratch = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
    const fs::path folder = fs::path(scratch) / "build";
    const fs::path moved = fs::path(scratch) / "moved";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string output;
    };
    // echo prints only the arguments after argv[0], giving "checked\n". The script's pwd prints
    // the folder entered through the descriptor, which after the rename lives at `moved`.
    const Case cases[] = {
        {"ELF", [](const fs::path& program) { fs::copy_file("/bin/echo", program); }, "checked\n"},
        {"script",
         [](const fs::path& program) { std::ofstream(program) << "#!/bin/sh\necho checked; pwd\n"; },
         "checked\n" + moved.string() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(folder);
        const fs::path program = folder / "game";
        c.make(program);
        ::chmod(program.c_str(), 0755);
        UniqueFd opened_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueFd opened(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(opened_folder && opened);
        // Another folder takes the path, with another program under the same name.
        fs::rename(folder, moved);
        fs::create_directories(folder);
        std::ofstream(program) << "#!/bin/sh\necho swapped\n";
        ::chmod(program.c_str(), 0755);

        SpawnOptions options;
        options.program = program;
        options.arguments = {"checked"};
        // working_folder is set as well, to show the open folder descriptor takes precedence over
        // it.
        options.working_folder = folder;
        options.program_fd = opened.get();
        options.working_folder_fd = opened_folder.get();
        EXPECT_EQ(output_of(options), c.output);
        // Both folders go at the end of each case, because copy_file fails when the target already
        // exists.
        fs::remove_all(folder);
        fs::remove_all(moved);
    }
    fs::remove_all(scratch);
}

TEST(Process, StartFailuresAreTheSystemsError) {
    std::string scratch = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
    // A script with a shebang but mode 0644, so exec itself refuses it.
    std::ofstream(fs::path(scratch) / "not-executable") << "#!/bin/sh\n";
    ::chmod((fs::path(scratch) / "not-executable").c_str(), 0644);

    struct Case {
        const char* name;
        fs::path program;
        std::optional<fs::path> working_folder;
        int code;
    };
    // The bare "sh" is made absolute against the current folder, where no sh exists, so the exec
    // fails with ENOENT. A missing working folder fails at chdir in the child and comes back
    // through the report pipe.
    const Case cases[] = {
        {"missing program", fs::path(scratch) / "absent", std::nullopt, ENOENT},
        // A bare name is not looked up on the search path.
        {"bare name", "sh", std::nullopt, ENOENT},
        {"no exec permission", fs::path(scratch) / "not-executable", std::nullopt, EACCES},
        {"missing working folder", SH, fs::path(scratch) / "absent", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.program = c.program;
        options.working_folder = c.working_folder;
        // Root may bypass file permissions but never the exec bit, so EACCES holds for everyone.
        auto child = Child::spawn(options);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().code, c.code);
        // The error carries no message of its own, so text() is the system's wording for the same
        // code.
        EXPECT_EQ(child.error().text(), os_error_text(c.code));
    }
    fs::remove_all(scratch);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    SpawnOptions options;
    options.program = "/bin/echo";
    options.arguments = {"$HOME", "a b", "*", "; exit 1", ""};
    // echo joins its arguments with single spaces, so the empty last argument leaves a space
    // before the newline.
    EXPECT_EQ(output_of(options), "$HOME a b * ; exit 1 \n");
}

TEST(Process, RunsInTheWorkingFolderGiven) {
    // pwd -P prints the physical path, hence the canonical temp folder, in case it is reached
    // through a symbolic link.
    auto options = shell("pwd -P");
    options.working_folder = fs::canonical(fs::temp_directory_path());
    EXPECT_EQ(output_of(options), options.working_folder->string() + "\n");
}

TEST(Process, RelativeProgramIsTakenAgainstOurFolderNotTheChilds) {
    // The process's current folder is changed and restored before the expectation, so a failure
    // does not leave later tests running in /bin.
    fs::path here = fs::current_path();
    fs::current_path("/bin");
    SpawnOptions options;
    options.program = "./sh"; // /bin/sh, although the child starts in /tmp
    options.arguments = {"-c", "pwd"};
    options.working_folder = "/tmp";
    std::string out = output_of(options);
    fs::current_path(here);
    EXPECT_EQ(out, "/tmp\n");
}

TEST(Process, EnvironmentIsOursOrTheOneGiven) {
    ::setenv("PROCESS_TEST_MARK", "inherited", 1);
    // printf %s adds no newline, so the output is exactly the inherited value.
    EXPECT_EQ(output_of(shell("printf %s \"$PROCESS_TEST_MARK\"")), "inherited");

    SpawnOptions options;
    options.program = "/usr/bin/env";
    options.environment = std::vector<std::string>{"ONLY=this", "AND=that"};
    // env prints its entries in the order given, and only these two, so nothing of ours was
    // inherited.
    EXPECT_EQ(output_of(options), "ONLY=this\nAND=that\n");
    ::unsetenv("PROCESS_TEST_MARK");
}

TEST(Process, OnlyTheStandardStreamsReachTheChild) {
    // Descriptors the launcher opened without close-on-exec, low and high, must not leak.
    int low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 3);
    int high = ::fcntl(low, F_DUPFD, 200);
    ASSERT_GE(high, 200);
    std::string script = "for fd in " + std::to_string(low) + " " + std::to_string(high) +
                         "; do [ -e /proc/$$/fd/$fd ] && echo leaked $fd; done; "
                         "for fd in 0 1 2; do [ -e /proc/$$/fd/$fd ] || echo missing $fd; done; true";
    EXPECT_EQ(output_of(shell(script)), "");
    ::close(low);
    ::close(high);
}

TEST(Process, PipesWorkWhenOurOwnStandardStreamsAreClosed) {
    // With fd 0 closed, the next pipe end the launcher opens is fd 0 itself; the child must still get
    // each end on the right stream.
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    SpawnOptions options;
    options.program = "/bin/cat";
    options.stdin_mode = Stdio::Pipe;
    options.stdout_mode = Stdio::Pipe;
    auto child = Child::spawn(options);
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_TRUE(child);
    CommunicateOptions io;
    io.input = "round trip";
    auto done = child->communicate(io);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->out, "round trip");
    EXPECT_TRUE(done->status->success());
}

TEST(Process, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    // Both the ignored SIGPIPE and the blocked SIGUSR1 cross fork; grep reads its own status file,
    // so zeros in both masks show the child reset them.
    ignore_sigpipe();
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    SpawnOptions options;
    options.program = "/bin/grep";
    options.arguments = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
    std::string out = output_of(options);
    ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Process, IgnoredSigpipeTurnsIntoEpipe) {
    // With SIGPIPE ignored, writing to a pipe whose read end is closed fails with EPIPE instead of
    // ending the test program.
    ignore_sigpipe();
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    pipe->read.reset();
    auto written = write_all(pipe->write.get(), "nobody reads this");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EPIPE);
}

// Field 6 of /proc/<pid>/stat: the session.
std::string session_line(Lifetime lifetime) {
    SpawnOptions options;
    options.program = SH;
    // ${stat##*) } strips through the last ") ", since the command name may hold spaces, leaving
    // state, ppid, pgrp and session as $1 to $4. For "1234 (sh) S 1000 1234 1000 …", $4 is 1000.
    options.arguments = {"-c", "read -r stat < /proc/$$/stat; set -- ${stat##*) }; echo \"$$ $4\""};
    options.lifetime = lifetime;
    return output_of(options);
}

TEST(Process, OnlyTheGameGetsASessionOfItsOwn) {
    std::istringstream outliving(session_line(Lifetime::OutlivesLauncher));
    int pid = 0, session = 0;
    outliving >> pid >> session;
    EXPECT_GT(pid, 0);
    // setsid makes the child a session leader, so its session number equals its pid.
    EXPECT_EQ(session, pid);

    std::istringstream dying(session_line(Lifetime::DiesWithLauncher));
    dying >> pid >> session;
    // A child that dies with the launcher stays in the test's own session.
    EXPECT_EQ(session, ::getsid(0));
}

TEST(Process, ChildDiesWhenTheThreadThatStartedItEnds) {
    std::optional<Child> child;
    // The death signal is tied to the thread that forked, so once this thread is joined cat is
    // killed. The Child is moved out first so it can still be waited for afterwards.
    std::thread([&] {
        SpawnOptions options;
        options.program = "/bin/cat";
        options.stdin_mode = Stdio::Pipe; // cat would wait on it for ever
        auto started = Child::spawn(options);
        ASSERT_TRUE(started);
        child = std::move(*started);
    }).join();
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Process, WaitWithALimitLeavesTheChildRunningThenKillEndsIt) {
    SpawnOptions options;
    options.program = "/bin/cat";
    options.stdin_mode = Stdio::Pipe;
    auto child = Child::spawn(options);
    ASSERT_TRUE(child);
    // A running child gives a successful result holding no status; wait_for then runs out after 20
    // ms and also returns nothing.
    auto early = child->try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    auto waited = child->wait_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited);

    ASSERT_TRUE(child->kill());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // Killing or waiting again after the end is harmless and gives the same answer.
    EXPECT_TRUE(child->kill());
    // After reaping, kill succeeds without signalling and try_wait returns the stored status.
    EXPECT_EQ(child->try_wait()->value().signal, SIGKILL);
}

TEST(Process, WaitForReturnsTheStatusOnceTheChildEnds) {
    SpawnOptions options;
    options.program = "/bin/cat";
    options.stdin_mode = Stdio::Pipe;
    auto child = Child::spawn(options);
    ASSERT_TRUE(child);
    // The moved-out end is closed by the temporary's reset; cat sees end of input and exits with
    // 0, well inside the five-minute limit.
    child->take_stdin().reset(); // cat sees end of input and exits
    auto status = child->wait_for(std::chrono::minutes(5));
    ASSERT_TRUE(status);
    ASSERT_TRUE(*status);
    EXPECT_TRUE((*status)->success());
}

TEST(Process, DroppedChildIsKilledAndReaped) {
    pid_t pid = 0;
    {
        SpawnOptions options;
        options.program = "/bin/cat";
        options.stdin_mode = Stdio::Pipe;
        auto child = Child::spawn(options);
        ASSERT_TRUE(child);
        pid = child->pid();
        // Signal 0 only probes that the pid exists. Leaving the scope runs the destructor, which
        // kills and reaps through the pidfd.
        ASSERT_EQ(::kill(pid, 0), 0);
    }
    // Reaped, not a zombie: the pid no longer exists at all.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Process, DetachedChildOutlivesItsHandle) {
    UniqueFd to_child;
    UniqueFd from_child;
    pid_t pid = 0;
    {
        SpawnOptions options;
        options.program = "/bin/cat";
        options.stdin_mode = Stdio::Pipe;
        options.stdout_mode = Stdio::Pipe;
        // No death signal, and detach stops the drop from killing. The pipe ends are taken out
        // first, since the drop closes those still held.
        options.lifetime = Lifetime::OutlivesLauncher;
        auto child = Child::spawn(options);
        ASSERT_TRUE(child);
        pid = child->pid();
        to_child = child->take_stdin();
        from_child = child->take_stdout();
        child->detach();
    }
    ASSERT_TRUE(write_all(to_child.get(), "still here"));
    std::string echoed(10, '\0');
    std::size_t got = 0;
    // cat may echo in pieces, so reading repeats until all 10 bytes arrived.
    while (got < echoed.size()) {
        auto n = read_some(from_child.get(),
                           std::as_writable_bytes(std::span(echoed.data() + got, echoed.size() - got)));
        ASSERT_TRUE(n);
        ASSERT_GT(*n, 0u);
        got += *n;
    }
    EXPECT_EQ(echoed, "still here");

    // Once it ends, the background waiter reaps it: the pid disappears without our help.
    to_child.reset();
    while (::kill(pid, 0) == 0)
        std::this_thread::yield();
    EXPECT_EQ(errno, ESRCH);
}

TEST(Process, CommunicateFeedsAndDrainsLargeStreamsAtOnce) {
    // Both directions far beyond a pipe's 64 KiB: done one after the other this would deadlock.
    std::string input(3 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < input.size(); i += 997)
        input[i] = static_cast<char>('a' + i % 26);
    auto options = shell("tee /dev/stderr");
    options.stdin_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    auto child = Child::spawn(options);
    ASSERT_TRUE(child);
    CommunicateOptions io;
    io.input = input;
    io.out_limit = input.size();
    // The stdout limit equals the input, so nothing overflows; stderr keeps the first 1000 bytes
    // and drops the rest.
    io.err_limit = 1000;
    auto done = child->communicate(io);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->out, input);
    EXPECT_FALSE(done->out_overflowed);
    EXPECT_EQ(done->err, input.substr(0, 1000));
    EXPECT_TRUE(done->err_overflowed);
    ASSERT_TRUE(done->status);
    EXPECT_TRUE(done->status->success());
}

TEST(Process, CommunicateToleratesAChildThatStopsReading) {
    // The shell closes its stdin first, so writes fail with EPIPE; communicate then drops the
    // stdin pipe and still collects the output.
    auto options = shell("exec 0<&-; echo closed");
    options.stdin_mode = Stdio::Pipe;
    auto child = Child::spawn(options);
    ASSERT_TRUE(child);
    CommunicateOptions io;
    io.input = std::string(1024 * 1024, 'z');
    auto done = child->communicate(io);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->out, "closed\n");
    EXPECT_TRUE(done->status->success());
}

TEST(Process, CommunicateKillsAtTheDeadline) {
    // The child reads its input to the end and then never finishes.
    auto options = shell("cat; exec sleep 1000");
    options.stdin_mode = Stdio::Pipe;
    auto child = Child::spawn(options);
    ASSERT_TRUE(child);
    CommunicateOptions io;
    io.input = "partial answer";
    io.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    auto done = child->communicate(io);
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->status);
    EXPECT_TRUE(child->has_ended());
    EXPECT_EQ(child->try_wait()->value().signal, SIGKILL);
}

TEST(Process, CommunicateEndsWithTheChildEvenIfAGrandchildHoldsThePipe) {
    // The background sleep inherits the stdout pipe, so end of file never comes; communicate stops
    // when the shell exits. The printed pid lets the test kill the sleep afterwards.
    auto child = Child::spawn(shell("sleep 1000 & echo $!"));
    ASSERT_TRUE(child);
    auto done = child->communicate({});
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->status);
    EXPECT_TRUE(done->status->success());
    pid_t grandchild = std::atoi(done->out.c_str());
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);
}

TEST(Process, NullStreamsReadNothingAndSwallowOutput) {
    SpawnOptions options;
    options.program = SH;
    options.arguments = {"-c", "cat; echo to-null; echo to-pipe >&2"};
    // cat reads end of input from /dev/null at once. stdout goes to /dev/null, so no pipe is held
    // and out stays empty.
    options.stdin_mode = Stdio::Null;
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Pipe;
    auto child = Child::spawn(options);
    ASSERT_TRUE(child);
    auto done = child->communicate({});
    ASSERT_TRUE(done);
    EXPECT_EQ(done->out, "");
    EXPECT_EQ(done->err, "to-pipe\n");
}

} // namespace
} // namespace ulvenard::platform
