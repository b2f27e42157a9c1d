/*
 * Builds one SignInSettings on first call, from the build's settings text and sign-in timeout, and
 * returns that same object on every call.
 */
#include "social/sign_in_build_settings.hpp"
#include "social/social.hpp"

namespace ulvenard::social {

const SignInSettings& built_in_sign_in_settings() {
    static const SignInSettings settings{std::string(EOS_SETTINGS), std::nullopt, SIGN_IN_TIMEOUT, {}};
    return settings;
}

} // namespace ulvenard::social
