/*
 * Tests for reading and validating release catalogs and envelopes. Small string builders produce
 * catalog JSON: a digest, an artifact, a package, a release with an optional delta, and the whole
 * catalog. Each test feeds these texts to parse_release_catalog, check_artifact or read_envelope
 * and compares the outcome. A failure is checked against its whole text, or only its start where a
 * position would be tedious to count. A success is checked by the version order or by the
 * rewritten addresses. The official-form cases share one origin, built afresh in each test,
 * against which relative file addresses are joined.
 */
#include "official/catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace ulvenard::official {
namespace {

// 64 lower-case hexadecimal digits made of one repeated digit, so each file of a test catalog has its own.
std::string digest(char digit) {
    // Repeating one digit keeps each file's digest distinct and lower-case by construction; for
    // example, digest('a') is 64 'a' characters. The tests build an invalid digest by passing
    // upper-case 'A' or by changing a length.
    return std::string(64, digit);
}

// Writes the object form with its members in the records' field order: url, bytes, sha256. The url
// and digest are pasted in without escaping, and the values the callers pass hold no quote or
// backslash.
std::string artifact_json(std::string_view url, std::uint64_t bytes, std::string_view sha256) {
    return R"({"url":")" + std::string(url) + R"(","bytes":)" + std::to_string(bytes) + R"(,"sha256":")" +
           std::string(sha256) + R"("})";
}

// Builds the entry an official catalog accepts: a relative "windows-x64/<digest>.<extension>" path
// whose digest equals sha256. For example, ('b', "pwr.sig") gives the path windows-x64/ followed
// by 64 'b' characters and ".pwr.sig". The default size of 10 is non-zero and below both size
// limits.
std::string official_artifact(char digit, std::string_view extension, std::uint64_t bytes = 10) {
    return artifact_json("windows-x64/" + digest(digit) + "." + std::string(extension), bytes, digest(digit));
}

// The patch comes first, then the signature, as a package object.
std::string package_json(const std::string& patch, const std::string& signature) {
    return R"({"patch":)" + patch + R"(,"signature":)" + signature + "}";
}

// Releases and deltas in these tests mostly share signature digit 'b'. A delta's signature must
// carry the same digest as its release's full signature, or the catalog is refused as
// DIFFERENT_TARGETS.
std::string official_package(char patch, char signature) {
    return package_json(official_artifact(patch, "pwr"), official_artifact(signature, "pwr.sig"));
}

// With no delta members the release has no "delta" key at all; the cases that need an explicit
// null write it by hand.
std::string release_json(std::string_view version, const std::string& full,
                         const std::string& delta_members = {}) {
    // The version is written as a JSON string, so a version given as a number has to be written by
    // hand.
    std::string text = R"({"version":")" + std::string(version) + R"(","full":)" + full;
    if (!delta_members.empty())
        text += R"(,"delta":{)" + delta_members + "}";
    return text + "}";
}

// Returns the delta's members without braces, so callers can append more members (a repeat, an
// unknown key, deep nesting) before release_json wraps them in the "delta" object.
std::string delta_members(std::string_view from, char patch, char signature) {
    return R"("from":")" + std::string(from) + R"(","patch":)" + official_artifact(patch, "pwr") +
           R"(,"signature":)" + official_artifact(signature, "pwr.sig");
}

// The schema is raw JSON text rather than a number, so cases can pass "2" or "0". An empty list
// yields {"schema":1,"releases":[]}.
std::string catalog_json(const std::vector<std::string>& releases, std::string_view schema = "1") {
    std::string text = R"({"schema":)" + std::string(schema) + R"(,"releases":[)";
    // A comma is written only before the second and later releases.
    for (std::size_t i = 0; i < releases.size(); ++i)
        text += (i ? "," : "") + releases[i];
    return text + "]}";
}

// Gives `depth` levels of nesting; nested_arrays(3) is "[[[]]]".
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The origin keeps a non-default port and ends in "/". An accepted relative address therefore ends
// up as ORIGIN_TEXT followed by the relative path, and the expected URLs below are built that way.
const std::string ORIGIN_TEXT = "https://downloads.example:8443/";

// EXPECT rather than ASSERT, because the gtest ASSERT macros return from the enclosing function
// and so can only be used in one returning void.
core::Url origin() {
    auto url = core::parse_url(ORIGIN_TEXT);
    EXPECT_TRUE(url);
    return *url;
}

// One row of a table run by run_cases. An empty error means the text must be accepted.
struct CatalogCase {
    std::string name;
    std::string text;
    // The failure's whole text, or, when it succeeds, the versions newest first.
    std::optional<std::string> error;
    std::vector<std::string> versions = {};
    // Only the start of the error is given, where the position would take counting a long text.
    bool prefix = false;
};

