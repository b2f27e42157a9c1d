#pragma once
// The page driver of the launcher's test build. It prints PAGE_READY once the page has loaded, then runs
// each line of standard input as the body of an async function in the page and prints
// "RESULT <n> <json>" or "ERROR <n> <text>", n counting lines from 1. It also prints
// "DISPATCH <name as JSON>" for every call that reaches the command handler and
// "NAVIGATION_REFUSED <uri as JSON>" for every navigation the window refused. The extra command
// `driver_emit` {event, payload} makes the native side send that event. End of input (once every
// line has answered) or SIGTERM closes the window as a user would.
//
// Arguments, each optional:
//   --foreign-page URI     opens that page in the window in place of the launcher's own
//   --friends-base URL     the Friends service's origin (a loopback stand-in)
//   --friends-ca FILE      the certificate authority the Friends client trusts instead of the system's
//   --sign-in-helper PATH  the sign-in helper every Friends sign-in runs, fed stand-in settings

#include "main/run_app.hpp"
#include "social/social.hpp"

#include <filesystem>

namespace ulvenard::main {

// Sign-in settings naming `helper`, with five inert values in the form the helper reads: a test's helper
// stands in for the real one, so they mean nothing elsewhere.
social::SignInSettings stand_in_sign_in(const std::filesystem::path& helper);

// Fails with a usage text when the arguments are not understood.
Result<RunHooks> page_driver_hooks(int argc, char** argv);

} // namespace ulvenard::main
