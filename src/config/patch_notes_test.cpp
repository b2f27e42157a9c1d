/*
 * Checks how patch_notes orders and filters a table and what patch_notes_json writes. It then
 * checks the built-in table against the note files on disk. The ordering cases pin
 * semantic-version precedence, including how build metadata ranks, and show that equal versions
 * keep table order and non-strict version strings are dropped. The JSON cases pin key order,
 * escaping and the replacement of invalid UTF-8.
 */
#include "config/patch_notes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ulvenard::config {
namespace {

// Returns the reply's version texts, so tests compare strings rather than Version objects.
std::vector<std::string> versions_of(const std::vector<PatchNote>& notes) {
    std::vector<std::string> versions;
    for (const PatchNote& note : notes) {
        versions.push_back(note.version.text());
    }
    return versions;
}

std::vector<std::string> texts_of(const std::vector<PatchNote>& notes) {
    std::vector<std::string> texts;
    for (const PatchNote& note : notes) {
        texts.push_back(note.text);
    }
    return texts;
}

TEST(PatchNotes, SortsNewestFirstAndDropsWhatIsNotAVersion) {
    struct Case {
        const char* name;
        std::vector<ReleaseNote> table;
        std::vector<std::string> texts; // of the reply, in reply order
    };
    // Each table is given in any order, with the expected texts newest first; e.g. 1.0.0-alpha.10
    // beats 1.0.0-alpha.2 because numeric identifiers compare by value.
    const std::vector<Case> cases = {
        {"a release above its release candidate",
         {{"1.0.0-rc.1", "rc"}, {"1.0.0", "final"}},
         {"final", "rc"}},
        {"numeric identifiers by value", {{"1.0.0-alpha.2", "2"}, {"1.0.0-alpha.10", "10"}}, {"10", "2"}},
        {"pre-release precedence",
         {{"1.0.0-alpha", "a"}, {"1.0.0-alpha.1", "a1"}, {"1.0.0-alpha.beta", "ab"}, {"1.0.0-beta", "b"}},
         {"b", "ab", "a1", "a"}},
        {"alphanumeric above numeric",
         {{"1.0.0-1", "numeric"}, {"1.0.0-alpha.1", "alpha"}},
         {"alpha", "numeric"}},
        {"numbers, not text",
         {{"1.9.0", "nine"}, {"1.10.0", "ten"}, {"2.0.0", "two"}},
         {"two", "ten", "nine"}},
        {"build metadata above none", {{"1.0.0", "plain"}, {"1.0.0+build", "build"}}, {"build", "plain"}},
        {"more digits above fewer at one value",
         {{"1.0.0+1", "one"}, {"1.0.0+01", "zero-one"}},
         {"zero-one", "one"}},
        {"alphanumeric build above numeric", {{"1.0.0+9", "nine"}, {"1.0.0+a", "a"}}, {"a", "nine"}},
        {"equal versions in table order",
         {{"1.0.0", "first"}, {"2.0.0", "newer"}, {"1.0.0", "second"}, {"1.0.0", "third"}},
         {"newer", "first", "second", "third"}},
        {"texts that are not strict versions",
         {{"v1.0.0", "v"},
          {"1.0", "two numbers"},
          {"01.0.0", "leading zero"},
          {"1.01.0", "leading zero in minor"},
          {"1.0.0-01", "leading zero in pre-release"},
          {" 1.0.0", "space before"},
          {"1.0.0 ", "space after"},
          {"1.0.0-", "empty pre-release"},
          {"18446744073709551616.0.0", "too large"},
          {"", "empty"},
          {"18446744073709551615.0.0", "largest"},
          {"1.0.0", "kept"}},
         {"largest", "kept"}},
        {"one note", {{"0.1.0-alpha", "only"}}, {"only"}},
        {"an empty table", {}, {}},
    };
    // Build metadata takes part in the order here. A version with it ranks above the same version
    // without, more digits rank above fewer at one value, and alphanumeric ranks above numeric. A
    // major of 18446744073709551615 is kept, while one more is dropped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing texts rather than versions also shows equal versions keeping their table
        // order: first, second, third.
        EXPECT_EQ(texts_of(patch_notes(c.table)), c.texts);
    }
}

TEST(PatchNotes, RepliesTheVersionsAsWritten) {
    const std::vector<ReleaseNote> table = {
        {"1.0.0-alpha.1+build.007", "a"}, {"0.0.1", "b"}, {"10.20.30-rc-1", "c"}};
    // The reply keeps the written text, including the leading zeros of the build identifier 007
    // and the hyphen inside rc-1.
    EXPECT_EQ(versions_of(patch_notes(table)),
              (std::vector<std::string>{"10.20.30-rc-1", "1.0.0-alpha.1+build.007", "0.0.1"}));
}

