#include "framework/gtk/single_instance.hpp"

#include "core/temp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

namespace ulvenard::framework::gtk {
namespace {

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        Result<TempFolder> folder = TempFolder::create(std::filesystem::temp_directory_path(), "instance-");
        ASSERT_TRUE(folder) << folder.error();
        m_folder.emplace(std::move(*folder));
    }
    const std::filesystem::path& folder() const { return m_folder->path(); }

    std::unique_ptr<SingleInstanceGuard> claim_first() {
        Result<InstanceClaim> claimed = SingleInstanceGuard::claim(folder(), {});
        if (!claimed || !std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*claimed)) {
            return nullptr;
        }
        return std::move(std::get<std::unique_ptr<SingleInstanceGuard>>(*claimed));
    }

    std::optional<HandOver> claim_second(const SecondStart& start = {}) {
        Result<InstanceClaim> claimed = SingleInstanceGuard::claim(folder(), start);
        if (!claimed || !std::holds_alternative<HandOver>(*claimed)) {
            return std::nullopt;
        }
        return std::get<HandOver>(*claimed);
    }

    // Forks a process that holds the guard (and listens on it when `listening`) until it is killed, and
    // returns once the guard is held.
    void start_holder(bool listening, pid_t& holder);

private:
    std::optional<TempFolder> m_folder;
};

// Records each start and answers it at once.
struct Recorder {
    std::mutex mutex;
    std::vector<SecondStart> starts;

    SingleInstanceGuard::OnSecondStart callback() {
        return [this](SecondStart start, std::function<void()> done) {
            {
                std::lock_guard lock(mutex);
                starts.push_back(std::move(start));
            }
            done();
        };
    }
    std::vector<SecondStart> taken() {
        std::lock_guard lock(mutex);
        return starts;
    }
};

void SingleInstance::start_holder(bool listening, pid_t& holder) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        std::unique_ptr<SingleInstanceGuard> guard = claim_first();
        Recorder recorder;
        if (guard && listening) {
            guard->listen(recorder.callback());
        }
        char byte = guard ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        while (true) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 'y');
}

TEST_F(SingleInstance, TheFirstHoldsTheGuardAndALaterStartIsHandedToIt) {
    std::unique_ptr<SingleInstanceGuard> guard = claim_first();
    ASSERT_TRUE(guard);
    Recorder recorder;
    guard->listen(recorder.callback());

    SecondStart start{{"/tmp/a file.txt", "--flag", "\xff not UTF-8"}, "/home/someone/games"};
    EXPECT_EQ(claim_second(start), HandOver::Delivered);
    EXPECT_EQ(claim_second(), HandOver::Delivered);

    std::vector<SecondStart> taken = recorder.taken();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].arguments,
              (std::vector<std::string>{"/tmp/a file.txt", "--flag", "\xef\xbf\xbd not UTF-8"}));
    EXPECT_EQ(taken[0].working_folder, "/home/someone/games");
    EXPECT_TRUE(taken[1].arguments.empty());
}

TEST_F(SingleInstance, ALaterStartIsLetGoOnlyOnceTheRunningOneHasHandledIt) {
    std::unique_ptr<SingleInstanceGuard> guard = claim_first();
    ASSERT_TRUE(guard);
    std::promise<std::function<void()>> handed;
    guard->listen([&](SecondStart, std::function<void()> done) { handed.set_value(std::move(done)); });

    std::future<std::optional<HandOver>> second =
        std::async(std::launch::async, [&] { return claim_second(); });
    std::function<void()> done = handed.get_future().get();
    EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    done();
    EXPECT_EQ(second.get(), HandOver::Delivered);
}

TEST_F(SingleInstance, ADroppedGuardLetsTheNextStartHoldIt) {
    std::unique_ptr<SingleInstanceGuard> guard = claim_first();
    ASSERT_TRUE(guard);
    guard.reset();
    EXPECT_FALSE(std::filesystem::exists(folder() / "instance.sock"));
    EXPECT_TRUE(claim_first());
}

