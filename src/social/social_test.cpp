/*
 * Tests the session identifier and the shared social state. Identifiers are the clock's nanosecond
 * count XORed with the process id, written as 32 lowercase hex digits. A new state carries such a
 * session, its service base, a client with a 9000 ms timeout, an empty token cache and no reported
 * presence. The token cache lock keeps out a second holder, and try_lock_token_cache gives nothing
 * while the lock is held.
 */
#include "social/social.hpp"

#include <gtest/gtest.h>

#include "platform/latch.hpp"
#include <regex>
#include <thread>

namespace ulvenard::social {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The worked example ends in 1234, which is the process id 4660 (0x1234), so the time count has
// zero low digits there. One process id higher at the same nanosecond changes only the last digit.
// A time before the epoch is expected to add nothing, so only the process id shows.
TEST(SessionIdentifier, TimeXorProcessIdInThirtyTwoHexDigits) {
    struct Case {
        std::string name;
        system_clock::time_point now;
        std::uint32_t pid;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"worked example", system_clock::time_point(nanoseconds(1'800'000'000'000'000'000)), 4660,
         "000000000000000018fae27693b41234"},
        {"clock before 1970", system_clock::time_point(nanoseconds(-5'000'000'000)), 4660,
         "00000000000000000000000000001234"},
        {"the epoch itself", system_clock::time_point(nanoseconds(0)), 0, "00000000000000000000000000000000"},
        {"largest process id", system_clock::time_point(nanoseconds(0)), 0xffffffff,
         "000000000000000000000000ffffffff"},
        {"same nanosecond, other process", system_clock::time_point(nanoseconds(1'800'000'000'000'000'000)),
         4661, "000000000000000018fae27693b41235"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(session_identifier(c.now, c.pid), c.expected);
    }
}

// Nanoseconds since the epoch still fit in 64 bits, so the upper 16 of the 32 digits stay zero.
TEST(SessionIdentifier, TodaysClockLeavesTheHighHalfZero) {
    std::string session = session_identifier(system_clock::now(), 4660);
    EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{32}"))) << session;
    EXPECT_EQ(session.substr(0, 16), std::string(16, '0'));
}

TEST(CreateSocialState, StartsWithANewSessionAnEmptyCacheAndNoPresence) {
    Result<std::shared_ptr<Social>> social = create_social_state({"https://friends.example", {}});
    ASSERT_TRUE(social) << social.error();
    Social& state = **social;
    EXPECT_TRUE(std::regex_match(state.session(), std::regex("[0-9a-f]{32}"))) << state.session();
    EXPECT_EQ(state.service_base(), "https://friends.example");
    ASSERT_NE(state.client(), nullptr);
    // With the second setting left empty, the client is expected to come with a 9000 ms timeout.
    EXPECT_EQ(state.client()->settings().timeout, std::chrono::milliseconds(9000));
    EXPECT_FALSE(state.presence_reported());
    {
        HeldTokenCache cache = state.lock_token_cache();
        EXPECT_FALSE(cache->token);
        EXPECT_FALSE(cache->failure);
    }
    // Marking twice must leave the flag set, so the call can be repeated.
    state.mark_presence_reported();
    state.mark_presence_reported();
    EXPECT_TRUE(state.presence_reported());
}

TEST(TokenCacheLock, TryingWhileHeldGivesNothingAndWaitingGetsItOnceFree) {
    auto social = create_social_state({"https://friends.example", {}});
    ASSERT_TRUE(social);
    Social& state = **social;

    // held keeps the main thread waiting until the other thread owns the cache. release keeps that
    // thread holding it while try_lock_token_cache is checked, so the failed try does not depend
    // on timing.
    ulvenard::platform::Latch held(1);
    ulvenard::platform::Latch release(1);
    std::thread holder([&] {
        HeldTokenCache cache = state.lock_token_cache();
        cache->token = "token-from-sign-in";
        held.count_down();
        release.wait();
    });
    held.wait();
    EXPECT_FALSE(state.try_lock_token_cache());
    release.count_down();
    {
        HeldTokenCache cache = state.lock_token_cache(); // waits for the holder to let go
        EXPECT_EQ(cache->token, "token-from-sign-in");
    }
    holder.join();
    // After the join nothing holds the lock, so trying succeeds, and the token written by the
    // other thread is still there.
    std::optional<HeldTokenCache> tried = state.try_lock_token_cache();
    ASSERT_TRUE(tried);
    EXPECT_EQ((*tried)->token, "token-from-sign-in");
}

} // namespace
} // namespace ulvenard::social
