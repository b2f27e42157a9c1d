// The built helper as the launcher meets it: a child process with piped standard streams, scripted through
// its stand-in SDK, whose call log shows what the helper asked of the SDK.

#include "scenario.hpp"
#include "stand_in.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;

// Owns a unique folder made by mkdtemp under the system temp directory and removes it with all its
// contents on destruction. Copying is deleted so that two owners never remove the same folder.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "friends-auth-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so the pattern holds the folder's real name
        // afterwards.
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        m_path = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A move-only owner of a file descriptor; -1 means it owns none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    // reset closes the descriptor held so far before taking the other's, so nothing leaks on
    // assignment.
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    // Closes the current descriptor only if one is open, then adopts fd, which may be -1.
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

struct PipeEnds {
    Fd read;
    Fd write;
};

// O_CLOEXEC keeps the pipe ends out of the child. The three ends dup2'd onto 0, 1 and 2 lose that
// flag and stay open in it.
PipeEnds make_pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {Fd(fds[0]), Fd(fds[1])};
}

// Writes until every byte is out, resuming after partial writes and retrying on EINTR. Any other
// error or a zero-byte write returns false; with SIGPIPE ignored, a closed reader shows up as an
// error here.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// With no program given, the built helper is run.
struct Launch {
    fs::path program = ULVENARD_FRIENDS_AUTH_PATH;
    std::optional<fs::path> scenario = std::nullopt;
    // Written one after the other; each next piece only once the helper has read the one before.
    std::vector<std::string> input = {};
    // The reading end of standard output is closed before any input is sent.
    bool close_stdout_first = false;
    // Entries "NAME=value" of the helper's environment besides the scenario.
    std::vector<std::string> environment = {};
};

// exit_code stays -1 when spawning failed or the child did not exit normally; signal stays 0
// unless a signal ended it.
struct Outcome {
    int exit_code = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// WNOHANG returns at once and WNOWAIT leaves the child unreaped, so the later waitpid can still
// collect its status.
bool child_has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Spawns the program with three pipes, feeds the input pieces, closes stdin, drains stdout and
// stderr until both end, then reaps the child. The result holds its exit code or signal and both
// outputs.
Outcome run_helper(const Launch& launch) {
    // Our side must survive a helper that stops reading early.
    ::signal(SIGPIPE, SIG_IGN);
    PipeEnds in = make_pipe();
    PipeEnds out = make_pipe();
    PipeEnds err = make_pipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    // Closes every descriptor from 3 up in the child, so it holds only its three standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The helper must ignore SIGPIPE by itself, so it starts with the default action, as from any parent.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    // An empty mask keeps signals blocked in the spawning thread from staying blocked in the
    // helper.
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string program = launch.program.string();
    std::vector<std::string> environment = launch.environment;
    // envp holds only these entries, so the helper inherits nothing else from the test's
    // environment.
    if (launch.scenario)
        environment.push_back("ULVENARD_SDK_SCENARIO=" + launch.scenario->string());
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};

    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    Outcome outcome;
    EXPECT_EQ(spawned, 0) << "cannot start " << program;
    if (spawned != 0)
        return outcome;
    // The parent drops the child's ends. Otherwise stdout and stderr would never reach
    // end-of-file, and the helper would never see its stdin end.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    // With no reader left, the helper's first write to stdout fails, which the closed-stdout token
    // case relies on.
    if (launch.close_stdout_first)
        out.read.reset();

    // Between pieces, waits until the pipe holds no unread bytes, so each piece reaches the helper
    // in a separate read. The waiting ends early if the child has ended, so bytes a dead helper
    // will never read cause no endless spin.
    for (std::size_t i = 0; i < launch.input.size(); ++i) {
        if (!write_all(in.write.get(), launch.input[i]))
            break;
        if (i + 1 == launch.input.size())
            break;
        int queued = 1;
        while (::ioctl(in.write.get(), FIONREAD, &queued) == 0 && queued > 0 && !child_has_ended(pid))
            ::sched_yield();
    }
    // Closing the write end is how the helper learns its input is complete.
    in.write.reset();