TEST_F(SingleInstance, AHolderThatWasKilledLeavesNothingThatStopsTheNext) {
    pid_t holder = 0;
    ASSERT_NO_FATAL_FAILURE(start_holder(false, holder));
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(std::filesystem::exists(folder() / "instance.sock"));

    std::unique_ptr<SingleInstanceGuard> guard = claim_first();
    ASSERT_TRUE(guard) << "the dead holder's guard was not released";
    Recorder recorder;
    guard->listen(recorder.callback());
    EXPECT_EQ(claim_second(), HandOver::Delivered);
    EXPECT_EQ(recorder.taken().size(), 1u);
}

TEST_F(SingleInstance, AnInstanceThatCannotBeReachedIsAFailedHandOver) {
    // The lock is held, but nobody listens: the start gives up and still counts as a second one.
    platform::UniqueFd lock(::open((folder() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock);
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(claim_second(), HandOver::Failed);
}

// A running instance that answers nothing at all (stopped in a terminal or a debugger) fills its backlog;
// every later start still ends, by the guard's own limits, as a failed hand-over, and once the instance
// goes on, starts are handed to it again.
TEST_F(SingleInstance, AStoppedInstanceHoldsNoStartBeyondTheLimits) {
    pid_t holder = 0;
    ASSERT_NO_FATAL_FAILURE(start_holder(true, holder));
    // kill returns before the holder stops: its listening thread could still take a start or two on a busy
    // machine, so the starts begin once the holder is seen stopped.
    ASSERT_EQ(::kill(holder, SIGSTOP), 0);
    int stopped = 0;
    ASSERT_EQ(::waitpid(holder, &stopped, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(stopped));

    // More starts than any backlog holds, all at once. Each gives up after at most 2 s to connect and 5 s
    // for the answer; the bound here only tells a start that waits without limit from one that ends.
    constexpr int STARTS = 14;
    std::vector<std::future<std::optional<HandOver>>> starts;
    for (int i = 0; i < STARTS; ++i) {
        starts.push_back(std::async(std::launch::async, [&] { return claim_second(); }));
    }
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int ended = 0;
    for (auto& start : starts) {
        ended += start.wait_until(bound) == std::future_status::ready;
    }
    // Going on lets any start still waiting end, so a failure here still finishes the test.
    ::kill(holder, SIGCONT);
    EXPECT_EQ(ended, STARTS) << "starts still waiting on the stopped instance";
    for (auto& start : starts) {
        EXPECT_EQ(start.get(), HandOver::Failed);
    }
    EXPECT_EQ(claim_second(), HandOver::Delivered);
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
}

// Sends `bytes` as a peer would and reads until the guard closes the connection; true when it answered.
bool send_raw(const std::filesystem::path& socket_path, const std::string& bytes) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t sent = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd.get(), SHUT_WR);
    char answer = 0;
    return ::recv(fd.get(), &answer, 1, 0) == 1;
}

TEST_F(SingleInstance, WhatIsNoHandOverIsDroppedAndTheGuardServesOn) {
    std::unique_ptr<SingleInstanceGuard> guard = claim_first();
    ASSERT_TRUE(guard);
    Recorder recorder;
    guard->listen(recorder.callback());
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"not JSON", "hello"},
        {"not an object", "[1, 2]"},
        {"no arguments", R"({"working_folder": "/"})"},
        {"an argument that is no text", R"({"arguments": [1], "working_folder": "/"})"},
        {"a folder that is no text", R"({"arguments": [], "working_folder": null})"},
        {"too long", R"({"arguments": [")" + std::string(70 * 1024, 'a') + R"("], "working_folder": "/"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(send_raw(folder() / "instance.sock", c.bytes));
    }
    EXPECT_TRUE(recorder.taken().empty());
    EXPECT_EQ(claim_second(), HandOver::Delivered);
    EXPECT_EQ(recorder.taken().size(), 1u);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedVariable() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST_F(SingleInstance, TheFolderIsMadePrivateAndWhatOfTheUsersOwnStandsInItsPlaceIsReplaced) {
    ScopedVariable runtime("XDG_RUNTIME_DIR", (folder() / "runtime").string());
    ScopedVariable state("XDG_STATE_HOME", (folder() / "state").string());
    std::filesystem::create_directory(folder() / "runtime");
    std::filesystem::permissions(folder() / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directory(folder() / "state");
    const std::filesystem::path elsewhere = folder() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::ofstream(elsewhere / "keep") << "x";

    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> put;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const std::filesystem::path&) {}},
        {"a file", [](const std::filesystem::path& at) { std::ofstream(at) << "not a folder"; }},
        {"a link to a folder",
         [&](const std::filesystem::path& at) { std::filesystem::create_directory_symlink(elsewhere, at); }},
        {"a dangling link",
         [](const std::filesystem::path& at) { std::filesystem::create_symlink("/nonexistent/guard", at); }},
        {"a link to the shared temporary folder",
         [](const std::filesystem::path& at) { std::filesystem::create_directory_symlink("/tmp", at); }},
        {"a socket",
         [](const std::filesystem::path& at) {
             platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strcpy(address.sun_path, at.c_str());
             ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "com.example.program" + std::to_string(round++);
        const std::filesystem::path expected = folder() / "state" / name / "instance";
        std::filesystem::create_directory(expected.parent_path());
        std::filesystem::permissions(expected.parent_path(), std::filesystem::perms::owner_all);
        c.put(expected);
        Result<std::filesystem::path> made = instance_folder(name);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, expected);
        struct stat status {};
        ASSERT_EQ(::lstat(made->c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        // And the guard serves there.
        Result<InstanceClaim> first = SingleInstanceGuard::claim(*made, SecondStart{});
        ASSERT_TRUE(first) << first.error();
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*first));
    }
    // What a link pointed at is left as it was.
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "instance.lock"));
    EXPECT_TRUE(std::filesystem::is_empty(folder() / "runtime"));

    for (const char* name : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(instance_folder(name));
        EXPECT_FALSE(claim_single_instance(name));
    }
}

