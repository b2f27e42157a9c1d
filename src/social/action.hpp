#pragma once
// `Action`, the one argument of `friends_request`: the operation the Friends page asks for, tagged by its
// member `op`, read and checked before anything goes to the service; with the checks of player identities
// and friend codes and the form encoding of a player search.

#include "core/result.hpp"
#include "framework/call.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ulvenard::social {

using framework::Json;

struct Snapshot {};
struct Profile {
    std::string target; // a player identity or a friend code
};
struct Search {
    std::string query;
};
struct Add {
    std::string code;
};
struct Respond {
    std::string id;
    bool accept = false;
};
struct Settings {
    Json settings; // stored as the page sends it, null included
};
struct Notifications {};
struct Messages {
    std::string id;
    std::optional<std::uint64_t> before;
    std::optional<std::uint64_t> after;
};
struct Send {
    std::string id;
    std::string body;
    std::string nonce;
};
struct Read {
    std::string id;
    std::uint64_t through = 0;
};

using Action =
    std::variant<Snapshot, Profile, Search, Add, Respond, Settings, Notifications, Messages, Send, Read>;

// The op texts in the order of the variants, which is also the order the "unknown variant" reason lists.
inline constexpr std::array<std::string_view, 10> ACTION_OPS = {
    "snapshot", "profile",       "search",   "add",  "respond",
    "settings", "notifications", "messages", "send", "read"};

inline constexpr std::string_view FRIENDS_REQUEST_COMMAND = "friends_request";
inline constexpr std::string_view ACTION_KEY = "action";
inline constexpr std::string_view INVALID_PLAYER_IDENTITY = "Invalid player identity.";

// Reads the object form {"op": ..., fields...} or the array form [op, fields in order...]. Text fields are
// taken exactly as sent. A failure is the framework's argument error for the key `action` of
// `friends_request`.
Result<Action> read_action(const Json& action);

// The text itself when it is exactly 32 characters of "0"-"9" and "a"-"f", else "Invalid player identity.".
Result<std::string> check_player_identity(std::string_view text);

// The text without "-" and without any White_Space character, the rest unchanged and in order.
std::string strip_code_separators(std::string_view text);

// "name=" and the query form-encoded byte by byte: a space becomes "+", letters, digits and "*-._" stay,
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string search_query(std::string_view query);

} // namespace ulvenard::social
