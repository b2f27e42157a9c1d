// The authenticated call as the service meets it: the bearer token from a real sign-in, methods and JSON
// bodies on the wire, one renewal on 401, the reply size limit and the texts of failed replies.

#include "friends_service.hpp"
#include "social/service_call.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace ulvenard::friends_test {
namespace {

using social::call_friends_service;
using social::FriendsCall;
using social::FriendsMethod;
using social::Json;

// Expected Authorization header: the Bearer scheme, one space, then SDK_TOKEN as it stands.
const std::string BEARER = "Bearer " + std::string(SDK_TOKEN);
// The single text a reply turns into when it gives no usable error string, whatever its status.
const std::string UNAVAILABLE = "Kinloft is temporarily unavailable.";
// The text for a body over the size limit, reported the same for success and failure statuses, as
// the 98305-byte and 200000-byte cases show.
const std::string OVERSIZED = "Kinloft returned an oversized response.";

// Flattens a result into one string, so one EXPECT_EQ shows both which branch was taken and its
// content. A value is re-serialised with dump(), so replies with spacing still compare in compact
// form, e.g. {"a":1}.
std::string outcome(const Result<Json>& result) {
    return result ? "value " + result->dump() : "error " + result.error();
}

// A JSON text of exactly `size` bytes: one string.
std::string json_of_size(std::size_t size) {
    // The size counts the two quote bytes, so size 5 gives a quoted aaa of 5 bytes. The size must
    // be at least 2, or size - 2 wraps around.
    return "\"" + std::string(size - 2, 'a') + "\"";
}

// Every verb goes out as its own method with the path untouched, escapes such as %26 and +
// included. Each request carries the Bearer header. A body and an application/json content type
// are sent only when the call has a Json value, so Json(nullptr) still travels as the four bytes
// null, while std::nullopt sends neither.
TEST(FriendsServiceCall, SendsTheTokenMethodAndBodyAsGiven) {
    FriendsWorld world;
    struct Case {
        FriendsCall call;
        std::string method;
        std::optional<std::string> content_type;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{FriendsMethod::Get, "/v1/profiles/search?name=a%26b+c", std::nullopt}, "GET", std::nullopt, ""},
        {{FriendsMethod::Post, "/v1/messages/x", Json{{"body", "hi"}, {"nonce", "n"}}},
         "POST",
         "application/json",
         R"({"body":"hi","nonce":"n"})"},
        {{FriendsMethod::Put, "/v1/profile/settings", Json(nullptr)}, "PUT", "application/json", "null"},
        {{FriendsMethod::Delete, "/v1/friends/x", std::nullopt}, "DELETE", std::nullopt, ""},
    };
    // One world serves every case, so the service log grows by one per case and entry i belongs to
    // case i.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.method + " " + c.call.path);
        // With no scripted reply, each of these calls is expected to come back as an empty object.
        EXPECT_EQ(outcome(call_friends_service(world.social(), c.call)), "value {}");
        std::vector<SeenRequest> seen = world.service.requests();
        // ASSERT ends the test here, so seen[i] is never read past the end when a request went
        // missing.
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen[i].method, c.method);
        EXPECT_EQ(seen[i].target, c.call.path);
        EXPECT_EQ(seen[i].authorization, BEARER);
        // Comparing optionals: std::nullopt demands that no Content-Type header was sent at all.
        EXPECT_EQ(seen[i].content_type, c.content_type);
        EXPECT_EQ(seen[i].body, c.body);
    }
    // One sign-in served every call, and the helper handed the built-in settings to the SDK.
    EXPECT_EQ(world.sdk.helper_runs(), 1u);
    // Only the platform-creation entries of the SDK's log are checked; every other logged call is
    // skipped.
    for (const nlohmann::json& call : world.sdk.calls()) {
        if (call.value("call", "") != "EOS_Platform_Create")
            continue;
        // Fixed expected settings: a change to the settings the helper hands over must change
        // these lines too.
        EXPECT_EQ(call["ProductId"], "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(call["SandboxId"], "11111111111111111111111111111111");
        EXPECT_EQ(call["DeploymentId"], "22222222222222222222222222222222");
        EXPECT_EQ(call["ClientId"], "ClientIdClientIdClientIdClientId");
        EXPECT_EQ(call["ClientSecret"], "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2V");
    }
}