// A folder of this user's own that others may enter (left by an old umask, say) is closed to them and
// then serves: the guard can be taken in it.
TEST_F(SingleInstance, AnOwnFolderOthersMayEnterIsMadePrivateAndServes) {
    ScopedVariable state("XDG_STATE_HOME", folder().string());
    const std::filesystem::path open = folder() / "com.example.open" / "instance";
    std::filesystem::create_directories(open);
    std::filesystem::permissions(open.parent_path(), std::filesystem::perms::owner_all);
    std::filesystem::permissions(open, std::filesystem::perms(0777));
    std::ofstream(open / "instance.lock") << "";
    ::chmod((open / "instance.lock").c_str(), 0666);

    Result<std::filesystem::path> made = instance_folder("com.example.open");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, open);
    struct stat status {};
    ASSERT_EQ(::stat(open.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    Result<InstanceClaim> first = SingleInstanceGuard::claim(*made, SecondStart{});
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*first));
}

// With or without a runtime folder of its own the guard lives in the user's state folder, which every
// session of the user shares; never in the shared temporary folder, whatever another account made there
// first.
TEST_F(SingleInstance, WithOrWithoutARuntimeFolderTheStateFolderHoldsIt) {
    ScopedVariable state("XDG_STATE_HOME", (folder() / "state").string());
    ScopedVariable temp("TMPDIR", (folder() / "tmp").string());
    std::filesystem::create_directories(folder() / "tmp" /
                                        ("com.example.program-" + std::to_string(::geteuid())));
    const std::filesystem::path shared = folder() / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms(0777));

    struct Case {
        const char* name;
        std::optional<std::string> runtime;
    };
    const std::filesystem::path own = folder() / "own runtime";
    std::filesystem::create_directory(own);
    std::filesystem::permissions(own, std::filesystem::perms::owner_all);
    const std::vector<Case> cases = {
        {"a runtime folder of the user's own", own.string()},
        {"no runtime folder", std::nullopt},
        {"a runtime folder others may write in", shared.string()},
        {"a runtime folder that does not exist", (folder() / "missing").string()},
        {"a file as the runtime folder", (folder() / "tmp" / "file").string()},
    };
    std::ofstream(folder() / "tmp" / "file") << "x";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable runtime("XDG_RUNTIME_DIR", c.runtime);
        Result<std::filesystem::path> made = instance_folder("com.example.program");
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, folder() / "state" / "com.example.program" / "instance");
        struct stat status {};
        ASSERT_EQ(::lstat(made->c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    }
    EXPECT_FALSE(std::filesystem::exists(shared / "com.example.program"));
    EXPECT_TRUE(std::filesystem::is_empty(own));
    EXPECT_TRUE(
        std::filesystem::is_empty(folder() / "tmp" / ("com.example.program-" + std::to_string(::geteuid()))));
}