    // Both outputs are polled together, so a helper filling one pipe can never deadlock against a
    // read blocked on the other.
    std::array<pollfd, 2> streams{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&outcome.out, &outcome.err};
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        if (::poll(streams.data(), streams.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            ADD_FAILURE() << "poll failed";
            break;
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0)
                continue;
            std::array<char, 8192> chunk;
            ssize_t got = ::read(streams[i].fd, chunk.data(), chunk.size());
            // A read of 0 (end of file) or an error other than EINTR retires the stream. A
            // negative fd makes poll skip it, and the loop ends when both are retired.
            if (got > 0)
                sinks[i]->append(chunk.data(), static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                streams[i].fd = -1;
        }
    }
    int status = 0;
    // Reaps the child, retrying when interrupted by a signal.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    return outcome;
}

// A scenario file and the call log it names, in one fresh folder.
class Script {
public:
    // Writes the scenario with its log entry pointing into the same folder. The default empty
    // object gives a scenario with nothing but the log.
    explicit Script(json scenario = json::object()) {
        scenario["log"] = log_path().string();
        std::ofstream(path()) << scenario.dump();
    }
    fs::path path() const { return m_folder.path() / "scenario.json"; }
    fs::path log_path() const { return m_folder.path() / "calls.jsonl"; }

    bool log_exists() const { return fs::exists(log_path()); }
    // The log holds one JSON object per line.
    std::vector<json> log() const {
        std::vector<json> entries;
        std::ifstream file(log_path());
        for (std::string line; std::getline(file, line);)
            entries.push_back(json::parse(line));
        return entries;
    }
    // The calls in order, ticks left out.
    std::vector<std::string> calls() const {
        std::vector<std::string> names;
        for (const json& entry : log())
            if (entry.contains("call") && entry["call"] != "EOS_Platform_Tick")
                names.push_back(entry["call"]);
        return names;
    }
    // Counts log entries carrying a misuse key; the tests require zero.
    std::size_t misuses() const {
        std::size_t count = 0;
        for (const json& entry : log())
            count += entry.contains("misuse") ? 1 : 0;
        return count;
    }
    // Returns a JSON null when the call never appears, so callers can check is_object before
    // reading fields.
    json first(std::string_view call) const {
        for (const json& entry : log())
            if (entry.contains("call") && entry["call"] == call)
                return entry;
        return nullptr;
    }

private:
    TempFolder m_folder;
};

// LF between values and none after the last: three values give two LFs.
std::string join(const std::vector<std::string>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i ? "\n" : "") + values[i];
    return text;
}

const std::string DEFAULT_TOKEN = ulvenard::sdk_stand_in::TokenAnswer{}.text;
// Each value is 14 bytes, long enough to be searched for on standard error.
const std::vector<std::string> SETTINGS = {"product-4c1e9a", "sandbox-77d0b2", "deployment-e3a5f8",
                                           "clientid-0b9c64", "clientsecret-5f2d71"};

// Whatever happens, no setting and no token may show on standard error.
void expect_no_secret_in(const std::string& err, const std::vector<std::string>& settings,
                         const std::string& token = DEFAULT_TOKEN) {
    for (const auto& value : settings) {
        // Values under 6 bytes are skipped, since such short text could turn up in an error line
        // by chance.
        if (value.size() >= 6) {
            EXPECT_EQ(err.find(value), std::string::npos) << "a setting showed on standard error";
        }
    }
    EXPECT_EQ(err.find(token), std::string::npos) << "the token showed on standard error";
}

// Keeps the last count names, or all of them when there are fewer.
std::vector<std::string> tail(std::vector<std::string> names, std::size_t count) {
    if (names.size() > count)
        names.erase(names.begin(), names.end() - static_cast<std::ptrdiff_t>(count));
    return names;
}

const std::string CONFIGURATION_LINE = "Ulvenard Friends configuration: EOS_InvalidParameters\n";
const std::vector<std::string> FULL_CLEAN_UP = {"EOS_Platform_Release", "EOS_Shutdown"};

