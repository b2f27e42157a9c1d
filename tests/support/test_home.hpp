#pragma once
// A fresh home folder for a launcher under test, with the per-user folders below it (data, config, state,
// cache, runtime), removed when dropped. Several launchers started with one home share those folders the
// way one user's launchers do: the install record, the window state, the single-instance guard.

#include "core/temp.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::testing {

// Whether a child started in the home sees the test's display.
enum class Display { Kept, Removed };

class TestHome {
public:
    explicit TestHome(std::string_view prefix = "launcher-home-");

    const std::filesystem::path& path() const { return m_folder->path(); }
    // The launcher's own folder under the data home, where install.json lives.
    std::filesystem::path data_folder() const;
    std::filesystem::path install_record() const;
    std::filesystem::path state_file() const;
    std::filesystem::path runtime_folder() const;

    // The test's own environment without HOME and XDG_*, which point into this home instead; with
    // Display::Removed also without DISPLAY and WAYLAND_DISPLAY.
    std::vector<std::string> environment(Display display = Display::Kept) const;

private:
    std::optional<TempFolder> m_folder;
};

} // namespace ulvenard::testing
