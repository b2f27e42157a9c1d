// The launcher's self-update against a loopback HTTPS update endpoint, with a key and a stand-in installer
// made here: once the download is complete the page says the update installs, and a close of the window in
// the moment the launcher leaves that on screen no longer cancels it; and what a killed download and an
// installer that ran left behind is gone once the next launcher has started.

#include "shell_driver.hpp"
#include "two_launchers.hpp"

#include "install/in_use.hpp"
#include "support/tls_server.hpp"
#include "update/testing_keys.hpp"
#include "update/updater.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ulvenard::testing {
namespace {

namespace fs = std::filesystem;
namespace keys = ulvenard::update::testing;
using two_launchers::wait_until;

constexpr const char* MANIFEST_PATH = "/windows-x64/launcher-update.json";
constexpr const char* INSTALLER_PATH = "/files/installer";
constexpr std::string_view INSTALLING = "Verifying and installing launcher update";

// Offers one newer launcher, or none, and serves its installer the way the test sets: whole, held until the
// test lets it go, or cut off after its first piece until then. Shared with the server's threads.
class UpdateEndpoint {
public:
    enum class Delivery { Whole, Held, Stalled };

    explicit UpdateEndpoint(const TestCertificate& certificate) : m_server(certificate) {
        m_server.server().set_tcp_nodelay(true);
        m_server.server().Get(MANIFEST_PATH, [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            if (m_manifest.empty()) {
                response.status = 204;
                return;
            }
            response.set_content(m_manifest, "application/json");
        });
        m_server.server().Get(INSTALLER_PATH, [this](const httplib::Request&, httplib::Response& response) {
            serve_installer(response);
        });
        m_server.start();
    }
    ~UpdateEndpoint() { let_go(); }

    std::string manifest_url() const { return m_server.origin() + std::string(MANIFEST_PATH).substr(1); }

    // Offers `installer` as version 0.5.0 with `signature`; an empty manifest offers nothing.
    void offer(const std::string& installer, const std::string& signature, Delivery delivery) {
        std::lock_guard lock(m_mutex);
        // A relative installer address is taken against the manifest's own.
        m_manifest = nlohmann::json{{"version", "0.5.0"},
                                    {"url", "../files/installer"},
                                    {"signature", update::encode_base64(signature)}}
                         .dump();
        m_installer = installer;
        m_delivery = delivery;
        m_let_go = false;
    }
    void offer_nothing() {
        std::lock_guard lock(m_mutex);
        m_manifest.clear();
    }
    void let_go() {
        std::lock_guard lock(m_mutex);
        m_let_go = true;
        m_released.notify_all();
    }

private:
    void serve_installer(httplib::Response& response) {
        std::unique_lock lock(m_mutex);
        if (m_delivery == Delivery::Held)
            m_released.wait(lock, [&] { return m_let_go; });
        if (m_delivery != Delivery::Stalled) {
            response.set_content(m_installer, "application/octet-stream");
            return;
        }
        auto body = std::make_shared<std::string>(m_installer);
        response.set_chunked_content_provider(
            "application/octet-stream", [this, body](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 0)
                    return sink.write(body->data(), std::min<std::size_t>(16384, body->size()));
                std::unique_lock wait(m_mutex);
                m_released.wait(wait, [&] { return m_let_go; });
                return false;
            });
    }

    std::mutex m_mutex; // guards every member below but the server
    std::condition_variable m_released;
    std::string m_manifest;
    std::string m_installer;
    Delivery m_delivery = Delivery::Whole;
    bool m_let_go = false;
    // Last, so that it stops before what its handlers read goes.
    TestHttpsServer m_server;
};

class LauncherUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display";
        m_certificate = make_test_certificate(m_home.path());
        m_maker.emplace(keys::ToolKeys::make(m_home.path(), "maker"));
        m_endpoint = std::make_unique<UpdateEndpoint>(m_certificate);
    }
    void TearDown() override { m_endpoint.reset(); }

    // The launcher's own folder for installers.
    fs::path installers() const { return m_home.path() / "state" / "com.ulvenard.launcher" / "updates"; }
    std::vector<fs::path> installer_folders() const {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (const fs::directory_entry& entry : fs::directory_iterator(installers(), ignored))
            found.push_back(entry.path());
        return found;
    }

    // Where the stand-in installer notes that it ran, with the launcher's path it was given.
    fs::path ran() const { return m_home.path() / "installer-ran"; }

    // Offers the stand-in installer, padded to `size` bytes at least.
    void offer_installer(UpdateEndpoint::Delivery delivery, std::size_t size = 0) {
        std::string installer = "#!/bin/sh\necho \"$1\" > '" + ran().string() + ".part'\nmv '" +
                                ran().string() + ".part' '" + ran().string() + "'\n";
        if (installer.size() < size)
            installer += "#" + std::string(size - installer.size(), '#') + "\n";
        keys::write_text(m_home.path() / "installer", installer);
        m_endpoint->offer(installer, m_maker->sign(m_home.path() / "installer", "version:0.5.0"), delivery);
    }

    std::unique_ptr<RunningLauncher> start_launcher() {
        return std::make_unique<RunningLauncher>(
            m_home, std::vector<std::string>{"--update-endpoint", m_endpoint->manifest_url(),
                                             "--update-pubkey", m_maker->pubkey_setting(), "--update-ca",
                                             m_certificate.authority.string()});
    }

    TestHome m_home;
    TestCertificate m_certificate;
    std::optional<keys::ToolKeys> m_maker;
    std::unique_ptr<UpdateEndpoint> m_endpoint;
};

TEST_F(LauncherUpdate, AWindowClosedWhileTheInstallShowsStillStartsTheInstaller) {
    offer_installer(UpdateEndpoint::Delivery::Held);
    std::unique_ptr<RunningLauncher> launcher = start_launcher();
    // The page's start-up waits for the update, which waits for the test: the page has loaded, no more.
    ASSERT_TRUE(launcher->wait_for_line("PAGE_LOADED"));
    Answer listening = launcher->listen("download-progress");
    ASSERT_TRUE(listening.ok) << listening.text;
    // The page asked for the update as it started; its installer arrives now.
    m_endpoint->let_go();
    ASSERT_TRUE(wait_until([&] {
        for (const nlohmann::json& event : launcher->events("download-progress")) {
            if (event.value("label", "") == INSTALLING)
                return true;
        }
        return false;
    })) << "the page was never told that the update installs";

    launcher->close_input();
    std::optional<platform::ExitStatus> ended = launcher->wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    EXPECT_TRUE(wait_until([&] { return fs::exists(ran()); }))
        << "the close cancelled the update: its installer never ran";
}

// A launcher killed while it downloads its update, then one whose update installs: once the next launcher
// has started, nothing of either is left in the launcher's folder for installers.
TEST_F(LauncherUpdate, AfterAKilledDownloadAndAnInstallTheNextStartLeavesNoInstallerFolder) {
    // Larger than the first piece, so the download stops half-way.
    offer_installer(UpdateEndpoint::Delivery::Stalled, 100000);
    {
        std::unique_ptr<RunningLauncher> killed = start_launcher();
        ASSERT_TRUE(wait_until([&] {
            std::vector<fs::path> found = installer_folders();
            std::error_code ignored;
            return found.size() == 1 && fs::file_size(found[0] / update::INSTALLER_FILE_NAME, ignored) > 0;
        })) << "the download never began";
        killed->crash();
    }
    m_endpoint->let_go();
    ASSERT_EQ(installer_folders().size(), 1u) << "the killed download left nothing behind";

    offer_installer(UpdateEndpoint::Delivery::Whole);
    {
        std::unique_ptr<RunningLauncher> installing = start_launcher();
        std::optional<platform::ExitStatus> ended = installing->wait_exit();
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->code, 0);
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(ran()); })) << "the update did not install";
    ASSERT_EQ(installer_folders().size(), 1u);
    const fs::path installed = installer_folders()[0];
    ASSERT_TRUE(wait_until([&] {
        std::error_code error;
        const fs::path canonical = fs::canonical(installed, error);
        return error || !install::process_using_folder(canonical);
    })) << "the installer did not end";

    m_endpoint->offer_nothing();
    std::unique_ptr<RunningLauncher> next = start_launcher();
    // The page's start-up is over only once its call of the self-update has answered.
    ASSERT_TRUE(next->wait_ready());
    EXPECT_TRUE(fs::exists(installers()));
    EXPECT_TRUE(installer_folders().empty());
    EXPECT_EQ(next->finish(), 0);
}

} // namespace
} // namespace ulvenard::testing
