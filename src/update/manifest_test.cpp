/*
 * Tests manifest reading. Signatures are built by Base64-encoding a small signature-shaped text,
 * so each accepted manifest must give that text back exactly. Refused manifests must carry the
 * MANIFEST_INVALID prefix, the expected message fragment and a line and column.
 */
#include "update/manifest.hpp"

#include "update/minisign.hpp"

#include <gtest/gtest.h>

namespace ulvenard::update {
namespace {

// The manifest never parses this text; only its Base64 round trip is compared.
const std::string SIGNATURE_TEXT = "untrusted comment: s\nRUQ=\ntrusted comment: version:0.5.0\nAA==\n";

TEST(UpdateManifest, ReadsVersionAddressAndSignatureInAnyOrder) {
    const std::string signature = encode_base64(SIGNATURE_TEXT);
    struct Case {
        std::string text;
        std::string version;
    };
    // The second case reorders the members, adds nested and dated unknown members and surrounds
    // the object with white space. All of this must be accepted, with a prerelease and build
    // version kept as written.
    std::vector<Case> cases = {
        {R"({"version":"0.5.0","url":"https://d.example/i","signature":")" + signature + R"("})", "0.5.0"},
        {R"( {"signature":")" + signature +
             R"(", "notes":{"text":["any", 1, null]}, "url":"https://d.example/i", "version":"1.0.0-rc.1+b7",
             "pub_date":"2026-12-01T00:00:00Z"} )"
             "\n",
         "1.0.0-rc.1+b7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto manifest = read_update_manifest(c.text);
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_EQ(manifest->version.text(), c.version);
        EXPECT_EQ(manifest->url, "https://d.example/i");
        EXPECT_EQ(manifest->signature, SIGNATURE_TEXT);
    }
}

TEST(UpdateManifest, RefusesWhatIsNotOneCompleteManifest) {
    const std::string signature = encode_base64(SIGNATURE_TEXT);
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // An empty expected fragment matches any message, so such cases check only the prefix and the
    // position.
    std::vector<Case> cases = {
        {"no version", R"({"url":"u","signature":")" + signature + R"("})",
         "missing key \"version\" at line 1 column 110"},
        {"no url", R"({"version":"0.5.0","signature":")" + signature + R"("})", "missing key \"url\""},
        {"no signature", R"({"version":"0.5.0","url":"u"})", "missing key \"signature\" at line 1 column 29"},
        {"repeated version",
         R"({"version":"0.5.0","version":"9.0.0","url":"u","signature":")" + signature + R"("})",
         "repeated key \"version\" at line 1 column 28"},
        {"version not semantic", R"({"version":"0.5","url":"u","signature":")" + signature + R"("})", ""},
        {"url not text", R"({"version":"0.5.0","url":7,"signature":")" + signature + R"("})", "invalid type"},
        {"signature not Base64", R"({"version":"0.5.0","url":"u","signature":"not base64"})",
         "expected the Base64 text of a minisign signature at line 1 column 42"},
        {"signature with a byte past ASCII", R"({"version":"0.5.0","url":"u","signature":"QU\u00e9"})",
         "expected the Base64 text of a minisign signature at line 1 column 42"},
        {"not an object", R"(["0.5.0"])", "invalid type"},
        {"something after it", R"({"version":"0.5.0","url":"u","signature":")" + signature + R"("} x)", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto manifest = read_update_manifest(c.text);
        ASSERT_FALSE(manifest);
        EXPECT_TRUE(manifest.error().starts_with(MANIFEST_INVALID)) << manifest.error();
        EXPECT_NE(manifest.error().find(c.error), std::string::npos) << manifest.error();
        // Even empty text or a trailing token must report where reading stopped.
        EXPECT_NE(manifest.error().find(" at line "), std::string::npos) << manifest.error();
    }
}

} // namespace
} // namespace ulvenard::update
