/*
 * Gives a launcher under test a fresh temporary home, with the paths of the launcher's per-user
 * files derived from it and an environment that points HOME and every XDG_* variable into it. The
 * constructor creates the temporary folder and the runtime folder; the other folders are only
 * named and left for the launcher to create.
 */
#include "support/test_home.hpp"

#include <stdexcept>

// The process's own environment, scanned when building a child's environment.
extern char** environ;

namespace ulvenard::testing {
namespace {

constexpr std::string_view APP_FOLDER = "com.ulvenard.launcher";

} // namespace

TestHome::TestHome(std::string_view prefix) {
    Result<TempFolder> folder = TempFolder::create(std::filesystem::temp_directory_path(), prefix);
    if (!folder) {
        throw std::runtime_error(folder.error());
    }
    m_folder.emplace(std::move(*folder));
    // The single-instance guard refuses a runtime folder that others could enter.
    std::filesystem::create_directories(runtime_folder());
    // Owner only (rwx------), whatever mode the umask gave create_directories.
    std::filesystem::permissions(runtime_folder(), std::filesystem::perms::owner_all);
}

std::filesystem::path TestHome::data_folder() const {
    return path() / "data" / APP_FOLDER;
}

std::filesystem::path TestHome::install_record() const {
    return data_folder() / "install.json";
}

std::filesystem::path TestHome::state_file() const {
    return path() / "state" / APP_FOLDER / "window-state.json";
}

std::filesystem::path TestHome::runtime_folder() const {
    return path() / "runtime";
}

std::vector<std::string> TestHome::environment(Display display) const {
    std::vector<std::string> environment;
    // The test's own HOME and XDG_* entries are dropped before this home's values are appended, so
    // no name appears twice; a name is the text before the first '='.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        if (name == "HOME" || name.starts_with("XDG_")) {
            continue;
        }
        if (display == Display::Removed && (name == "DISPLAY" || name == "WAYLAND_DISPLAY")) {
            continue;
        }
        environment.push_back(text);
    }
    // Everything the launcher and its web view write goes below the test's own home.
    environment.push_back("HOME=" + path().string());
    environment.push_back("XDG_DATA_HOME=" + (path() / "data").string());
    environment.push_back("XDG_CONFIG_HOME=" + (path() / "config").string());
    environment.push_back("XDG_STATE_HOME=" + (path() / "state").string());
    environment.push_back("XDG_CACHE_HOME=" + (path() / "cache").string());
    environment.push_back("XDG_RUNTIME_DIR=" + runtime_folder().string());
    return environment;
}

} // namespace ulvenard::testing
