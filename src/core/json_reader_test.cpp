/*
 * Tests the strict JSON pull reader and the member walker through small helpers that act like
 * record readers: read_document keeps one value and then demands the end of text, walk_arrays
 * opens nested arrays one level at a time, and read_pair reads a two-field record in either its
 * array or its object form. Most tests are tables of texts, each with the exact message, line and
 * column it must produce, so any change to a message or a position shows up here. Nesting tests
 * run on a thread with a small stack to show that skipping and keeping do not recurse. Later tests
 * move each string fault across many offsets, try every truncation of a full document, and check
 * marks, rewinds and kept members read back at their original positions.
 */
#include "core/json_reader.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <optional>

#include <string>
#include <vector>

using namespace ulvenard::core;
using ulvenard::Result;

namespace {

// Reads a whole document the way a record reader passes over values it keeps: one value, held to the
// nesting limit, then nothing but whitespace.
Result<void> read_document(std::string_view text) {
    JsonReader reader(text);
    // keep_value rather than skip_value, so the nesting limit applies. Repeated keys still pass,
    // because keeping checks no keys.
    if (auto kept = reader.keep_value(); !kept)
        return std::unexpected(kept.error());
    return reader.finish();
}

// Opens nested arrays one level at a time, as a record reader does, then closes them all.
Result<void> walk_arrays(std::string_view text) {
    JsonReader reader(text);
    // Counts arrays begun and not yet closed. Each one must later be closed by a next_element that
    // gives false.
    std::size_t open = 0;
    for (;;) {
        auto kind = reader.peek();
        if (!kind)
            return std::unexpected(kind.error());
        // The first value that is not an array ends the descent. It is passed over whole, and the
        // arrays around it are closed by the loop below.
        if (*kind != JsonKind::Array) {
            if (auto ok = reader.skip_value(); !ok)
                return ok;
            break;
        }
        if (auto ok = reader.begin_array(); !ok)
            return ok;
        ++open;
        // Moves to the first element of the array just opened. For [[1]] this leaves the reader
        // before the inner bracket.
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(more.error());
        // The innermost array was empty, and next_element has already consumed its closing
        // bracket, so it no longer counts as open. For nested_arrays(3) the descent opens 3
        // arrays, the third is empty, and 2 are left for the closing loop.
        if (!*more) {
            --open;
            break;
        }
    }
    // Each remaining array must close with no further element. A true here means a sibling
    // follows, which this walker does not accept.
    for (; open > 0; --open) {
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (*more)
            return ulvenard::fail("an element where the array should close");
    }
    return reader.finish();
}

// Runs `work` on a thread whose stack is far too small for one frame per nesting level, so a reader that
// recursed would crash here rather than pass on a roomy main-thread stack.
template <typename Work> void on_small_stack(Work work) {
    // 256 KiB against 100,000 levels leaves under three bytes per level, so any call frame per
    // level would exhaust the stack.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer that
    // pthread_create takes. It recovers work from the void pointer.
    auto run = [](void* arg) -> void* {
        (*static_cast<Work*>(arg))();
        return nullptr;
    };
    // work lives in this frame, and the join below keeps it alive until the thread is done with
    // it.
    ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
}

// nested_arrays(3) gives [[[]]]: that many arrays, the innermost one empty.
std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// A small record with both written forms, as the catalog and install readers build them.
struct Pair {
    std::string name;
    std::uint64_t size = 0;
};

// peek chooses the form without consuming anything. An array is read by position, and anything
// else goes to JsonMembers, whose open gives the type message for a non-object such as 17.
Result<Pair> read_pair(JsonReader& reader) {
    auto kind = reader.peek();
    if (!kind)
        return std::unexpected(kind.error());
    Pair pair;
    if (*kind == JsonKind::Array) {
        if (auto ok = reader.begin_array(); !ok)
            return std::unexpected(ok.error());
        // Exactly two elements are read. A false from next_element before both are read means a
        // short record, reported with the count read so far at the closing bracket: ["a"] gives
        // length 1 at column 5.
        for (std::size_t i = 0; i < 2; ++i) {
            auto more = reader.next_element();
            if (!more)
                return std::unexpected(more.error());
            if (!*more)
                return ulvenard::fail(reader.wrong_length(i, "Pair", 2));
            if (i == 0) {
                auto name = reader.read_string();
                if (!name)
                    return std::unexpected(name.error());
                pair.name = name->text;
            } else {
                auto size = reader.read_u64();
                if (!size)
                    return std::unexpected(size.error());
                pair.size = *size;
            }
        }
        // After the second element the array must close. A true means a third element, and
        // too_many_elements points at it: column 9 for ["a",1, null].
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (*more)
            return ulvenard::fail(reader.too_many_elements("Pair", 2));
        return pair;
    }
    // Repeats default to Refuse, so a second name or size fails inside next() before its value is
    // read.
    auto members = JsonMembers::open(reader, "Pair");
    if (!members)
        return std::unexpected(members.error());
    bool has_name = false;
    bool has_size = false;
    for (;;) {
        auto member = members->next();
        if (!member)
            return std::unexpected(member.error());
        if (!*member)
            break;
        if ((*member)->key == "name") {
            auto name = members->value().read_string();
            if (!name)
                return std::unexpected(name.error());
            pair.name = name->text;
            has_name = true;
        } else if ((*member)->key == "size") {
            auto size = members->value().read_u64();
            if (!size)
                return std::unexpected(size.error());
            pair.size = *size;
            has_size = true;
        } else if (auto skipped = members->value().skip_value(); !skipped) {
            return std::unexpected(skipped.error());
        }
    }
    // The keys are checked in this order, so an object lacking both reports name, as {} does at
    // its closing brace, column 2.
    if (!has_name)
        return ulvenard::fail(members->missing_key("name"));
    if (!has_size)
        return ulvenard::fail(members->missing_key("size"));
    return pair;
}

Result<Pair> read_pair_document(std::string_view text) {
    JsonReader reader(text);
    auto pair = read_pair(reader);
    if (!pair)
        return pair;
    // Calling finish after the record makes any text that follows fail, as trailing characters.
    if (auto ok = reader.finish(); !ok)
        return std::unexpected(ok.error());
    return pair;
}

} // namespace

