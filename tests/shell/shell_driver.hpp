#pragma once
// The shell's test build of the launcher, run through the page driver's client of the test-support library
// in a home folder of the test's own, so that several launchers of one test share their per-user folders
// (window state, single-instance guard) the way one user's launchers do.

#include "support/page_driver_client.hpp"
#include "support/test_home.hpp"

#include <string>
#include <vector>

namespace ulvenard::testing {

// Runs the launcher to its end with no input (a start that ends by itself: a second start, a fatal one).
Finished run_to_end(const TestHome& home, const std::vector<std::string>& arguments,
                    Display display = Display::Kept);

// The same with an environment of the test's own making (TestHome::environment with changes).
Finished run_to_end(std::vector<std::string> environment);

// A launcher that runs until the test closes it. The page driver's lines are read as they come.
class RunningLauncher : public PageDriverClient {
public:
    explicit RunningLauncher(const TestHome& home, std::vector<std::string> arguments = {});
    explicit RunningLauncher(std::vector<std::string> environment);
};

} // namespace ulvenard::testing
