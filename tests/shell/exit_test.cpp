// The launcher's exit against a loopback HTTPS stand-in of the friends service: closing the window
// withdraws a reported presence with one short request, sends nothing when there is nothing to withdraw
// or the token cache is busy, gives up on a service that never answers, and ends the process cleanly
// while work still runs on other threads, taking the children that work waits for with it.

#include "friends_stand_in.hpp"
#include "shell_driver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

namespace ulvenard::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view TOKEN = "header.payload.signature";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LauncherExit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display";
        Result<TempFolder> folder = TempFolder::create(std::filesystem::temp_directory_path(), "shell-exit-");
        ASSERT_TRUE(folder) << folder.error();
        m_folder.emplace(std::move(*folder));
    }

    const std::filesystem::path& folder() const { return m_folder->path(); }

    static std::vector<std::string> friends_arguments(const FriendsStandIn& service,
                                                      std::vector<std::string> more) {
        std::vector<std::string> arguments = {"--friends-base", service.base(), "--friends-ca",
                                              service.certificate().string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

private:
    std::optional<TempFolder> m_folder;
};

TEST_F(LauncherExit, ClosingWithdrawsThePresenceOnlyWhenOneWasReportedAndATokenIsFree) {
    struct Case {
        const char* name;
        std::vector<std::string> state;
        PresenceReport reports;
        bool first_report; // the presence task reports before the window closes
        bool withdrawn;
    };
    const std::string token(TOKEN);
    const std::vector<Case> cases = {
        {"reported by the presence task", {"--token", token}, PresenceReport::Accept, true, true},
        {"reported, the service refusing reports since",
         {"--presence-reported", "--token", token},
         PresenceReport::Refuse,
         false,
         true},
        {"never reported", {"--token", token}, PresenceReport::Refuse, false, false},
        {"token cache held by a sign-in",
         {"--presence-reported", "--token", token, "--hold-token-cache"},
         PresenceReport::Accept,
         false,
         false},
        {"no token cached", {"--presence-reported"}, PresenceReport::Accept, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directory(folder() / c.name);
        // A request where none is due would hang at the stand-in and show in the count.
        FriendsStandIn service(folder() / c.name, c.reports,
                               c.withdrawn ? PresenceEnd::Answer : PresenceEnd::NeverAnswer);
        TestHome home;
        RunningLauncher launcher(home, friends_arguments(service, c.state));
        ASSERT_TRUE(launcher.wait_ready());
        if (c.first_report) {
            // The presence task reports as soon as the window is up, with the cached token.
            ASSERT_TRUE(service.wait_for_presence_report());
        }
        launcher.close_input();
        std::optional<platform::ExitStatus> ended = launcher.wait_exit();
        ASSERT_TRUE(ended) << "the launcher did not end";
        EXPECT_EQ(ended->code, 0);

        std::vector<RecordedRequest> ends = service.presence_ends();
        ASSERT_EQ(ends.size(), c.withdrawn ? 1u : 0u);
        if (!c.withdrawn) {
            continue;
        }
        EXPECT_EQ(ends[0].method, "DELETE");
        EXPECT_EQ(ends[0].path, "/v1/launcher/presence");
        EXPECT_EQ(ends[0].authorization, "Bearer " + token);
        EXPECT_EQ(ends[0].content_type, "application/json");
        nlohmann::json body = nlohmann::json::parse(ends[0].body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << ends[0].body;
        EXPECT_EQ(body.size(), 1u) << ends[0].body;
        ASSERT_TRUE(body.contains("session") && body["session"].is_string()) << ends[0].body;
        std::string session = body["session"].get<std::string>();
        EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{32}"))) << ends[0].body;
        // The same session the presence task reported.
        for (const RecordedRequest& report : service.presence_reports()) {
            EXPECT_EQ(report.body, ends[0].body);
        }
    }
}

TEST_F(LauncherExit, WaitsForTheWithdrawalsHeadersAndAtMostTwoSeconds) {
    struct Case {
        const char* name;
        PresenceEnd answer;
        long at_least_ms;
        long below_ms;
    };
    // The stand-in holds an unanswered request, and a late body, until it is dropped after the launcher's
    // end, so an end before that is the launcher's own doing. A request that had its whole limit cannot
    // have been dropped sooner than that less the time the request took to arrive; an end that waited for
    // the body, or the whole limit, comes after 1.5 s even so, whatever the window's own tear-down takes.
    const std::vector<Case> cases = {
        {"headers at once, the body 5 s later", PresenceEnd::LateBody, 0, 1500},
        {"never answers", PresenceEnd::NeverAnswer, 1500, 3500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directory(folder() / c.name);
        FriendsStandIn service(folder() / c.name, PresenceReport::Accept, c.answer);
        TestHome home;
        RunningLauncher launcher(
            home, friends_arguments(service, {"--presence-reported", "--token", std::string(TOKEN)}));
        ASSERT_TRUE(launcher.wait_ready());
        launcher.close_input();
        ASSERT_TRUE(service.wait_for_presence_end());
        Clock::time_point sent = Clock::now();
        std::optional<platform::ExitStatus> ended = launcher.wait_exit();
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        ASSERT_TRUE(ended) << "the launcher waited for the service without end";
        EXPECT_EQ(ended->code, 0);
        EXPECT_EQ(service.presence_ends().size(), 1u);
        EXPECT_GE(waited.count(), c.at_least_ms) << "ended " << waited.count() << " ms after the request";
        EXPECT_LT(waited.count(), c.below_ms) << "ended " << waited.count() << " ms after the request";
    }
}

// A logout, a shutdown, a closed terminal and Ctrl+C end the launcher as closing its window does: the window
// state is written, the reported presence is withdrawn, and the process ends with exit code 0.
TEST_F(LauncherExit, TheSessionsSignalsEndItAsClosingTheWindowDoes) {
    struct Case {
        const char* name;
        int signal;
    };
    const std::vector<Case> cases = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
    const std::string token(TOKEN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directory(folder() / c.name);
        FriendsStandIn service(folder() / c.name, PresenceReport::Accept, PresenceEnd::Answer);
        TestHome home;
        RunningLauncher launcher(home, friends_arguments(service, {"--token", token}));
        ASSERT_TRUE(launcher.wait_ready());
        ASSERT_TRUE(service.wait_for_presence_report());
        ASSERT_FALSE(std::filesystem::exists(home.state_file()));
        ASSERT_EQ(::kill(launcher.pid(), c.signal), 0);
        std::optional<platform::ExitStatus> ended = launcher.wait_exit();
        ASSERT_TRUE(ended) << "the launcher did not end";
        EXPECT_FALSE(ended->signal) << "ended by the signal itself";
        EXPECT_EQ(ended->code, 0);
        nlohmann::json state = nlohmann::json::parse(read_text(home.state_file()), nullptr, false);
        ASSERT_TRUE(state.is_object() && state.contains("main")) << read_text(home.state_file());
        EXPECT_TRUE(state["main"].contains("width") && state["main"].contains("height")) << state.dump();
        std::vector<RecordedRequest> ends = service.presence_ends();
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].method, "DELETE");
        EXPECT_EQ(ends[0].authorization, "Bearer " + token);
        EXPECT_EQ(service.log().back(), "DELETE /v1/launcher/presence");
    }
}

// A sign-in helper that tells the test its process id through a FIFO and then never answers.
std::filesystem::path write_stalling_helper(const std::filesystem::path& folder,
                                            const std::filesystem::path& fifo) {
    std::filesystem::path helper = folder / "stalling-helper";
    std::ofstream(helper) << "#!/bin/sh\necho $$ > '" << fifo.string() << "'\nexec sleep 600\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    return helper;
}

std::optional<pid_t> read_pid(const std::filesystem::path& fifo) {
    platform::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!reader) {
        return std::nullopt;
    }
    std::string text;
    Clock::time_point deadline = Clock::now() + SAFETY_LIMIT;
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd entry{reader.get(), POLLIN, 0};
        ::poll(&entry, 1, 200);
        char buffer[64];
        ssize_t got = ::read(reader.get(), buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    if (text.find('\n') == std::string::npos) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(text));
}

// From the window's close to the process's end, with what the stand-in saw. Nothing the exit does waits
// for the presence task: with nothing to withdraw it ends at once, and a withdrawal goes out at once beside
// a report the service still holds. The held requests are let go only when the stand-in is dropped, after
// the launcher's end, so an exit that waited for them would take its whole 2 s limit.
TEST_F(LauncherExit, NeverWaitsForThePresenceTask) {
    struct Case {
        const char* name;
        std::vector<std::string> state;
        PresenceReport reports;
        bool stalling_sign_in;        // the presence task signs in with a helper that never answers
        bool report_held;             // the window closes once the service holds the task's report
        std::vector<std::string> log; // the stand-in's, after the launcher's end
    };
    const std::string token(TOKEN);
    const std::string held_report = "PUT /v1/launcher/presence (held)";
    const std::string withdrawal = "DELETE /v1/launcher/presence";
    const std::vector<Case> cases = {
        {"token cache held by a sign-in",
         {"--presence-reported", "--token", token, "--hold-token-cache"},
         PresenceReport::Accept,
         false,
         false,
         {}},
        {"the presence task's sign-in hanging",
         {"--presence-reported"},
         PresenceReport::Accept,
         true,
         false,
         {}},
        {"a first report slow, nothing reported yet",
         {"--token", token},
         PresenceReport::Hold,
         false,
         true,
         {held_report}},
        {"a later report slow, presence reported, a token cached",
         {"--presence-reported", "--token", token},
         PresenceReport::Hold,
         false,
         true,
         {held_report, withdrawal}},
    };
    std::string table = "| case | close to end (ms) | the stand-in's log |\n|---|---|---|\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Named by number: the helper's script quotes its paths, and a name may hold a quote.
        std::filesystem::path here = folder() / ("case-" + std::to_string(i));
        std::filesystem::create_directory(here);
        std::vector<std::string> arguments = c.state;
        std::filesystem::path fifo = here / "helper-pid";
        if (c.stalling_sign_in) {
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            arguments.push_back("--sign-in-helper");
            arguments.push_back(write_stalling_helper(here, fifo).string());
        }
        std::optional<long> waited_ms;
        std::vector<std::string> log;
        {
            FriendsStandIn service(here, c.reports, PresenceEnd::Answer);
            TestHome home;
            RunningLauncher launcher(home, friends_arguments(service, arguments));
            ASSERT_TRUE(launcher.wait_ready());
            if (c.stalling_sign_in) {
                ASSERT_TRUE(read_pid(fifo)) << "the sign-in helper did not start";
            }
            if (c.report_held) {
                ASSERT_TRUE(service.wait_for_presence_reports(1));
            }
            Clock::time_point closed = Clock::now();
            launcher.close_input();
            std::optional<platform::ExitStatus> ended = launcher.wait_exit();
            ASSERT_TRUE(ended) << "the launcher did not end";
            EXPECT_EQ(ended->code, 0);
            waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count();
            log = service.log();
        }
        std::string shown;
        for (const std::string& line : log) {
            shown += (shown.empty() ? "" : "; ") + line;
        }
        table += "| " + std::string(c.name) + " | " + std::to_string(*waited_ms) + " | " +
                 (shown.empty() ? "nothing" : shown) + " |\n";
        EXPECT_EQ(log, c.log);
        // Well under the 2 s an exit that waited for the presence task would have taken.
        EXPECT_LT(*waited_ms, 1500) << "ended " << *waited_ms << " ms after the window closed";
    }
    std::printf("%s", table.c_str());
}

