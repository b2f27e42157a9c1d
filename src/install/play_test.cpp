/*
 * Tests for `play_game` and `play_command`. Each `Scene` writes two official builds whose
 * executable is the shell script from `FakeGame` and saves a record listing both. A test runs
 * `play_game` through `FakeGame::start`, so the spawned game inherits the test's pipes, and reads
 * back the `Report` the script prints. It checks the game slot with `tracked`, then ends the game
 * by closing its standard input and waiting on a duplicated pidfd. That order (start, report,
 * release, wait) matters, because a game still running makes the next Play fail with
 * `ALREADY_RUNNING`.
 */
#include "install/play.hpp"

#include "support/install_builds.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::activated;
using testing::BuildLocation;
using testing::complete_files;
using testing::version;
using testing::write_bytes;

// Converted once so every `make_build` call can take it as a `std::string`.
const std::string OFFICIAL(OFFICIAL_SOURCE);

// What the stand-in game said about itself.
struct Report {
    // `$#` as the script printed it; "0" when the game was started with no arguments.
    std::string arguments;
    // The names listed in /proc/<pid>/fd, kept as text in the order `ls` printed them.
    std::vector<std::string> descriptors;
    // Field six of /proc/<pid>/stat, the session id; it equals `pid` only for a session leader.
    std::string session;
    std::string pid;
    // From `pwd -P`, so links are resolved and it can be compared with the build path as stored.
    std::string working_folder;
    // The value of ULVENARD_PLAY_MARK, or an empty line when the variable was not passed on.
    std::string environment;
};

// A stand-in game: a script that counts its starts in a file of the test, then execs a shell that
// reports on the standard output it inherited what it was started with, and runs until its inherited
// standard input ends. The report is printed without any redirection, so the shell holds no descriptor
// of its own while it lists them, and the script's own descriptor closed at the exec.
class FakeGame {
public:
    // The count file sits in the given folder, so every build whose script comes from this object
    // appends to the same file.
    explicit FakeGame(const fs::path& folder) : m_starts(folder / "starts") {}

    // The outer script appends one line to the count file per start, then prints its argument
    // count. It then execs the inner shell, which keeps the same pid, so `$$` inside the single
    // quotes names the game process itself. The inner shell prints the fd list, "--", the session,
    // the pid, the folder, the mark and "ready", then blocks in `read` until standard input
    // reaches its end.
    std::string script() const {
        return "#!/bin/sh\n"
               "echo started >> '" +
               m_starts.string() +
               "'\n"
               "echo \"$#\"\n"
               "exec /bin/sh -c 'ls /proc/$$/fd; echo --; cut -d\" \" -f6 /proc/$$/stat; echo $$; pwd -P; "
               "echo \"$ULVENARD_PLAY_MARK\"; echo ready; read line'\n";
    }

    // Runs `play` with pipes of the test in place of its own standard input and output, so that the game
    // started meanwhile inherits them; the test's own streams are back when this returns.
    Result<void> start(const std::function<Result<void>()>& play) {
        platform::OsResult<platform::Pipe> in = platform::make_pipe();
        platform::OsResult<platform::Pipe> out = platform::make_pipe();
        if (!in || !out)
            throw std::runtime_error("could not make the pipes");
        // Copies of the test's streams go to descriptors 3 or above with close-on-exec, so the
        // game inherits neither saved copy.
        platform::UniqueFd saved_in(::fcntl(0, F_DUPFD_CLOEXEC, 3));
        platform::UniqueFd saved_out(::fcntl(1, F_DUPFD_CLOEXEC, 3));
        // Flushed before the swap, so text buffered for the real standard output does not land in
        // the game's pipe.
        std::fflush(stdout);
        ::dup2(in->read.get(), 0);
        ::dup2(out->write.get(), 1);
        // `dup2` leaves fds 0 and 1 without close-on-exec, so whatever `play` spawns meanwhile
        // gets both pipes as its standard streams.
        Result<void> played = play();
        ::dup2(saved_in.get(), 0);
        ::dup2(saved_out.get(), 1);
        // Only the write end of the input pipe and the read end of the output pipe are kept. The
        // other ends close when `in` and `out` go away, so the game holds the only remaining
        // copies of them.
        m_input = std::move(in->write);
        m_output = std::move(out->read);
        return played;
    }

