/*
 * Points the page driver's client at the shell's test build, ULVENARD_SHELL_TEST_PATH, either run
 * to its end or kept running, in the test home's environment or one the test supplies.
 */
#include "shell_driver.hpp"

namespace ulvenard::testing {

Finished run_to_end(const TestHome& home, const std::vector<std::string>& arguments, Display display) {
    return run_to_end(DriverStart{ULVENARD_SHELL_TEST_PATH, arguments, home.environment(display)});
}

Finished run_to_end(std::vector<std::string> environment) {
    return run_to_end(DriverStart{ULVENARD_SHELL_TEST_PATH, {}, std::move(environment)});
}

RunningLauncher::RunningLauncher(const TestHome& home, std::vector<std::string> arguments)
    : PageDriverClient(DriverStart{ULVENARD_SHELL_TEST_PATH, std::move(arguments), home.environment()}) {}

// Passes no arguments, so only the given environment shapes this start.
RunningLauncher::RunningLauncher(std::vector<std::string> environment)
    : PageDriverClient(DriverStart{ULVENARD_SHELL_TEST_PATH, {}, std::move(environment)}) {}

} // namespace ulvenard::testing
