// The page's Friends command end to end: the action as the page sends it, the requests the service sees,
// the default profile of a player who has none yet, and refusals that reach neither the sign-in nor the
// service.

#include "friends_service.hpp"
#include "social/friends_request.hpp"
#include "social/presence.hpp"

#include <gtest/gtest.h>

namespace ulvenard::friends_test {
namespace {

using social::friends_request;
using social::Json;

constexpr const char* ID = "0123456789abcdef0123456789abcdef";

std::string outcome(const Result<Json>& result) {
    return result ? "value " + result->dump() : "error " + result.error();
}

std::string line(const SeenRequest& seen) {
    return seen.method + " " + seen.target + (seen.body.empty() ? "" : " " + seen.body);
}

std::vector<std::string> lines(const std::vector<SeenRequest>& seen) {
    std::vector<std::string> result;
    for (const SeenRequest& request : seen)
        result.push_back(line(request));
    return result;
}

TEST(FriendsRequest, ActionsReachTheServiceAndRepliesComeBackUnchanged) {
    FriendsWorld world;
    world.service.set_handler([](const SeenRequest& seen) {
        return CannedReply{200, Json{{"profile", {{"name", "Ash"}}}, {"seen", seen.target}}.dump()};
    });
    struct Case {
        Json action;
        std::string request;
        std::optional<std::string> content_type;
    };
    std::string id = ID;
    const std::vector<Case> cases = {
        {{{"op", "snapshot"}, {"extra", 1}}, "GET /v1/friends?social=1", std::nullopt},
        {{{"op", "profile"}, {"target", " ab cd-EF gh "}}, "GET /v1/profiles/abcdEFgh", std::nullopt},
        {{{"op", "search"}, {"query", "Zo\xC3\xAB & co"}},
         "GET /v1/profiles/search?name=Zo%C3%AB+%26+co",
         std::nullopt},
        {{{"op", "add"}, {"code", "ABCD-1234"}},
         R"(POST /v1/requests {"code":"ABCD-1234"})",
         "application/json"},
        {{{"op", "respond"}, {"id", id}, {"accept", false}}, "DELETE /v1/friends/" + id, std::nullopt},
        {{{"op", "respond"}, {"id", id}, {"accept", true}},
         "POST /v1/friends/" + id + "/accept",
         std::nullopt},
        {{{"op", "settings"}, {"settings", nullptr}}, "PUT /v1/profile/settings null", "application/json"},
        {Json::parse(R"(["messages","0123456789abcdef0123456789abcdef",null,7])"),
         "GET /v1/messages/" + id + "?after=7", std::nullopt},
        {{{"op", "send"}, {"id", id}, {"body", "\"</script>\""}, {"nonce", "n-1"}},
         "POST /v1/messages/" + id + R"( {"body":"\"</script>\"","nonce":"n-1"})",
         "application/json"},
        {{{"op", "read"}, {"id", id}, {"through", 0}},
         "PUT /v1/messages/" + id + R"( {"through":0})",
         "application/json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.dump());
        std::size_t before = world.service.requests().size();
        Result<Json> reply = friends_request(world.app, c.action);
        std::vector<SeenRequest> seen = world.service.requests();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(line(seen.back()), c.request);
        EXPECT_EQ(seen.back().content_type, c.content_type);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["seen"], seen.back().target);
    }
}

