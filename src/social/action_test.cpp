/*
 * Checks read_action, check_player_identity, strip_code_separators and search_query against tables
 * of inputs and expected results. The success test first compares the variant index of each read
 * Action, then compares it field by field through std::visit. The refusal test compares the full
 * error text. Each loop sets SCOPED_TRACE to the input, so a failing row names itself.
 */
#include "social/action.hpp"

#include <gtest/gtest.h>

namespace ulvenard::social {
namespace {

// Spells out the whole expected wrapping, so the refusal test checks the exact message text, not
// only the bare reason.
std::string action_error(std::string_view reason) {
    return "invalid args `action` for command `friends_request`: " + std::string(reason);
}

TEST(ReadAction, ReadsEveryOperationInBothForms) {
    struct Case {
        const char* json;
        Action expected;
    };
    // Rows cover ignored extra members, a member order with op not first, text kept with its
    // spaces and case, a null settings value, optional fields absent or null, and the array form.
    const std::vector<Case> cases = {
        {R"({"op":"snapshot"})", Snapshot{}},
        {R"({"op":"snapshot","anything":[1,2],"id":5})", Snapshot{}},
        {R"({"op":"notifications","extra":null})", Notifications{}},
        {R"({"op":"profile","target":" ab-CD ","ignored":1})", Profile{" ab-CD "}},
        {R"({"op":"search","query":"  "})", Search{"  "}},
        {R"({"op":"add","code":"ABCD-efgh"})", Add{"ABCD-efgh"}},
        {R"({"accept":false,"op":"respond","id":"x"})", Respond{"x", false}},
        {R"({"op":"settings","settings":null})", Settings{nullptr}},
        {R"({"op":"settings","settings":{"b":1,"a":[true]}})",
         Settings{Json::parse(R"({"b":1,"a":[true]})")}},
        {R"({"op":"messages","id":"i"})", Messages{"i", std::nullopt, std::nullopt}},
        {R"({"op":"messages","id":"i","before":null,"after":7})", Messages{"i", std::nullopt, 7}},
        {R"({"op":"messages","id":"i","before":18446744073709551615,"after":0})",
         Messages{"i", 18446744073709551615ull, 0}},
        {R"({"op":"send","id":"i","body":"","nonce":"n"})", Send{"i", "", "n"}},
        {R"({"op":"read","id":"i","through":0})", Read{"i", 0}},
        {R"(["snapshot"])", Snapshot{}},
        {R"(["respond","i",true])", Respond{"i", true}},
        {R"(["messages","i",null,3])", Messages{"i", std::nullopt, 3}},
        {R"(["send","i","b","n"])", Send{"i", "b", "n"}},
        {R"(["read","i",9])", Read{"i", 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Result<Action> read = read_action(Json::parse(c.json));
        ASSERT_TRUE(read) << read.error();
        // Matching indexes first means std::get in the visitor always finds the expected type.
        ASSERT_EQ(read->index(), c.expected.index());
        std::visit(
            [&](const auto& got) {
                using T = std::decay_t<decltype(got)>;
                const T& want = std::get<T>(c.expected);
                // Snapshot and Notifications have no fields, so the index check is their whole
                // comparison.
                if constexpr (std::is_same_v<T, Profile>) {
                    EXPECT_EQ(got.target, want.target);
                } else if constexpr (std::is_same_v<T, Search>) {
                    EXPECT_EQ(got.query, want.query);
                } else if constexpr (std::is_same_v<T, Add>) {
                    EXPECT_EQ(got.code, want.code);
                } else if constexpr (std::is_same_v<T, Respond>) {
                    EXPECT_EQ(got.id, want.id);
                    EXPECT_EQ(got.accept, want.accept);
                } else if constexpr (std::is_same_v<T, Settings>) {
                    // Settings holds arbitrary JSON, so the two values are compared by their
                    // serialized text.
                    EXPECT_EQ(got.settings.dump(), want.settings.dump());
                } else if constexpr (std::is_same_v<T, Messages>) {
                    EXPECT_EQ(got.id, want.id);
                    EXPECT_EQ(got.before, want.before);
                    EXPECT_EQ(got.after, want.after);
                } else if constexpr (std::is_same_v<T, Send>) {
                    EXPECT_EQ(got.id, want.id);
                    EXPECT_EQ(got.body, want.body);
                    EXPECT_EQ(got.nonce, want.nonce);
                } else if constexpr (std::is_same_v<T, Read>) {
                    EXPECT_EQ(got.id, want.id);
                    EXPECT_EQ(got.through, want.through);
                }
            },
            *read);
    }
}

TEST(ReadAction, RefusalsNameWhatWasFound) {
    struct Case {
        Json action;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {Json(nullptr), "invalid type: null, expected internally tagged enum Action"},
        {Json("snapshot"), "invalid type: string \"snapshot\", expected internally tagged enum Action"},
        {Json(5), "invalid type: integer `5`, expected internally tagged enum Action"},
        {Json::object(), "missing field `op`"},
        {Json::array(), "missing field `op`"},
        {Json::parse(R"({"target":"x"})"), "missing field `op`"},
        {Json::parse(R"({"op":7})"), "invalid type: integer `7`, expected variant identifier"},
        {Json::parse(R"([true])"), "invalid type: boolean `true`, expected variant identifier"},
        {Json::parse(R"({"op":"Snapshot"})"),
         "unknown variant `Snapshot`, expected one of `snapshot`, `profile`, `search`, `add`, `respond`, "
         "`settings`, `notifications`, `messages`, `send`, `read`"},
        {Json::parse(R"({"op":"add"})"), "missing field `code`"},
        {Json::parse(R"({"op":"add","code":null})"), "invalid type: null, expected a string"},
        {Json::parse(R"({"op":"profile","target":["a"]})"), "invalid type: sequence, expected a string"},
        {Json::parse(R"({"op":"respond","id":"i"})"), "missing field `accept`"},
        {Json::parse(R"({"op":"respond","id":"i","accept":"true"})"),
         "invalid type: string \"true\", expected a boolean"},
        {Json::parse(R"({"op":"respond","accept":1})"), "invalid type: integer `1`, expected a boolean"},
        {Json::parse(R"({"op":"settings"})"), "missing field `settings`"},
        {Json::parse(R"({"op":"messages","before":1})"), "missing field `id`"},
        {Json::parse(R"({"op":"messages","id":"i","after":"3"})"),
         "invalid type: string \"3\", expected u64"},
        {Json::parse(R"({"op":"send","id":"i","body":"b"})"), "missing field `nonce`"},
        {Json::parse(R"({"op":"read","id":"i"})"), "missing field `through`"},
        {Json::parse(R"({"op":"read","id":"i","through":-1})"), "invalid value: integer `-1`, expected u64"},
        {Json::parse(R"({"op":"read","id":"i","through":1.5})"),
         "invalid type: floating point `1.5`, expected u64"},
        {Json::parse(R"({"op":"read","id":"i","through":1e2})"),
         "invalid type: floating point `100.0`, expected u64"},
        {Json::parse(R"({"op":"read","id":"i","through":null})"), "invalid type: null, expected u64"},
        {Json::parse(R"({"op":"read","id":"i","through":{}})"), "invalid type: map, expected u64"},
        // The members are looked at in the order the page wrote them, before any missing one is named.
        {Json::parse(R"({"op":"send","nonce":3})"), "invalid type: integer `3`, expected a string"},
        {Json::parse(R"(["respond","i"])"), "invalid length 1, expected 2 fields after the op"},
        {Json::parse(R"(["snapshot",1])"), "invalid length 1, expected 0 fields after the op"},
        {Json::parse(R"(["messages","i",1])"), "invalid length 2, expected 3 fields after the op"},
        {Json::parse(R"(["read","i",-4])"), "invalid value: integer `-4`, expected u64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action.dump());
        Result<Action> read = read_action(c.action);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), action_error(c.reason));
    }
}

TEST(PlayerIdentity, OnlyLowerCaseHexadecimalOfLength32) {
    const std::string good = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(check_player_identity(good).value_or(""), good);
    // The bad inputs are upper case, 31 and 33 characters, empty, a non-hex 'g', a trailing space,
    // and an embedded NUL.
    for (std::string bad : {std::string("0123456789ABCDEF0123456789ABCDEF"), good.substr(1), good + "0",
                            std::string(), good.substr(0, 31) + "g", good.substr(0, 31) + " ",
                            std::string("0123456789abcdef\0"
                                        "123456789abcdef",
                                        32)}) {
        SCOPED_TRACE(bad);
        Result<std::string> checked = check_player_identity(bad);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "Invalid player identity.");
    }
}

TEST(CodeSeparators, HyphensAndEveryWhiteSpaceGo) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Rows cover ASCII spaces and hyphens, ASCII control white space, multi-byte sequences that
    // are removed whole, look-alikes that stay, and input that is all hyphens.
    const std::vector<Case> cases = {
        {" ab cd-EF gh ", "abcdEFgh"},
        {"a\tb\nc\rd\ve\ff", "abcdef"},
        {"a\xC2\xA0"
         "b\xE3\x80\x80"
         "c\xE2\x80\x8A"
         "d\xE2\x80\xA8"
         "e\xC2\x85"
         "f",
         "abcdef"},
        // Look-alikes that are not White_Space stay: U+200B (zero width space) and U+2010 (hyphen).
        {"a\xE2\x80\x8B"
         "b\xE2\x80\x90"
         "c",
         "a\xE2\x80\x8B"
         "b\xE2\x80\x90"
         "c"},
        {"--", ""},
        {"\xC2", "\xC2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strip_code_separators(c.text), c.expected);
    }
}

TEST(SearchQuery, FormEncodesEachByte) {
    struct Case {
        std::string query;
        std::string expected;
    };
    // Rows cover spaces as '+', reserved characters percent-encoded, each UTF-8 byte encoded on
    // its own, an empty query, and '~' encoded even though "*-._" stay.
    const std::vector<Case> cases = {
        {"blue fox", "name=blue+fox"},
        {" fox ", "name=+fox+"},
        {"a&b=c", "name=a%26b%3Dc"},
        {"Zo\xC3\xAB", "name=Zo%C3%AB"},
        {"", "name="},
        {"*-._~+/%", "name=*-._%7E%2B%2F%25"},
        {std::string("\0\n", 2), "name=%00%0A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(search_query(c.query), c.expected);
    }
}

} // namespace
} // namespace ulvenard::social