// Five 256-byte values joined by four LFs make 1,284 bytes and are accepted; one byte more, or no
// input, exits 2 without touching the SDK. A wrong LF layout exits 3 after only asking the SDK to
// name a result. Bytes after a zero inside the fifth value are dropped, so SETTINGS arrives as it
// is.
TEST(HelperInput, EachInputLayoutGivesItsOutcome) {
    const std::vector<std::string> full = {std::string(256, 'p'), std::string(256, 's'),
                                           std::string(256, 'd'), std::string(256, 'c'),
                                           std::string(256, 'x')};
    // Bytes a reader might be tempted to trim or decode all go to the SDK untouched.
    const std::vector<std::string> raw = {" product ", "\"sandbox\"", "dep\r",
                                          "\t\xff\x80"
                                          "client",
                                          "secret=with spaces "};
    struct Case {
        const char* name;
        std::string input;
        int exit_code;
        std::string err;
        // Values the SDK must have seen; empty when it must not have been started.
        std::vector<std::string> seen;
        // Whether the SDK may have been touched at all.
        bool sdk_touched;
    };
    const std::vector<Case> cases = {
        {"empty", "", 2, "", {}, false},
        {"1,285 bytes", join(full) + "x", 2, "", {}, false},
        {"five values of 256 bytes", join(full), 0, "", full, true},
        {"bytes passed as they are", join(raw), 0, "", raw, true},
        {"LF after the fifth value", join(SETTINGS) + "\n", 3, CONFIGURATION_LINE, {}, true},
        {"leading LF", "\n" + join(SETTINGS), 3, CONFIGURATION_LINE, {}, true},
        {"two LFs in a row", "product-4c1e9a\n\nsandbox-77d0b2\nd\nc\ns", 3, CONFIGURATION_LINE, {}, true},
        {"four lines",
         join({SETTINGS[0], SETTINGS[1], SETTINGS[2], SETTINGS[3]}),
         3,
         CONFIGURATION_LINE,
         {},
         true},
        {"six lines", join(SETTINGS) + "\nextra-line-3d", 3, CONFIGURATION_LINE, {}, true},
        {"zero byte before the fourth LF",
         "product-4c1e9a\nsandbox-77d0b2\nd\0\nc\ns"s,
         3,
         CONFIGURATION_LINE,
         {},
         true},
        {"zero byte inside the fifth value", join(SETTINGS) + "\0\nafter-the-zero-9e"s, 0, "", SETTINGS,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh script per case, so no case reads another's log.
        Script script;
        Outcome outcome = run_helper({.scenario = script.path(), .input = {c.input}});
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.out, c.exit_code == 0 ? DEFAULT_TOKEN : "");
        // When no values reach the SDK, the full SETTINGS list is still searched for on standard
        // error.
        expect_no_secret_in(outcome.err, c.seen.empty() ? SETTINGS : c.seen);
        if (!c.sdk_touched) {
            EXPECT_FALSE(script.log_exists()) << "the SDK was called";
            continue;
        }
        if (c.seen.empty()) {
            // Only the result's name was asked for; nothing was created, so nothing is cleaned up.
            EXPECT_EQ(script.calls(), std::vector<std::string>{"EOS_EResult_ToString"});
            continue;
        }
        json platform = script.first("EOS_Platform_Create");
        ASSERT_TRUE(platform.is_object());
        using ulvenard::sdk_stand_in::log_text;
        EXPECT_EQ(log_text(platform["ProductId"]), c.seen[0]);
        EXPECT_EQ(log_text(platform["SandboxId"]), c.seen[1]);
        EXPECT_EQ(log_text(platform["DeploymentId"]), c.seen[2]);
        EXPECT_EQ(log_text(platform["ClientId"]), c.seen[3]);
        EXPECT_EQ(log_text(platform["ClientSecret"]), c.seen[4]);
        EXPECT_EQ(script.misuses(), 0u);
    }
}

// Pieces of 7, 30 and the remaining bytes must be joined into the same five values as one write,
// so reading stops only when stdin ends.
TEST(HelperInput, SettingsArrivingInPiecesAreReadWhole) {
    Script script;
    std::string input = join(SETTINGS);
    Outcome outcome = run_helper(
        {.scenario = script.path(), .input = {input.substr(0, 7), input.substr(7, 30), input.substr(37)}});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, DEFAULT_TOKEN);
    EXPECT_EQ(script.first("EOS_Platform_Create")["ClientSecret"], SETTINGS[4]);
}

