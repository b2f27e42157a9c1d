#pragma once
// The identity token every Friends call carries: taken from the token cache of `Social`, or obtained by
// one run of the sign-in helper `ulvenard-friends-auth`, which gets the five online-services settings on
// its standard input and prints the token. A failed sign-in is remembered for 3 seconds.

#include "core/result.hpp"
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
inline constexpr std::chrono::milliseconds FAILURE_MEMORY{3'000};
inline constexpr std::size_t MAX_TOKEN_BYTES = 4096;
inline constexpr std::size_t MAX_SETTINGS_VALUE_BYTES = 256;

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
// Signs in with the settings `social` carries.
Result<std::string> friends_identity_token(Social& social, std::optional<std::string_view> stale);

} // namespace ulvenard::social