TEST(JsonReaderSyntax, EveryFaultKindWithItsPosition) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Each case fixes where its fault is reported. An early end points one past the last byte ([
    // at column 2). A trailing comma points at the close that follows it ([1,] at column 4). A
    // missing colon points at the byte found instead ({"a" 1} at column 6).
    const Case cases[] = {
        {"", "unexpected end of input at line 1 column 1"},
        {"  \n ", "unexpected end of input at line 2 column 2"},
        {"\xEF\xBB\xBF{}", "expected a value at line 1 column 1"},
        {"x", "expected a value at line 1 column 1"},
        {"{\"a\":}", "expected a value at line 1 column 6"},
        {"[,1]", "expected a value at line 1 column 2"},
        {"[", "unexpected end of input at line 1 column 2"},
        {"{\"a\":[1,2", "unexpected end of input at line 1 column 10"},
        {"\"abc", "unexpected end of input at line 1 column 5"},
        {"{\"a\"", "unexpected end of input at line 1 column 5"},
        {"[1 2]", "expected ',' or ']' at line 1 column 4"},
        {"[1}", "expected ',' or ']' at line 1 column 3"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}' at line 1 column 8"},
        {"{\"a\" 1}", "expected ':' at line 1 column 6"},
        {"{a:1}", "expected a key in double quotes at line 1 column 2"},
        {"{\"a\":1,2:3}", "expected a key in double quotes at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1, }", "trailing comma at line 1 column 9"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{}\n x", "trailing characters at line 2 column 2"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-a", "invalid number at line 1 column 2"},
        {"1ex", "invalid number at line 1 column 3"},
        {"+1", "expected a value at line 1 column 1"},
        {".5", "expected a value at line 1 column 1"},
        {"1.", "unexpected end of input at line 1 column 3"},
        {"1e+", "unexpected end of input at line 1 column 4"},
        {"nulL", "expected null at line 1 column 4"},
        {"trUe", "expected true at line 1 column 3"},
        {"fals", "unexpected end of input at line 1 column 5"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "unexpected end of input at line 1 column 6"},
        {"\"\\uD800\"", "lone surrogate in a string at line 1 column 7"},
        {"\"\\uDC00\"", "lone surrogate in a string at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone surrogate in a string at line 1 column 13"},
        {"\"\\uDBFF\\uDBFF\"", "lone surrogate in a string at line 1 column 13"},
        {"\"a\tb\"", "control character in a string at line 1 column 3"},
        {"\"a\nb\"", "control character in a string at line 1 column 3"},
        {"\"\xC3\"", "invalid UTF-8 in a string at line 1 column 2"},
        {"\"\xC0\xAF\"", "invalid UTF-8 in a string at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in a string at line 1 column 2"},
        {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in a string at line 1 column 2"},
        {"\"ok\xFF\"", "invalid UTF-8 in a string at line 1 column 4"},
        {"{\"\xFF\":1}", "invalid UTF-8 in a string at line 1 column 3"},
        // Columns count bytes: the two-byte letter moves the fault one further along.
        {"[\"\xC3\xA9\" x]", "expected ',' or ']' at line 1 column 7"},
        {"{\n  \"a\": [1,\n  2,,]\n}", "expected a value at line 3 column 5"},
        {"\r\n\r\n  ]", "expected a value at line 3 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every text goes through read_document, so a fault inside the value, or after it, ends
        // the read with exactly one message.
        auto result = read_document(c.text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.message);
    }
}

TEST(JsonReaderSyntax, WellFormedDocumentsPass) {
    // Every case must pass whole, including bare scalars at the top level and -0, which only the
    // unsigned reads refuse.
    const std::string_view cases[] = {
        "{}",
        " \t\r\n[] \t\r\n",
        "-0",
        "1.5e-3",
        "0E+7",
        "[null,true,false,\"\",{},[]]",
        "{\"a\":{\"b\":[1,{\"c\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\"}]},\"\":0}",
        "\"\xF0\x9F\x98\x80 \\ud83d\\ude00 \xE2\x82\xAC \xC3\xA9\"",
        "{\"a\":1,\"a\":2}", // a repeat is the record's to refuse, not the syntax's
    };
    for (auto text : cases) {
        SCOPED_TRACE(text);
        auto result = read_document(text);
        EXPECT_TRUE(result.has_value()) << result.error();
    }
}

TEST(JsonReaderStrings, EscapesAreResolvedAndReported) {
    struct Case {
        std::string_view text;
        std::string_view decoded;
        bool escaped;
    };
    // raw must equal the bytes between the quotes, escapes included, whether or not an escape was
    // resolved.
    const Case cases[] = {
        {"\"plain text\"", "plain text", false},
        {"\"C:\\\\Games\\\\Ulvenard\"", "C:\\Games\\Ulvenard", true},
        {"\"\\u0061b\"", "ab", true},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80", true},
        {"\"\\u00e9\\u20AC\"", "\xC3\xA9\xE2\x82\xAC", true},
        {"\"\\u0000\"", std::string_view("\0", 1), true},
        {"\"\xC3\xA9\"", "\xC3\xA9", false},
        {"\"\\/\"", "/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonReader reader(c.text);
        auto value = reader.read_string();
        ASSERT_TRUE(value.has_value()) << value.error();
        EXPECT_EQ(value->text, c.decoded);
        EXPECT_EQ(value->escaped, c.escaped);
        EXPECT_EQ(value->raw, c.text.substr(1, c.text.size() - 2));
        EXPECT_TRUE(reader.finish().has_value());
    }
}

TEST(JsonReaderStrings, EscapedTextRefusedWhereOnlyPlainTextIsAllowed) {
    // A signature must be the exact bytes; the caller refuses escapes with the reader's type message, which
    // shows the text with its escapes resolved.
    std::string_view text = "{\"signature\":\"ab\\u0063d\"}";
    JsonReader reader(text);
    ASSERT_TRUE(reader.begin_object("Envelope").has_value());
    auto member = reader.next_member();
    ASSERT_TRUE(member.has_value() && member->has_value());
    // A copy taken before the read lets wrong_type consume the same string again to build its
    // message. The message points at the closing quote, column 24, and shows the resolved text.
    JsonReader before = reader;
    auto value = reader.read_string();
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(value->escaped);
    EXPECT_EQ(before.wrong_type(EXPECTED_PLAIN_STRING),
              "invalid type: string \"abcd\", expected a string without escapes at line 1 column 24");
}

TEST(JsonReaderValues, TypedReadsRefuseOtherValuesWithTheirDescription) {
    enum class Read { U32, U64, String, Bool, Version, Array, Record };
    struct Case {
        Read read;
        std::string_view text;
        std::string_view message; // empty: the read succeeds
        std::uint64_t number = 0;
    };
    const Case cases[] = {
        {Read::U64, "0", "", 0},
        {Read::U64, "-0",
         "invalid value: integer -0, expected an unsigned 64-bit integer at line 1 column 2"},
        {Read::U32, "-0",
         "invalid value: integer -0, expected an unsigned 32-bit integer at line 1 column 2"},
        {Read::U64, "-0.0",
         "invalid type: number -0.0, expected an unsigned 64-bit integer at line 1 column 4"},
        {Read::U64, "18446744073709551615", "", UINT64_MAX},
        {Read::U64, "18446744073709551616",
         "number out of range: integer 18446744073709551616, expected an unsigned 64-bit integer at line 1 "
         "column 20"},
        {Read::U64, "99999999999999999999999",
         "number out of range: integer 99999999999999999999999, expected an unsigned 64-bit integer at line "
         "1 "
         "column 23"},
        {Read::U64, "-1",
         "invalid value: integer -1, expected an unsigned 64-bit integer at line 1 column 2"},
        {Read::U64, "1.0",
         "invalid type: number 1.0, expected an unsigned 64-bit integer at line 1 column 3"},
        {Read::U64, "1e3",
         "invalid type: number 1e3, expected an unsigned 64-bit integer at line 1 column 3"},
        {Read::U64, "-2.5E-1",
         "invalid type: number -2.5E-1, expected an unsigned 64-bit integer at line 1 column 7"},
        {Read::U64, " \"5\"",
         "invalid type: string \"5\", expected an unsigned 64-bit integer at line 1 column 4"},
        {Read::U32, "4294967295", "", UINT32_MAX},
        {Read::U32, "4294967296",
         "number out of range: integer 4294967296, expected an unsigned 32-bit integer at line 1 column 10"},
        {Read::U32, "true",
         "invalid type: boolean true, expected an unsigned 32-bit integer at line 1 column 4"},
        {Read::U32, "null", "invalid type: null, expected an unsigned 32-bit integer at line 1 column 4"},
        {Read::U32, "[1]", "invalid type: array, expected an unsigned 32-bit integer at line 1 column 1"},
        {Read::U32, "\n  {}", "invalid type: object, expected an unsigned 32-bit integer at line 2 column 3"},
        {Read::U32, "01", "invalid number at line 1 column 2"},
        {Read::String, "12", "invalid type: integer 12, expected a string at line 1 column 2"},
        {Read::String, "false", "invalid type: boolean false, expected a string at line 1 column 5"},
        {Read::Bool, "\"t\\\"x\"", "invalid type: string \"t\\\"x\", expected a boolean at line 1 column 6"},
        {Read::Bool, "true", "", 1},
        {Read::Version, "\"1.2.3-rc.1+b\"", ""},
        {Read::Version, "\"1.2\"",
         "invalid version \"1.2\": unexpected end of text after the minor number at line 1 column 5"},
        {Read::Version, "\"v1.0.0\"",
         "invalid version \"v1.0.0\": unexpected character 'v' in the major number at line 1 column 8"},
        {Read::Version, "5", "invalid type: integer 5, expected a semantic version at line 1 column 1"},
        {Read::Array, "{}", "invalid type: object, expected an array at line 1 column 1"},
        {Read::Array, "null", "invalid type: null, expected an array at line 1 column 4"},
        {Read::Record, "[]", "invalid type: array, expected Library at line 1 column 1"},
        {Read::Record, "\"x\"", "invalid type: string \"x\", expected Library at line 1 column 3"},
        {Read::Record, "\"x", "unexpected end of input at line 1 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonReader reader(c.text);
        // A default Result<void> holds success and is overwritten only by a failed read. After a
        // successful read, only the end of text may remain.
        Result<void> outcome;
        switch (c.read) {
        case Read::U32:
            if (auto v = reader.read_u32(); v)
                EXPECT_EQ(*v, c.number);
            else
                outcome = std::unexpected(v.error());
            break;
        case Read::U64:
            if (auto v = reader.read_u64(); v)
                EXPECT_EQ(*v, c.number);
            else
                outcome = std::unexpected(v.error());
            break;
        case Read::String:
            if (auto v = reader.read_string(); !v)
                outcome = std::unexpected(v.error());
            break;
        case Read::Bool:
            // For Bool cases the number field holds the expected value, 1 for true.
            if (auto v = reader.read_bool(); v)
                EXPECT_EQ(*v, c.number == 1);
            else
                outcome = std::unexpected(v.error());
            break;
        case Read::Version:
            if (auto v = reader.read_version(); v)
                EXPECT_EQ(v->text(), c.text.substr(1, c.text.size() - 2));
            else
                outcome = std::unexpected(v.error());
            break;
        case Read::Array:
            outcome = reader.begin_array();
            break;
        case Read::Record:
            // Stands for a caller's own record name, which the message uses in place of a stock
            // phrase.
            outcome = reader.begin_object("Library");
            break;
        }
        if (c.message.empty()) {
            EXPECT_TRUE(outcome.has_value()) << outcome.error();
            EXPECT_TRUE(reader.finish().has_value());
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), c.message);
        }
    }
}

TEST(JsonReaderValues, NullIsConsumedOnlyWhenItIsThere) {
    JsonReader reader("[null, \"x\"]");
    ASSERT_TRUE(reader.begin_array().has_value());
    ASSERT_TRUE(reader.next_element().value());
    // On null, skip_null consumes it and says true. On the string it says false and consumes
    // nothing, so read_string then reads the string.
    EXPECT_TRUE(reader.skip_null().value());
    ASSERT_TRUE(reader.next_element().value());
    EXPECT_FALSE(reader.skip_null().value());
    EXPECT_EQ(reader.read_string()->text, "x");
    EXPECT_FALSE(reader.next_element().value());
    EXPECT_TRUE(reader.finish().has_value());
}

TEST(JsonReaderNesting, LimitHoldsWhereValuesAreReadOrKept) {
    struct Case {
        std::string name;
        std::string text;
        std::string message; // empty: accepted
    };
    // 126 wrappers of {"a": around {} make 127 objects. The 128 case adds one more wrapper, so its
    // innermost brace sits at column 5 × 127 + 1 = 636.
    std::string object_127;
    for (int i = 0; i < 126; ++i)
        object_127 += "{\"a\":";
    object_127 += "{}" + std::string(126, '}');
    // With 128 arrays, the 128th opening bracket is the first byte past the limit, at column 128.
    const Case cases[] = {
        {"127 arrays", nested_arrays(127), ""},
        {"128 arrays", nested_arrays(128), "too deeply nested (more than 127 levels) at line 1 column 128"},
        {"127 objects", object_127, ""},
        {"128 objects", "{\"a\":" + object_127 + "}",
         "too deeply nested (more than 127 levels) at line 1 column 636"},
        // Only arrays and objects count: a scalar at level 127 is not a level of its own.
        {"scalar inside 127", std::string(127, '[') + "1" + std::string(127, ']'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = read_document(c.text);
        // The same limit when the arrays are walked one level at a time by a record reader.
        Result<void> walked = c.text[0] == '[' ? walk_arrays(c.text) : Result<void>{};
        if (c.message.empty()) {
            EXPECT_TRUE(kept.has_value()) << kept.error();
            EXPECT_TRUE(walked.has_value()) << walked.error();
        } else {
            ASSERT_FALSE(kept.has_value());
            EXPECT_EQ(kept.error(), c.message);
            if (c.text[0] == '[') {
                ASSERT_FALSE(walked.has_value());
                EXPECT_EQ(walked.error(), c.message);
            }
        }
    }
}

TEST(JsonReaderNesting, SkippedValueMayNestWithoutLimitAndWithoutOverflow) {
    constexpr std::size_t LEVELS = 100'000;
    // 100,000 arrays are buried in a member read_pair does not know and so skips. The two members
    // after them must still read correctly.
    const std::string skipped = "{\"skipped\":" + nested_arrays(LEVELS) + ",\"name\":\"a\",\"size\":7}";
    std::string objects;
    for (std::size_t i = 0; i < LEVELS; ++i)
        objects += "{\"k\":";
    // Opens 100,000 objects and ends inside the literal nul, so the early end is found only at the
    // bottom. Its column is one past the last byte.
    const std::string broken = "{\"skipped\":" + objects + "nul";
    const std::string kept_text = "{\"kept\":" + nested_arrays(LEVELS) + "}";

    Result<Pair> pair;
    Result<Pair> refused;
    Result<KeptValue> kept;
    // All reads run on the small stack. Their results go into the captured variables and are
    // checked after the join.
    on_small_stack([&] {
        pair = read_pair_document(skipped);
        // Deep nesting of objects too, and a fault at the bottom still found.
        refused = read_pair_document(broken);
        // The same depth in a kept value is refused at the 128th level, counting the object around it.
        JsonReader reader(kept_text);
        // The object around the value is level 1, so the 127th [ at column 8 + 127 = 135 is level
        // 128 and is refused.
        if (reader.begin_object("Library") && reader.next_member())
            kept = reader.keep_value();
    });
    ASSERT_TRUE(pair.has_value()) << pair.error();
    EXPECT_EQ(pair->name, "a");
    EXPECT_EQ(pair->size, 7u);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "unexpected end of input at line 1 column " + std::to_string(broken.size() + 1));
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error(), "too deeply nested (more than 127 levels) at line 1 column 135");
}

TEST(JsonReaderNesting, KeptValueInsideAnObjectCountsTheLevelsAroundIt) {
    // 126 levels inside a member of the top-level object make 127 in all and pass; 127 inside do not.
    for (std::size_t inside : {126u, 127u}) {
        SCOPED_TRACE(inside);
        std::string text = "{\"kept\":" + nested_arrays(inside) + "}";
        JsonReader reader(text);
        auto members = JsonMembers::open(reader, "Library");
        ASSERT_TRUE(members.has_value());
        ASSERT_TRUE(members->next().value().has_value());
        auto kept = members->value().keep_value();
        if (inside == 126) {
            ASSERT_TRUE(kept.has_value()) << kept.error();
            // depth 1 records the object open around the kept value, so that at() restores it for
            // a later read.
            EXPECT_EQ(kept->depth, 1u);
            // Read back later, the value still sits one level down and passes again.
            JsonReader again = reader.at(*kept);
            EXPECT_EQ(again.depth(), 1u);
            EXPECT_TRUE(again.keep_value().has_value());
            // The kept value was already consumed, so the object ends here and finish sees only
            // the end of text.
            EXPECT_FALSE(members->next().value().has_value());
            EXPECT_TRUE(reader.finish().has_value());
        } else {
            ASSERT_FALSE(kept.has_value());
            EXPECT_EQ(kept.error(), "too deeply nested (more than 127 levels) at line 1 column 135");
        }
    }
}

TEST(JsonReaderMembers, RepeatedAndMissingKeys) {
    struct Case {
        std::string_view text;
        std::string_view message; // empty: accepted
    };
    // A repeated key points at the closing quote of its second occurrence (column 27). A missing
    // key points at the object's closing brace. Keys compare exactly, so "Name" leaves name
    // missing.
    const Case cases[] = {
        {"{\"name\":\"a\",\"size\":1}", ""},
        {"{\"size\":1,\"extra\":[{\"deep\":null}],\"name\":\"a\"}", ""},
        {"[\"a\",1]", ""},
        {"{\"name\":\"a\",\"size\":1,\"name\":\"b\"}", "repeated key \"name\" at line 1 column 27"},
        // Keys compare after their escapes are resolved.
        {"{\"name\":\"a\",\"size\":1,\"n\\u0061me\":\"b\"}", "repeated key \"name\" at line 1 column 32"},
        {"{\"x\":1,\n\"x\":2,\"name\":\"a\",\"size\":1}", "repeated key \"x\" at line 2 column 3"},
        {"{\"size\":1}", "missing key \"name\" at line 1 column 10"},
        {"{}", "missing key \"name\" at line 1 column 2"},
        {"{\"name\":\"a\"\n}", "missing key \"size\" at line 2 column 1"},
        {"{\"Name\":\"a\",\"size\":1}", "missing key \"name\" at line 1 column 21"},
        {"{\"name\":\"a\",\"size\":\"1\"}",
         "invalid type: string \"1\", expected an unsigned 64-bit integer at line 1 "
         "column 22"},
        {"[\"a\"]", "invalid length 1, expected Pair with 2 elements at line 1 column 5"},
        {"[]", "invalid length 0, expected Pair with 2 elements at line 1 column 2"},
        {"[\"a\",1, null]", "too many elements, expected Pair with 2 elements at line 1 column 9"},
        {"[\"a\",1,]", "trailing comma at line 1 column 8"},
        {"17", "invalid type: integer 17, expected Pair at line 1 column 2"},
        {"{\"name\":\"a\",\"size\":1} []", "trailing characters at line 1 column 23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto pair = read_pair_document(c.text);
        if (c.message.empty()) {
            ASSERT_TRUE(pair.has_value()) << pair.error();
            EXPECT_EQ(pair->name, "a");
            EXPECT_EQ(pair->size, 1u);
        } else {
            ASSERT_FALSE(pair.has_value());
            EXPECT_EQ(pair.error(), c.message);
        }
    }
}

TEST(JsonReaderMembers, AllowedRepeatsPassThrough) {
    JsonReader reader("{\"a\":1,\"a\":2}");
    // With Repeats::Allow both values come through in order, each read once.
    auto members = JsonMembers::open(reader, "Library", Repeats::Allow);
    ASSERT_TRUE(members.has_value());
    std::vector<std::uint64_t> values;
    while (auto member = members->next().value())
        values.push_back(members->value().read_u64().value());
    EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(reader.finish().has_value());
}

TEST(JsonReaderMembers, KeptMembersReadLaterAsOneRecordWithTheirOwnPositions) {
    // The members of a record flattened among others are kept while the outer object is read, then read
    // as one record; every message still points into the original text.
    struct Case {
        std::string_view text;
        std::string_view message; // empty: the kept members form a Pair of name "a", size 1
    };
    const Case cases[] = {
        {"{\"name\":\"a\",\"list\":[],\"size\":1}", ""},
        {"{\"size\":1,\"other\":{\"x\":[true]},\"name\":\"a\"}", ""},
        {"{\"name\":\"a\",\n \"size\":-4}",
         "invalid value: integer -4, expected an unsigned 64-bit integer at line 2 "
         "column 10"},
        {"{\"name\":\"a\",\"size\":1,\"name\":\"b\"}", "repeated key \"name\" at line 1 column 27"},
        {"{\"name\":\"a\",\"list\":[]}", "missing key \"size\" at line 1 column 22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonReader reader(c.text);
        // The outer object allows repeats, so a doubled key reaches the inner walk, which refuses
        // it by default.
        auto outer = JsonMembers::open(reader, "Library", Repeats::Allow);
        ASSERT_TRUE(outer.has_value());
        std::vector<KeptMember> kept;
        // list is read in place and never kept, so the inner record never sees it. Every other
        // member, known or not, is kept with its key.
        while (auto member = outer->next().value()) {
            if (member->key == "list") {
                ASSERT_TRUE(outer->value().begin_array().has_value());
                ASSERT_FALSE(outer->value().next_element().value());
                continue;
            }
            auto value = outer->value().keep_value();
            ASSERT_TRUE(value.has_value()) << value.error();
            kept.push_back({*member, *value});
        }
        // The outer object must be fully consumed before its members are read again.
        ASSERT_TRUE(reader.finish().has_value());

        // last_offset is now the outer closing brace, which missing_key uses. In the last case
        // that is column 22.
        auto inner = JsonMembers::over(reader, kept, reader.last_offset());
        Pair pair;
        Result<void> outcome;
        bool has_size = false;
        while (outcome) {
            auto member = inner.next();
            if (!member) {
                outcome = std::unexpected(member.error());
                break;
            }
            if (!*member)
                break;
            if ((*member)->key == "name") {
                pair.name = inner.value().read_string().value().text;
            } else if ((*member)->key == "size") {
                auto size = inner.value().read_u64();
                if (!size)
                    outcome = std::unexpected(size.error());
                else
                    pair.size = *size, has_size = true;
            } else {
                outcome = inner.value().skip_value();
            }
        }
        // Only size is checked for absence, since every fixture that should pass has a name.
        if (outcome && !has_size)
            outcome = std::unexpected(inner.missing_key("size"));
        if (c.message.empty()) {
            ASSERT_TRUE(outcome.has_value()) << outcome.error();
            EXPECT_EQ(pair.name, "a");
            EXPECT_EQ(pair.size, 1u);
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(), c.message);
        }
    }
}

TEST(JsonReaderRobustness, EveryTruncationIsRefusedAndNothingCrashes) {
    // A document that touches every token kind; each of its proper prefixes must be refused, by a plain
    // pass and by a record reader alike, and the whole must pass.
    const std::string text = "{\"name\":\"C:\\\\G\\u00e9\\ud83d\\ude00\",\"extra\":[null,true,false,-1.5e+3,"
                             "{\"k\":[]}],\"size\":18446744073709551615}";
    ASSERT_TRUE(read_document(text).has_value());
    auto whole = read_pair_document(text);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(whole->size, UINT64_MAX);
    // length runs from 0 to one less than the whole, so every proper prefix, the empty text
    // included, must fail under both readers.
    for (std::size_t length = 0; length < text.size(); ++length) {
        SCOPED_TRACE(length);
        std::string_view prefix(text.data(), length);
        EXPECT_FALSE(read_document(prefix).has_value());
        EXPECT_FALSE(read_pair_document(prefix).has_value());
    }
}

TEST(JsonReaderStrings, WhatEndsAPlainRunIsFoundAtEveryPlace) {
    // Plain text is passed over many bytes at a time; whatever ends such a run must be found wherever it
    // stands, on the last byte of one run or the first of the next included, in a value and in a key alike,
    // decoded or only checked.
    struct Case {
        std::string_view name;
        std::string piece;
        // Empty: accepted, decoded to `decoded`. Else the fault, at the piece's first byte plus `offset`.
        std::string_view fault;
        std::size_t offset = 0;
        std::string decoded = {};
    };
    const Case cases[] = {
        {"nothing", "", "", 0, ""},
        {"space", " ", "", 0, " "},
        {"delete", "\x7F", "", 0, "\x7F"},
        {"two-byte letter", "\xC3\xA9", "", 0, "\xC3\xA9"},
        {"three-byte letter", "\xE2\x82\xAC", "", 0, "\xE2\x82\xAC"},
        {"four-byte letter", "\xF0\x9F\x98\x80", "", 0, "\xF0\x9F\x98\x80"},
        {"escaped quote", "\\\"", "", 0, "\""},
        {"escaped backslash", "\\\\", "", 0, "\\"},
        {"escaped letter", "\\u00e9", "", 0, "\xC3\xA9"},
        {"escaped pair", "\\ud83d\\ude00", "", 0, "\xF0\x9F\x98\x80"},
        {"null byte", std::string(1, '\0'), "control character in a string"},
        {"control character", "\x01", "control character in a string"},
        {"tab", "\t", "control character in a string"},
        {"line feed", "\n", "control character in a string"},
        {"unit separator", "\x1F", "control character in a string"},
        {"lone continuation byte", "\x80", "invalid UTF-8 in a string"},
        {"byte FF", "\xFF", "invalid UTF-8 in a string"},
        {"cut two-byte letter", "\xC3", "invalid UTF-8 in a string"},
        {"overlong form", "\xC0\xAF", "invalid UTF-8 in a string"},
        {"three-byte overlong form", "\xE0\x9F\xBF", "invalid UTF-8 in a string"},
        {"three-byte overlong form of nothing", "\xE0\x80\x80", "invalid UTF-8 in a string"},
        {"four-byte overlong form", "\xF0\x8F\xBF\xBF", "invalid UTF-8 in a string"},
        {"four-byte overlong form of nothing", "\xF0\x80\x80\x80", "invalid UTF-8 in a string"},
        {"cut three-byte letter", "\xE2\x82", "invalid UTF-8 in a string"},
        {"four-byte letter with a plain last byte", "\xF0\x9F\x98\x41", "invalid UTF-8 in a string"},
        {"encoded surrogate", "\xED\xA0\x80", "invalid UTF-8 in a string"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid UTF-8 in a string"},
        // The first and last letters of each length beside those faults pass.
        {"U+0800", "\xE0\xA0\x80", "", 0, "\xE0\xA0\x80"},
        {"U+D7FF", "\xED\x9F\xBF", "", 0, "\xED\x9F\xBF"},
        {"U+10000", "\xF0\x90\x80\x80", "", 0, "\xF0\x90\x80\x80"},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", "", 0, "\xF4\x8F\xBF\xBF"},
        {"bad escape", "\\x", "invalid escape", 1},
        {"bad escape digit", "\\u12G4", "invalid escape", 4},
        {"lone low surrogate", "\\uDC00", "lone surrogate in a string", 5},
        {"high surrogate alone", "\\uD800", "lone surrogate in a string", 5},
        {"high surrogate before a letter escape", "\\uD800\\u0041", "lone surrogate in a string", 11},
    };
    enum class Read { Value, ValueInto, Skipped, Key };
    for (const auto& c : cases) {
        // before moves the piece across 41 starting offsets, and after varies what follows it.
        // This way the piece lands at every place within and across the plain runs.
        for (std::size_t before = 0; before <= 40; ++before) {
            for (std::size_t after : {0, 1, 17}) {
                const std::string body = std::string(before, 'a') + c.piece + std::string(after, 'b');
                const std::string decoded = std::string(before, 'a') + c.decoded + std::string(after, 'b');
                // The same body goes through all four paths: a decoded value, a decode into an
                // existing string, a check without decoding, and a key.
                for (Read read : {Read::Value, Read::ValueInto, Read::Skipped, Read::Key}) {
                    SCOPED_TRACE(std::string(c.name) + ", after " + std::to_string(before) + " letters, " +
                                 std::to_string(after) + " after, read " + std::to_string(int(read)));
                    // A key follows {", so its body starts one byte further right than a value's
                    // body.
                    const std::string text = read == Read::Key ? "{\"" + body + "\":1}" : "\"" + body + "\"";
                    JsonReader reader(text);
                    Result<void> outcome;
                    std::string got;
                    switch (read) {
                    case Read::Value:
                        if (auto value = reader.read_string(); value) {
                            got = value->text;
                            EXPECT_EQ(value->raw, body);
                            // escaped is true exactly when the piece holds a backslash.
                            EXPECT_EQ(value->escaped, c.piece.find('\\') != std::string::npos);
                        } else {
                            outcome = std::unexpected(value.error());
                        }
                        break;
                    case Read::ValueInto:
                        // Seeded with other text to show that the read replaces it rather than
                        // appending.
                        got = "old text";
                        outcome = reader.read_string_into(got);
                        break;
                    case Read::Skipped:
                        outcome = reader.skip_value();
                        // skip_value decodes nothing, so the expected text is copied in to let the
                        // shared check below pass.
                        got = decoded;
                        break;
                    case Read::Key:
                        outcome = reader.begin_object("Pair");
                        if (outcome) {
                            if (auto member = reader.next_member(); member && *member)
                                got = (*member)->key;
                            else
                                outcome = std::unexpected(member ? std::string("no key") : member.error());
                        }
                        break;
                    }
                    if (c.fault.empty()) {
                        ASSERT_TRUE(outcome.has_value()) << outcome.error();
                        EXPECT_EQ(got, decoded);
                        continue;
                    }
                    ASSERT_FALSE(outcome.has_value());
                    // For example, bad escape with before = 5 in a value gives column 2 + 5 + 1 =
                    // 8, the byte after the backslash.
                    const std::size_t column = (read == Read::Key ? 3 : 2) + before + c.offset;
                    EXPECT_EQ(outcome.error(),
                              std::string(c.fault) + " at line 1 column " + std::to_string(column));
                }
            }
        }
    }
}

TEST(JsonReaderStrings, AStringCutShortIsAnEarlyEndWhereverItStops) {
    for (std::size_t letters = 0; letters <= 40; ++letters) {
        SCOPED_TRACE(letters);
        const std::string text = "\"" + std::string(letters, 'a');
        // Every path reports the end one past the last byte: with 3 letters the text is 4 bytes,
        // so column 5.
        const std::string message = "unexpected end of input at line 1 column " + std::to_string(letters + 2);
        EXPECT_EQ(JsonReader(text).read_string().error(), message);
        EXPECT_EQ(JsonReader(text).skip_value().error(), message);
        std::string into;
        EXPECT_EQ(JsonReader(text).read_string_into(into).error(), message);
        const std::string object = "{" + text;
        JsonReader key(object);
        ASSERT_TRUE(key.begin_object("Pair").has_value());
        // The key path carries one more leading byte, the brace, so its column is one further
        // along.
        EXPECT_EQ(key.next_key().error(),
                  "unexpected end of input at line 1 column " + std::to_string(letters + 3));
    }
}

TEST(JsonReaderValues, IntegersAreExactUpToTheirLimit) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> u64; // nothing: out of range
        std::optional<std::uint32_t> u32;
    };
    // Cases sit on both sides of each limit, plus values one digit longer. So the reader must
    // catch overflow while it gathers the digits, instead of wrapping.
    const Case cases[] = {
        {"9999999999999999999", 9999999999999999999u, {}},
        {"18446744073709551609", 18446744073709551609u, {}},
        {"18446744073709551615", UINT64_MAX, {}},
        {"18446744073709551616", {}, {}},
        {"18446744073709551620", {}, {}},
        {"184467440737095516150", {}, {}},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 4294967296u, {}},
        {"42949672950", 42949672950u, {}},
        {"0", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each read uses a fresh reader, so the u64 and u32 results are independent.
        auto u64 = JsonReader(c.text).read_u64();
        if (c.u64)
            EXPECT_EQ(u64.value(), *c.u64);
        else
            EXPECT_TRUE(!u64 && u64.error().starts_with("number out of range")) << u64.value();
        auto u32 = JsonReader(c.text).read_u32();
        if (c.u32)
            EXPECT_EQ(u32.value(), *c.u32);
        else
            EXPECT_TRUE(!u32 && u32.error().starts_with("number out of range")) << u32.value();
    }
}

TEST(JsonReaderMembers, RewindReturnsToTheMarkWithItsContainersClosed) {
    // A reader that went some way into a value, opening arrays and objects, comes back to the mark taken
    // before it and reads the value again as if for the first time.
    const std::string text = "[{\"a\":[1,{\"b\":2}],\"c\":3},4]";
    JsonReader reader(text);
    ASSERT_TRUE(reader.begin_array().has_value());
    ASSERT_TRUE(reader.next_element().value());
    // The mark is taken inside the outer array and before the object: offset 1, depth 1, one open
    // frame.
    const JsonReader::Mark mark = reader.mark();
    ASSERT_TRUE(reader.begin_object("Pair").has_value());
    ASSERT_EQ(reader.next_key().value()->text, "a");
    ASSERT_TRUE(reader.begin_array().has_value());
    ASSERT_TRUE(reader.next_element().value());
    EXPECT_EQ(reader.depth(), 3u);
    // rewind drops the frames of the object and the inner array opened since the mark. Depth
    // returns to 1, and the next read starts again at the object's brace.
    reader.rewind(mark);
    EXPECT_EQ(reader.depth(), 1u);
    EXPECT_EQ(reader.offset(), 1u);
    // The same object is read again, this time passed over whole, and the outer array continues
    // with 4.
    ASSERT_TRUE(reader.skip_value().has_value());
    ASSERT_TRUE(reader.next_element().value());
    EXPECT_EQ(reader.read_u64().value(), 4u);
    EXPECT_FALSE(reader.next_element().value());
    EXPECT_TRUE(reader.finish().has_value());
}