// Success statuses return the parsed JSON, even an object with an error member. A failure gives
// its own text only when the body is a JSON object whose error member is a string, even an empty
// one. Any other body, an empty success, trailing text and a body over 98304 bytes all become one
// of the two fixed texts. A 302 is not followed and is read like any failure.
TEST(FriendsServiceCall, RepliesBecomeTheirValueOrOneText) {
    FriendsWorld world;
    struct Case {
        std::string name;
        CannedReply reply;
        std::string expected;
    };
    // Depth 127 is accepted and depth 128 is refused. For example, 128 opening brackets followed
    // by 128 closing ones is a valid JSON text that still fails.
    std::string nested_127 = std::string(127, '[') + std::string(127, ']');
    std::string nested_128 = std::string(128, '[') + std::string(128, ']');
    const std::vector<Case> cases = {
        {"empty array", {200, "[]"}, "value []"},
        {"error member in a success", {201, R"({"error":"fine"})"}, R"(value {"error":"fine"})"},
        {"white space around", {200, " \r\n\t{\"a\":1} \n"}, R"(value {"a":1})"},
        {"204", {204, ""}, "error " + UNAVAILABLE},
        {"200 empty", {200, ""}, "error " + UNAVAILABLE},
        {"404 with text",
         {404, R"({"error":"That player does not exist."})"},
         "error That player does not exist."},
        {"404 with empty text", {404, R"({"error":""})"}, "error "},
        {"404 with a number", {404, R"({"error":5})"}, "error " + UNAVAILABLE},
        {"500 web page", {500, "<html>oops</html>"}, "error " + UNAVAILABLE},
        {"200 web page", {200, "<html>ok</html>"}, "error " + UNAVAILABLE},
        {"400 array", {400, R"(["error"])"}, "error " + UNAVAILABLE},
        {"trailing text", {200, "{} x"}, "error " + UNAVAILABLE},
        // White space is all that may stand around the JSON; a byte-order mark is not white space.
        {"byte-order mark", {200, "\xEF\xBB\xBF{}"}, "error " + UNAVAILABLE},
        {"byte-order mark on a failure",
         {404, "\xEF\xBB\xBF{\"error\":\"That player does not exist.\"}"},
         "error " + UNAVAILABLE},
        {"not followed",
         {302, R"({"error":"Moved."})", false, {{"Location", "https://127.0.0.1:1/v1/x"}}},
         "error Moved."},
        {"largest body", {200, json_of_size(98304)}, "value " + json_of_size(98304)},
        {"largest body in pieces", {200, json_of_size(98304), true}, "value " + json_of_size(98304)},
        {"one byte over", {200, json_of_size(98305)}, "error " + OVERSIZED},
        {"one byte over in pieces", {200, json_of_size(98305), true}, "error " + OVERSIZED},
        {"over the limit on a failure", {500, json_of_size(200000), true}, "error " + OVERSIZED},
        {"deep but readable", {200, nested_127}, "value " + nested_127},
        {"too deep to hand on", {200, nested_128}, "error " + UNAVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One reply is queued per case, and exactly one request must go out. None of these
        // statuses, failures included, leads to a repeat.
        world.service.reply_in_turn({c.reply});
        std::size_t before = world.service.requests().size();
        EXPECT_EQ(outcome(call_friends_service(world.social(), {FriendsMethod::Get, "/v1/x", {}})),
                  c.expected);
        EXPECT_EQ(world.service.requests().size(), before + 1);
    }
}

// A 401 renews the token once and repeats the same request; the second reply decides the outcome.
// A second 401 is reported like any failure: its error text if it has one, else the unavailable
// text.
TEST(FriendsServiceCall, RefusedTokenIsRenewedOnceAndTheRequestRepeated) {
    FriendsWorld world;
    struct Case {
        std::string name;
        std::vector<CannedReply> replies;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"accepted after renewal",
         {{401, R"({"error":"Expired."})"}, {200, R"({"ok":true})"}},
         R"(value {"ok":true})"},
        {"refused again",
         {{401, R"({"error":"Expired."})"}, {401, R"({"error":"Still expired."})"}},
         "error Still expired."},
        {"refused again without text", {{401, "nope"}, {401, "nope"}}, "error " + UNAVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.service.reply_in_turn(c.replies);
        std::size_t runs = world.sdk.helper_runs();
        std::size_t before = world.service.requests().size();
        // The repeat must carry the same PUT and body. Both requests show BEARER because the
        // scripted sign-in gives the same token each time.
        FriendsCall call{FriendsMethod::Put, "/v1/messages/x", Json{{"through", 3}}};
        EXPECT_EQ(outcome(call_friends_service(world.social(), call)), c.expected);
        std::vector<SeenRequest> seen = world.service.requests();
        // Exactly two requests: the refused one and its single repeat. A third would mean the
        // renewal repeated itself.
        ASSERT_EQ(seen.size(), before + 2);
        for (std::size_t i = before; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].method, "PUT");
            EXPECT_EQ(seen[i].body, R"({"through":3})");
            EXPECT_EQ(seen[i].authorization, BEARER);
        }
        // The cache held a token before the call (from the case before), or signs in once for it.
        EXPECT_EQ(world.sdk.helper_runs(), runs + (runs == 0 ? 2 : 1));
    }
}

