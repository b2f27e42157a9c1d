// The presence task and the exit hook against the stand-in service: the first report at once, the pause
// after each cycle, the default profile when the service asks for one, and the one short withdrawal at exit.

#include "friends_service.hpp"
#include "social/presence.hpp"
#include "social/service_call.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

namespace ulvenard::friends_test {
namespace {

using namespace std::chrono_literals;
using social::Json;

const std::string SETUP_NEEDED = R"({"error":"Set up your Friends profile first."})";

// Stands in for the pause between cycles: records each pause and holds the task there until the test lets
// it go on, or until the task is stopped.
class CycleGate {
public:
    social::PresenceWait wait() {
        return [this](std::chrono::seconds pause, std::stop_token stop) {
            std::unique_lock lock(m_mutex);
            m_pauses.push_back(pause);
            m_changed.notify_all();
            m_changed.wait(lock, stop, [&] { return m_allowed > 0; });
            if (m_allowed > 0)
                --m_allowed;
        };
    }
    // The pauses so far, once there are `count` of them (or after a generous safety limit).
    std::vector<std::chrono::seconds> pauses(std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 60s, [&] { return m_pauses.size() >= count; });
        return m_pauses;
    }
    void next_cycle() {
        std::lock_guard lock(m_mutex);
        ++m_allowed;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex; // guards m_pauses and m_allowed
    std::condition_variable_any m_changed;
    std::vector<std::chrono::seconds> m_pauses;
    int m_allowed = 0;
};

std::vector<std::string> lines(const std::vector<SeenRequest>& seen) {
    std::vector<std::string> result;
    for (const SeenRequest& request : seen)
        result.push_back(request.method + " " + request.target +
                         (request.body.empty() ? "" : " " + request.body));
    return result;
}

std::string presence_line(const FriendsWorld& world) {
    return R"(PUT /v1/launcher/presence {"session":")" + world.social().session() + R"("})";
}

std::string profile_line(const FriendsWorld& world) {
    return R"(PUT /v1/profile {"avatar":")" + std::string(social::default_avatar(world.social().session())) +
           R"(","name":"","replace":false})";
}

