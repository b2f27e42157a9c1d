#include "launcher_driver.hpp"

namespace ulvenard::testing {

LauncherDriver::LauncherDriver(std::vector<std::string> arguments, StartWait wait)
    : m_client(DriverStart{ULVENARD_LAUNCHER_TEST_PATH, std::move(arguments), m_home.environment()}) {
    m_ready =
        wait == StartWait::Ready ? m_client.wait_ready() : m_client.wait_for_line("PAGE_LOADED").has_value();
}

} // namespace ulvenard::testing