TEST(PatchNotes, WritesCompactJsonWithVersionThenText) {
    const std::vector<ReleaseNote> table = {
        {"0.1.0", "# Title\r\nA \"quoted\" line\\ with <b>markup</b> \xe2\x80\x94 and a tab\t"},
        {"0.2.0", ""}};
    // 0.2.0 comes first. Control characters, quotes and backslashes are escaped, while non-ASCII
    // bytes and angle brackets pass through as written, with no spaces between tokens.
    EXPECT_EQ(patch_notes_json(patch_notes(table)),
              "[{\"version\":\"0.2.0\",\"text\":\"\"},"
              "{\"version\":\"0.1.0\",\"text\":\"# Title\\r\\nA \\\"quoted\\\" line\\\\ with <b>markup</b> "
              "\xe2\x80\x94 and a tab\\t\"}]");
    // An empty table gives an empty array, not an empty string.
    EXPECT_EQ(patch_notes_json(patch_notes({})), "[]");
}

TEST(PatchNotes, NoteThatIsNotUtf8StillGivesAReply) {
    const std::vector<ReleaseNote> table = {{"1.0.0", "broken \xff byte"}};
    // The invalid byte is replaced in the output instead of failing the reply.
    EXPECT_EQ(patch_notes_json(patch_notes(table)),
              "[{\"version\":\"1.0.0\",\"text\":\"broken \xef\xbf\xbd byte\"}]");
}

std::string read_file(const std::string& path) {
    // A path that cannot be opened gives an empty string, which the caller treats as failure.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PatchNotes, BuiltInTableServesEveryReleaseNewestFirst) {
    const std::vector<PatchNote> notes = patch_notes(RELEASE_NOTES);
    EXPECT_EQ(versions_of(notes),
              (std::vector<std::string>{"0.8.0-alpha", "0.7.3-alpha", "0.7.2-alpha", "0.7.1-alpha",
                                        "0.7.0-alpha", "0.6.1-alpha", "0.6.0-alpha", "0.5.1-alpha",
                                        "0.5.0-alpha", "0.4.2-alpha", "0.4.1-alpha", "0.4.0-alpha",
                                        "0.3.1-alpha", "0.3.0-alpha", "0.2.3-alpha", "0.2.2-alpha",
                                        "0.2.1-alpha", "0.2.0-alpha", "0.1.1-alpha", "0.1.0-alpha"}));
    // The built-in table itself is oldest first, the reverse of the reply.
    ASSERT_EQ(RELEASE_NOTES.size(), 20u);
    EXPECT_EQ(RELEASE_NOTES.front().version, "0.1.0-alpha");
    EXPECT_EQ(RELEASE_NOTES.back().version, "0.8.0-alpha");
}

TEST(PatchNotes, BuiltInTextsAreTheNoteFilesByteForByte) {
    for (const ReleaseNote& entry : RELEASE_NOTES) {
        SCOPED_TRACE(std::string(entry.version));
        // ULVENARD_NOTES_FOLDER must be defined for the test build; each note is read from
        // <version>.md there.
        const std::string file =
            read_file(std::string(ULVENARD_NOTES_FOLDER) + "/" + std::string(entry.version) + ".md");
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(entry.text, file);
    }
}

TEST(PatchNotes, BuiltInNotesHaveTheirShape) {
    const std::string speaker = "\xf0\x9f\x93\xa2";
    const std::string globe = "\xf0\x9f\x8c\x8e";
    // These notes use CRLF line ends and lack a final newline; the rest use LF and end with one.
    const std::vector<std::string> crlf = {"0.2.1-alpha", "0.2.2-alpha", "0.2.3-alpha", "0.3.0-alpha",
                                           "0.3.1-alpha"};
    for (const ReleaseNote& entry : RELEASE_NOTES) {
        const std::string version(entry.version);
        const std::string text(entry.text);
        SCOPED_TRACE(version);
        // The first note is a single heading line with no metadata block.
        if (version == "0.1.0-alpha") {
            EXPECT_EQ(text.rfind("# " + speaker + " 0.1.0-alpha \xe2\x80\x94 ", 0), 0u);
            EXPECT_EQ(text.find('\n'), std::string::npos);
            continue;
        }
        // Only 0.6.0-alpha uses the other heading symbol.
        const std::string emoji = version == "0.6.0-alpha" ? globe : speaker;
        EXPECT_EQ(text.rfind("# " + emoji + " Update " + version + " \xe2\x80\x94 ", 0), 0u);
        const bool windows = std::find(crlf.begin(), crlf.end(), version) != crlf.end();
        const std::string end = windows ? "\r\n" : "\n";
        // Searched with the note's own line end, so CRLF and LF notes pass the same checks.
        EXPECT_NE(text.find(end + end + "**Release Date:** 11/"), std::string::npos);
        EXPECT_NE(
            text.find(end + "**Version:** " + version + end + "**Development Stage:** Alpha" + end + end),
            std::string::npos);
        if (windows) {
            EXPECT_NE(text.back(), '\n');
        } else {
            EXPECT_EQ(text.back(), '\n');
            EXPECT_EQ(text.find('\r'), std::string::npos);
        }
    }
}

} // namespace
} // namespace ulvenard::config