TEST(Presence, CyclesReportAndPauseByTheirOutcome) {
    struct Case {
        std::string name;
        std::vector<CannedReply> replies;
        std::vector<std::string> requests; // "presence" or "profile"
        std::chrono::seconds pause;
        bool reported;
    };
    const std::vector<Case> cases = {
        {"reported", {{200, "{}"}}, {"presence"}, 45s, true},
        {"profile first",
         {{400, SETUP_NEEDED}, {200, "{}"}, {201, "{}"}},
         {"presence", "profile", "presence"},
         45s,
         true},
        {"profile refused",
         {{400, SETUP_NEEDED}, {500, R"({"error":"No."})"}},
         {"presence", "profile"},
         30s,
         false},
        {"profile asked again",
         {{400, SETUP_NEEDED}, {200, "{}"}, {400, SETUP_NEEDED}},
         {"presence", "profile", "presence"},
         30s,
         false},
        {"other service text",
         {{400, R"({"error":"Set up your Friends profile first")"}},
         {"presence"},
         30s,
         false},
        {"that text with more after it",
         {{400, R"({"error":"Set up your Friends profile first. It takes a minute."})"}},
         {"presence"},
         30s,
         false},
        {"that text with a space after it",
         {{400, R"({"error":"Set up your Friends profile first. "})"}},
         {"presence"},
         30s,
         false},
        {"that text after another",
         {{400, R"({"error":"Please: Set up your Friends profile first."})"}},
         {"presence"},
         30s,
         false},
        {"empty reply", {{204, ""}}, {"presence"}, 30s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FriendsWorld world;
        world.service.reply_in_turn(c.replies);
        CycleGate gate;
        social::PresenceTask task(world.app, gate.wait());
        // The first cycle runs as soon as the task starts, without any wait before it.
        EXPECT_EQ(gate.pauses(1), std::vector<std::chrono::seconds>{c.pause});
        std::vector<std::string> expected;
        for (const std::string& kind : c.requests)
            expected.push_back(kind == "presence" ? presence_line(world) : profile_line(world));
        EXPECT_EQ(lines(world.service.requests()), expected);
        EXPECT_EQ(world.social().presence_reported(), c.reported);
        for (const SeenRequest& seen : world.service.requests())
            EXPECT_EQ(seen.authorization, "Bearer " + std::string(SDK_TOKEN));
    }
}

TEST(Presence, LoopGoesOnAfterFailuresAndKeepsTheReportedMark) {
    FriendsWorld world;
    world.service.reply_in_turn({{200, "{}"}, {503, "down"}, {200, "{}"}});
    CycleGate gate;
    social::PresenceTask task(world.app, gate.wait());
    EXPECT_EQ(gate.pauses(1).back(), 45s);
    gate.next_cycle();
    EXPECT_EQ(gate.pauses(2).back(), 30s);
    EXPECT_TRUE(world.social().presence_reported());
    gate.next_cycle();
    EXPECT_EQ(gate.pauses(3).back(), 45s);
    EXPECT_EQ(world.service.requests().size(), 3u);
    EXPECT_EQ(world.sdk.helper_runs(), 1u);
}

TEST(Presence, FailedSignInIsAFailedCycle) {
    FriendsWorld world;
    world.sdk.write({{"device_id", {{"result", 1}}}});
    CycleGate gate;
    social::PresenceTask task(world.app, gate.wait());
    EXPECT_EQ(gate.pauses(1), std::vector<std::chrono::seconds>{30s});
    EXPECT_TRUE(world.service.requests().empty());
    EXPECT_FALSE(world.social().presence_reported());
}

class EndPresence : public ::testing::Test {
protected:
    // One successful report, as the presence task makes it, so that a token is cached.
    void report() { ASSERT_TRUE(social::report_presence(world.social())); }
    std::size_t deletes() const {
        std::size_t count = 0;
        for (const SeenRequest& seen : world.service.requests())
            count += seen.method == "DELETE" ? 1 : 0;
        return count;
    }

    FriendsWorld world;
};

TEST_F(EndPresence, WithdrawsTheReportWithTheCachedToken) {
    report();
    // A later failed report does not take the mark back.
    world.service.reply_in_turn({{503, "down"}, {200, R"({"ignored":true})"}});
    EXPECT_FALSE(social::report_presence(world.social()));
    social::end_presence(world.app);
    std::vector<SeenRequest> seen = world.service.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].method, "DELETE");
    EXPECT_EQ(seen[2].target, "/v1/launcher/presence");
    EXPECT_EQ(seen[2].authorization, "Bearer " + std::string(SDK_TOKEN));
    EXPECT_EQ(seen[2].content_type, "application/json");
    EXPECT_EQ(seen[2].body, R"({"session":")" + world.social().session() + R"("})");
}

TEST_F(EndPresence, NothingBeforeAnyReport) {
    // A token is cached by a page call, but presence was never reported.
    ASSERT_TRUE(
        call_friends_service(world.social(), {social::FriendsMethod::Get, "/v1/launcher/notifications", {}}));
    social::end_presence(world.app);
    EXPECT_EQ(deletes(), 0u);
}

TEST_F(EndPresence, NothingWhileASignInHoldsTheCache) {
    report();
    Signal held;
    Signal release;
    std::thread holder([&] {
        social::HeldTokenCache cache = world.social().lock_token_cache();
        held.open();
        release.wait();
    });
    held.wait();
    social::end_presence(world.app);
    release.open();
    holder.join();
    EXPECT_EQ(deletes(), 0u);
}

TEST_F(EndPresence, NothingAfterTheTokenWasDropped) {
    report();
    // The service refuses the token and the renewal fails: the cache holds the failure, no token.
    world.sdk.write({{"login", {{"result", 1}}}});
    world.service.reply_in_turn({{401, "{}"}});
    EXPECT_FALSE(call_friends_service(world.social(), {social::FriendsMethod::Get, "/v1/x", {}}));
    social::end_presence(world.app);
    EXPECT_EQ(deletes(), 0u);
}