    // Reads the report up to its last line; none when the game ended before it got there.
    std::optional<Report> wait_report() {
        std::string text;
        char buffer[4096];
        // A read returning 0 means every writer, the game included, has closed the pipe; the game
        // ended before "ready", and no report is returned.
        while (!text.ends_with("ready\n")) {
            ssize_t got = ::read(m_output.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return std::nullopt;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        std::vector<std::string> lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        auto separator = std::ranges::find(lines, "--");
        // After the arguments line and the fd list, the separator must be followed by exactly five
        // lines. For example, "0","0","1","2","--","41","41","/b","inherited","ready" has the
        // separator at index 4 of 10 lines, and 10 − 4 = 6.
        if (lines.size() < 2 || separator == lines.end() || lines.end() - separator != 6)
            return std::nullopt;
        Report report;
        report.arguments = lines.front();
        report.descriptors.assign(lines.begin() + 1, separator);
        report.session = separator[1];
        report.pid = separator[2];
        report.working_folder = separator[3];
        report.environment = separator[4];
        return report;
    }

    // Ends the game: its standard input reaches its end.
    void release() { m_input.reset(); }

    // Each start adds one line; a file not yet made opens as failed and counts 0.
    std::size_t starts() const {
        std::ifstream in(m_starts);
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    }

private:
    fs::path m_starts;
    platform::UniqueFd m_input;
    platform::UniqueFd m_output;
};

// The pid and a pidfd of the test's own, valid after `Game` lets go of its `Child` once the game
// ends.
struct Tracked {
    pid_t pid = -1;
    platform::UniqueFd pidfd;
};

// The process in the game slot, with its own pidfd to wait on, or nothing.
std::optional<Tracked> tracked(Game& game) {
    Result<std::optional<Tracked>> found =
        game.with_game_process([](std::optional<platform::Child>& slot) -> Result<std::optional<Tracked>> {
            if (!slot)
                return std::nullopt;
            // `dup` gives the test its own pidfd, which the slot's copy closing cannot invalidate.
            return Tracked{slot->pid(), platform::UniqueFd(::dup(slot->pidfd()))};
        });
    // An error from `with_game_process` is treated the same as an empty slot.
    return found ? std::move(*found) : std::nullopt;
}

// A pidfd polls readable once its process has ended; the loop only repeats when `poll` is
// interrupted.
void wait_until_ended(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
}

// Two official builds whose game is the stand-in, the newer one current.
struct Scene {
    Scene() {
        // Both builds get the same script content, so any start of either build shows up in the
        // one count file.
        current = at.make_build("0.8.0", version("0.8.0"), OFFICIAL, complete_files(game.script()));
        older = at.make_build("0.7.3", version("0.7.3"), OFFICIAL, complete_files(game.script()));
        at.save(activated({older, current}));
    }

    BuildLocation at;
    // Declared after `at`; members are built in declaration order, so `at.base()` already exists
    // here.
    FakeGame game{at.base()};
    Installed current;
    Installed older;
    // A `Game` built with no arguments, which later tests compare against one given an explicit
    // lock path.
    Game state;
};

TEST(PlayGame, StartsTheBuildDetachedAndCleanThenTracksIt) {
    Scene scene;
    // A descriptor the launcher holds without close-on-exec must not reach the game.
    platform::UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky);
    ASSERT_EQ(::setenv("ULVENARD_PLAY_MARK", "inherited", 1), 0);

    Result<void> played =
        scene.game.start([&] { return play_game(scene.state, scene.at.record(), std::nullopt); });
    ASSERT_TRUE(played) << played.error();
    std::optional<Tracked> game = tracked(scene.state);
    ASSERT_TRUE(game);
    std::optional<Report> report = scene.game.wait_report();
    ASSERT_TRUE(report);

    EXPECT_EQ(report->arguments, "0");
    // The game is started from the executable it was checked as; an interpreter reads a script through
    // that descriptor, which is then all it keeps of the launcher's.
    std::vector<std::string> descriptors;
    // The descriptor that resolves to the checked executable is the one the interpreter reads the
    // script through, so it is left out. Only the three standard streams may remain.
    for (const std::string& fd : report->descriptors) {
        std::error_code error;
        const fs::path target = fs::read_symlink(fs::path("/proc") / report->pid / "fd" / fd, error);
        if (target != scene.current.build / scene.current.executable)
            descriptors.push_back(fd);
    }
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(report->pid, std::to_string(game->pid));
    // A session leader: the game keeps running when the launcher's session ends.
    EXPECT_EQ(report->session, std::to_string(game->pid));
    // The test's own session differs, so the game is in a session of its own, not merely reporting
    // the test's.
    EXPECT_NE(::getsid(0), game->pid);
    EXPECT_EQ(report->working_folder, scene.current.build.string());
    EXPECT_EQ(report->environment, "inherited");
    EXPECT_EQ(is_game_running(scene.state), Result<bool>(true));
    EXPECT_EQ(scene.game.starts(), 1u);

    // Closing the input pipe ends the `read` in the script; the slot is then expected to empty
    // once the process has ended.
    scene.game.release();
    wait_until_ended(game->pidfd.get());
    EXPECT_EQ(is_game_running(scene.state), Result<bool>(false));
    EXPECT_FALSE(tracked(scene.state));
}

TEST(PlayGame, RefusesASecondStartBeforeReadingTheRecordAndStartsAgainAfterTheEnd) {
    Scene scene;
    ASSERT_TRUE(scene.game.start([&] { return play_game(scene.state, scene.at.record(), std::nullopt); }));
    std::optional<Tracked> first = tracked(scene.state);
    ASSERT_TRUE(first);
    ASSERT_TRUE(scene.game.wait_report());

    // The record is unreadable now; the refusal comes first all the same.
    write_bytes(scene.at.record(), "[]");
    Result<void> again = play_game(scene.state, scene.at.record(), scene.older.build);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ALREADY_RUNNING);
    EXPECT_EQ(tracked(scene.state)->pid, first->pid);
    EXPECT_EQ(scene.game.starts(), 1u);

