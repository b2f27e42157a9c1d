#pragma once
// The page driver of the launcher's test build. It prints PAGE_LOADED once the document has loaded, then
// PAGE_READY once, for the launcher's own page, its start-up sequence has finished too (the page marks its
// root element then), so a click sent after PAGE_READY reaches enabled controls. A page loaded again after its
// web process ended prints PAGE_LOADED_AGAIN and PAGE_READY_AGAIN the same way, and every end of the web
// process prints "WEB_PROCESS_ENDED <the line the window shows in place of its page, as JSON; empty when it
// loads the page again>". From PAGE_LOADED on it runs
// each line of standard input as the body of an async function in the page and prints
// "RESULT <n> <json>" or "ERROR <n> <text>", n counting lines from 1. It also prints
// "DISPATCH <name as JSON>" for every call that reaches the command handler,
// "NAVIGATION_REFUSED <uri as JSON>" for every navigation the window refused,
// "CONTEXT_MENU <item names as JSON>" for every engine menu that shows ("cut", "copy", "paste", else
// "action <number>"), and
// "REPLY <name as JSON> ok|error <value as JSON>" with the answer of each of the launcher's own commands
// as the native side wrote it, just before it goes to the page. The extra command `driver_emit`
// {event, payload} makes the native side send that event; `driver_echo` {value} answers the value. End of
// input (once every line has answered) closes the window as a user would; SIGTERM ends the launcher as it
// ends the launcher itself.
//
// Fixture replies stand in for the native side where a test needs a given state: each is known by its
// command name, or by "friends <op>" for a Friends call, and is {"value": JSON} or {"error": text}, or
// {"hold": true} for a call that waits until a value or an error is set for its key.
// A call with a fixture reply is answered with it and never reaches the launcher's own command; the
// extra command `driver_reply` {key, reply} sets one while the page runs (a reply of null removes it).
//
// Arguments, each optional:
//   --foreign-page URI     opens that page in the window in place of the launcher's own
//   --replies FILE         reads the fixture replies at start-up from a JSON object of key -> reply
//   --friends-base URL     the Friends service's origin (a loopback stand-in)
//   --friends-ca FILE      a certificate authority the Friends client trusts besides the system store
//   --sign-in-helper PATH  the sign-in helper every Friends sign-in runs, fed stand-in settings
// Of these three, one that is absent leaves the launcher's own setting as the build made it.

#include "main/run_app.hpp"
#include "social/social.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace ulvenard::main {

// Where the test build's Friends client talks and how it signs in, from the three Friends arguments above.
struct FriendsSeams {
    std::optional<std::string> base;
    std::optional<std::string> ca_file;
    std::optional<std::filesystem::path> sign_in_helper;
};

enum class SeamArgument {
    Other,      // not one of the Friends arguments; i is unchanged
    Taken,      // read into the seams; i is left on its value
    LacksValue, // a Friends argument at the end, without its value
};

// Reads argv[i] when it is one of the Friends arguments, with its value argv[i + 1]. The shell's test
// build reads these too, among arguments of its own.
SeamArgument read_friends_seam(int argc, char** argv, int& i, FriendsSeams& seams);

// `settings` with each seam that was given in place of the launcher's own.
social::SocialSettings with_friends_seams(const FriendsSeams& seams, social::SocialSettings settings);

// Sign-in settings naming `helper`, with five inert values in the form the helper reads: a test's helper
// stands in for the real one, so they mean nothing elsewhere.
social::SignInSettings stand_in_sign_in(const std::filesystem::path& helper);

// Fails with a usage text when the arguments are not understood.
Result<RunHooks> page_driver_hooks(int argc, char** argv);

} // namespace ulvenard::main
