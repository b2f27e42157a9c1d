/*
 * Builds the launcher's start from an optional home setup and arguments, then starts the test
 * build through the page driver client and records whether it reached the requested start point.
 */
#include "launcher_driver.hpp"

namespace ulvenard::testing {
namespace {

DriverStart prepared(const HomeSetup& setup, const TestHome& home, std::vector<std::string> arguments) {
    if (setup) {
        setup(home);
    }
    return DriverStart{ULVENARD_LAUNCHER_TEST_PATH, std::move(arguments), home.environment()};
}

// Ready asks the client to wait for readiness; Loaded waits only for a PAGE_LOADED line, which
// yields false once the wait limit passes.
bool started(PageDriverClient& client, StartWait wait) {
    return wait == StartWait::Ready ? client.wait_ready() : client.wait_for_line("PAGE_LOADED").has_value();
}

} // namespace

LauncherDriver::LauncherDriver(std::vector<std::string> arguments, StartWait wait)
    : LauncherDriver(HomeSetup{}, std::move(arguments), wait) {}

LauncherDriver::LauncherDriver(const HomeSetup& setup, std::vector<std::string> arguments, StartWait wait)
    : m_client(prepared(setup, m_home, std::move(arguments))) {
    m_ready = started(m_client, wait);
}

} // namespace ulvenard::testing