    // The record is restored before the second start, because that start does read it.
    scene.at.save(activated({scene.older, scene.current}));
    scene.game.release();
    wait_until_ended(first->pidfd.get());
    Result<void> next =
        scene.game.start([&] { return play_game(scene.state, scene.at.record(), scene.older.build); });
    ASSERT_TRUE(next) << next.error();
    std::optional<Tracked> second = tracked(scene.state);
    ASSERT_TRUE(second);
    EXPECT_NE(second->pid, first->pid);
    std::optional<Report> report = scene.game.wait_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->working_folder, scene.older.build.string());
    EXPECT_EQ(scene.game.starts(), 2u);
    scene.game.release();
    wait_until_ended(second->pidfd.get());
}

// Play only reads the record, so it needs no lock file of its own making: with the record's folder made
// read-only before any lock file was there, or a folder of the player's own where the lock file goes, the
// game starts all the same.
TEST(PlayGame, StartsWhereTheLockFileCannotBeMadeOrAFolderStandsInItsPlace) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& lock)> prepare;
    };
    const std::vector<Case> cases = {
        {"a read-only record folder",
         [](const fs::path& lock) { ASSERT_EQ(::chmod(lock.parent_path().c_str(), 0555), 0); }},
        {"a folder in the lock file's place", [](const fs::path& lock) { fs::create_directory(lock); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        // The lock path must not exist yet, so each case prepares it from nothing.
        const fs::path lock = operation_lock_path(scene.at.record());
        ASSERT_FALSE(fs::exists(lock));
        c.prepare(lock);
        // Built with the lock path the case prepared, so the operation lock really goes through
        // that path.
        Game state(lock);
        Result<void> played =
            scene.game.start([&] { return play_game(state, scene.at.record(), std::nullopt); });
        ::chmod(lock.parent_path().c_str(), 0755);
        ASSERT_TRUE(played) << played.error();
        std::optional<Tracked> game = tracked(state);
        ASSERT_TRUE(game);
        std::optional<Report> report = scene.game.wait_report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->working_folder, scene.current.build.string());
        scene.game.release();
        wait_until_ended(game->pidfd.get());
    }
}

