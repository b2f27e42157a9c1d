#pragma once
// The launcher statuses that the page tests answer `launcher_status` with, built as records and written
// by the launcher's own writer, so the page is tested against exactly what the launcher sends.

#include "config/app_config.hpp"
#include "install/status.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace ulvenard::status_fixtures {

struct Fixture {
    std::string name; // the file is <name>.json
    install::LauncherStatus status;
};

inline install::LauncherStatus base_status() {
    install::LauncherStatus status;
    status.launcher_version =
        install::launcher_version_text(core::Version::parse(config::VERSION_TEXT).value());
    status.parent = "/home/player/Games";
    return status;
}

inline install::InstalledVersion official_build(const std::string& version, std::uint64_t bytes,
                                                const std::string& download_id) {
    install::InstalledVersion installed;
    installed.id = "/home/player/Games/Ulvenard/" + version;
    installed.path = installed.id.string();
    installed.version = core::Version::parse(version).value();
    installed.bytes = bytes;
    installed.download_id = download_id;
    return installed;
}

inline std::vector<Fixture> page_fixtures() {
    const std::string newest_id = "8d0c8f4b2e7a1f3c9b6d5e4a3f2c1b0a9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b";
    const std::string older_id = "3b7e1d9c5a2f8e4b6d0c3a9f7e5b1d8c2a6f4e0b9d7c5a3e1f8b6d4c2a0e9f7b";

    install::LauncherStatus nothing = base_status();
    nothing.launch_at_startup = false;

    // The rolling official installation of 0.8.0-alpha is current; 0.7.3-alpha stays installed beside it.
    install::LauncherStatus installed = base_status();
    installed.download_id = newest_id;
    installed.launch_at_startup = true;
    installed.version = core::Version::parse("0.8.0-alpha").value();
    install::InstalledVersion rolling = official_build("0.8.0-alpha", 734003200, newest_id);
    rolling.active = true;
    rolling.rolling = true;
    installed.installed_versions = {rolling, official_build("0.7.3-alpha", 712441856, older_id)};
    installed.build = rolling.path;

    return {{"status-nothing-installed", nothing}, {"status-installed", installed}};
}

// The bytes of a fixture file: the reply as the launcher writes it, indented for reading.
inline std::string fixture_text(const install::LauncherStatus& status) {
    Result<nlohmann::ordered_json> written = install::write_launcher_status(status);
    if (!written)
        throw std::runtime_error(written.error());
    return written->dump(2) + "\n";
}

} // namespace ulvenard::status_fixtures
