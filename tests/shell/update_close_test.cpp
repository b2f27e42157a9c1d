// The launcher's self-update against a loopback HTTPS update endpoint, with a key and a stand-in installer
// made here: once the download is complete the page says the update installs, and a close of the window in
// the moment the launcher leaves that on screen no longer cancels it: the installer starts and the
// launcher ends with exit code 0.

#include "shell_driver.hpp"
#include "support/tls_server.hpp"
#include "update/testing_keys.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace ulvenard::testing {
namespace {

namespace fs = std::filesystem;
namespace keys = ulvenard::update::testing;

constexpr const char* MANIFEST_PATH = "/windows-x64/launcher-update.json";
constexpr const char* INSTALLER_PATH = "/files/installer";
constexpr std::string_view INSTALLING = "Verifying and installing launcher update";

// Offers one newer launcher and holds the installer's reply until the test lets it go. Shared with the
// server's threads.
class UpdateEndpoint {
public:
    UpdateEndpoint(const TestCertificate& certificate, std::string manifest, std::string installer)
        : m_server(certificate), m_manifest(std::move(manifest)), m_installer(std::move(installer)) {
        m_server.server().set_tcp_nodelay(true);
        m_server.server().Get(MANIFEST_PATH, [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(m_manifest, "application/json");
        });
        m_server.server().Get(INSTALLER_PATH, [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(m_mutex);
            m_released.wait(lock, [&] { return m_let_go; });
            response.set_content(m_installer, "application/octet-stream");
        });
        m_server.start();
    }
    ~UpdateEndpoint() { let_go(); }

    std::string manifest_url() const { return m_server.origin() + std::string(MANIFEST_PATH).substr(1); }

    void let_go() {
        std::lock_guard lock(m_mutex);
        m_let_go = true;
        m_released.notify_all();
    }

private:
    std::mutex m_mutex; // guards m_let_go
    std::condition_variable m_released;
    bool m_let_go = false;
    TestHttpsServer m_server;
    const std::string m_manifest;
    const std::string m_installer;
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class UpdateAndClose : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display"; }
};

TEST_F(UpdateAndClose, AWindowClosedWhileTheInstallShowsStillStartsTheInstaller) {
    TestHome home;
    const TestCertificate certificate = make_test_certificate(home.path());
    const keys::ToolKeys maker = keys::ToolKeys::make(home.path(), "maker");
    const fs::path ran = home.path() / "installer-ran";
    const std::string installer = "#!/bin/sh\necho \"$1\" > '" + ran.string() + ".part'\nmv '" +
                                  ran.string() + ".part' '" + ran.string() + "'\n";
    keys::write_text(home.path() / "installer", installer);
    const std::string signature = maker.sign(home.path() / "installer", "version:0.5.0");
    // A relative installer address is taken against the manifest's own.
    const std::string manifest = nlohmann::json{{"version", "0.5.0"},
                                                {"url", "../files/installer"},
                                                {"signature", update::encode_base64(signature)}}
                                     .dump();
    auto endpoint = std::make_unique<UpdateEndpoint>(certificate, manifest, installer);

    RunningLauncher launcher(home, {"--update-endpoint", endpoint->manifest_url(), "--update-pubkey",
                                    maker.pubkey_setting(), "--update-ca", certificate.authority.string()});
    // The page's start-up waits for the update, which waits for the test: the page has loaded, no more.
    ASSERT_TRUE(launcher.wait_for_line("PAGE_LOADED"));
    Answer listening = launcher.listen("download-progress");
    ASSERT_TRUE(listening.ok) << listening.text;
    // The page asked for the update as it started; its installer arrives now.
    endpoint->let_go();
    ASSERT_TRUE(wait_until(
        [&] {
            for (const nlohmann::json& event : launcher.events("download-progress")) {
                if (event.value("label", "") == INSTALLING)
                    return true;
            }
            return false;
        },
        std::chrono::seconds(60)))
        << "the page was never told that the update installs";

    launcher.close_input();
    std::optional<platform::ExitStatus> ended = launcher.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    EXPECT_TRUE(wait_until([&] { return fs::exists(ran); }, std::chrono::seconds(20)))
        << "the close cancelled the update: its installer never ran";
}

} // namespace
} // namespace ulvenard::testing