TEST(FriendsRequest, SnapshotWithoutProfileCreatesTheDefaultOneAndAsksAgain) {
    struct Case {
        std::string first;
        bool creates;
    };
    const std::vector<Case> cases = {
        {R"({"profile":null,"social":[]})", true},
        {R"({"social":[]})", true},
        {R"([])", true},
        {R"("text")", true},
        {R"({"profile":false})", false},
        {R"({"profile":0})", false},
        {R"({"profile":{}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        FriendsWorld world;
        world.service.reply_in_turn({{200, c.first}, {200, R"({"created":true})"}, {200, R"({"again":1})"}});
        Result<Json> reply = friends_request(world.app, Json{{"op", "snapshot"}});
        std::vector<std::string> seen = lines(world.service.requests());
        if (!c.creates) {
            EXPECT_EQ(outcome(reply), "value " + Json::parse(c.first).dump());
            EXPECT_EQ(seen, std::vector<std::string>{"GET /v1/friends?social=1"});
            continue;
        }
        std::string avatar(social::default_avatar(world.social().session()));
        EXPECT_EQ(outcome(reply), R"(value {"again":1})");
        EXPECT_EQ(seen, (std::vector<std::string>{"GET /v1/friends?social=1",
                                                  R"(PUT /v1/profile {"avatar":")" + avatar +
                                                      R"(","name":"","replace":false})",
                                                  "GET /v1/friends?social=1"}));
    }
}

TEST(FriendsRequest, SnapshotProfileStepEndsWithWhatItGets) {
    struct Case {
        std::string name;
        std::vector<CannedReply> replies;
        std::string expected;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"profile creation fails",
         {{200, R"({"profile":null})"}, {409, R"({"error":"Choose another name."})"}},
         "error Choose another name.",
         2},
        {"still no profile",
         {{200, R"({"profile":null})"}, {200, "{}"}, {200, R"({"profile":null,"n":2})"}},
         R"(value {"profile":null,"n":2})",
         3},
        {"second snapshot fails",
         {{200, "{}"}, {200, "{}"}, {503, "down"}},
         "error Kinloft is temporarily unavailable.",
         3},
        {"first snapshot fails", {{500, R"({"error":"Try later."})"}}, "error Try later.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FriendsWorld world;
        world.service.reply_in_turn(c.replies);
        EXPECT_EQ(outcome(friends_request(world.app, Json{{"op", "snapshot"}})), c.expected);
        EXPECT_EQ(world.service.requests().size(), c.requests);
    }
}

TEST(FriendsRequest, RefusedActionsReachNeitherSignInNorService) {
    FriendsWorld world;
    std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    struct Case {
        Json action;
        std::string expected;
    };
    const std::string prefix = "error invalid args `action` for command `friends_request`: ";
    const std::vector<Case> cases = {
        {{{"op", "profile"}, {"target", "abcd-efg"}}, "error Invalid player identity."},
        {{{"op", "profile"}, {"target", upper}}, "error Invalid player identity."},
        {{{"op", "respond"}, {"id", "x"}, {"accept", true}}, "error Invalid player identity."},
        {{{"op", "messages"}, {"id", upper}}, "error Invalid player identity."},
        {{{"op", "send"}, {"id", ""}, {"body", "b"}, {"nonce", "n"}}, "error Invalid player identity."},
        {{{"op", "read"}, {"id", "x"}, {"through", 1}}, "error Invalid player identity."},
        {{{"op", "Snapshot"}},
         prefix + "unknown variant `Snapshot`, expected one of `snapshot`, `profile`, "
                  "`search`, `add`, `respond`, `settings`, `notifications`, `messages`, "
                  "`send`, `read`"},
        {{{"op", "add"}}, prefix + "missing field `code`"},
        {{{"op", "read"}, {"id", ID}, {"through", -1}}, prefix + "invalid value: integer `-1`, expected u64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.dump());
        EXPECT_EQ(outcome(friends_request(world.app, c.action)), c.expected);
    }
    EXPECT_EQ(world.sdk.helper_runs(), 0u);
    EXPECT_TRUE(world.service.requests().empty());
}

TEST(FriendsRequest, WithoutManagedStateTheCommandSaysSo) {
    framework::UiThread ui;
    auto app =
        framework::AppHandle::create(framework::AppInfo{"com.ulvenard.launcher", "0.4.3"}, ui.poster());
    EXPECT_EQ(outcome(friends_request(app, Json{{"op", "snapshot"}})),
              "error state not managed for field `social` on command `friends_request`.");
}

} // namespace
} // namespace ulvenard::friends_test