TEST(PlayGame, FindsTheBuildByPathEquality) {
    Scene scene;
    struct Case {
        std::string name;
        std::optional<fs::path> build;
        std::optional<fs::path> started; // none: refused with "Install Ulvenard first."
    };
    const std::string older = scene.older.build.string();
    // `paths_equal` accepts a trailing separator and doubled separators but not a different letter
    // case. The managed folder itself and unlisted folders match no entry.
    const std::vector<Case> cases = {
        {"none means the current installation", std::nullopt, scene.current.build},
        {"as stored", scene.older.build, scene.older.build},
        {"with a trailing separator", older + "/", scene.older.build},
        {"with doubled separators", scene.at.managed().string() + "//0.7.3", scene.older.build},
        {"in other letter case", scene.at.location() / "ULVENARD" / "0.7.3", std::nullopt},
        {"a folder that is not listed", scene.at.managed() / "0.6.0", std::nullopt},
        {"the managed folder itself", scene.at.managed(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<void> played =
            scene.game.start([&] { return play_game(scene.state, scene.at.record(), c.build); });
        if (!c.started) {
            ASSERT_FALSE(played);
            EXPECT_EQ(played.error(), INSTALL_FIRST);
            EXPECT_FALSE(tracked(scene.state));
            continue;
        }
        ASSERT_TRUE(played) << played.error();
        std::optional<Tracked> game = tracked(scene.state);
        ASSERT_TRUE(game);
        std::optional<Report> report = scene.game.wait_report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->working_folder, c.started->string());
        scene.game.release();
        wait_until_ended(game->pidfd.get());
        EXPECT_EQ(is_game_running(scene.state), Result<bool>(false));
    }
    // Four starts, one for each case that sets `started`; a refusal runs no script.
    EXPECT_EQ(scene.game.starts(), 4u);
}

TEST(PlayGame, RefusesWithNothingStarted) {
    struct Case {
        std::string name;
        std::function<void(Scene&)> prepare;
        bool play_older;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nothing installed", [](Scene& s) { s.at.save(Library{}); }, false, std::string(INSTALL_FIRST)},
        {"installations but none current",
         [](Scene& s) {
             Library library = activated({s.older, s.current});
             library.current.reset();
             s.at.save(library);
         },
         false, std::string(INSTALL_FIRST)},
        {"the play target is not what Play starts",
         [](Scene& s) {
             Library library;
             library.versions = {s.older};
             library.play_target = s.older.build;
             s.at.save(library);
         },
         false, std::string(INSTALL_FIRST)},
        {"a file changed without changing its size",
         [](Scene& s) { write_bytes(s.current.build / "Ulvenard.pck", "PACK"); }, false,
         "Ulvenard.pck is missing or damaged. Choose Repair."},
        {"the game program changed without changing its size",
         [](Scene& s) {
             // Swapping the final newline for a space keeps the length, so only the SHA-256
             // comparison can tell the files apart. The older build is played so that the changed
             // file belongs to the build that is checked.
             std::string script = s.game.script();
             script.back() = ' ';
             write_bytes(s.older.build / "Ulvenard.exe", script);
         },
         true, "Ulvenard.exe is missing or damaged. Choose Repair."},
        {"a missing file", [](Scene& s) { fs::remove(s.current.build / "ulvenard_eos.dll"); }, false,
         "ulvenard_eos.dll is missing or damaged. Choose Repair."},
        {"an unreadable record", [](Scene& s) { write_bytes(s.at.record(), "{\"versions\": 3}"); }, false,
         std::string(RECORD_READ_FAILED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        c.prepare(scene);
        std::optional<fs::path> build;
        if (c.play_older)
            build = scene.older.build;
        Result<void> played = play_game(scene.state, scene.at.record(), build);
        ASSERT_FALSE(played);
        // A prefix match, so messages carrying further text after the expected part still pass.
        EXPECT_TRUE(played.error().starts_with(c.error)) << played.error();
        EXPECT_FALSE(tracked(scene.state));
        // The script never ran, so neither the verification nor the refusals started anything.
        EXPECT_EQ(scene.game.starts(), 0u);
    }
}

TEST(PlayGameStart, AProgramTheSystemRefusesIsReportedAndNotTracked) {
    struct Case {
        std::string name;
        std::string content;
        mode_t mode;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not executable", "#!/bin/sh\nexit 0\n", 0644, "Could not start Ulvenard. Permission denied"},
        {"an interpreter that does not exist", "#!/nonexistent/sh\n", 0755,
         "Could not start Ulvenard. No such file or directory"},
        {"no program format at all",
         std::string("\x7f"
                     "ELF garbage",
                     12),
         0755, "Could not start Ulvenard. Exec format error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildLocation at;
        // Built with the given content as the executable, then its mode is set to the case's value
        // before the record is saved.
        Installed entry = at.make_build("0.8.0", version("0.8.0"), OFFICIAL, complete_files(c.content));
        ASSERT_EQ(::chmod((entry.build / entry.executable).c_str(), c.mode), 0);
        at.save(activated({entry}));
        Game game;
        Result<void> played = play_game(game, at.record(), std::nullopt);
        ASSERT_FALSE(played);
        EXPECT_EQ(played.error(), c.error);
        EXPECT_FALSE(tracked(game));
        EXPECT_EQ(is_game_running(game), Result<bool>(false));
        // Nothing stays held: the next library operation goes ahead.
        EXPECT_TRUE(game.take_operation(LockMode::Try));
    }
}

TEST(PlayGameStart, ABrokenOperationLockRefusesEveryStart) {
    BuildLocation at;
    at.save(activated({at.make_build("0.8.0", version("0.8.0"), OFFICIAL)}));
    Game game;
    // The exception leaves the scope while the operation is held, which is what marks the
    // operation broken.
    try {
        Result<Game::Operation> operation = game.take_operation(LockMode::Try);
        ASSERT_TRUE(operation);
        throw std::runtime_error("a fault inside a library operation");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(game.operation_broken());
    Result<void> played = play_game(game, at.record(), std::nullopt);
    ASSERT_FALSE(played);
    // A broken lock makes every later Play fail with `OPERATION_ACTIVE` rather than start
    // anything.
    EXPECT_EQ(played.error(), OPERATION_ACTIVE);
}

TEST(PlayCommand, RunsTheExecutableOfTheBuildInItsFolder) {
    Installed entry;
    entry.build = "/games/Ulvenard/0.8.0";
    entry.executable = "ZodeZIV.exe";
    platform::SpawnOptions options = play_command(entry);
    EXPECT_EQ(options.program, fs::path("/games/Ulvenard/0.8.0/ZodeZIV.exe"));
    // No arguments, and no environment of its own, so the game gets the launcher's.
    EXPECT_TRUE(options.arguments.empty());
    EXPECT_EQ(options.working_folder, fs::path("/games/Ulvenard/0.8.0"));
    EXPECT_FALSE(options.environment);
    EXPECT_EQ(options.stdin_mode, platform::Stdio::Inherit);
    EXPECT_EQ(options.stdout_mode, platform::Stdio::Inherit);
    EXPECT_EQ(options.stderr_mode, platform::Stdio::Inherit);
    EXPECT_EQ(options.lifetime, platform::Lifetime::OutlivesLauncher);
    // `EACCES` becomes the prefix followed by the system's text for it.
    EXPECT_EQ(game_start_error(platform::OsError{EACCES, {}}), "Could not start Ulvenard. Permission denied");
}

} // namespace
} // namespace ulvenard::install
