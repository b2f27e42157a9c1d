/*
 * Checks the JSON form of InstallOutcome, and that the installation action texts read back
 * exactly.
 */
#include "install/install_outcome.hpp"

#include <gtest/gtest.h>

#include "install/installation_action.hpp"

namespace ulvenard::install {
namespace {

TEST(InstallOutcome, WritesKeysInOrderWithIntegerNumbers) {
    struct Case {
        InstallOutcome outcome;
        std::string json;
    };
    // The cases cover all five methods. 5000000000 is past 32 bits, and the largest 64-bit value
    // checks that counts stay unsigned integers, never floating point.
    const std::vector<Case> cases = {
        {{InstallMethod::Full, 0, 123}, R"({"method":"full","patch_bytes":0,"full_bytes":123})"},
        {{InstallMethod::Cached, 0, 9}, R"({"method":"cached","patch_bytes":0,"full_bytes":9})"},
        {{InstallMethod::Patch, 77, 123}, R"({"method":"patch","patch_bytes":77,"full_bytes":123})"},
        {{InstallMethod::Download, 0, 5000000000},
         R"({"method":"download","patch_bytes":0,"full_bytes":5000000000})"},
        {{InstallMethod::DownloadPatch, 18446744073709551615ull, 18446744073709551615ull},
         R"({"method":"download_patch","patch_bytes":18446744073709551615,"full_bytes":18446744073709551615})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // dump() with no indent writes no spaces, so the expected texts are compact.
        EXPECT_EQ(write_install_outcome(c.outcome).dump(), c.json);
    }
}

TEST(InstallationAction, ReadsOnlyTheFiveExactTexts) {
    for (std::string_view text : INSTALLATION_ACTION_TEXTS) {
        SCOPED_TRACE(text);
        std::optional<InstallationAction> action = parse_installation_action(text);
        ASSERT_TRUE(action);
        EXPECT_EQ(installation_action_text(*action), text);
    }
    // Empty text, a capital letter, a space on either side, a shortened word and an unknown word
    // must all be refused.
    for (std::string_view text : {"", "Select", "select ", " latest", "uninstal", "delete"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_installation_action(text));
    }
}

} // namespace
} // namespace ulvenard::install
