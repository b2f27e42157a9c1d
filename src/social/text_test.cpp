#include "social/text.hpp"

#include <gtest/gtest.h>

namespace ulvenard::social {
namespace {

TEST(WhiteSpace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {" \t\n\v\f\r x y \r\n", "x y"},
        {"\xC2\x85\xC2\xA0\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81"
         "\x9F"
         "\xE3\x80\x80",
         "x"},
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        {"   ", ""},
        {"", ""},
        // A lone lead byte is no white space, and the bytes around it are not mistaken for one.
        {"\xC2 ", "\xC2"},
        {"\xA0x", "\xA0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_white_space(c.text), c.expected);
    }
}

} // namespace
} // namespace ulvenard::social