TEST_F(LauncherExit, EndsCleanlyWhileASignInIsUnderWayAndTakesTheHelperWithIt) {
    // Orphans of the launcher come to this process, so the helper's end can be waited for here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::filesystem::path fifo = folder() / "helper-pid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::path helper = write_stalling_helper(folder(), fifo);
    FriendsStandIn service(folder(), PresenceReport::Accept, PresenceEnd::Answer);
    TestHome home;
    // The presence task asks for a token as soon as the window is up; its sign-in starts the helper and
    // waits for it, and a page's Friends call meanwhile waits behind it.
    RunningLauncher launcher(home, friends_arguments(service, {"--sign-in-helper", helper.string()}));
    ASSERT_TRUE(launcher.wait_ready());
    std::optional<pid_t> helper_pid = read_pid(fifo);
    ASSERT_TRUE(helper_pid) << "the sign-in helper did not start";
    platform::UniqueFd helper_process(static_cast<int>(::syscall(SYS_pidfd_open, *helper_pid, 0)));
    ASSERT_TRUE(helper_process) << "the sign-in helper ended before the window closed";

    launcher.close_input();
    std::optional<platform::ExitStatus> ended = launcher.wait_exit();
    ASSERT_TRUE(ended) << "the launcher did not end while a body ran";
    EXPECT_EQ(ended->code, 0);
    EXPECT_FALSE(ended->signal);

    pollfd entry{helper_process.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(SAFETY_LIMIT).count())), 1)
        << "the sign-in helper outlived the launcher";
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*helper_pid), &info, WEXITED), 0);
    EXPECT_EQ(info.si_code, CLD_KILLED);
    EXPECT_EQ(info.si_status, SIGKILL);
}

} // namespace
} // namespace ulvenard::testing
