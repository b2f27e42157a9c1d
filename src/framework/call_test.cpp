/*
 * Tests the answer-once rule of CommandCall, the reply envelope, and the exact error texts. Sink
 * collects every reply a call sends, so each test can count them: one per call, whether the call
 * is answered directly, dropped, moved or assigned over. The error tests compare whole strings,
 * including how describe_found renders each JSON kind.
 */
#include "framework/call.hpp"

#include <gtest/gtest.h>

#include "framework/errors.hpp"

namespace ulvenard::framework {
namespace {

// The callback captures this, so the Sink must outlive every call that holds its callback; each
// test therefore declares it first.
struct Sink {
    std::vector<Reply> replies;
    ReplyCallback callback() {
        return [this](Reply reply) { replies.push_back(std::move(reply)); };
    }
};

TEST(CommandCall, AnswersExactlyOnce) {
    Sink sink;
    {
        CommandCall call("play_game", Json::object(), sink.callback());
        EXPECT_FALSE(call.answered());
        // Only the first answer sends; the later reject and resolve return false and add nothing.
        EXPECT_TRUE(call.resolve(nullptr));
        EXPECT_TRUE(call.answered());
        EXPECT_FALSE(call.reject("late"));
        EXPECT_FALSE(call.resolve(1));
    }
    ASSERT_EQ(sink.replies.size(), 1u);
    EXPECT_TRUE(sink.replies[0].ok);
    // resolve(nullptr) succeeds with a JSON null as its value.
    EXPECT_TRUE(sink.replies[0].value.is_null());
}

TEST(CommandCall, DroppedUnansweredAnswersWithAnError) {
    Sink sink;
    { CommandCall call("install_game", Json::object(), sink.callback()); }
    // The call above left its scope unanswered, so its destructor sent exactly one error reply
    // naming its command.
    ASSERT_EQ(sink.replies.size(), 1u);
    EXPECT_FALSE(sink.replies[0].ok);
    EXPECT_EQ(sink.replies[0].value, Json(unanswered_error("install_game")));
}

TEST(CommandCall, MovingHandsOverTheOneAnswer) {
    Sink sink;
    {
        CommandCall first("list_releases", Json::object({{"root", "/games"}}), sink.callback());
        // The move constructor takes the callback and nulls it in the source, so first counts as
        // answered and can no longer reply.
        CommandCall second(std::move(first));
        EXPECT_TRUE(first.answered());
        EXPECT_FALSE(first.resolve(1));
        EXPECT_EQ(second.args().at("root"), "/games");
        CommandCall third("other", Json::object(), sink.callback());
        // Assigning over an unanswered call answers it first.
        third = std::move(second);
        // The assignment first answered third's own pending call with the error naming "other";
        // second's callback now belongs to third.
        ASSERT_EQ(sink.replies.size(), 1u);
        EXPECT_EQ(sink.replies[0].value, Json(unanswered_error("other")));
        EXPECT_TRUE(third.resolve(Json::array()));
    }
    // Two replies in all: third's forced error and the array it resolved with. The moved-from
    // first and second send nothing when destroyed.
    ASSERT_EQ(sink.replies.size(), 2u);
    EXPECT_EQ(sink.replies[1].value, Json::array());
}

TEST(CommandCall, ACallbackCannotAnswerTwiceFromWithin) {
    CommandCall* self = nullptr;
    int count = 0;
    CommandCall call("patch_notes", Json::object(), [&](Reply) {
        ++count;
        // answer cleared the callback before calling it, so this attempt from inside the callback
        // returns false.
        EXPECT_FALSE(self->reject("again"));
    });
    self = &call;
    call.resolve(Json::array());
    EXPECT_EQ(count, 1);
}

TEST(Envelope, CarriesValueOrPlainErrorText) {
    // A success puts its value under "value" and a rejection puts its text under "error", so the
    // page receives the text as a plain string.
    EXPECT_EQ(to_envelope(Reply::success(Json::array({1, 2}))).dump(), R"({"ok":true,"value":[1,2]})");
    EXPECT_EQ(to_envelope(Reply::success(nullptr)).dump(), R"({"ok":true,"value":null})");
    EXPECT_EQ(to_envelope(Reply::error("Ulvenard is already running.")).dump(),
              R"({"ok":false,"error":"Ulvenard is already running."})");
}

TEST(FrameworkErrors, DescribeWhatWasFound) {
    struct Case {
        Json value;
        std::string found;
    };
    // Covers every JSON kind the reasons name, the largest unsigned 64-bit integer printed in
    // full, and a string whose quotes and newline come back escaped.
    const std::vector<Case> cases = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {false, "boolean `false`"},
        {5, "integer `5`"},
        {-1, "integer `-1`"},
        {18446744073709551615ull, "integer `18446744073709551615`"},
        {1.5, "floating point `1.5`"},
        {"fox", "string \"fox\""},
        {"say \"hi\"\n", "string \"say \\\"hi\\\"\\n\""},
        {Json::array(), "sequence"},
        {Json::object(), "map"},
    };
    for (const Case& c : cases) {
        // Labels a failing case with its JSON text.
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(describe_found(c.value), c.found);
    }
}

TEST(FrameworkErrors, ArgumentErrorNamesKeyAndCommand) {
    // argument_error wraps the reason after the key and command, so the command name appears twice
    // in this text.
    EXPECT_EQ(
        argument_error("install_game", "parent", missing_key_reason("install_game", "parent")),
        "invalid args `parent` for command `install_game`: command install_game missing required key parent");
    EXPECT_EQ(argument_error("play_game", "build", invalid_type_reason(Json(3), "a string")),
              "invalid args `build` for command `play_game`: invalid type: integer `3`, expected a string");
    EXPECT_EQ(invalid_value_reason(Json(-1), "u64"), "invalid value: integer `-1`, expected u64");
}

TEST(FrameworkErrors, TaskFailureNamesTaskAndQuotesMessage) {
    EXPECT_EQ(task_failed_error(7, "disk on fire"), "task 7 failed with message \"disk on fire\"");
    // With no message, the text ends right after "failed".
    EXPECT_EQ(task_failed_error(8, std::nullopt), "task 8 failed");
    EXPECT_EQ(task_cancelled_error(9), "task 9 was cancelled");
    EXPECT_EQ(command_not_found_error("Launcher_status"), "Command `Launcher_status` not found.");
}

} // namespace
} // namespace ulvenard::framework