// Runs each case in order. An ASSERT failure returns from run_cases itself, so the cases after an
// unexpectedly accepted or refused one are not run.
void run_cases(const std::vector<CatalogCase>& cases, const core::Url* base) {
    for (const auto& c : cases) {
        // The trace is cut to 300 characters because some texts carry a thousand nested brackets.
        SCOPED_TRACE(c.name + ": " + c.text.substr(0, 300));
        auto releases = parse_release_catalog(c.text, base);
        if (c.error) {
            ASSERT_FALSE(releases) << "accepted";
            if (c.prefix)
                EXPECT_TRUE(releases.error().starts_with(*c.error)) << releases.error();
            else
                EXPECT_EQ(releases.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(releases) << releases.error();
        std::vector<std::string> versions;
        // The versions are compared through text(), so build metadata such as "+a" takes part in
        // the expected order.
        for (const auto& release : *releases)
            versions.push_back(release.version.text());
        EXPECT_EQ(versions, c.versions);
    }
}

TEST(ParseReleaseCatalog, ReadingRules) {
    // One full package shared by most cases, so each case changes only the member it is about.
    const std::string full = official_package('a', 'b');
    // A plain 1.0.0 release, listed so that deltas "from 1.0.0" have a base.
    const std::string one = release_json("1.0.0", full);
    // Every reading failure is INVALID_CATALOG, a space, then the reader's message ending "at line
    // L column C".
    const std::string p = "Invalid release catalog. ";
    // The column is the 1-based position of the last character read. For a scalar that is its
    // final character, e.g. {"schema":"1" is 13 characters long, so the column is 13. For a
    // container it is the opening bracket, a trailing value's first character, or the closing '}'
    // for a missing key. "Too many elements" points at the extra element: the prefix, 64 digits, 9
    // for `.pwr",10,`, 66 for the quoted digest and 2 reach the 5. In the nesting cases, the
    // catalog, list, release and delta make 4 levels, so 123 arrays reach 127 and pass, and 124
    // fail.
    const std::vector<CatalogCase> cases = {
        {"plain", catalog_json({one}), {}, {"1.0.0"}},
        {"schema as a string", R"({"schema":"1","releases":[]})",
         p + R"(invalid type: string "1", expected an unsigned 32-bit integer at line 1 column 13)"},
        {"schema negative", R"({"schema":-1,"releases":[]})",
         p + "invalid value: integer -1, expected an unsigned 32-bit integer at line 1 column 12"},
        {"schema with a fraction", R"({"schema":1.0,"releases":[]})",
         p + "invalid type: number 1.0, expected an unsigned 32-bit integer at line 1 column 13"},
        {"schema too large", R"({"schema":4294967296,"releases":[]})",
         p + "number out of range: integer 4294967296, expected an unsigned 32-bit integer at line 1 column "
             "20"},
        {"releases not an array", R"({"schema":1,"releases":{}})",
         p + "invalid type: object, expected an array at line 1 column 24"},
        {"second value after the catalog", catalog_json({one}) + " {}",
         p + "trailing characters at line 1 column " + std::to_string(catalog_json({one}).size() + 2)},
        {"whitespace after the catalog", catalog_json({one}) + " \t\r\n", {}, {"1.0.0"}},
        {"byte-order mark", "\xEF\xBB\xBF" + catalog_json({one}), p + "expected a value at line 1 column 1"},
        {"repeated key", R"({"schema":1,"schema":1,"releases":[]})",
         p + R"(repeated key "schema" at line 1 column 20)"},
        {"missing key", R"({"schema":1})", p + R"(missing key "releases" at line 1 column 12)"},
        {"missing key names the first in field order", "{}",
         p + R"(missing key "schema" at line 1 column 2)"},
        {"catalog of another type", R"("catalog")",
         p + R"(invalid type: string "catalog", expected struct Catalog at line 1 column 9)"},
        {"unknown keys in every record",
         std::string(
             R"({"x":[1,{"y":2}],"schema":1,"releases":[{"version":"1.0.0","note":null,"full":{"patch":)") +
             R"({"url":"windows-x64/)" + digest('a') + R"(.pwr","bytes":10,"mirror":"m","sha256":")" +
             digest('a') + R"("},"extra":true,"signature":)" + official_artifact('b', "pwr.sig") +
             R"(}},{"version":"1.1.0","full":)" + official_package('c', 'b') +
             R"(,"delta":{"from":"1.0.0","x":{},"patch":)" + official_artifact('d', "pwr") +
             R"(,"signature":)" + official_artifact('b', "pwr.sig") + "}}]}",
         {},
         {"1.1.0", "1.0.0"}},
        {"array forms of every record but the delta",
         R"([1,[["1.0.0",[["windows-x64/)" + digest('a') + R"(.pwr",10,")" + digest('a') + R"("],)" +
             official_artifact('b', "pwr.sig") + R"(],null]]])",
         {},
         {"1.0.0"}},
        {"release array of two elements", R"({"schema":1,"releases":[["1.0.0",)" + full + "]]})",
         p + "invalid length 2, expected struct Release with 3 elements at line 1 column " +
             std::to_string(std::string(R"({"schema":1,"releases":[["1.0.0",)").size() + full.size() + 1)},
        {"artifact array of four elements",
         R"([1,[["1.0.0",[["windows-x64/)" + digest('a') + R"(.pwr",10,")" + digest('a') + R"(",5],)" +
             official_artifact('b', "pwr.sig") + "],null]]]",
         p + "too many elements, expected struct Artifact with 3 elements at line 1 column " +
             std::to_string(std::string(R"([1,[["1.0.0",[["windows-x64/)").size() + 64 + 9 + 66 + 2)},
        {"delta as an array",
         catalog_json({R"({"version":"1.1.0","full":)" + full + R"(,"delta":["1.0.0",1,2]})"}),
         p + "invalid type: array, expected struct Delta at line 1 column " +
             std::to_string(std::string(R"({"schema":1,"releases":[{"version":"1.1.0","full":)").size() +
                            full.size() + 10)},
        {"delta null",
         catalog_json({R"({"version":"1.0.0","full":)" + full + R"(,"delta":null})"}),
         {},
         {"1.0.0"}},
        {"version with a leading v", catalog_json({release_json("v1.0.0", full)}),
         p + R"(invalid version "v1.0.0": unexpected character 'v' in the major number at line 1 column 43)"},
        {"version as a number", catalog_json({R"({"version":1,"full":)" + full + "}"}),
         p + "invalid type: integer 1, expected a semantic version at line 1 column 36"},
        {"bytes negative",
         catalog_json({release_json("1.0.0", package_json(R"({"url":"u","bytes":-1,"sha256":"x"})",
                                                          official_artifact('b', "pwr.sig")))}),
         p + "invalid value: integer -1, expected an unsigned 64-bit integer at line 1 column ",
         {},
         true},
        {"bytes above 64 bits",
         catalog_json(
             {release_json("1.0.0", package_json(R"({"url":"u","bytes":18446744073709551616,"sha256":"x"})",
                                                 official_artifact('b', "pwr.sig")))}),
         p + "number out of range: integer 18446744073709551616, expected an unsigned 64-bit integer at line "
             "1 "
             "column 98"},
        {"repeated key inside a delta",
         catalog_json({one, release_json("1.1.0", official_package('c', 'b'),
                                         delta_members("1.0.0", 'd', 'b') + R"(,"patch":)" +
                                             official_artifact('d', "pwr"))}),
         p + R"(repeated key "patch" at line 1 column )",
         {},
         true},
        {"delta missing from and patch names from",
         catalog_json({one, release_json("1.1.0", official_package('c', 'b'),
                                         R"("signature":)" + official_artifact('b', "pwr.sig"))}),
         p + R"(missing key "from" at line 1 column )",
         {},
         true},
        {"delta missing patch",
         catalog_json(
             {one, release_json("1.1.0", official_package('c', 'b'),
                                R"("from":"1.0.0","signature":)" + official_artifact('b', "pwr.sig"))}),
         p + R"(missing key "patch" at line 1 column )",
         {},
         true},
        // Unknown values are skipped at any depth, except inside a delta, whose other members are kept
        // and so held to the nesting limit: 128 levels counting the catalog, the list, the release and the
        // delta itself.
        {"deep unknown value in a release",
         catalog_json({R"({"version":"1.0.0","deep":)" + nested_arrays(1000) + R"(,"full":)" + full + "}"}),
         {},
         {"1.0.0"}},
        {"unknown value in a delta at 127 levels",
         catalog_json(
             {one, release_json("1.1.0", official_package('c', 'b'),
                                delta_members("1.0.0", 'd', 'b') + R"(,"deep":)" + nested_arrays(123))}),
         {},
         {"1.1.0", "1.0.0"}},
        {"unknown value in a delta at 128 levels",
         catalog_json(
             {one, release_json("1.1.0", official_package('c', 'b'),
                                delta_members("1.0.0", 'd', 'b') + R"(,"deep":)" + nested_arrays(124))}),
         p + "too deeply nested (more than 127 levels) at line 1 column ",
         {},
         true},
    };
    // Every official-form address in these cases is joined to this origin. The cases that must be
    // accepted are otherwise valid catalogs, so only the reading rule under test can refuse them.
    const core::Url base = origin();
    run_cases(cases, &base);
}

TEST(ParseReleaseCatalog, AKeyNoRecordNamesIsRefusedAtItsRepeatInEveryRecord) {
    // The records' own keys are told apart by their place in the record; the others are remembered as they
    // come, the first few in place and the rest in a set: a repeat is found either way. The second
    // occurrence is the key written with the value 2.
    const std::string a = official_artifact('a', "pwr");
    const std::string b = official_artifact('b', "pwr.sig");
    const std::string full = package_json(a, b);
    // Twelve distinct unknown keys, k0 to k11, each with the value 1. Only the repeats carry the
    // value 2, so the search for `"<key>":2` below finds the second occurrence alone.
    std::string many_before;
    for (int i = 0; i < 12; ++i)
        many_before += "\"k" + std::to_string(i) + "\":1,";
    // The key is the one written twice; it locates the expected column of the error.
    struct Case {
        std::string name;
        std::string text;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"in the catalog", R"({"x":1,"schema":1,"x":2,"releases":[]})", "x"},
        {"in a release", catalog_json({R"({"version":"1.0.0","x":1,"full":)" + full + R"(,"x":2})"}), "x"},
        {"in a package",
         catalog_json({release_json("1.0.0", R"({"x":1,"patch":)" + a + R"(,"x":2,"signature":)" + b + "}")}),
         "x"},
        {"in an artifact",
         catalog_json({release_json("1.0.0", package_json(R"({"x":1,"url":"windows-x64/)" + digest('a') +
                                                              R"(.pwr","bytes":10,"x":2,"sha256":")" +
                                                              digest('a') + R"("})",
                                                          b))}),
         "x"},
        {"the first of many", "{" + many_before + R"("schema":1,"k0":2,"releases":[]})", "k0"},
        {"the last of the first few", "{" + many_before + R"("schema":1,"k7":2,"releases":[]})", "k7"},
        {"one of those past the first few", "{" + many_before + R"("schema":1,"k11":2,"releases":[]})",
         "k11"},
        {"among many in a release",
         catalog_json({R"({"version":"1.0.0",)" + many_before + R"("full":)" + full + R"(,"k9":2})"}), "k9"},
    };
    const core::Url base = origin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.text);
        auto releases = parse_release_catalog(c.text, &base);
        ASSERT_FALSE(releases) << "accepted";
        // find gives the 0-based position of the opening quote. The key's closing quote is at that
        // position plus the key's length plus 1, so the 1-based column adds 2. For example, "x"
        // found at index 20 is reported at column 23.
        const std::size_t second = c.text.find("\"" + c.key + "\":2");
        ASSERT_NE(second, std::string::npos);
        EXPECT_EQ(releases.error(), "Invalid release catalog. repeated key \"" + c.key +
                                        "\" at line 1 column " + std::to_string(second + c.key.size() + 2));
    }
    // Each such key once, however many, is read past.
    auto once = parse_release_catalog(
        "{" + many_before + R"("schema":1,"releases":[)" + release_json("1.0.0", full) + "]}", &base);
    ASSERT_TRUE(once) << once.error();
}