// Each failing step exits 3 with its named line, and clean-up releases only what was created.
// Nothing is released after a failed initialization, only the shutdown runs without a platform,
// and release then shutdown run after that.
TEST(HelperSteps, EachStepEndsAsTheProtocolSays) {
    struct Case {
        const char* name;
        json scenario;
        int exit_code;
        std::string err;
        std::vector<std::string> clean_up;
    };
    const std::vector<Case> cases = {
        {"initialization fails",
         {{"initialize", 1}},
         3,
         "Ulvenard Friends SDK initialization: EOS_NoConnection\n",
         {}},
        {"no platform",
         {{"platform", false}},
         3,
         "Ulvenard Friends SDK configuration: EOS_InvalidParameters\n",
         {"EOS_Shutdown"}},
        {"device ID fails",
         {{"device_id", {{"result", 1}}}},
         3,
         "Ulvenard Friends device ID: EOS_NoConnection\n",
         FULL_CLEAN_UP},
        {"device ID already there", {{"device_id", {{"result", 24}}}}, 0, "", FULL_CLEAN_UP},
        {"new user created", {{"login", {{"result", 3}, {"continuance", true}}}}, 0, "", FULL_CLEAN_UP},
        {"no user and no continuance",
         {{"login", {{"result", 3}}}},
         3,
         "Ulvenard Friends device sign-in: EOS_InvalidUser\n",
         FULL_CLEAN_UP},
        {"user creation fails",
         {{"login", {{"result", 3}, {"continuance", true}}}, {"create_user", {{"result", 1}}}},
         3,
         "Ulvenard Friends create user: EOS_NoConnection\n",
         FULL_CLEAN_UP},
        {"expiry renews the login first",
         {{"expiry", {{"after_ticks", 0}}}, {"login", json::array({json::object(), {{"delay", 3}}})}},
         0,
         "",
         FULL_CLEAN_UP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(c.scenario);
        Outcome outcome = run_helper({.scenario = script.path(), .input = {join(SETTINGS)}});
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.out, c.exit_code == 0 ? DEFAULT_TOKEN : "");
        expect_no_secret_in(outcome.err, SETTINGS);
        auto calls = script.calls();
        // Result-naming calls come at many points and would shift the tail comparison, so they are
        // dropped first.
        std::erase(calls, "EOS_EResult_ToString");
        EXPECT_EQ(tail(calls, c.clean_up.size()), c.clean_up);
        // When initialization fails, it must be the only call made.
        if (c.clean_up.empty()) {
            EXPECT_EQ(calls, std::vector<std::string>{"EOS_Initialize"});
        }
        EXPECT_EQ(script.misuses(), 0u);
    }
}

// Without a scenario file the run still reaches the device-ID step and fails there with exit 3 and
// no token.
TEST(HelperSteps, WithoutScenarioTheUnreachableServiceFailsTheDeviceId) {
    Outcome outcome = run_helper({.input = {join(SETTINGS)}});
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_EQ(outcome.err, "Ulvenard Friends device ID: EOS_NoConnection\n");
    EXPECT_EQ(outcome.out, "");
}