// However a 401 body misbehaves (too large, cut off, or stalling), the refusal still triggers
// exactly one renewal. The repeat carries the new token, never the one just refused.
TEST(FriendsServiceCall, RefusalIsRenewedWhateverItsBodyAndTheRefusedTokenNeverReused) {
    struct Case {
        std::string name;
        CannedReply refusal;
    };
    const std::vector<Case> cases = {
        {"body over the limit", {401, json_of_size(200000), true}},
        {"body cut short", {401, R"({"error":"Expired."})", false, {}, BodyEnd::Cut}},
        {"body that stalls past the request limit",
         {401, R"({"error":"Expired."})", false, {}, BodyEnd::Stalled}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world per case, so helper runs and the cached token start over each time.
        FriendsWorld world;
        // The service takes only the token the helper printed last and refuses every other.
        std::mutex mutex;
        std::string accepted;
        // The handler runs on the service's thread while sign_in_gives writes accepted from the
        // test thread, hence the shared mutex.
        world.service.set_handler([&](const SeenRequest& seen) {
            std::lock_guard lock(mutex);
            return seen.authorization == "Bearer " + accepted ? CannedReply{200, R"({"friends":[]})"}
                                                              : c.refusal;
        });
        // Scripts the next sign-in to print this token and makes it the only token the service
        // accepts.
        auto sign_in_gives = [&](const std::string& token) {
            world.sdk.write({{"token", {{"text", token}}}});
            std::lock_guard lock(mutex);
            accepted = token;
        };
        const FriendsCall call{FriendsMethod::Get, "/v1/friends?social=1", {}};
        // Fills the cache with first.token.0 through one successful call before the renewal turns
        // begin.
        sign_in_gives("first.token.0");
        ASSERT_EQ(outcome(call_friends_service(world.social(), call)), R"(value {"friends":[]})");

        std::string refused = "first.token.0";
        // Trace of turn 1: the cached first.token.0 is refused, one sign-in yields
        // renewed.token.1, and the repeat with it succeeds. Turn 2 then starts from
        // renewed.token.1 as the cached, now refused, token.
        for (int turn = 1; turn <= 3; ++turn) {
            SCOPED_TRACE(turn);
            std::string renewed = "renewed.token." + std::to_string(turn);
            sign_in_gives(renewed);
            std::size_t before = world.service.requests().size();
            std::size_t runs = world.sdk.helper_runs();
            EXPECT_EQ(outcome(call_friends_service(world.social(), call)), R"(value {"friends":[]})");
            std::vector<SeenRequest> seen = world.service.requests();
            ASSERT_EQ(seen.size(), before + 2);
            EXPECT_EQ(seen[before].authorization, "Bearer " + refused);
            EXPECT_EQ(seen[before + 1].authorization, "Bearer " + renewed);
            EXPECT_EQ(seen[before + 1].target, "/v1/friends?social=1");
            EXPECT_EQ(world.sdk.helper_runs(), runs + 1);
            // The renewed token is now cached and becomes the refused one on the next turn.
            refused = renewed;
        }
    }
}

// A sign-in whose login is scripted to fail ends the call with the sign-in text before any request
// reaches the service.
TEST(FriendsServiceCall, FailedSignInSendsNothing) {
    FriendsWorld world;
    world.sdk.write({{"login", {{"result", 1}}}});
    Result<Json> reply =
        call_friends_service(world.social(), {FriendsMethod::Get, "/v1/launcher/notifications", {}});
    EXPECT_EQ(outcome(reply),
              "error Could not sign in to Ulvenard Friends. Check your connection and retry.");
    EXPECT_TRUE(world.service.requests().empty());
}

TEST(FriendsServiceCall, UnusableOriginOrServiceFailsPlainly) {
    FriendsWorld world;
    // Builds a separate social state on the given origin with a 9-second limit and the service's
    // CA file, sharing this world's sign-in. The origin is only checked when a call is made, so
    // the dereference holds even for the broken origin below.
    auto make = [&](std::string base) {
        auto social = social::create_social_state(social::SocialSettings{
            std::move(base),
            social::HttpClientSettings{std::chrono::milliseconds(9000), world.service.ca_file()},
            world.social().sign_in()});
        return std::move(*social);
    };
    // An origin that is no URL fails before any sign-in.
    auto broken = make("https://friends host");
    EXPECT_EQ(outcome(call_friends_service(*broken, {FriendsMethod::Get, "/v1/x", {}})),
              "error Invalid Friends request.");
    EXPECT_EQ(world.sdk.helper_runs(), 0u);

    // Plain http is refused by the client itself; a closed port gives no reply.
    std::string port = world.service.base().substr(world.service.base().rfind(':'));
    // Port 1 on the loopback address is expected to be closed, so that call gets no reply at all.
    for (std::string base : {"http://127.0.0.1" + port, std::string("https://127.0.0.1:1")}) {
        SCOPED_TRACE(base);
        auto social = make(base);
        EXPECT_EQ(outcome(call_friends_service(*social, {FriendsMethod::Get, "/v1/x", {}})),
                  "error " + UNAVAILABLE);
    }
    // Neither the plain-http attempt nor the closed port produced a request at the real service.
    EXPECT_TRUE(world.service.requests().empty());
}

TEST(FriendsServiceCall, ConcurrentCallsShareOneSignIn) {
    FriendsWorld world;
    // Every call waits in the service until all have arrived, so none finishes before the others began.
    constexpr int CALLS = 4;
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    // Each request raises the count and blocks until all four are in. If calls were run one after
    // another, the first request would wait forever and the test would hang.
    world.service.set_handler([&](const SeenRequest&) {
        std::unique_lock lock(mutex);
        ++waiting;
        arrived.notify_all();
        arrived.wait(lock, [&] { return waiting == CALLS; });
        return CannedReply{200, "[1]"};
    });
    std::vector<std::string> outcomes(CALLS);
    std::vector<std::thread> threads;
    for (int i = 0; i < CALLS; ++i) {
        // Each thread writes only its own slot of outcomes, so no lock is needed; join makes the
        // writes visible before they are read.
        threads.emplace_back([&, i] {
            outcomes[i] = outcome(
                call_friends_service(world.social(), {FriendsMethod::Get, "/v1/friends?social=1", {}}));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& got : outcomes)
        EXPECT_EQ(got, "value [1]");
    // Four overlapping calls and one helper run: the sign-in is shared, not repeated per call.
    EXPECT_EQ(world.sdk.helper_runs(), 1u);
}

} // namespace
} // namespace ulvenard::friends_test