// These failures are bare constants without a reader position, unlike the reading failures.
TEST(ParseReleaseCatalog, WholeCatalogAndReleaseRules) {
    const std::string full = official_package('a', 'b');
    // Schema must be exactly 1, and the list must not be empty. Versions equal in everything but
    // build metadata are distinct, and the metadata orders them: "1.0.0+1" comes before "1.0.0".
    // Numeric pre-release identifiers compare as numbers, so beta.11 sorts above beta.2. A delta's
    // base must be listed with exactly the same text, metadata included, and must be lower than
    // its release.
    const std::vector<CatalogCase> cases = {
        {"no releases", catalog_json({}), std::string(INVALID_CATALOG)},
        {"schema 2", catalog_json({release_json("1.0.0", full)}, "2"), std::string(INVALID_CATALOG)},
        {"schema 0", catalog_json({release_json("1.0.0", full)}, "0"), std::string(INVALID_CATALOG)},
        {"equal versions", catalog_json({release_json("1.0.0", full), release_json("1.0.0", full)}),
         std::string(INVALID_CATALOG)},
        {"versions differing in build metadata",
         catalog_json({release_json("1.0.0+a", full), release_json("1.0.0+b", full)}),
         {},
         {"1.0.0+b", "1.0.0+a"}},
        {"newest first whatever the file order",
         catalog_json({release_json("0.9.0", full), release_json("1.0.0-beta.2", full),
                       release_json("1.0.0", full), release_json("1.0.0-beta.11", full),
                       release_json("1.0.0+1", full)}),
         {},
         {"1.0.0+1", "1.0.0", "1.0.0-beta.11", "1.0.0-beta.2", "0.9.0"}},
        {"delta from a listed pre-release",
         catalog_json(
             {release_json("1.0.0-rc.1", full),
              release_json("1.0.0", official_package('c', 'b'), delta_members("1.0.0-rc.1", 'd', 'b'))}),
         {},
         {"1.0.0", "1.0.0-rc.1"}},
        {"delta between build metadata",
         catalog_json({release_json("1.0.0+a", full), release_json("1.0.0+b", official_package('c', 'b'),
                                                                   delta_members("1.0.0+a", 'd', 'b'))}),
         {},
         {"1.0.0+b", "1.0.0+a"}},
        {"delta from itself", catalog_json({release_json("1.0.0", full, delta_members("1.0.0", 'd', 'b'))}),
         std::string(INVALID_BASE_VERSION)},
        {"delta from above",
         catalog_json(
             {release_json("1.0.0", full, delta_members("1.1.0", 'd', 'b')), release_json("1.1.0", full)}),
         std::string(INVALID_BASE_VERSION)},
        {"delta from an unlisted version",
         catalog_json({release_json("1.1.0", full, delta_members("1.0.0", 'd', 'b'))}),
         std::string(INVALID_BASE_VERSION)},
        {"delta from a version listed only with other build metadata",
         catalog_json(
             {release_json("1.0.0+a", full), release_json("1.1.0", full, delta_members("1.0.0", 'd', 'b'))}),
         std::string(INVALID_BASE_VERSION)},
        {"delta to another build",
         catalog_json({release_json("1.0.0", full),
                       release_json("1.1.0", official_package('c', 'b'), delta_members("1.0.0", 'd', 'e'))}),
         std::string(DIFFERENT_TARGETS)},
        {"an earlier bad base wins over a later bad digest",
         catalog_json({release_json("1.1.0", full, delta_members("0.1.0", 'd', 'b')),
                       release_json("1.2.0", package_json(official_artifact('A', "pwr"),
                                                          official_artifact('b', "pwr.sig")))}),
         std::string(INVALID_BASE_VERSION)},
        {"a bad full signature wins over a bad delta",
         catalog_json({release_json(
             "1.1.0", package_json(official_artifact('a', "pwr"), official_artifact('b', "pwr", 1)),
             delta_members("0.1.0", 'd', 'b'))}),
         std::string(INVALID_OFFICIAL_PATH)},
    };
    // In the last two cases two faults exist at once. The base error is returned although the
    // newer 1.2.0 has an upper-case digest. Within one release, the full package's signature (a
    // "pwr" path, size 1) is refused before the delta's unlisted base is judged.
    const core::Url base = origin();
    run_cases(cases, &base);
}

