#pragma once
// The page bridge: the user script that gives the page `window.ulvenardBridge` with `invoke` and `listen`,
// how its messages are read, which pages may send them, and how events are handed to the page. The
// WebKit wiring is in web_window.cpp; what is here needs no display.

#include "core/result.hpp"
#include "framework/call.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace ulvenard::framework::gtk {

// The script-message handler the bridge posts to (window.webkit.messageHandlers.ulvenard).
inline constexpr std::string_view BRIDGE_HANDLER = "ulvenard";
// The page's own origin. Every page file is served on this one host.
inline constexpr std::string_view APP_ORIGIN = "app://localhost";

// Framework commands carry a group before a colon ("events:listen"); the launcher's own never do.
inline constexpr std::string_view EVENTS_LISTEN = "events:listen";
inline constexpr std::string_view EVENTS_UNLISTEN = "events:unlisten";
bool is_framework_command(std::string_view name);

// Injected at document start into the top frame of app-origin pages. It posts each call as JSON text and
// unwraps the envelope reply, so a rejection carries the plain error text; events reach the handlers that
// `listen` registered through a delivery function the native side calls.
std::string_view bridge_script();

// The page-side function the native side calls with the arguments `event` (text) and `payload` (JSON
// text, which the bridge parses with the page's JSON.parse); the payload is passed as an argument, never
// spliced into script text.
std::string_view event_delivery_script();

struct BridgeMessage {
    std::string command;
    Json args;
};

// What every message that can't be read is answered with.
inline constexpr std::string_view CALL_UNREADABLE = "The launcher could not read this call.";
// A call larger than this is refused unread. The page's largest calls (a message to a friend) are a few
// KiB; the limit only keeps a hostile post from making the UI thread build a huge value.
inline constexpr std::size_t MAX_CALL_BYTES = std::size_t{16} << 20;

// Reads one posted message: {"cmd": text, "args": any JSON value (absent: {})}, other members ignored.
// It reads with the strict reader, without recursion: a repeated member, nesting past the reader's
// limit or a text over MAX_CALL_BYTES is CALL_UNREADABLE.
Result<BridgeMessage> read_bridge_message(std::string_view text);

// The reply envelope as JSON text. Text that is not valid UTF-8 (an OS path, say) is replaced rather than
// failing the reply.
std::string envelope_text(const Reply& reply);

// True for a URI on the app's own origin: scheme "app", host "localhost", no port and no user part.
bool is_app_origin(std::string_view uri);

// Checks the `event` argument of events:listen and events:unlisten: a non-empty name of letters,
// digits and "-", "/", ":", "_". The failure is the framework's argument error.
Result<void> check_event_name(std::string_view command, const Json& args);

} // namespace ulvenard::framework::gtk
