#pragma once
// The identity token every Friends call carries: taken from the token cache of `Social`, or obtained by
// one run of the sign-in helper `ulvenard-friends-auth`, which gets the five online-services settings on
// its standard input and prints the token. A failed sign-in is remembered for 3 seconds.

#include "core/result.hpp"
#include "framework/app.hpp"
#include "social/social.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ulvenard::social {

inline constexpr std::string_view SIGN_IN_HELPER_NAME = "ulvenard-friends-auth";
inline constexpr std::chrono::milliseconds SIGN_IN_TIMEOUT{28'000};
inline constexpr std::chrono::milliseconds FAILURE_MEMORY{3'000};
inline constexpr std::size_t MAX_TOKEN_BYTES = 4096;
inline constexpr std::size_t MAX_SETTINGS_VALUE_BYTES = 256;

// How this launcher signs in. Built once at start-up from the build configuration and kept beside `Social`
// as managed state; read-only afterwards, so any thread may read it.
struct SignInSettings {
    // The online-services settings text ("[eos]" and five key = "value" lines). It holds the product's
    // client secret: it goes to the helper's standard input and nowhere else.
    std::string eos_settings;
    // Where the helper is; absent means beside the launcher's own executable.
    std::optional<std::filesystem::path> helper;
    // The limit of the whole exchange with one helper, from its start.
    std::chrono::milliseconds timeout = SIGN_IN_TIMEOUT;
    // The monotonic clock a failure's age is measured on; absent means the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// The settings this build was configured with, the helper beside the launcher's executable.
const SignInSettings& built_in_sign_in_settings();
// The `SignInSettings` managed by the application when there is one (a test build's), else the built-in.
const SignInSettings& sign_in_settings(const framework::AppHandle& app);

// The five values in the order the helper reads them: product, sandbox, deployment, client id, secret.
using EosValues = std::array<std::string, 5>;

// Reads the settings text: lines split at LF (a CR before it dropped), lines without "=" skipped, keys and
// values trimmed of white space and values of their surrounding double quotes, a later key replacing an
// earlier one. Fails when a key is missing or a value is not 1 to 256 bytes long.
Result<EosValues> read_eos_settings(std::string_view text);

// The text for the helper's exit code and output, the token itself when it signed in.
Result<std::string> sign_in_result(std::uint32_t exit_code, std::string output);

// The cached token, unless it is `stale` (the one the service has just refused), else the failure of a
// sign-in that ended less than 3 seconds ago, else the result of a new sign-in. Holds the cache's lock
// throughout, so concurrent callers wait for one sign-in and share its outcome.
Result<std::string> friends_identity_token(Social& social, const SignInSettings& settings,
                                           std::optional<std::string_view> stale);

} // namespace ulvenard::social