TEST(ParseReleaseCatalog, SoundDeltasAndFaultyOnesReadAlike) {
    // A sound delta is read in one pass, a faulty one again the careful way: the values, and the fault
    // named first, are those of reading the package's members only after the delta's closing brace.
    const std::string one = release_json("1.0.0", official_package('a', 'b'));
    // The signature digit 'b' matches the one delta_members writes, so these deltas target the
    // same build as their release.
    const std::string full = official_package('c', 'b');
    const std::string p = "Invalid release catalog. ";
    // The size is a string, so reading this patch fails with a type error before its url or digest
    // is looked at.
    const std::string bad_patch = R"("patch":{"url":"u","bytes":"x","sha256":"s"})";
    // An otherwise sound delta with an unknown key written twice.
    const std::string repeated_other = catalog_json(
        {one, release_json("1.1.0", full, delta_members("1.0.0", 'd', 'b') + R"(,"x":1,"x":2)")});
    // An immediately invoked lambda with 123 arrays. The catalog, list, release, delta and
    // artifact enclose 5 levels, and 5 plus 123 is 128, one past the limit.
    const std::string deep_in_patch = [&](std::size_t levels) {
        return catalog_json({one, release_json("1.1.0", full,
                                               R"("from":"1.0.0","patch":{"url":"windows-x64/)" +
                                                   digest('d') + R"(.pwr","bytes":10,"sha256":")" +
                                                   digest('d') + R"(","k":)" + nested_arrays(levels) +
                                                   R"(},"signature":)" + official_artifact('b', "pwr.sig"))});
    }(123);
    // The first case puts the delta's members in reverse order amid unknown keys and must still
    // yield the same delta. The next three show the order of blame: a fault in "from" or in the
    // syntax after a bad patch is named instead of the patch's own fault. The patch's fault is
    // named only when nothing follows it.
    const std::vector<CatalogCase> cases = {
        {"members in another order, an escaped key and other keys",
         catalog_json({one, release_json("1.1.0", full,
                                         R"("x":[{}],"signature":)" + official_artifact('b', "pwr.sig") +
                                             R"(,"patch":)" + official_artifact('d', "pwr") +
                                             R"(,"y":null,"from":"1.0.0")")}),
         {},
         {"1.1.0", "1.0.0"}},
        {"a bad package member before a bad from: the from is named",
         catalog_json({one, release_json("1.1.0", full, bad_patch + R"(,"from":"v1")")}),
         p + R"(invalid version "v1": unexpected character 'v' in the major number at line 1 column )",
         {},
         true},
        {"a bad package member before a syntax fault: the syntax is named",
         catalog_json({one, release_json("1.1.0", full, bad_patch + R"(,"from":"1.0.0" "x":1)")}),
         p + "expected ',' or '}' at line 1 column ",
         {},
         true},
        {"a bad package member alone is named",
         catalog_json({one, release_json("1.1.0", full, R"("from":"1.0.0",)" + bad_patch)}),
         p + R"(invalid type: string "x", expected an unsigned 64-bit integer at line 1 column )",
         {},
         true},
        {"another key twice", repeated_other, p + R"(repeated key "x" at line 1 column )", {}, true},
        {"from twice",
         catalog_json(
             {one, release_json("1.1.0", full, delta_members("1.0.0", 'd', 'b') + R"(,"from":"1.0.0")")}),
         p + R"(repeated key "from" at line 1 column )",
         {},
         true},
        {"signature missing",
         catalog_json({one, release_json("1.1.0", full,
                                         R"("from":"1.0.0","patch":)" + official_artifact('d', "pwr"))}),
         p + R"(missing key "signature" at line 1 column )",
         {},
         true},
        // Inside a delta even the values of keys that an artifact does not name are held to the limit:
        // the catalog, the list, the release, the delta and the artifact leave 122 levels.
        {"a value an artifact of a delta does not name, at 128 levels",
         deep_in_patch,
         p + "too deeply nested (more than 127 levels) at line 1 column ",
         {},
         true},
    };
    const core::Url base = origin();
    run_cases(cases, &base);

    // The repeated key is named at its second occurrence.
    auto repeated = parse_release_catalog(repeated_other, &base);
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), p + R"(repeated key "x" at line 1 column )" +
                                    std::to_string(repeated_other.find(R"("x":2)") + 3));

    // One level less passes, and outside a delta such a value may nest to any depth.
    const std::string shallower =
        catalog_json({one, release_json("1.1.0", full,
                                        R"("from":"1.0.0","patch":{"url":"windows-x64/)" + digest('d') +
                                            R"(.pwr","bytes":10,"sha256":")" + digest('d') + R"(","k":)" +
                                            nested_arrays(122) + R"(},"signature":)" +
                                            official_artifact('b', "pwr.sig"))});
    // The same kind of unknown value inside the full package's artifact, 1000 levels deep, is
    // accepted: outside a delta such values are not held to the limit.
    const std::string deep_in_full = catalog_json({release_json(
        "1.0.0", package_json(R"({"url":"windows-x64/)" + digest('a') + R"(.pwr","k":)" +
                                  nested_arrays(1000) + R"(,"bytes":10,"sha256":")" + digest('a') + R"("})",
                              official_artifact('b', "pwr.sig")))});
    for (const std::string& text : {shallower, deep_in_full}) {
        auto releases = parse_release_catalog(text, &base);
        ASSERT_TRUE(releases) << releases.error();
    }

    // The values read in one pass are the delta's own.
    auto releases = parse_release_catalog(cases[0].text, &base);
    ASSERT_TRUE(releases) << releases.error();
    const Release& newest = releases->front();
    ASSERT_TRUE(newest.delta);
    EXPECT_EQ(newest.delta->from.text(), "1.0.0");
    // The whole Artifact is compared: the joined URL, the size of 10 and the digest.
    EXPECT_EQ(newest.delta->patch,
              (Artifact{ORIGIN_TEXT + "windows-x64/" + digest('d') + ".pwr", 10, digest('d')}));
    EXPECT_EQ(newest.delta->signature,
              (Artifact{ORIGIN_TEXT + "windows-x64/" + digest('b') + ".pwr.sig", 10, digest('b')}));
}

