/*
 * Table-driven gtest checks for the path helpers: each UTF-8 case runs through lossy_utf8,
 * is_valid_utf8 and display_path together, and each equality case is tried in both argument
 * orders. The cases pin the edges, such as a backslash staying inside a name, ".." never being
 * resolved and a leading "." being kept.
 */
#include "core/paths.hpp"

#include <gtest/gtest.h>

namespace ulvenard {
namespace {

TEST(Paths, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    // U+FFFD in UTF-8, so each expected output shows one replacement per maximal invalid subpart.
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ascii", "plain/name.txt", "plain/name.txt"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a" + R + "z"},
        {"truncated three-byte sequence", "a\xE2\x82z", "a" + R + "z"},
        {"truncated at the end", "a\xF0\x9F\x98", "a" + R},
        {"overlong two-byte", "\xC0\xAF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"invalid lead byte", "\xFF\xFE", R + R},
        {"valid after invalid", "\xE2\x28\xA1", R + "(" + R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lossy_utf8(c.input), c.output);
        // Input is valid exactly when repair leaves it unchanged, so the same table covers the
        // checker.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.output);
        // Building a path from the bytes and showing it must give the same repaired text.
        EXPECT_EQ(display_path(std::filesystem::path(c.input)), c.output);
    }
}

TEST(Paths, VerbatimPrefixIsAWindowsMatterOnly) {
    for (const char* text : {"/home/player/Games/Ulvenard/build-1", "relative/name", "\\\\?\\C:\\Games"}) {
        SCOPED_TRACE(text);
        // Even text in the backslash-question-mark form comes back byte for byte, since nothing is
        // stripped on this system.
        EXPECT_EQ(strip_verbatim_prefix(text).native(), text);
        EXPECT_EQ(display_path(text), text);
    }
}

TEST(Paths, EqualityComparesComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"/games/Ulvenard/build-1", "/games/Ulvenard/build-1", true},
        {"/games/Ulvenard/build-1", "/games//Ulvenard/build-1/", true},
        {"/games/./Ulvenard", "/games/Ulvenard", true},
        {"/games/Ulvenard/.", "/games/Ulvenard", true},
        {"//games", "/games", true},
        {"a/b", "a/./b/", true},
        {"ulvenard-official", "ulvenard-official/", true},
        {"", "", true},
        {"/games/ulvenard", "/games/Ulvenard", false}, // case counts
        {"/games/a/../b", "/games/b", false},          // ".." is a name, nothing is resolved
        {"./a", "a", false},                           // a leading "." stays
        {"/a", "a", false},
        {"/", "", false},
        {"/games/Ulvenard", "/games/Ulvenard/build-1", false},
        {"a\\b", "a/b", false}, // a backslash is part of a name here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal);
        // Both orders are checked because paths_equal must be symmetric.
        EXPECT_EQ(paths_equal(c.b, c.a), c.equal);
    }
}

TEST(Paths, ComponentsListRootNamesAndLeadingDot) {
    EXPECT_EQ(path_components("/a//b/./c/"), (std::vector<std::string>{"/", "a", "b", "c"}));
    // Both the leading "." and the trailing ".." survive as components.
    EXPECT_EQ(path_components("./x/.."), (std::vector<std::string>{".", "x", ".."}));
    EXPECT_EQ(path_components("."), (std::vector<std::string>{"."}));
    // Empty text has no root and no names, which is why "/" and "" differ.
    EXPECT_TRUE(path_components("").empty());
}

} // namespace
} // namespace ulvenard
