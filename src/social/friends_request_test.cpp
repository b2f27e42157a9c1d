/*
 * Table tests for request_for. Each JSON action is read with read_action, then the built method,
 * path and compact body are compared with the expected ones. A second table gives actions that
 * read correctly but carry a bad identity or code, and expects the fixed refusal text. No request
 * is sent anywhere.
 */
#include "social/friends_request.hpp"

#include <gtest/gtest.h>

namespace ulvenard::social {
namespace {

// A 32-character lowercase hex identity that the identity check accepts. It is used wherever an
// identity must pass.
constexpr const char* ID = "0123456789abcdef0123456789abcdef";

TEST(FriendsRequestTable, EachOperationBuildsItsRequest) {
    // The body is compared as its compact dump. nullopt demands a call with no body at all.
    struct Case {
        Json action;
        FriendsMethod method;
        std::string path;
        std::optional<std::string> body; // compact JSON, absent for no body
    };
    std::string id = ID;
    // The cases show several rules: a code keeps its case after stripping, search spaces become +,
    // an add code is not stripped, settings keep their key order ("z" before "a"), and the largest
    // unsigned 64-bit through value survives.
    const std::vector<Case> cases = {
        {{{"op", "snapshot"}}, FriendsMethod::Get, "/v1/friends?social=1", std::nullopt},
        {{{"op", "profile"}, {"target", " ab cd-EF gh "}},
         FriendsMethod::Get,
         "/v1/profiles/abcdEFgh",
         std::nullopt},
        {{{"op", "profile"}, {"target", "abcd-efgh"}},
         FriendsMethod::Get,
         "/v1/profiles/abcdefgh",
         std::nullopt},
        {{{"op", "profile"}, {"target", id}}, FriendsMethod::Get, "/v1/profiles/" + id, std::nullopt},
        {{{"op", "search"}, {"query", " fox "}},
         FriendsMethod::Get,
         "/v1/profiles/search?name=+fox+",
         std::nullopt},
        {{{"op", "search"}, {"query", ""}}, FriendsMethod::Get, "/v1/profiles/search?name=", std::nullopt},
        {{{"op", "add"}, {"code", " ab-CD "}}, FriendsMethod::Post, "/v1/requests", R"({"code":" ab-CD "})"},
        {{{"op", "respond"}, {"id", id}, {"accept", true}},
         FriendsMethod::Post,
         "/v1/friends/" + id + "/accept",
         std::nullopt},
        {{{"op", "respond"}, {"id", id}, {"accept", false}},
         FriendsMethod::Delete,
         "/v1/friends/" + id,
         std::nullopt},
        {{{"op", "settings"}, {"settings", nullptr}}, FriendsMethod::Put, "/v1/profile/settings", "null"},
        {{{"op", "settings"}, {"settings", {{"z", 1}, {"a", "b"}}}},
         FriendsMethod::Put,
         "/v1/profile/settings",
         R"({"z":1,"a":"b"})"},
        {{{"op", "notifications"}}, FriendsMethod::Get, "/v1/launcher/notifications", std::nullopt},
        {{{"op", "messages"}, {"id", id}}, FriendsMethod::Get, "/v1/messages/" + id, std::nullopt},
        {{{"op", "messages"}, {"id", id}, {"before", 120}, {"after", 150}},
         FriendsMethod::Get,
         "/v1/messages/" + id + "?before=120",
         std::nullopt},
        {{{"op", "messages"}, {"id", id}, {"before", nullptr}, {"after", 7}},
         FriendsMethod::Get,
         "/v1/messages/" + id + "?after=7",
         std::nullopt},
        {{{"op", "messages"}, {"id", id}, {"before", 0}},
         FriendsMethod::Get,
         "/v1/messages/" + id + "?before=0",
         std::nullopt},
        {{{"op", "send"}, {"nonce", "n1"}, {"body", "hi \"you\""}, {"id", id}},
         FriendsMethod::Post,
         "/v1/messages/" + id,
         R"({"body":"hi \"you\"","nonce":"n1"})"},
        {{{"op", "read"}, {"id", id}, {"through", 0}},
         FriendsMethod::Put,
         "/v1/messages/" + id,
         R"({"through":0})"},
        {{{"op", "read"}, {"id", id}, {"through", 18446744073709551615ull}},
         FriendsMethod::Put,
         "/v1/messages/" + id,
         R"({"through":18446744073709551615})"},
    };
    for (const Case& c : cases) {
        // Names the failing action in the test output, since all cases share one loop.
        SCOPED_TRACE(c.action.dump());
        Result<Action> action = read_action(c.action);
        // Reading must pass, so a failure here is blamed on read_action and not on request_for.
        ASSERT_TRUE(action) << action.error();
        Result<FriendsCall> call = request_for(*action);
        ASSERT_TRUE(call) << call.error();
        EXPECT_EQ(call->method, c.method);
        EXPECT_EQ(call->path, c.path);
        // Checked before the body is dereferenced below.
        ASSERT_EQ(call->body.has_value(), c.body.has_value());
        if (c.body) {
            EXPECT_EQ(call->body->dump(), *c.body);
        }
    }
}

TEST(FriendsRequestTable, IdentityChecksRefuseBeforeAnyRequest) {
    // Uppercase hex is refused as an identity, although a profile code may be uppercase. At 32
    // characters it is never taken for a code.
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    // The cases are a 7-character code, uppercase hex, a leading space (identities are not
    // stripped), 8 bytes whose two middle bytes are not code characters, an empty id and a
    // 33-character id.
    const std::vector<Json> actions = {
        {{"op", "profile"}, {"target", "abcd-efg"}},
        {{"op", "profile"}, {"target", upper}},
        {{"op", "profile"}, {"target", std::string(" ") + ID}},
        {{"op", "profile"},
         {"target", "abcd\xC3\xA9"
                    "fg"}},
        {{"op", "respond"}, {"id", upper}, {"accept", true}},
        {{"op", "messages"}, {"id", "abcdefgh"}},
        {{"op", "send"}, {"id", ""}, {"body", "b"}, {"nonce", "n"}},
        {{"op", "read"}, {"id", std::string(ID) + "0"}, {"through", 1}},
    };
    for (const Json& json : actions) {
        SCOPED_TRACE(json.dump());
        Result<Action> action = read_action(json);
        // Reading passes, which shows that the refusal comes from request_for.
        ASSERT_TRUE(action) << action.error();
        Result<FriendsCall> call = request_for(*action);
        ASSERT_FALSE(call);
        EXPECT_EQ(call.error(), "Invalid player identity.");
    }
}

} // namespace
} // namespace ulvenard::social