// Tries all 120 orders of five releases. next_permutation starts from the sorted order {0,1,2,3,4}
// and returns false after the last order, so each order is visited once.
TEST(ParseReleaseCatalog, EveryOrderOfReleasesComesOutNewestFirstWithItsOwnFiles) {
    // Each release keeps its own files through the sort, whatever the order in the file.
    const std::vector<std::string> versions = {"2.0.0", "1.1.0", "1.0.0", "1.0.0-rc.1", "0.9.0"};
    std::vector<std::size_t> order = {0, 1, 2, 3, 4};
    const core::Url base = origin();
    do {
        std::vector<std::string> releases;
        for (std::size_t at : order)
            releases.push_back(
                release_json(versions[at], official_package(static_cast<char>('a' + at), 'f')));
        SCOPED_TRACE(catalog_json(releases));
        auto sorted = parse_release_catalog(catalog_json(releases), &base);
        ASSERT_TRUE(sorted) << sorted.error();
        ASSERT_EQ(sorted->size(), versions.size());
        // After sorting, position `at` must hold versions[at] and its own patch digest. A sort
        // that moved versions without their files would fail here.
        for (std::size_t at = 0; at < versions.size(); ++at) {
            EXPECT_EQ((*sorted)[at].version.text(), versions[at]);
            EXPECT_EQ((*sorted)[at].full.patch.sha256, digest(static_cast<char>('a' + at)));
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// Each of 64 positions is tried with 11 wrong characters, 704 checks in all.
TEST(ParseReleaseCatalog, ADigestOffByOneCharacterAnywhereIsRefused) {
    // Digests are judged many characters at a time: a wrong one at any place, first, last or between two
    // such groups, is found.
    const core::Url base = origin();
    const std::string wrong[] = {"A", "F", "g", "G", "/", ":", "`", "@", " ", std::string(1, '\0'), "\xFF"};
    for (std::size_t at = 0; at < 64; ++at) {
        for (const std::string& character : wrong) {
            SCOPED_TRACE(std::to_string(at) + " " + character);
            std::string sha256 = digest('a');
            sha256.replace(at, 1, character);
            // The url carries the same altered digest, so the path still matches the digest. The
            // refusal must then come from the digest rule, as INVALID_ARTIFACT rather than
            // INVALID_OFFICIAL_PATH.
            Artifact artifact{"windows-x64/" + sha256 + ".pwr", 10, sha256};
            auto checked = check_artifact(artifact, PATCH_EXTENSION, MAX_PATCH_BYTES, &base);
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), INVALID_ARTIFACT);
        }
    }
    // Every lower-case hex digit, in both orders, is accepted.
    for (std::string_view digits : {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"}) {
        Artifact artifact{"windows-x64/" + std::string(digits) + ".pwr", 10, std::string(digits)};
        EXPECT_TRUE(check_artifact(artifact, PATCH_EXTENSION, MAX_PATCH_BYTES, &base));
    }
}

TEST(ParseReleaseCatalog, ArtifactRules) {
    const core::Url base = origin();
    struct Case {
        std::string name;
        std::string patch;
        std::string signature;
        std::optional<std::string> error;
    };
    // Valid entries for whichever side a case leaves alone. url_of_a is the relative path that
    // matches digest('a').
    const std::string good_signature = official_artifact('b', "pwr.sig");
    const std::string good_patch = official_artifact('a', "pwr");
    const std::string url_of_a = "windows-x64/" + digest('a') + ".pwr";
    // Size 0 is refused. Each limit is inclusive: exactly MAX_PATCH_BYTES or MAX_SIGNATURE_BYTES
    // is accepted, and one byte more is refused. The size and digest are judged before the path,
    // so an upper-case digest with a wrong url is reported as INVALID_ARTIFACT. A path must be
    // relative, in the windows-x64 folder, named by the entry's own digest and carry the expected
    // extension; otherwise it is INVALID_OFFICIAL_PATH.
    const Case cases[] = {
        {"bytes 0", official_artifact('a', "pwr", 0), good_signature, std::string(INVALID_ARTIFACT)},
        {"patch at its limit", official_artifact('a', "pwr", MAX_PATCH_BYTES), good_signature, {}},
        {"patch past its limit", official_artifact('a', "pwr", MAX_PATCH_BYTES + 1), good_signature,
         std::string(INVALID_ARTIFACT)},
        {"signature at its limit", good_patch, official_artifact('b', "pwr.sig", MAX_SIGNATURE_BYTES), {}},
        {"signature past its limit", good_patch, official_artifact('b', "pwr.sig", MAX_SIGNATURE_BYTES + 1),
         std::string(INVALID_ARTIFACT)},
        {"upper-case digest with a wrong url too", artifact_json("/nowhere", 10, std::string(64, 'A')),
         good_signature, std::string(INVALID_ARTIFACT)},
        {"63 digits", artifact_json(url_of_a, 10, std::string(63, 'a')), good_signature,
         std::string(INVALID_ARTIFACT)},
        {"65 digits", artifact_json(url_of_a, 10, std::string(65, 'a')), good_signature,
         std::string(INVALID_ARTIFACT)},
        {"leading slash", artifact_json("/" + url_of_a, 10, digest('a')), good_signature,
         std::string(INVALID_OFFICIAL_PATH)},
        {"scheme and host written out", artifact_json(ORIGIN_TEXT + url_of_a, 10, digest('a')),
         good_signature, std::string(INVALID_OFFICIAL_PATH)},
        {"another file's digest", artifact_json(url_of_a, 10, digest('c')), good_signature,
         std::string(INVALID_OFFICIAL_PATH)},
        {"other folder", artifact_json("linux/" + digest('a') + ".pwr", 10, digest('a')), good_signature,
         std::string(INVALID_OFFICIAL_PATH)},
        {"wrong extension", artifact_json("windows-x64/" + digest('a') + ".pwr.sig", 10, digest('a')),
         good_signature, std::string(INVALID_OFFICIAL_PATH)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pair goes into a one-release catalog, so the check runs through
        // parse_release_catalog with the test origin.
        auto releases = parse_release_catalog(
            catalog_json({release_json("1.0.0", package_json(c.patch, c.signature))}), &base);
        if (c.error) {
            ASSERT_FALSE(releases);
            EXPECT_EQ(releases.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(releases) << releases.error();
    }

    // The file's address is joined to the origin as the URL parser joins it, also for an origin that is
    // not the plain "https://host/" the launcher is built with.
    const struct {
        // The origin text as given to the URL parser.
        std::string origin;
        // The expected folder the file is joined into.
        std::string folder;
    } joins[] = {
        {"https://h:8443/", "https://h:8443/windows-x64/"},
        {"HTTPS://H/a/b?q#f", "https://h/a/windows-x64/"},
        {"https://h/a/", "https://h/a/windows-x64/"},
    };
    for (const auto& join : joins) {
        SCOPED_TRACE(join.origin);
        auto other = core::parse_url(join.origin);
        ASSERT_TRUE(other) << other.error();
        Artifact artifact{url_of_a, 10, digest('a')};
        // check_artifact rewrites artifact.url in place, so the assertion below reads the joined
        // address from the same object.
        auto checked = check_artifact(artifact, PATCH_EXTENSION, MAX_PATCH_BYTES, &*other);
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(artifact.url, join.folder + digest('a') + ".pwr");
    }

    // End to end through the parser: both full files become absolute. The download id is the
    // signature's digest ('b', not the patch's 'a'), and a release without a "delta" key has no
    // delta.
    auto releases =
        parse_release_catalog(catalog_json({release_json("1.0.0", official_package('a', 'b'))}), &base);
    ASSERT_TRUE(releases) << releases.error();
    const Release& release = releases->front();
    EXPECT_EQ(release.full.patch.url, ORIGIN_TEXT + "windows-x64/" + digest('a') + ".pwr");
    EXPECT_EQ(release.full.signature.url, ORIGIN_TEXT + "windows-x64/" + digest('b') + ".pwr.sig");
    EXPECT_EQ(release.full.patch.bytes, 10u);
    EXPECT_EQ(release.download_id(), digest('b'));
    EXPECT_FALSE(release.delta);
}

// A private catalog's file address: what the parser makes of it, and what ends up in the catalog (and so
// after curl's --url).
TEST(ParseReleaseCatalog, PrivatePreviewAddresses) {
    // The relay's token: 32 lower-case hex digits. An upper-case digit or a 16-digit token is
    // refused below.
    const std::string token = "0123456789abcdef0123456789abcdef";
    // The file name is the digest the Artifact carries, with the patch extension.
    const std::string file = digest('a') + ".pwr";
    // The path the relay writes after its host and port.
    const std::string tail = "/" + token + "/preview/windows-x64/" + file;
    // The url passed in, the expected rewritten url or error text, and whether it must be
    // accepted.
    struct Case {
        std::string url;
        // The rewritten url, or the failure's text.
        std::string expected;
        bool accepted;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9000" + tail, "http://127.0.0.1:9000" + tail, true},
        {"HTTP://127.0.0.1:9000" + tail, "http://127.0.0.1:9000" + tail, true},
        {"http://127.1:9000" + tail, "http://127.0.0.1:9000" + tail, true},
        {"http://0x7f.0.0.1:9000" + tail, "http://127.0.0.1:9000" + tail, true},
        {"http://2130706433:9000" + tail, "http://127.0.0.1:9000" + tail, true},
        {"http://127.0.0.1:09000" + tail, "http://127.0.0.1:9000" + tail, true},
        {"http:\\\\127.0.0.1:9000\\" + token + "\\preview\\windows-x64\\" + file,
         "http://127.0.0.1:9000" + tail, true},
        {"http://127.0.0.1:9000/" + token + "/pre\tview/windows-x64/\n" + file,
         "http://127.0.0.1:9000" + tail, true},
        {"http://127.0.0.1:9000/" + token + "/preview/extra/../windows-x64/./" + file,
         "http://127.0.0.1:9000" + tail, true},
        {"http://127.0.0.1:9000/" + token + "/preview/extra/%2e%2E/windows-x64/%2e/" + file,
         "http://127.0.0.1:9000" + tail, true},
        // Addresses one byte away from the form the relay writes, which is accepted as it stands: each is
        // still judged as the URL parser reads it.
        {"http://127.0.0.1:1" + tail, "http://127.0.0.1:1" + tail, true},
        {"http://127.0.0.1:0" + tail, "http://127.0.0.1:0" + tail, true},
        {"http://127.0.0.1:65535" + tail, "http://127.0.0.1:65535" + tail, true},
        {"http://127.0.0.1:009000" + tail, "http://127.0.0.1:9000" + tail, true},
        {"http://127.0.0.1:0080" + tail, std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000" + tail + "\t", "http://127.0.0.1:9000" + tail, true},
        {" http://127.0.0.1:9000" + tail, "http://127.0.0.1:9000" + tail, true},
        {"http://127.0.0.1:9000/" + token + "/preview/windows-x64//" + file,
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000/" + token + "/preview/windows-x64/" + file + "x",
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:80" + tail, std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1" + tail, std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://localhost:9000" + tail, std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.2:9000" + tail, std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://[::1]:9000" + tail, std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1:9000" + tail,
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"https://127.0.0.1:9000" + tail, std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000" + tail + "/", std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000" + tail + "?", std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000" + tail + "#", std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000" + tail + "#x", std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://u@127.0.0.1:9000" + tail, std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://:p@127.0.0.1:9000" + tail, std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000/0123456789ABCDEF0123456789abcdef/preview/windows-x64/" + file,
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000/0123456789abcdef/preview/windows-x64/" + file,
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000/x" + tail, std::string(INVALID_PREVIEW_ARTIFACT), false},
        // The folders, each byte of them, in an address otherwise in the form the relay writes.
        {"http://127.0.0.1:9000/" + token + "/previex/windows-x64/" + file,
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000/" + token + "/Preview/windows-x64/" + file,
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000/" + token + "/preview/windows-x65/" + file,
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000/" + token + "/preview_windows-x64/" + file,
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000/" + token + "_preview/windows-x64/" + file,
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000/" + token + "/preview/windows-x64_" + file,
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000/" + token + "/windows-x64/preview/" + file,
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000/" + token + "/%70review/windows-x64/" + file,
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:9000/" + token + "/preview/windows-x64/" + digest('c') + ".pwr",
         std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"file:///" + token + "/preview/windows-x64/" + file, std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://127.0.0.1:65536" + tail, std::string(INVALID_PREVIEW_URL), false},
        {"/" + token + "/preview/windows-x64/" + file, std::string(INVALID_PREVIEW_URL), false},
        {"127.0.0.1:9000" + tail, std::string(INVALID_PREVIEW_URL), false},
        {"localhost:9000" + tail, std::string(INVALID_PREVIEW_ARTIFACT), false},
        {"http://256.0.0.1:9000" + tail, std::string(INVALID_PREVIEW_URL), false},
        {"", std::string(INVALID_PREVIEW_URL), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Artifact artifact{c.url, 10, digest('a')};
        // A null origin selects the private preview rules.
        auto checked = check_artifact(artifact, PATCH_EXTENSION, MAX_PATCH_BYTES, nullptr);
        if (!c.accepted) {
            ASSERT_FALSE(checked) << artifact.url;
            EXPECT_EQ(checked.error(), c.expected);
            continue;
        }
        ASSERT_TRUE(checked) << checked.error();
        // The rewritten address is the parser's serialization, not the text as written.
        EXPECT_EQ(artifact.url, c.expected);
    }

    // The digest and size test comes first for private catalogs too.
    Artifact bad{"not a url", 10, std::string(64, 'A')};
    auto checked = check_artifact(bad, PATCH_EXTENSION, MAX_PATCH_BYTES, nullptr);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), INVALID_ARTIFACT);
}

TEST(ReadEnvelope, BothFormsAndEscapes) {
    // The 128 hexadecimal digits an envelope signature is written as.
    const std::string signature(128, 'a');
    struct Case {
        std::string name;
        std::string text;
        // The payload read, or nothing when refused.
        std::optional<std::string> payload;
    };
    // The object and the two-element array forms are both read. Escapes in the payload are
    // resolved into the string, while a signature containing an escape is refused. As in catalogs,
    // unknown keys are skipped but a repeat is refused, and extra elements or trailing characters
    // are refused.
    const Case cases[] = {
        {"object", R"({"payload":"{}","signature":")" + signature + R"("})", "{}"},
        {"array", R"(["{}",")" + signature + R"("])", "{}"},
        {"escapes in the payload are resolved",
         R"({"payload":"{\"a\":\u0031}","signature":")" + signature + R"("})", R"({"a":1})"},
        {"unknown key", R"({"x":1,"payload":"p","signature":")" + signature + R"("})", "p"},
        {"unknown key twice", R"({"x":1,"payload":"p","x":2,"signature":")" + signature + R"("})", {}},
        {"escape in the signature",
         R"({"payload":"p","signature":"\u0061)" + signature.substr(1) + R"("})",
         {}},
        {"signature not a string", R"({"payload":"p","signature":1})", {}},
        {"missing signature", R"({"payload":"p"})", {}},
        {"three elements", R"(["p",")" + signature + R"(",1])", {}},
        {"trailing characters", R"(["p",")" + signature + R"("]x)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The envelope's signature is a view into c.text, which lives in the cases array through
        // the whole loop.
        auto envelope = read_envelope(c.text);
        if (!c.payload) {
            EXPECT_FALSE(envelope);
            continue;
        }
        ASSERT_TRUE(envelope) << envelope.error();
        EXPECT_EQ(envelope->payload, *c.payload);
        // The view is compared character by character with the expected string.
        EXPECT_EQ(envelope->signature, signature);
    }

    // Unlike catalog failures, the envelope's error carries no "Invalid release catalog." prefix.
    // It reports the string decoded, "ab", at column 36, the closing quote of the signature value.
    auto escaped = read_envelope(R"({"payload":"p","signature":"\u0061b"})");
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error(),
              R"(invalid type: string "ab", expected a string without escapes at line 1 column 36)");
}

} // namespace
} // namespace ulvenard::official
