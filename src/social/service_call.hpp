#pragma once
// The one road of the Friends client to the Kinloft friends service: the URL from the service origin and a
// path, the identity token as bearer credential, one renewal of the token when the service refuses it, the
// reply read under its size limit and turned into its JSON value or one user-facing text.

#include "core/result.hpp"
#include "framework/call.hpp"
#include "social/http_client.hpp"
#include "social/social.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ulvenard::social {

using framework::Json;

enum class FriendsMethod { Get, Post, Put, Delete };

std::string_view method_text(FriendsMethod method);

struct FriendsCall {
    FriendsMethod method = FriendsMethod::Get;
    // Absolute path and query, already encoded; appended to the service origin as it is.
    std::string path;
    // Sent as compact JSON when present, null included; absent means a request without a body.
    std::optional<Json> body;
};

inline constexpr std::size_t MAX_REPLY_BYTES = 96 * 1024;

inline constexpr std::string_view INVALID_FRIENDS_REQUEST = "Invalid Friends request.";
inline constexpr std::string_view KINLOFT_UNAVAILABLE = "Kinloft is temporarily unavailable.";
inline constexpr std::string_view KINLOFT_OVERSIZED = "Kinloft returned an oversized response.";

// The service's origin followed by `path`, parsed and written in its normal form; "Invalid Friends
// request." when that is no URL.
Result<std::string> friends_url(const Social& social, std::string_view path);

// One attempt with the given token: the reply, or "Kinloft is temporarily unavailable." (or the oversized
// text when the reply body passes the limit). Nothing about the failure is kept.
Result<HttpResponse> send_friends_request(const Social& social, FriendsMethod method, const std::string& url,
                                          std::string_view token, const std::optional<Json>& body);

// The reply's JSON value for a 2xx status; else the service's own "error" text, the unavailable text, the
// oversized text, or the identity token's failure. A 401 renews the token once and repeats the request.
// Any number of calls may run at once; only the sign-in is serialised.
Result<Json> call_friends_service(Social& social, const FriendsCall& call);

} // namespace ulvenard::social
