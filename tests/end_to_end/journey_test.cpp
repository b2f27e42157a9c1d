// The player's whole journey through the real window of a test build that talks to the local stand-in
// services: the page's own controls are clicked, and after each step the test reads what the page shows,
// what is on disk and what install.json holds. Each step leaves a screenshot in the build folder.

#include "player.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ulvenard::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string CHOOSE_LOCATION = "Choose the folder for new Ulvenard installations";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Json read_record(const TestHome& home) {
    return Json::parse(read_text(home.install_record()), nullptr, false);
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the end-to-end journey needs a display";
        m_location = fs::canonical(m_home.path()) / "Games";
        fs::create_directories(m_location);
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> environment = m_home.environment();
        // The folder picker stays in the launcher's own process, where the display can reach it, and
        // remembers nothing outside the test's home.
        environment.push_back("GTK_USE_PORTAL=0");
        environment.push_back("GSETTINGS_BACKEND=memory");
        return environment;
    }

    std::unique_ptr<PageDriverClient> start() {
        auto launcher = std::make_unique<PageDriverClient>(
            DriverStart{ULVENARD_END_TO_END_LAUNCHER, {}, environment()});
        return launcher;
    }

    fs::path screenshots() const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return fs::path(ULVENARD_END_TO_END_SCREENSHOTS) / info->name();
    }

    TestHome m_home{"end-to-end-home-"};
    fs::path m_location;
};

TEST_F(EndToEnd, FirstStartChoosesTheInstallFolder) {
    std::unique_ptr<PageDriverClient> launcher = start();
    ASSERT_TRUE(launcher->wait_ready());
    Player player(*launcher, screenshots());
    player.prepare();
    // Start-up is one action of the page: its controls are enabled once it has ended.
    ASSERT_EQ(player.wait_for("!document.querySelector('#choose-destination').disabled"), "");
    player.screenshot("first-start");

    ASSERT_EQ(player.click("#open-settings"), "");
    ASSERT_EQ(player.click("#choose-destination"), "");
    ASSERT_TRUE(player.choose_folder(CHOOSE_LOCATION, m_location));
    EXPECT_EQ(player.wait_for_text("#destination", m_location.string()), "");
    player.screenshot("install-folder-chosen");
    Json record = read_record(m_home);
    EXPECT_EQ(record.value("preferred_parent", Json()), m_location.string()) << record.dump();
    EXPECT_EQ(player.click("#close-settings"), "");
}

} // namespace
} // namespace ulvenard::testing
