#pragma once
// A test fixture for the launcher's page in the real window: the test build started with fixture replies
// for its commands, its window found on the test display, page script lines run and read back, and real
// keys sent to the window. The tests of the page's look and of the window's hold build on it.

#include "launcher_driver.hpp"

#include "core/temp.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ulvenard::testing {

class LauncherPageTest : public ::testing::Test {
protected:
    using Json = nlohmann::ordered_json;

    void SetUp() override;

    // Starts the launcher with these fixture replies, in a home that `setup` prepared (a command without a
    // reply reaches the launcher's own), waits as `wait` says, gives the page the helper lines `until`,
    // `drawn` and `box` and then `page_helpers`, and finds the window. With StartWait::Loaded the test goes
    // on while the start-up sequence may still wait for a held reply.
    void start_with(const Json& replies, StartWait wait = StartWait::Ready, const HomeSetup& setup = {},
                    const std::string& page_helpers = "");

    // Gives the page the helper lines again, as a page loaded anew needs them.
    void helpers();

    // The answer of one page line; a failed line fails the test.
    std::string js(const std::string& body);
    Json json(const std::string& body);

    // Sets the fixture reply of `key` while the page runs; a value or an error answers the calls held for it.
    void set_reply(const std::string& key, const Json& reply);

    // Real key presses into the window, as a player types them.
    void keys(const std::vector<std::string>& names);

    std::optional<LauncherDriver> m_launcher;
    std::optional<TempFolder> m_folder; // the replies file, and whatever else the test keeps there
    std::string m_window;               // the window's id on the display

private:
    std::string m_page_helpers;
};

} // namespace ulvenard::testing
