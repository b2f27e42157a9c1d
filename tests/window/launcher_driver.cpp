#include "launcher_driver.hpp"

namespace ulvenard::testing {

LauncherDriver::LauncherDriver(std::vector<std::string> arguments)
    : m_client(DriverStart{ULVENARD_LAUNCHER_TEST_PATH, std::move(arguments), m_home.environment()}) {
    m_ready = m_client.wait_ready();
}

} // namespace ulvenard::testing
