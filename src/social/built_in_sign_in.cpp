#include "social/identity_token.hpp"
#include "social/sign_in_build_settings.hpp"

namespace ulvenard::social {

const SignInSettings& built_in_sign_in_settings() {
    static const SignInSettings settings{std::string(EOS_SETTINGS), std::nullopt, SIGN_IN_TIMEOUT, {}};
    return settings;
}

const SignInSettings& sign_in_settings(const framework::AppHandle& app) {
    const SignInSettings* managed = app.state<SignInSettings>();
    return managed != nullptr ? *managed : built_in_sign_in_settings();
}

} // namespace ulvenard::social
