#pragma once
// `friends_request`, the one command through which the Friends page reaches the Kinloft friends service:
// the `Action` read and checked, turned into one service request (the snapshot creates a default profile
// and asks again when the player has none yet), and the service's JSON reply or one text returned.

#include "core/result.hpp"
#include "framework/app.hpp"
#include "framework/call.hpp"
#include "social/action.hpp"
#include "social/service_call.hpp"
#include "social/social.hpp"

namespace ulvenard::social {

using framework::AppHandle;
using framework::Json;

inline constexpr std::string_view SNAPSHOT_PATH = "/v1/friends?social=1";

// The request of one operation, or the text of its failed check ("Invalid player identity."). Nothing
// here reaches the network or the sign-in.
Result<FriendsCall> request_for(const Action& action);

// Reads `action`, checks it, sends its request and returns the reply value unchanged, or one text. Nothing
// is sent when reading or checking fails.
Result<Json> friends_request(Social& social, const Json& action);

// The same with `Social` taken from the application.
Result<Json> friends_request(const AppHandle& app, const Json& action);

} // namespace ulvenard::social