TEST_F(EndPresence, GivesUpOnAServiceThatDoesNotAnswer) {
    report();
    // Shared with the handler, which may still be waking from it after this test body has ended.
    auto release = std::make_shared<Signal>();
    world.service.set_handler([release](const SeenRequest&) {
        release->wait();
        return CannedReply{};
    });
    std::size_t before = world.service.requests().size();
    // Returns by its own limit while the service still holds the request.
    social::end_presence(world.app);
    EXPECT_TRUE(world.service.wait_for_requests(before + 1));
    EXPECT_EQ(deletes(), 1u);
    release->open();
}

TEST(EndPresenceRace, NoReportStartsOnceTheWithdrawalHasBegun) {
    // A cycle is due every few milliseconds and each report takes its own while, so the exit meets the task
    // before, during and after a report; the withdrawal is slow, giving a task that went on time to report.
    // A report already on its way when the exit began may still arrive; nothing after it.
    std::mt19937 random(20261216);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        FriendsWorld world;
        unsigned report_ms = random() % 30;
        world.service.set_handler([report_ms](const SeenRequest& seen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(seen.method == "DELETE" ? 400 : report_ms));
            return CannedReply{200, "{}"};
        });
        social::PresenceTask task(
            world.app, [](std::chrono::seconds, std::stop_token) { std::this_thread::sleep_for(3ms); });
        ASSERT_TRUE(world.service.wait_for_requests(1));
        while (!world.social().presence_reported())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        social::end_presence(world.app);
        // Time for a task that did not stop to send what it would: several cycles' worth.
        std::this_thread::sleep_for(200ms);

        std::vector<std::string> methods;
        for (const SeenRequest& seen : world.service.requests())
            methods.push_back(seen.method);
        auto withdrawal = std::find(methods.begin(), methods.end(), "DELETE");
        ASSERT_NE(withdrawal, methods.end());
        EXPECT_LE(methods.end() - (withdrawal + 1), 1) << "reports went on after the withdrawal";
        EXPECT_EQ(std::count(methods.begin(), methods.end(), "DELETE"), 1);
    }
}

// The exit never waits for a presence report: with nothing to withdraw it returns at once, and a
// withdrawal goes out at once beside a report that the service holds.
TEST(EndPresenceRace, AReportOnItsWayDoesNotHoldUpTheExit) {
    struct Case {
        const char* name;
        bool reported_before; // a report succeeded before the one the service holds
        std::vector<std::string> methods;
    };
    const std::vector<Case> cases = {
        {"the first report held, nothing reported yet", false, {"PUT"}},
        {"a later report held, presence reported and a token cached", true, {"PUT", "PUT", "DELETE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FriendsWorld world;
        if (c.reported_before) {
            ASSERT_TRUE(social::report_presence(world.social()));
        }
        std::size_t before = world.service.requests().size();
        // Shared with the handler, which may still be waking from it after this case has ended.
        auto release = std::make_shared<Signal>();
        world.service.set_handler([release](const SeenRequest& seen) {
            if (seen.method != "DELETE")
                release->wait();
            return CannedReply{200, "{}"};
        });
        std::thread report([&] { (void)social::report_presence(world.social()); });
        ASSERT_TRUE(world.service.wait_for_requests(before + 1));
        auto started = std::chrono::steady_clock::now();
        social::end_presence(world.app);
        auto waited = std::chrono::steady_clock::now() - started;
        // The held report is let go only now, so an exit that waited for it would have taken the 2 s.
        EXPECT_LT(waited, 1500ms);
        release->open();
        report.join();
        std::vector<std::string> methods;
        for (const SeenRequest& seen : world.service.requests())
            methods.push_back(seen.method);
        EXPECT_EQ(methods, c.methods);
        // After the exit, the task's own requests no longer start.
        EXPECT_FALSE(social::report_presence(world.social()));
        EXPECT_EQ(world.service.requests().size(), c.methods.size());
    }
}

} // namespace
} // namespace ulvenard::friends_test