// Two launchers meet through the claim of the program's name alone, also where the folder's path is far
// too long for a socket address.
TEST_F(SingleInstance, AFolderTooDeepForASocketPathStillServes) {
    std::filesystem::path deep = folder();
    while (deep.native().size() < 2 * sizeof(sockaddr_un::sun_path))
        deep /= "a-rather-long-folder-name";
    std::filesystem::create_directories(deep);
    std::filesystem::permissions(deep, std::filesystem::perms::owner_all);
    ScopedVariable state("XDG_STATE_HOME", deep.string());

    Result<InstanceClaim> first = claim_single_instance("com.example.deep");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*first));
    auto& guard = std::get<std::unique_ptr<SingleInstanceGuard>>(*first);
    Recorder recorder;
    guard->listen(recorder.callback());
    EXPECT_TRUE(std::filesystem::exists(deep / "com.example.deep" / "instance" / "instance.sock"));

    Result<InstanceClaim> second = claim_single_instance("com.example.deep");
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(std::holds_alternative<HandOver>(*second));
    EXPECT_EQ(std::get<HandOver>(*second), HandOver::Delivered);
    EXPECT_EQ(recorder.taken().size(), 1u);
    guard.reset();
    EXPECT_FALSE(std::filesystem::exists(deep / "com.example.deep" / "instance" / "instance.sock"));
}

// Where no place serves, the claim fails with every place's reason, for the one line the launcher prints
// before it starts anyway.
TEST_F(SingleInstance, WhereNoPlaceServesTheClaimSaysWhy) {
    std::ofstream(folder() / "file") << "x";
    ScopedVariable runtime("XDG_RUNTIME_DIR", (folder() / "file").string());
    ScopedVariable state("XDG_STATE_HOME", (folder() / "file" / "state").string());
    ScopedVariable cache("XDG_CACHE_HOME", (folder() / "file" / "cache").string());
    Result<InstanceClaim> claimed = claim_single_instance("com.example.program");
    ASSERT_FALSE(claimed);
    EXPECT_NE(claimed.error().find((folder() / "file").string()), std::string::npos) << claimed.error();
    EXPECT_NE(claimed.error().find("; "), std::string::npos) << claimed.error();
    EXPECT_EQ(claimed.error().find('\n'), std::string::npos);
}

// Sets the process's umask for one test and puts the old one back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

