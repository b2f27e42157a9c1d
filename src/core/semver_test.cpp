/*
 * Checks Version against its header's promises: which texts parse and into which parts, the exact
 * refusal message for each malformed text, the total order, byte-for-byte equality with a matching
 * hash, and the written form. Each accepted case must print back to the very text it came from,
 * which ties parse and text() together. Order tests compare every ordered pair inside ascending
 * chains, so one wrong rule shows up as several failed pairs.
 */
#include "core/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

using ulvenard::core::Version;

namespace {

// Records a failure with the refusal text when the text does not parse, yet still returns 0.0.0 so
// the test runs on; error() is reached only on that branch.
Version parsed(std::string_view text) {
    auto version = Version::parse(text);
    EXPECT_TRUE(version.has_value()) << text << ": " << (version ? "" : version.error());
    return version.value_or(Version{});
}

} // namespace

TEST(VersionParse, AcceptsStrictForms) {
    struct Case {
        std::string_view text;
        std::uint64_t major, minor, patch;
        std::string_view pre_release, build;
    };
    // The last case reaches the largest value each number may hold; one more is refused in the
    // refusal test, so the bound is checked from both sides.
    const Case cases[] = {
        {"0.0.0", 0, 0, 0, "", ""},
        {"1.2.3", 1, 2, 3, "", ""},
        {"10.20.30", 10, 20, 30, "", ""},
        {"0.4.3-alpha", 0, 4, 3, "alpha", ""},
        {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
        {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
        {"1.0.0-x.7.z.92", 1, 0, 0, "x.7.z.92", ""},
        {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
        {"1.0.0-0a.01a", 1, 0, 0, "0a.01a", ""},
        {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
        {"1.0.0+001.0000", 1, 0, 0, "", "001.0000"},
        {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
        {"1.0.0+-", 1, 0, 0, "", "-"},
        {"18446744073709551615.18446744073709551615.18446744073709551615", UINT64_MAX, UINT64_MAX, UINT64_MAX,
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = Version::parse(c.text);
        ASSERT_TRUE(v.has_value()) << v.error();
        EXPECT_EQ(v->major(), c.major);
        EXPECT_EQ(v->minor(), c.minor);
        EXPECT_EQ(v->patch(), c.patch);
        EXPECT_EQ(v->pre_release(), c.pre_release);
        EXPECT_EQ(v->build_metadata(), c.build);
        // The written form is the text it was read from, and reads back as an equal version.
        EXPECT_EQ(v->text(), c.text);
        EXPECT_EQ(Version::parse(v->text()), v);
    }
}

TEST(VersionParse, RefusalNamesThePartAndTheFault) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Where the scanner stood decides the part named: "v1.2.3" fails before any digit, so it is
    // "in the major number", while "1x.2.3" fails after the digit 1, so "after". "1.2.3-+b" is an
    // empty identifier because '+' ends the pre-release at once, and "01" is refused while "0a" is
    // accepted above.
    const Case cases[] = {
        {"", "empty version text"},
        {"1", "unexpected end of text after the major number"},
        {"1.", "unexpected end of text in the minor number"},
        {"1.2", "unexpected end of text after the minor number"},
        {"1.2.", "unexpected end of text in the patch number"},
        {"v1.2.3", "unexpected character 'v' in the major number"},
        {"=1.2.3", "unexpected character '=' in the major number"},
        {" 1.2.3", "unexpected character ' ' in the major number"},
        {"1.2.3 ", "unexpected character ' ' after the patch number"},
        {"1x.2.3", "unexpected character 'x' after the major number"},
        {"1.a.3", "unexpected character 'a' in the minor number"},
        {"1.2.3.4", "unexpected character '.' after the patch number"},
        {"1.2.-3", "unexpected character '-' in the patch number"},
        {"01.2.3", "leading zero in the major number"},
        {"1.00.3", "leading zero in the minor number"},
        {"1.2.03", "leading zero in the patch number"},
        {"18446744073709551616.0.0", "value too large in the major number"},
        {"0.99999999999999999999.0", "value too large in the minor number"},
        {"0.0.18446744073709551616", "value too large in the patch number"},
        {"1.2.3-", "empty identifier in the pre-release"},
        {"1.2.3-a..b", "empty identifier in the pre-release"},
        {"1.2.3-a.", "empty identifier in the pre-release"},
        {"1.2.3-+b", "empty identifier in the pre-release"},
        {"1.2.3-01", "leading zero in the pre-release"},
        {"1.2.3-a.00", "leading zero in the pre-release"},
        {"1.2.3-a b", "unexpected character ' ' in the pre-release"},
        {"1.2.3-a_b", "unexpected character '_' in the pre-release"},
        {"1.2.3-\xC3\xA9", "unexpected byte 0xC3 in the pre-release"},
        {"1.2.3+", "empty identifier in the build metadata"},
        {"1.2.3+a..b", "empty identifier in the build metadata"},
        {"1.2.3+a+b", "unexpected character '+' in the build metadata"},
        {"1.2.3+a/b", "unexpected character '/' in the build metadata"},
        {std::string_view("1.2.3\0", 6), "unexpected byte 0x00 after the patch number"},
    };
    // Bytes outside printable ASCII are reported in hexadecimal; the NUL case needs its explicit
    // length of 6, as a plain literal would end the view before that byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = Version::parse(c.text);
        // The streamed text() runs only when a malformed text was wrongly accepted, and shows what
        // it was read as.
        ASSERT_FALSE(v.has_value()) << v->text();
        EXPECT_EQ(v.error(), c.message);
    }
}

// Both loops cover the whole chain, so each pair is checked both ways and each version against
// itself. The second and sixth chains pin build-metadata tie-breaks: +0 < +00 < +1 by value, then
// by fewer leading zeros, and +1.b < +01.a because the first identifiers already differ.
TEST(VersionOrder, ChainsRankStrictlyUpwards) {
    // Each chain is in ascending order; every pair within it must compare accordingly.
    const std::vector<std::vector<std::string_view>> chains = {
        {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
         "1.0.0-rc.1", "1.0.0", "1.0.0+a"},
        {"1.0.0+0", "1.0.0+00", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10", "1.0.0+a"},
        {"1.0.0-1", "1.0.0-2", "1.0.0-10", "1.0.0-a", "1.0.0-b", "1.0.0-ba"},
        {"1.0.0", "1.0.0+a", "1.0.0+a.0", "1.0.0+a.b", "1.0.0+ab", "1.0.0+b"},
        {"1.0.0-rc.1+z", "1.0.0", "1.0.0+build.1", "1.0.0+build.2", "1.0.0+build.10"},
        {"1.0.0+1.a", "1.0.0+1.b", "1.0.0+01.a"},
        {"0.0.0", "0.0.1", "0.1.0", "0.9.0", "0.10.0", "1.0.0-beta", "1.9.9", "1.10.0", "2.0.0",
         "18446744073709551615.0.0"},
        {"1.0.0-A", "1.0.0-Z", "1.0.0-a"},
    };
    for (const auto& chain : chains) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            for (std::size_t j = 0; j < chain.size(); ++j) {
                SCOPED_TRACE(std::string(chain[i]) + " vs " + std::string(chain[j]));
                auto order = parsed(chain[i]) <=> parsed(chain[j]);
                EXPECT_EQ(order, i < j   ? std::strong_ordering::less
                                 : i > j ? std::strong_ordering::greater
                                         : std::strong_ordering::equal);
            }
        }
    }
}

// "1.0.0+1" and "1.0.0+01" share precedence and numeric build value, yet count as different, as do
// versions differing only in letter case.
TEST(VersionOrder, EqualityIsByteForByte) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"1.0.0", "1.0.0", true},    {"1.0.0+a", "1.0.0+a", true},   {"1.0.0+a", "1.0.0+b", false},
        {"1.0.0", "1.0.0+a", false}, {"1.0.0+1", "1.0.0+01", false}, {"1.0.0-a", "1.0.0-A", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        Version a = parsed(c.a);
        Version b = parsed(c.b);
        EXPECT_EQ(a == b, c.equal);
        // The order never calls two different versions equivalent.
        EXPECT_EQ((a <=> b) == 0, c.equal);
        if (c.equal) {
            EXPECT_EQ(std::hash<Version>{}(a), std::hash<Version>{}(b));
        }
    }
    // Three entries with one repeat must leave two, which needs hash and equality to agree.
    std::unordered_set<Version> set = {parsed("1.0.0+a"), parsed("1.0.0+b"), parsed("1.0.0+a")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(VersionOrder, NewestFirstSortIsFullyDetermined) {
    std::vector<Version> versions = {parsed("0.9.0"), parsed("1.0.0-beta.2"), parsed("1.0.0"),
                                     parsed("1.0.0-beta.11"), parsed("1.0.0+1")};
    std::ranges::sort(versions, std::greater{});
    std::vector<std::string> texts;
    for (const auto& v : versions)
        texts.push_back(v.text());
    EXPECT_EQ(texts,
              (std::vector<std::string>{"1.0.0+1", "1.0.0", "1.0.0-beta.11", "1.0.0-beta.2", "0.9.0"}));
}

// Built from numbers alone, the text has neither '-' nor '+'; the default constructor gives 0.0.0.
TEST(VersionText, WrittenFormFromParts) {
    EXPECT_EQ(Version(0, 4, 3).text(), "0.4.3");
    EXPECT_EQ(Version().text(), "0.0.0");
    EXPECT_EQ(parsed("0.4.3-alpha+build.7").text(), "0.4.3-alpha+build.7");
}