// A token of 4,096 bytes is written whole with no line end. An empty, null, 4,097-byte or
// failed-copy token, or a closed stdout, gives exit 4 and one error line, never a signal death.
TEST(HelperToken, OnlyAWholeTokenIsWritten) {
    const std::string longest = ulvenard::sdk_stand_in::token_of_length(4096);
    const std::string too_long = ulvenard::sdk_stand_in::token_of_length(4097);
    struct Case {
        const char* name;
        json token;
        bool close_stdout_first;
        int exit_code;
        std::string secret;
    };
    const std::vector<Case> cases = {
        {"4,096 bytes", {{"text", longest}}, false, 0, longest},
        {"empty", {{"text", ""}}, false, 4, DEFAULT_TOKEN},
        {"4,097 bytes", {{"text", too_long}}, false, 4, too_long},
        {"null token", {{"null", true}}, false, 4, DEFAULT_TOKEN},
        {"failing copy", {{"copy_result", 10}}, false, 4, DEFAULT_TOKEN},
        {"standard output closed", {{"text", longest}}, true, 4, longest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(json{{"token", c.token}});
        Outcome outcome = run_helper({.scenario = script.path(),
                                      .input = {join(SETTINGS)},
                                      .close_stdout_first = c.close_stdout_first});
        EXPECT_EQ(outcome.signal, 0) << "the helper was killed by a signal";
        EXPECT_EQ(outcome.exit_code, c.exit_code);
        if (c.exit_code == 0) {
            EXPECT_EQ(outcome.out, c.secret) << "the token must come whole and without a line end";
            EXPECT_EQ(outcome.err, "");
        } else {
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, "Ulvenard Friends could not obtain an identity token.\n");
        }
        // The token is searched for on standard error even in the failing cases.
        expect_no_secret_in(outcome.err, SETTINGS, c.secret);
        EXPECT_EQ(tail(script.calls(), 2), FULL_CLEAN_UP);
        EXPECT_EQ(script.misuses(), 0u);
    }
}

// Copied alone, the helper must fail with no token. With the SDK library copied beside it, it gets
// as far as the device-ID step.
TEST(HelperPackaging, FindsItsSdkBesideItselfWhereverBothAre) {
    TempFolder folder;
    fs::copy_file(ULVENARD_FRIENDS_AUTH_PATH, folder.path() / "ulvenard-friends-auth");
    Outcome alone =
        run_helper({.program = folder.path() / "ulvenard-friends-auth", .input = {join(SETTINGS)}});
    EXPECT_NE(alone.exit_code, 0) << "the helper found an SDK that is not beside it";
    EXPECT_EQ(alone.out, "");

    fs::copy_file(ULVENARD_ONLINE_SERVICES_PATH,
                  folder.path() / fs::path(ULVENARD_ONLINE_SERVICES_PATH).filename());
    Outcome beside =
        run_helper({.program = folder.path() / "ulvenard-friends-auth", .input = {join(SETTINGS)}});
    EXPECT_EQ(beside.exit_code, 3);
    EXPECT_EQ(beside.err, "Ulvenard Friends device ID: EOS_NoConnection\n");
}

// The helper hands the product's settings to its SDK library, so a library of that name that the user's
// library search path offers must never be the one it loads, whether it runs from the build or from a
// folder it was copied to with its SDK.
TEST(HelperPackaging, ALibraryOfTheSdksNameOnTheSearchPathIsNotLoaded) {
    // The helper is run from the build and from a copy with its SDK beside it, each with the
    // decoy's folder on LD_LIBRARY_PATH.
    TempFolder copied;
    fs::copy_file(ULVENARD_FRIENDS_AUTH_PATH, copied.path() / "ulvenard-friends-auth");
    fs::copy_file(ULVENARD_ONLINE_SERVICES_PATH,
                  copied.path() / fs::path(ULVENARD_ONLINE_SERVICES_PATH).filename());
    const std::string decoys = fs::path(ULVENARD_DECOY_ONLINE_SERVICES_PATH).parent_path().string();
    // The decoy only tests anything if it has the SDK library's file name.
    ASSERT_EQ(fs::path(ULVENARD_DECOY_ONLINE_SERVICES_PATH).filename(),
              fs::path(ULVENARD_ONLINE_SERVICES_PATH).filename());
    for (const fs::path& helper :
         {fs::path(ULVENARD_FRIENDS_AUTH_PATH), copied.path() / "ulvenard-friends-auth"}) {
        SCOPED_TRACE(helper.string());
        Script script;
        Outcome outcome = run_helper({.program = helper,
                                      .scenario = script.path(),
                                      .input = {join(SETTINGS)},
                                      .environment = {"LD_LIBRARY_PATH=" + decoys}});
        // Empty standard error plus exit 0 rule out the decoy, which would have printed its line
        // and exited 97.
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.out, DEFAULT_TOKEN);
        EXPECT_EQ(tail(script.calls(), 2), FULL_CLEAN_UP);
    }
}

} // namespace
