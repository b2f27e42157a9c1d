/*
 * Checks default_avatar against worked sessions, covering upper case, leading zeros and texts that
 * are rejected, and checks the exact JSON of the presence body.
 */
#include "social/presence.hpp"

#include <gtest/gtest.h>

namespace ulvenard::social {
namespace {

TEST(DefaultAvatar, SessionPicksTheAvatarModuloSeven) {
    struct Case {
        std::string session;
        std::string_view avatar;
    };
    // Leading zeros are not counted toward the 32-digit limit, so the 33-digit all-f text is still
    // read; with a leading 1 it has 33 significant digits and falls back to index 0. For example,
    // 0d is 13, and 13 mod 7 is 6, which is sun.
    const std::vector<Case> cases = {
        {"000000000000000018fae27693b41234", "earth"},
        {"000000000000000018FAE27693B41234", "earth"},
        {"00000000000000000000000000000000", "grass"},
        {"00000000000000000000000000000006", "sun"},
        {"0000000000000000000000000000000d", "sun"},
        {"ffffffffffffffffffffffffffffffff", "mars"},
        {"0ffffffffffffffffffffffffffffffff", "mars"},
        // Not a 128-bit hexadecimal number: the first avatar.
        {"1ffffffffffffffffffffffffffffffff", "grass"},
        {"", "grass"},
        {"12g4", "grass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        EXPECT_EQ(default_avatar(c.session), c.avatar);
    }
}

TEST(PresenceBody, HoldsTheSessionAlone) {
    EXPECT_EQ(presence_body("00ab").dump(), R"({"session":"00ab"})");
}

} // namespace
} // namespace ulvenard::social