mode_t mode_of(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Whatever the umask, the folders the guard makes for itself are private, so it serves in them at once:
// a second start is handed to the first. A program folder an older launcher made under umask 002 is
// closed to others and serves too.
TEST_F(SingleInstance, UnderAnyUmaskTheFoldersMadeArePrivateAndTheGuardServes) {
    ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    struct Case {
        const char* name;
        mode_t umask;
        // Made before the claim, under that umask: the program folder an older launcher left.
        bool program_folder_there = false;
    };
    const std::vector<Case> cases = {
        {"umask 002", 002},
        {"umask 000", 000},
        {"umask 022", 022},
        {"umask 077", 077},
        // Takes the owner's own write bit: every folder and file the guard makes would be read-only.
        {"umask 0277", 0277},
        {"umask 002 and a program folder made under it", 002, true},
        {"umask 000 and a program folder made under it", 000, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path home = folder() / ("home-" + std::to_string(round++));
        const std::filesystem::path state = home / ".local" / "state";
        ScopedVariable state_home("XDG_STATE_HOME", state.string());
        // The home is the player's, made before, whatever the launcher's umask.
        std::filesystem::create_directory(home);
        ScopedUmask mask(c.umask);
        if (c.program_folder_there) {
            std::filesystem::create_directories(state / "com.example.program");
        }

        Result<InstanceClaim> first = claim_single_instance("com.example.program");
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*first));
        Recorder recorder;
        std::get<std::unique_ptr<SingleInstanceGuard>>(*first)->listen(recorder.callback());
        const std::vector<std::filesystem::path> made = {state / "com.example.program",
                                                         state / "com.example.program" / "instance"};
        for (const std::filesystem::path& path : made) {
            SCOPED_TRACE(path.string());
            EXPECT_EQ(mode_of(path), 0700u);
        }
        if (!c.program_folder_there) {
            EXPECT_EQ(mode_of(home / ".local"), 0700u);
            EXPECT_EQ(mode_of(state), 0700u);
        }

        Result<InstanceClaim> second = claim_single_instance("com.example.program");
        ASSERT_TRUE(second) << second.error();
        ASSERT_TRUE(std::holds_alternative<HandOver>(*second));
        EXPECT_EQ(std::get<HandOver>(*second), HandOver::Delivered);
        EXPECT_EQ(recorder.taken().size(), 1u);

        // The next run finds the files this one left, made under the same umask, and takes the guard.
        std::get<std::unique_ptr<SingleInstanceGuard>>(*first).reset();
        Result<InstanceClaim> next = claim_single_instance("com.example.program");
        ASSERT_TRUE(next) << next.error();
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*next));
    }
}

// A start from a session with the runtime folder `runtime` and one from a session without meet, whichever
// comes first: each time the second is handed to the first; `check` runs while both still hold.
void expect_sessions_meet(
    const std::filesystem::path& runtime, const std::function<void()>& check = [] {}) {
    struct Case {
        const char* name;
        std::optional<std::string> first;
        std::optional<std::string> second;
    };
    const std::vector<Case> cases = {
        {"the first with a runtime folder", runtime.string(), std::nullopt},
        {"the first without one", std::nullopt, runtime.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ScopedVariable> first_session(std::in_place, "XDG_RUNTIME_DIR", c.first);
        Result<InstanceClaim> first = claim_single_instance("com.example.program");
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*first));
        Recorder recorder;
        std::get<std::unique_ptr<SingleInstanceGuard>>(*first)->listen(recorder.callback());
        first_session.reset();

        ScopedVariable second_session("XDG_RUNTIME_DIR", c.second);
        Result<InstanceClaim> second = claim_single_instance("com.example.program");
        ASSERT_TRUE(second) << second.error();
        ASSERT_TRUE(std::holds_alternative<HandOver>(*second));
        EXPECT_EQ(std::get<HandOver>(*second), HandOver::Delivered);
        EXPECT_EQ(recorder.taken().size(), 1u);
        check();
    }
}

// A start from a session with a runtime folder and one from a session without meet, whichever comes first.
TEST_F(SingleInstance, StartsWithAndWithoutARuntimeFolderMeetInEitherOrder) {
    ScopedVariable state("XDG_STATE_HOME", (folder() / "state").string());
    const std::filesystem::path runtime = folder() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    expect_sessions_meet(runtime);
}

// Where the state folder cannot serve (read-only, say, or a ~/.local the user does not own), a start from a
// session with a runtime folder and one from a session without still meet, in the folder both agree on,
// whichever comes first; the runtime folder stays unused.
TEST_F(SingleInstance, WhereTheStateFolderCannotServeStartsWithAndWithoutARuntimeFolderStillMeet) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes in a read-only folder";
    }
    const std::filesystem::path locked = folder() / "locked";
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(locked, std::filesystem::perms(0500));
    ScopedVariable state("XDG_STATE_HOME", (locked / "state").string());
    ScopedVariable cache("XDG_CACHE_HOME", (folder() / "cache").string());
    const std::filesystem::path runtime = folder() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    expect_sessions_meet(runtime, [&] { EXPECT_TRUE(std::filesystem::is_empty(runtime)); });
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

} // namespace
} // namespace ulvenard::framework::gtk
