// The self-update against a loopback HTTPS update endpoint with a certificate made here, keys and
// signatures made here with the minisign tool, and a stand-in installer: the check, the download with its
// progress events, the signature checks, and the end of the process when the installer starts.

#include "update/self_update.hpp"

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "core/temp.hpp"
#include "framework/testing.hpp"
#include "install/game.hpp"
#include "install/in_use.hpp"
#include "main/dispatch.hpp"
#include "platform/fd.hpp"
#include "platform/folders.hpp"
#include "support/tls_server.hpp"
#include "update/testing_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace ulvenard::update {
namespace {

using framework::AppHandle;
using framework::AppInfo;
using framework::Json;
using framework::UiThread;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace https = ulvenard::testing;
namespace keys = ulvenard::update::testing;

constexpr const char* MANIFEST_PATH = "/windows-x64/launcher-update.json";
constexpr const char* INSTALLER_PATH = "/files/ulvenard-launcher-0.5.0-installer";

// What the endpoint serves; tests change it between requests. Shared with the server's threads.
class Endpoint {
public:
    // Sized sends the body with its length known; Chunked sends it in pieces of at most 16384
    // bytes with no announced size; Stalled sends its first piece and then blocks until
    // release_stall.
    enum class Delivery { Sized, Chunked, Stalled };

    // The routes go in before m_server.start(). m_server is the last member, so it is built after
    // the mutex and state its handlers use and destroyed before them.
    explicit Endpoint(const https::TestCertificate& certificate) : m_server(certificate) {
        m_server.server().set_tcp_nodelay(true);
        // Every request counts; Location is sent only when set and a body only for 200, so the
        // 204, 302 and 404 replies come empty.
        m_server.server().Get(MANIFEST_PATH, [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            ++m_manifest_requests;
            response.status = m_manifest_status;
            if (!m_manifest_location.empty())
                response.set_header("Location", m_manifest_location);
            if (m_manifest_status == 200)
                response.set_content(m_manifest, "application/json");
        });
        // Counts its requests so that a test can show a redirect to it was never followed.
        m_server.server().Get("/elsewhere", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            ++m_elsewhere_requests;
            response.set_content("{}", "application/json");
        });
        m_server.server().Get(INSTALLER_PATH, [this](const httplib::Request&, httplib::Response& response) {
            serve_installer(response);
        });
        m_server.start();
    }

    // Runs before m_server's destructor stops the server, so a handler blocked in a stall can
    // return and the stop is not held up.
    ~Endpoint() { release_stall(); }

    std::string origin() const { return m_server.origin(); } // ends in "/"
    // The path loses its leading '/' because origin() already ends in one.
    std::string manifest_url() const { return origin() + std::string(MANIFEST_PATH).substr(1); }
    std::string installer_url() const { return origin() + std::string(INSTALLER_PATH).substr(1); }

    void set_manifest(std::string body, int status = 200, std::string location = {}) {
        std::lock_guard lock(m_mutex);
        m_manifest = std::move(body);
        m_manifest_status = status;
        m_manifest_location = std::move(location);
    }
    void set_installer(std::string body, Delivery delivery = Delivery::Sized, int status = 200) {
        std::lock_guard lock(m_mutex);
        m_installer = std::move(body);
        m_delivery = delivery;
        m_installer_status = status;
    }
    int manifest_requests() const {
        std::lock_guard lock(m_mutex);
        return m_manifest_requests;
    }
    int installer_requests() const {
        std::lock_guard lock(m_mutex);
        return m_installer_requests;
    }
    int elsewhere_requests() const {
        std::lock_guard lock(m_mutex);
        return m_elsewhere_requests;
    }
    // Lets a stalled reply end, so the server can stop.
    void release_stall() {
        std::lock_guard lock(m_mutex);
        m_stall_released = true;
        m_stall_changed.notify_all();
    }

private:
    // The lock covers only setting up the reply; a chunked reply's provider runs later, after this
    // function has returned.
    void serve_installer(httplib::Response& response) {
        std::lock_guard lock(m_mutex);
        ++m_installer_requests;
        response.status = m_installer_status;
        if (m_installer_status != 200)
            return;
        if (m_delivery == Delivery::Sized) {
            response.set_content(m_installer, "application/octet-stream");
            return;
        }
        // A copy of its own, so a set_installer during a reply that is still streaming cannot
        // change the bytes it sends.
        auto body = std::make_shared<std::string>(m_installer);
        const bool stall = m_delivery == Delivery::Stalled;
        response.set_chunked_content_provider(
            "application/octet-stream", [this, body, stall](std::size_t offset, httplib::DataSink& sink) {
                // offset is the count of bytes already sent; once it reaches the size the reply is
                // complete.
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                // A reply that stops after its first piece and resumes only when the test lets it.
                if (stall && offset > 0) {
                    std::unique_lock wait(m_mutex);
                    m_stall_changed.wait(wait, [&] { return m_stall_released; });
                    return false;
                }
                // The last piece may be shorter, for example 100011 - 98304 = 1707 bytes.
                const std::size_t piece = std::min<std::size_t>(16384, body->size() - offset);
                return sink.write(body->data() + offset, piece);
            });
    }

    mutable std::mutex m_mutex; // guards every member below but the server
    std::condition_variable m_stall_changed;
    std::string m_manifest;
    int m_manifest_status = 200;
    std::string m_manifest_location;
    std::string m_installer;
    Delivery m_delivery = Delivery::Sized;
    int m_installer_status = 200;
    int m_manifest_requests = 0;
    int m_installer_requests = 0;
    int m_elsewhere_requests = 0;
    bool m_stall_released = false;
    https::TestHttpsServer m_server;
};

// Answers every request with the same raw bytes over TLS and closes: a reply cut where no HTTP server
// library would cut one, inside its header block. Serves until dropped.
class RawTlsReply {
public:
    // Binds port 0 on loopback so the kernel picks a free port, read back with getsockname. Setup
    // failures are recorded with EXPECT and do not stop the constructor.
    RawTlsReply(const https::TestCertificate& certificate, std::string reply) : m_reply(std::move(reply)) {
        m_context = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(m_context, certificate.certificate.c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(m_context, certificate.key.c_str(), SSL_FILETYPE_PEM), 1);
        m_listener = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener.get(), 8), 0);
        socklen_t length = sizeof address;
        ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, once m_listener and m_port are set, since serve reads both.
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting the listener down makes the blocked accept4 fail, which ends serve; the context is
    // freed only after the join because serve uses it.
    ~RawTlsReply() {
        // Wakes the accept that waits.
        ::shutdown(m_listener.get(), SHUT_RDWR);
        m_thread.join();
        SSL_CTX_free(m_context);
    }
    RawTlsReply(const RawTlsReply&) = delete;
    RawTlsReply& operator=(const RawTlsReply&) = delete;

    // Always the installer path; serve answers the same bytes whatever path is asked for.
    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + INSTALLER_PATH; }

private:
    // Serves one connection at a time: handshake, read until the blank line that ends the request
    // headers or until the client stops, write the whole reply, shut TLS down and close. The
    // request's content is never looked at.
    void serve() {
        while (true) {
            // Fails once the destructor shut the listener down, and the loop ends.
            platform::UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection)
                return;
            SSL* tls = SSL_new(m_context);
            SSL_set_fd(tls, connection.get());
            if (SSL_accept(tls) == 1) {
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    int got = SSL_read(tls, buffer, sizeof buffer);
                    if (got <= 0)
                        break;
                    request.append(buffer, static_cast<std::size_t>(got));
                }
                // The write's result is ignored; a client that already left only ends this turn.
                SSL_write(tls, m_reply.data(), static_cast<int>(m_reply.size()));
                SSL_shutdown(tls);
            }
            // The connection fd closes after this, as `connection` leaves scope at the end of the
            // turn.
            SSL_free(tls);
        }
    }

    std::string m_reply;
    SSL_CTX* m_context = nullptr;
    platform::UniqueFd m_listener;
    int m_port = 0;
    std::thread m_thread;
};

// The signature argument is the minisign signature text, base64-encoded into the manifest; notes
// and pub_date are fixed values.
std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature) {
    return Json{{"version", version},
                {"url", url},
                {"signature", encode_base64(signature)},
                {"notes", "Faster downloads."},
                {"pub_date", "2026-12-01T00:00:00Z"}}
        .dump();
}

// What one update run sent and did, in order: events as "label bytes total", window-state saves as
// "saved". Shared by the emitting threads and the UI thread.
class Trace {
public:
    // Called from whichever thread emits or saves; the lock keeps the entries in arrival order.
    void add(std::string entry) {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex; // guards m_entries
    std::vector<std::string> m_entries;
};

// One download-progress event as progress() parses it; total is empty when the payload's total was
// null.
struct Progress {
    std::string label;
    std::uint64_t bytes;
    std::optional<std::uint64_t> total;
};

// Each test gets its own temporary folder, certificate, endpoint, minisign keys, UI thread and
// trace.
class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        auto folder = TempFolder::create(platform::temp_folder(), "self-update-test-");
        ASSERT_TRUE(folder) << folder.error();
        m_folder.emplace(std::move(*folder));
        // The parent given as installer_parent; several tests end by checking it is empty again.
        ASSERT_TRUE(platform::make_folder(path("installers")));
        m_certificate = https::make_test_certificate(m_folder->path());
        m_endpoint = std::make_unique<Endpoint>(m_certificate);
        m_keys = std::make_unique<keys::ToolKeys>(keys::ToolKeys::make(m_folder->path(), "maker"));
    }
    // Dropping the endpoint releases any stalled reply and stops its server before the rest of the
    // fixture is torn down.
    void TearDown() override { m_endpoint.reset(); }

    fs::path path(const std::string& name) const { return m_folder->path() / name; }

    // An installer file signed by the maker's key with `comment` as its trusted comment.
    std::string signed_by_maker(const std::string& bytes, const std::string& comment) {
        // The tool signs a file, so the bytes go through to-sign, overwritten at each call.
        keys::write_text(path("to-sign"), bytes);
        return m_keys->sign(path("to-sign"), comment);
    }

    void serve_update(const std::string& installer, const std::string& signature,
                      Endpoint::Delivery delivery = Endpoint::Delivery::Sized,
                      std::string version = "0.5.0") {
        // The manifest names this endpoint's own installer route, with the given version and
        // signature.
        m_endpoint->set_manifest(manifest_json(version, m_endpoint->installer_url(), signature));
        m_endpoint->set_installer(installer, delivery);
    }

    // Built fresh at each call, so a case may change its copy without touching the next case's
    // settings. ca_file makes the test authority trusted, and installer_parent keeps installers
    // inside the test folder.
    SelfUpdateSettings settings() const {
        SelfUpdateSettings settings;
        settings.facility_settings = Json::object();
        settings.facility_settings["updater"] = Json{{"endpoints", Json::array({m_endpoint->manifest_url()})},
                                                     {"pubkey", m_keys->pubkey_setting()},
                                                     {"requireSignedVersion", true}};
        settings.options.ca_file = m_certificate.authority;
        settings.options.installer_parent = path("installers");
        return settings;
    }

    // The app reports version 0.4.3-alpha. Events and window-state saves go into one trace, so
    // their order can be checked together, and a save records whether it ran on m_ui's thread.
    AppHandle make_app() {
        // The pointer is copied at each call, so a test that replaces m_trace between cases gets a
        // fresh trace for the next run, which calls make_app again.
        auto trace = m_trace;
        AppHandle app = AppHandle::create(AppInfo{"com.ulvenard.launcher", "0.4.3-alpha"}, m_ui.poster(),
                                          [trace](std::string_view name, const Json& payload) {
                                              trace->add(std::string(name) + " " + payload.dump());
                                          });
        app.manage(std::make_shared<install::Game>());
        app.manage(std::make_shared<WindowStateSave>(WindowStateSave{
            [trace, ui = &m_ui] { trace->add(ui->is_current() ? "saved" : "saved off the UI thread"); }}));
        return app;
    }

    Result<void> run(const SelfUpdateSettings& settings) {
        return install_launcher_update(make_app(), settings);
    }
    Result<void> run() { return run(settings()); }

    // The progress events of the trace, in order; the saves are left out.
    std::vector<Progress> progress() const {
        std::vector<Progress> events;
        for (const std::string& entry : m_trace->entries()) {
            const std::string prefix = std::string(install::DOWNLOAD_PROGRESS_EVENT) + " ";
            if (!entry.starts_with(prefix))
                continue;
            Json payload = Json::parse(entry.substr(prefix.size()));
            EXPECT_EQ(payload.size(), 3u);
            events.push_back(
                Progress{payload.at("label").get<std::string>(), payload.at("bytes").get<std::uint64_t>(),
                         payload.at("total").is_null()
                             ? std::nullopt
                             : std::optional<std::uint64_t>(payload.at("total").get<std::uint64_t>())});
        }
        return events;
    }

    // The trace of a download that ended and was then refused or could not be installed: the first event,
    // downloading events, the save, then the verifying event last.
    void expect_finished_download(std::uint64_t size, bool sized) const {
        std::vector<std::string> entries = m_trace->entries();
        // At least the first event, one downloading event, the save and the verifying event.
        ASSERT_GE(entries.size(), 4u);
        EXPECT_EQ(entries[0],
                  R"(download-progress {"label":"Downloading launcher update","bytes":0,"total":null})");
        EXPECT_EQ(entries[entries.size() - 2], "saved");
        EXPECT_EQ(
            entries.back(),
            R"(download-progress {"label":"Verifying and installing launcher update","bytes":0,"total":null})");
        std::vector<Progress> events = progress();
        std::uint64_t last = 0;
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(events[i].label, DOWNLOADING_LABEL);
            EXPECT_GT(events[i].bytes, last);
            last = events[i].bytes;
            EXPECT_EQ(events[i].total, sized ? std::optional<std::uint64_t>(size) : std::nullopt);
        }
        if (sized) {
            EXPECT_EQ(last, size);
        }
        // Holds for both kinds; for a sized download it adds nothing to the equality above.
        EXPECT_LE(last, size);
    }

    // Optional because it is made in SetUp, where failing to make it is an assertion and not a
    // throw.
    std::optional<TempFolder> m_folder;
    https::TestCertificate m_certificate;
    std::unique_ptr<Endpoint> m_endpoint;
    std::unique_ptr<keys::ToolKeys> m_keys;
    UiThread m_ui;
    std::shared_ptr<Trace> m_trace = std::make_shared<Trace>();
    // A raw reply some cases set; held here so it keeps serving while run() downloads from it.
    std::unique_ptr<RawTlsReply> m_raw;
};

// The app is 0.4.3-alpha, so an equal version, an older one and an equal one with build metadata
// are none of them newer, and a 204 brings no manifest; each must succeed without asking for the
// installer or sending any event.
TEST_F(SelfUpdate, NothingNewerOfferedMeansNullAndNoEvent) {
    struct Case {
        const char* name;
        std::string version;
        int status = 200;
    };
    const std::vector<Case> cases = {
        {"the same version", "0.4.3-alpha"},
        {"an older version", "0.4.2"},
        {"the same version with build metadata", "0.4.3-alpha+build.9"},
        {"no content", "", 204},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_endpoint->set_manifest(
            c.status == 200 ? manifest_json(c.version, m_endpoint->installer_url(), "unused") : "", c.status);
        Result<void> done = run();
        EXPECT_TRUE(done) << done.error();
    }
    // One manifest request per case and none more.
    EXPECT_EQ(m_endpoint->manifest_requests(), static_cast<int>(cases.size()));
    EXPECT_EQ(m_endpoint->installer_requests(), 0);
    EXPECT_TRUE(m_trace->entries().empty());
}

// Dispatches the command on the UI thread with a body that runs the update; with no newer version,
// the reply must succeed with null and also be made on the UI thread.
TEST_F(SelfUpdate, TheCommandRepliesNullThroughTheDispatcher) {
    m_endpoint->set_manifest(manifest_json("0.4.3-alpha", m_endpoint->installer_url(), "unused"));
    main::CommandBodies bodies;
    // The settings are copied into the body when it is made.
    bodies.install_launcher_update = [settings = settings()](AppHandle app) {
        return install_launcher_update(app, settings);
    };
    framework::ReplyRecorder replies(&m_ui);
    AppHandle app = make_app();
    m_ui.run([&] {
        auto call = replies.call("install_launcher_update", Json::object());
        EXPECT_TRUE(main::dispatch_command(bodies, app, call));
    });
    // Waits for one recorded reply, since the update runs apart from the dispatch call.
    ASSERT_TRUE(replies.wait_for(1));
    framework::RecordedReply reply = replies.reply("install_launcher_update");
    EXPECT_TRUE(reply.reply.ok);
    EXPECT_EQ(reply.reply.value, Json(nullptr));
    EXPECT_TRUE(reply.on_ui_thread);
    EXPECT_EQ(m_endpoint->manifest_requests(), 1);
}

// Each failure in the check must give text starting with the listed start and holding the listed
// part, and never reach the installer, the redirect target or any event.
TEST_F(SelfUpdate, AFailedCheckGivesTheFacilitysTextAndSendsNothing) {
    struct Case {
        const char* name;
        std::function<void(SelfUpdateSettings&)> arrange;
        std::string error_start;
        std::string error_part;
    };
    // A signature over one byte; these cases fail before it would be checked, it only has to be
    // present.
    const std::string signature = signed_by_maker("x", "version:0.5.0");
    const std::vector<Case> cases = {
        {"the endpoint answers 404", [&](SelfUpdateSettings&) { m_endpoint->set_manifest("", 404); },
         std::string(CHECK_FAILED) + "The server answered with HTTP status 404.", ""},
        {"the endpoint redirects, which is not followed",
         [&](SelfUpdateSettings&) { m_endpoint->set_manifest("", 302, m_endpoint->origin() + "elsewhere"); },
         std::string(CHECK_FAILED) + "The server answered with HTTP status 302.", ""},
        {"the manifest is no JSON", [&](SelfUpdateSettings&) { m_endpoint->set_manifest("<html>"); },
         std::string(MANIFEST_INVALID), " at line 1 column 1"},
        {"the manifest names no installer",
         [&](SelfUpdateSettings&) {
             // A manifest with version and signature but no url.
             m_endpoint->set_manifest(
                 Json{{"version", "0.5.0"}, {"signature", encode_base64(signature)}}.dump());
         },
         std::string(MANIFEST_INVALID) + "missing key \"url\"", ""},
        {"the installer address is no URL",
         [&](SelfUpdateSettings&) {
             // An unclosed bracket in the host makes the address unparseable.
             m_endpoint->set_manifest(manifest_json("0.5.0", "https://[bad", signature));
         },
         std::string(MANIFEST_INVALID) + "the installer address is not a URL: ", ""},
        {"the manifest is larger than accepted",
         [&](SelfUpdateSettings& settings) {
             // Smaller than any manifest_json output, which has five fields and a URL.
             settings.options.max_manifest_bytes = 64;
             m_endpoint->set_manifest(manifest_json("0.5.0", m_endpoint->installer_url(), signature));
         },
         std::string(CHECK_FAILED) + std::string(BODY_TOO_LARGE), ""},
        {"the certificate is not trusted",
         [&](SelfUpdateSettings& settings) {
             // Without the test authority the loopback certificate cannot be verified, so the
             // error mentions the certificate.
             settings.options.ca_file.reset();
             m_endpoint->set_manifest(manifest_json("0.5.0", m_endpoint->installer_url(), signature));
         },
         std::string(CHECK_FAILED), "certificate"},
        {"nothing listens",
         [&](SelfUpdateSettings& settings) {
             // An endpoint on loopback port 9, where the test expects no listener.
             settings.facility_settings["updater"]["endpoints"] =
                 Json::array({"https://127.0.0.1:9/windows-x64/launcher-update.json"});
         },
         std::string(CHECK_FAILED), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelfUpdateSettings changed = settings();
        c.arrange(changed);
        Result<void> done = run(changed);
        ASSERT_FALSE(done);
        // An empty error_part is found at index 0, so cases with no part pass the second check by
        // default.
        EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
        EXPECT_NE(done.error().find(c.error_part), std::string::npos) << done.error();
    }
    // Counted over all cases together.
    EXPECT_EQ(m_endpoint->installer_requests(), 0);
    EXPECT_EQ(m_endpoint->elsewhere_requests(), 0);
    EXPECT_TRUE(m_trace->entries().empty());
}

// The first endpoint cannot be reached and the second offers an older version, so success with
// exactly one manifest request shows the second one was asked after the first failed.
TEST_F(SelfUpdate, TheNextEndpointIsAskedWhenOneFails) {
    m_endpoint->set_manifest(manifest_json("0.4.0", m_endpoint->installer_url(), "unused"));
    SelfUpdateSettings two = settings();
    two.facility_settings["updater"]["endpoints"] =
        Json::array({"https://127.0.0.1:9/windows-x64/launcher-update.json", m_endpoint->manifest_url()});
    Result<void> done = run(two);
    EXPECT_TRUE(done) << done.error();
    EXPECT_EQ(m_endpoint->manifest_requests(), 1);
}

TEST_F(SelfUpdate, APlainHttpInstallerAddressIsRefusedBeforeAnyEvent) {
    const std::string signature = signed_by_maker("x", "version:0.5.0");
    const std::string plain =
        "http://127.0.0.1:" + m_endpoint->origin().substr(m_endpoint->origin().rfind(':') + 1) +
        std::string(INSTALLER_PATH).substr(1);
    // An upper-case scheme and ftp are refused the same way as plain http, with nothing requested
    // and no event sent.
    for (const std::string& url :
         std::vector<std::string>{plain, "HTTP://127.0.0.1/installer", "ftp://127.0.0.1/installer"}) {
        SCOPED_TRACE(url);
        m_endpoint->set_manifest(manifest_json("0.5.0", url, signature));
        Result<void> done = run();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), INSECURE_DOWNLOAD_URL);
    }
    EXPECT_EQ(m_endpoint->installer_requests(), 0);
    EXPECT_TRUE(m_trace->entries().empty());
}

// Every case downloads the full 300000 bytes, so each must show the whole download trace, fail
// with its own error, and leave nothing under installers.
TEST_F(SelfUpdate, AnInstallerThatDoesNotVerifyIsRefusedAfterTheSaveAndTheVerifyingEvent) {
    const std::string installer(300000, 'i');
    // A second key pair in the same folder, whose signature the maker's public key must not
    // accept.
    keys::ToolKeys stranger = keys::ToolKeys::make(m_folder->path(), "stranger");
    keys::write_text(path("stranger-signs"), installer);
    std::string tampered = installer;
    // One byte in the middle of what is served differs from what was signed.
    tampered[123456] = 'j';
    struct Case {
        const char* name;
        std::string served;
        std::string signature;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"one byte changed on the way", tampered, signed_by_maker(installer, "version:0.5.0"),
         SIGNATURE_MISMATCH},
        {"signed with another key", installer, stranger.sign(path("stranger-signs"), "version:0.5.0"),
         SIGNED_WITH_OTHER_KEY},
        {"the signature does not state its version", installer,
         signed_by_maker(installer, "timestamp:1700000000\tfile:installer"), VERSION_NOT_SIGNED},
        {"signed for another version", installer, signed_by_maker(installer, "timestamp:1\tversion:0.4.9"),
         SIGNED_FOR_OTHER_VERSION},
        {"the signature is no minisign signature", installer, "untrusted comment: x\nnot base64\n",
         INVALID_SIGNATURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh trace per case, which the next run's app writes to.
        m_trace = std::make_shared<Trace>();
        serve_update(c.served, c.signature);
        Result<void> done = run();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        expect_finished_download(installer.size(), true);
    }
    EXPECT_TRUE(fs::is_empty(path("installers")));
}

TEST_F(SelfUpdate, ProgressCarriesTheAnnouncedSizeOrNone) {
    // Bytes that are no program, signed properly: the download and every check pass, and the install
    // then fails to start it, so the process goes on and the run can be looked at.
    const std::string installer(2 << 20, '\x7f');
    const std::string signature =
        signed_by_maker(installer, "timestamp:1700000000\tfile:installer\tversion:0.5.0");
    // Sized gives 2 << 20 = 2097152 as the total in each downloading event; chunked gives null.
    for (Endpoint::Delivery delivery : {Endpoint::Delivery::Sized, Endpoint::Delivery::Chunked}) {
        const bool sized = delivery == Endpoint::Delivery::Sized;
        SCOPED_TRACE(sized ? "sized" : "chunked");
        m_trace = std::make_shared<Trace>();
        serve_update(installer, signature, delivery);
        Result<void> done = run();
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), std::string(INSTALLER_NOT_STARTED) + "Exec format error");
        expect_finished_download(installer.size(), sized);
    }
    // The folder of an installer that did not start is removed again.
    EXPECT_TRUE(fs::is_empty(path("installers")));
}

// The installer is written to its file as it arrives and checked from there: the digest taken on the way
// for the prehashed format, the file read back for the legacy one. Either way a changed byte is caught.
TEST_F(SelfUpdate, BothSignatureFormatsAreCheckedOverTheFileAsItArrived) {
    // 3 << 20 bytes, 3 MiB, filled with a pattern that differs along the file, all signed through
    // the same to-sign file.
    std::string installer(3 << 20, '\0');
    for (std::size_t i = 0; i < installer.size(); ++i)
        installer[i] = static_cast<char>((i * 131) ^ (i >> 9));
    keys::write_text(path("to-sign"), installer);
    std::string tampered = installer;
    // Flips the lowest bit of the last byte, the last data to arrive.
    tampered[installer.size() - 1] ^= 1;
    struct Case {
        const char* name;
        bool legacy;
        std::string served;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"prehashed", false, installer, std::string(INSTALLER_NOT_STARTED) + "Exec format error"},
        {"legacy", true, installer, std::string(INSTALLER_NOT_STARTED) + "Exec format error"},
        {"prehashed, last byte changed", false, tampered, std::string(SIGNATURE_MISMATCH)},
        {"legacy, last byte changed", true, tampered, std::string(SIGNATURE_MISMATCH)},
    };
    for (const Case& c : cases) {
        for (Endpoint::Delivery delivery : {Endpoint::Delivery::Sized, Endpoint::Delivery::Chunked}) {
            SCOPED_TRACE(std::string(c.name) +
                         (delivery == Endpoint::Delivery::Sized ? " sized" : " chunked"));
            m_trace = std::make_shared<Trace>();
            // The third argument to sign picks the legacy format; the signature is always over the
            // unchanged bytes, so the tampered cases must fail.
            serve_update(c.served, m_keys->sign(path("to-sign"), "version:0.5.0", c.legacy), delivery);
            Result<void> done = run();
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.error);
            // The original size, which the tampered bytes share.
            expect_finished_download(installer.size(), delivery == Endpoint::Delivery::Sized);
        }
    }
    EXPECT_TRUE(fs::is_empty(path("installers")));
}

// ../files/... resolved against /windows-x64/launcher-update.json gives /files/..., the installer
// route; the single installer request shows the address was resolved there.
TEST_F(SelfUpdate, ARelativeInstallerAddressIsTakenAgainstTheEndpoint) {
    const std::string installer = "not a program";
    const std::string signature = signed_by_maker(installer, "version:0.5.0");
    m_endpoint->set_manifest(manifest_json("0.5.0", "../files/ulvenard-launcher-0.5.0-installer", signature));
    m_endpoint->set_installer(installer);
    SelfUpdateSettings missing_parent = settings();
    // A parent that does not exist makes the install fail with the system's "No such file or
    // directory" text once the download is done.
    missing_parent.options.installer_parent = path("no such folder");
    Result<void> done = run(missing_parent);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), std::string(INSTALLER_NOT_STARTED) + "No such file or directory");
    EXPECT_EQ(m_endpoint->installer_requests(), 1);
}

// Each failure in the download must start with the listed text, and leave only downloading events,
// no save and nothing under installers.
TEST_F(SelfUpdate, AFailedDownloadEndsBeforeTheSaveAndTheVerifyingEvent) {
    const std::string installer(200000, 'i');
    const std::string signature = signed_by_maker(installer, "version:0.5.0");
    struct Case {
        const char* name;
        std::function<void(SelfUpdateSettings&)> arrange;
        std::string error_start;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {"the installer is missing",
         [&](SelfUpdateSettings&) {
             serve_update(installer, signature);
             // The manifest stays valid while the installer route answers 404.
             m_endpoint->set_installer("", Endpoint::Delivery::Sized, 404);
         },
         std::string(DOWNLOAD_FAILED) + "The server answered with HTTP status 404.", ""},
        {"an announced size past the limit",
         [&](SelfUpdateSettings& settings) {
             // 100000 is half of the 200000-byte installer; the two limit cases differ only in
             // whether the size is announced.
             settings.options.max_installer_bytes = 100000;
             serve_update(installer, signature, Endpoint::Delivery::Sized);
         },
         std::string(DOWNLOAD_FAILED) + std::string(BODY_TOO_LARGE), ""},
        {"an unannounced size past the limit",
         [&](SelfUpdateSettings& settings) {
             settings.options.max_installer_bytes = 100000;
             serve_update(installer, signature, Endpoint::Delivery::Chunked);
         },
         std::string(DOWNLOAD_FAILED) + std::string(BODY_TOO_LARGE), ""},
        {"a reply cut after its status line",
         [&](SelfUpdateSettings&) {
             // Kept in m_raw so it serves during run(); a later case replaces it, which stops the
             // one before.
             m_raw = std::make_unique<RawTlsReply>(m_certificate, "HTTP/1.1 200 OK\r\n");
             m_endpoint->set_manifest(manifest_json("0.5.0", m_raw->url(), signature));
         },
         std::string(DOWNLOAD_FAILED) + std::string(HEADERS_CUT_SHORT), ""},
        {"a reply cut inside its headers",
         [&](SelfUpdateSettings&) {
             m_raw = std::make_unique<RawTlsReply>(
                 m_certificate, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Le");
             m_endpoint->set_manifest(manifest_json("0.5.0", m_raw->url(), signature));
         },
         std::string(DOWNLOAD_FAILED) + std::string(HEADERS_CUT_SHORT), ""},
        {"a download that outlasts its time limit",
         [&](SelfUpdateSettings& settings) {
             // The stalled reply never finishes within 500 ms, so the download limit ends it.
             settings.download_limit = 500ms;
             serve_update(installer, signature, Endpoint::Delivery::Stalled);
         },
         std::string(DOWNLOAD_FAILED), "timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_trace = std::make_shared<Trace>();
        SelfUpdateSettings changed = settings();
        c.arrange(changed);
        Result<void> done = run(changed);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
        EXPECT_NE(done.error().find(c.error_part), std::string::npos) << done.error();
        std::vector<std::string> entries = m_trace->entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0],
                  R"(download-progress {"label":"Downloading launcher update","bytes":0,"total":null})");
        // No verifying event: every progress event is a downloading one.
        for (const Progress& event : progress())
            EXPECT_EQ(event.label, DOWNLOADING_LABEL);
        // No save either.
        for (const std::string& entry : entries)
            EXPECT_FALSE(entry.starts_with("saved")) << entry;
    }
    EXPECT_TRUE(fs::is_empty(path("installers")));
}

// Holding the game's operation, taken with LockMode::Try, makes the update refuse with
// OPERATION_ACTIVE before the endpoint is asked; `download` keeps it held through the call.
TEST_F(SelfUpdate, WhileALibraryOperationRunsNothingIsAsked) {
    serve_update("x", signed_by_maker("x", "version:0.5.0"));
    AppHandle app = make_app();
    Result<install::Game::Operation> download =
        app.state<install::Game>()->take_operation(install::LockMode::Try);
    ASSERT_TRUE(download);
    Result<void> done = install_launcher_update(app, settings());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), install::OPERATION_ACTIVE);
    EXPECT_EQ(m_endpoint->manifest_requests(), 0);
    EXPECT_TRUE(m_trace->entries().empty());
}

// The built-in settings must parse into exactly one https endpoint ending in the platform's
// manifest path, with the signed version required.
TEST(BuiltInUpdateSettings, NameAnHttpsEndpointAndAMinisignKey) {
    Json entry = config::updater_settings(config::DOWNLOADS_HOST, config::UPDATE_PUBKEY);
    Result<UpdaterSettings> settings = read_updater_settings(entry);
    ASSERT_TRUE(settings) << settings.error();
    ASSERT_EQ(settings->endpoints.size(), 1u);
    EXPECT_EQ(settings->endpoints[0].scheme, "https");
    EXPECT_TRUE(settings->endpoints[0].path_text().ends_with("/windows-x64/launcher-update.json"));
    EXPECT_TRUE(settings->require_signed_version);
    EXPECT_EQ(config::UPDATE_PUBKEY.size(), 152u);
}

// Reads everything written to the FIFO at `path` by its first writer, which must come within a generous
// safety limit; nothing when none comes.
std::optional<std::string> read_fifo(int fd) {
    std::string text;
    pollfd entry{fd, POLLIN, 0};
    while (true) {
        // Waits up to 120000 ms, two minutes, per read; a timeout or a poll error gives nothing.
        int ready = ::poll(&entry, 1, 120000);
        if (ready <= 0)
            return std::nullopt;
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // 0 bytes means every writer has closed, so the text read so far is the whole message.
        if (got == 0)
            return text;
        // EAGAIN on the non-blocking fd and EINTR both go round again; any other error gives
        // nothing.
        if (errno != EAGAIN && errno != EINTR)
            return std::nullopt;
    }
}

// This test's own environment with `changed` ("NAME=value") in place of the entries of those names.
std::vector<std::string> environment_with(const std::vector<std::string>& changed) {
    // The changed entries come first, then every inherited entry whose name none of them has.
    // Example: {"TMPDIR=/x"} drops the inherited TMPDIR and keeps the rest.
    std::vector<std::string> entries = changed;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(changed.begin(), changed.end(), [&](const std::string& own) {
            return own.substr(0, own.find('=')) == name;
        });
        if (!replaced)
            entries.push_back(text);
    }
    return entries;
}

// How the stand-in launcher process is started for one update that installs.
struct ProbeStart {
    // The probe stands in for the launcher; these defaults let the update choose the installer's
    // place and keep the test's environment.
    fs::path program = UPDATE_PROBE_PATH;
    // Empty: the self-update picks the installer's place itself.
    std::string installer_parent = {};
    // Entries "NAME=value" that replace the test's own.
    std::vector<std::string> environment = {};
    // Runs once the process is running and before its update begins.
    std::function<void()> while_running = {};
};

// What one update that installs did: the probe's lines, how it ended, and what its installer told.
struct ProbeRun {
    // Empty when the probe could not be followed to its end.
    std::optional<platform::ExitStatus> status;
    std::string out;
    std::string err;
    std::vector<std::string> lines;
    // The installer's own path, its arguments and its working folder, one a line; nothing when it never
    // ran.
    std::optional<std::string> told;
};

// Runs whole update processes, whose installer is a shell script that reports through a FIFO how
// it was started.
class SelfUpdateProcess : public SelfUpdate {
protected:
    // Serves an installer that tells the test, through a FIFO, how it was started, and runs the probe to
    // its end.
    ProbeRun install_through_probe(const ProbeStart& start) {
        const fs::path fifo = path("installer-ran");
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Opened non-blocking, so open does not wait for a writer, and the installer's later open
        // for writing finds a reader.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0);
        // The script writes its own path ($0), each argument and its working folder, one per line,
        // into the FIFO.
        m_installer = "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; pwd; } > '" + fifo.string() + "'\n";
        serve_update(m_installer,
                     signed_by_maker(m_installer, "timestamp:1700000000\tfile:installer\tversion:0.5.0"));

        platform::SpawnOptions options;
        options.program = start.program;
        // The manifest URL, the public key setting, the authority file and the installer parent,
        // which may be empty.
        options.arguments = {m_endpoint->manifest_url(), m_keys->pubkey_setting(),
                             m_certificate.authority.string(), start.installer_parent};
        options.environment = environment_with(start.environment);
        options.stdin_mode = platform::Stdio::Pipe;
        options.stdout_mode = platform::Stdio::Pipe;
        options.stderr_mode = platform::Stdio::Pipe;
        ProbeRun run;
        auto probe = platform::Child::spawn(options);
        EXPECT_TRUE(probe) << probe.error().text();
        if (probe) {
            // Runs right after the spawn and before the probe is followed to its end.
            if (start.while_running)
                start.while_running();
            platform::CommunicateOptions limits;
            limits.deadline = std::chrono::steady_clock::now() + 120s;
            auto ran = probe->communicate(limits);
            EXPECT_TRUE(ran) << ran.error().text();
            if (ran) {
                run.status = ran->status;
                run.out = ran->out;
                run.err = ran->err;
            }
        }
        // One entry per line of the probe's output, without its '\n'.
        for (std::size_t begin = 0; begin < run.out.size();) {
            std::size_t end = run.out.find('\n', begin);
            run.lines.push_back(run.out.substr(begin, end - begin));
            begin = end + 1;
        }
        // The FIFO is read only after a probe that ended with code 0; otherwise told stays empty.
        if (run.status && run.status->code == 0)
            run.told = read_fifo(reader);
        ::close(reader);
        // Removed so the next call can make a FIFO of the same name.
        fs::remove(fifo);
        return run;
    }

    // The one folder the installer was put in, below `parent`.
    static std::optional<fs::path> installer_folder(const fs::path& parent) {
        std::vector<fs::path> folders;
        std::error_code ignored;
        for (const fs::directory_entry& entry : fs::directory_iterator(parent, ignored))
            folders.push_back(entry.path());
        if (folders.size() != 1)
            return std::nullopt;
        return folders[0];
    }

    // The installer ran from a private folder of its own below `parent`, with the verified bytes, and was
    // told `launcher` as the launcher's path.
    void expect_installed_from(const ProbeRun& run, const fs::path& parent, const fs::path& launcher) {
        ASSERT_TRUE(run.status) << "the probe did not end";
        EXPECT_EQ(run.status->code, 0) << run.out << run.err;
        EXPECT_EQ(run.out.find("returned"), std::string::npos) << run.out;
        ASSERT_TRUE(run.told) << "the installer never ran";
        std::optional<fs::path> folder = installer_folder(parent);
        ASSERT_TRUE(folder) << "no single installer folder in " << parent;
        const fs::path program = *folder / INSTALLER_FILE_NAME;
        EXPECT_TRUE(folder->filename().string().starts_with("ulvenard-update-"));
        EXPECT_EQ(*run.told, program.string() + "\n" + launcher.string() + "\n" + folder->string() + "\n");
        // Private to the user, and exactly the verified bytes.
        for (const fs::path& own : {*folder, program}) {
            SCOPED_TRACE(own.string());
            struct stat status {};
            ASSERT_EQ(::stat(own.c_str(), &status), 0);
            // The permission bits, setuid, setgid and sticky included, must be exactly 0700 for
            // both the folder and the file.
            EXPECT_EQ(status.st_mode & 07777, 0700u);
        }
        // The file on disk must hold exactly the bytes served.
        EXPECT_EQ(keys::read_text(program), m_installer);
    }

    std::string m_installer;
};

// With installer_parent given, the installer must run from a single folder under it, and the probe
// must end with code 0.
TEST_F(SelfUpdateProcess, AVerifiedInstallerIsStartedDetachedAndTheLauncherEndsWithExitCodeZero) {
    ProbeRun run = install_through_probe(ProbeStart{.installer_parent = path("installers").string()});
    // It ended without a reply, after the save and the verifying event.
    ASSERT_GE(run.lines.size(), 4u) << run.out;
    EXPECT_EQ(run.lines.front(),
              R"(download-progress {"label":"Downloading launcher update","bytes":0,"total":null})");
    // Third from the end: the last downloading event, with bytes and total both the size of the
    // installer script.
    EXPECT_EQ(run.lines[run.lines.size() - 3],
              R"(download-progress {"label":"Downloading launcher update","bytes":)" +
                  std::to_string(m_installer.size()) + R"(,"total":)" + std::to_string(m_installer.size()) +
                  "}");
    EXPECT_EQ(run.lines[run.lines.size() - 2], "saved window state on the UI thread");
    EXPECT_EQ(
        run.lines.back(),
        R"(download-progress {"label":"Verifying and installing launcher update","bytes":0,"total":null})");
    // The launcher path told is the probe's canonical path.
    expect_installed_from(run, path("installers"), fs::canonical(UPDATE_PROBE_PATH));
}

// Left to itself, the self-update writes and starts the installer in the launcher's own folder below the
// user's state folder, whatever the temporary folder is; and a launcher whose file a package upgrade
// renamed a new one over while it ran names the installed path to its installer, not the lost file.
TEST_F(SelfUpdateProcess, TheInstallerRunsFromTheLaunchersOwnFolderAndIsToldTheInstalledLauncher) {
    ASSERT_TRUE(platform::make_folder(path("installed")));
    const fs::path launcher = path("installed") / "ulvenard-launcher";
    // A copy of the probe that the test can replace while it runs.
    fs::copy_file(UPDATE_PROBE_PATH, launcher);
    ProbeStart start;
    start.program = launcher;
    // TMPDIR names a folder that does not exist, so only the state folder can hold the installer.
    start.environment = {"XDG_STATE_HOME=" + path("state").string(),
                         "TMPDIR=" + path("no temporary folder").string()};
    // Renames a new file over the launcher's path while it runs; the running process keeps the old
    // file, and the installer must still be told `launcher`.
    start.while_running = [&] {
        fs::copy_file(UPDATE_PROBE_PATH, path("installed") / "ulvenard-launcher.new");
        fs::rename(path("installed") / "ulvenard-launcher.new", launcher);
    };
    ProbeRun run = install_through_probe(start);
    const fs::path own = path("state") / "com.ulvenard.launcher" / "updates";
    expect_installed_from(run, own, launcher);
    // The launcher's own updates folder is owner only.
    EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
    // The temporary folder was never created.
    EXPECT_FALSE(fs::exists(path("no temporary folder")));
}

// The tests of this suite mount a file system, so they run as root and skip themselves otherwise.
class SelfUpdateAsRoot : public SelfUpdateProcess {
protected:
    // GTEST_SKIP here skips the test before the base SetUp runs, so nothing is made for a skipped
    // test.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a noexec file system needs root";
        SelfUpdateProcess::SetUp();
    }
};

// Unmounts what it mounted, also when the test fails half-way.
class Mount {
public:
    // A tmpfs with noexec, nosuid and nodev, open to all with the sticky bit; errno is taken right
    // after and means something only when the mount failed.
    explicit Mount(const fs::path& at) : m_at(at) {
        m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=1777") == 0;
        m_error = errno;
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    // MNT_DETACH unmounts even while something still uses the mount.
    ~Mount() {
        if (m_mounted)
            ::umount2(m_at.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    int error() const { return m_error; }

private:
    fs::path m_at;
    bool m_mounted = false;
    int m_error = 0;
};

// TMPDIR points at a noexec mount, and the update must still install from the state folder.
TEST_F(SelfUpdateAsRoot, AsRootAnUpdateInstallsWhileTheTemporaryFolderIsMountedNoexec) {
    const fs::path temp = path("noexec temp");
    ASSERT_TRUE(platform::make_folder(temp));
    Mount noexec(temp);
    ASSERT_TRUE(noexec.mounted()) << std::strerror(noexec.error());
    // The folder really refuses to run programs, as the self-update once tried there.
    const fs::path script = temp / "probe.sh";
    // A script that the noexec mount must refuse to start.
    keys::write_text(script, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    platform::SpawnOptions refused;
    refused.program = script;
    auto started = platform::Child::spawn(refused);
    ASSERT_FALSE(started);
    // Starting a program from the noexec folder fails with EACCES.
    EXPECT_EQ(started.error().code, EACCES);

    ProbeStart start;
    start.environment = {"XDG_STATE_HOME=" + path("state").string(), "TMPDIR=" + temp.string()};
    ProbeRun run = install_through_probe(start);
    expect_installed_from(run, path("state") / "com.ulvenard.launcher" / "updates",
                          fs::canonical(UPDATE_PROBE_PATH));
}

// What earlier updates left in the launcher's own folder for installers goes at the next call, which the
// page makes at every start: a download whose launcher was killed, and an installer that ran once it has
// ended. A folder a live launcher still downloads into, or that a running installer works in, stays.
// Where the installers' folders go: the launcher's own folder, or the temporary folder when the state
// folder cannot be had; what is left in either goes the same way.
enum class InstallersPlace { Own, TemporaryFallBack };

// Runs each test once with installers in the launcher's own folder and once in the temporary
// fallback.
class InstallerLeftovers : public SelfUpdateProcess, public ::testing::WithParamInterface<InstallersPlace> {
protected:
    void SetUp() override {
        SelfUpdateProcess::SetUp();
        // A file where the state folder would be made: the own folder for installers cannot be had.
        std::ofstream(path("not-a-folder")) << "x";
        fs::create_directory(path("tmp"));
    }

    bool own() const { return GetParam() == InstallersPlace::Own; }
    fs::path installers() const {
        // Where installers' folders are expected for this parameter.
        return own() ? path("state") / "com.ulvenard.launcher" / "updates" : path("tmp");
    }
    std::vector<std::string> environment() const {
        return {"XDG_STATE_HOME=" + (own() ? path("state") : path("not-a-folder") / "state").string(),
                "TMPDIR=" + path("tmp").string()};
    }

    // The installers' folders below installers().
    std::vector<fs::path> folders() const {
        std::vector<fs::path> found;
        std::error_code ignored;
        // Only entries with INSTALLER_FOLDER_PREFIX count; other files under the parent are
        // ignored.
        for (const fs::directory_entry& entry : fs::directory_iterator(installers(), ignored))
            if (entry.path().filename().string().starts_with(INSTALLER_FOLDER_PREFIX))
                found.push_back(entry.path());
        return found;
    }

    platform::SpawnOptions probe_options(const std::string& endpoint) const {
        platform::SpawnOptions options;
        options.program = UPDATE_PROBE_PATH;
        // An empty installer parent lets the update pick the place from the environment.
        options.arguments = {endpoint, m_keys->pubkey_setting(), m_certificate.authority.string(), ""};
        options.environment = environment_with(environment());
        options.stdin_mode = platform::Stdio::Pipe;
        options.stdout_mode = platform::Stdio::Pipe;
        options.stderr_mode = platform::Stdio::Pipe;
        return options;
    }

    // A call that finds no update (its endpoint answers 404) and so only cleans up, from a launcher that
    // works in `working_folder`; its output.
    std::string call_without_update(std::optional<fs::path> working_folder = std::nullopt) {
        // The endpoint has no route for no-update.json, so it answers 404 and the check fails.
        platform::SpawnOptions options = probe_options(m_endpoint->origin() + "no-update.json");
        options.working_folder = std::move(working_folder);
        auto probe = platform::Child::spawn(options);
        EXPECT_TRUE(probe) << probe.error().text();
        if (!probe)
            return {};
        platform::CommunicateOptions limits;
        limits.deadline = std::chrono::steady_clock::now() + 120s;
        auto ran = probe->communicate(limits);
        EXPECT_TRUE(ran) << ran.error().text();
        if (!ran)
            return {};
        // A failed check ends the probe with code 3 and prints "returned: " with the check's
        // error.
        EXPECT_TRUE(ran->status && ran->status->code == 3) << ran->out << ran->err;
        EXPECT_NE(ran->out.find("returned: " + std::string(CHECK_FAILED)), std::string::npos) << ran->out;
        return ran->out;
    }

    // Checks `done` until it holds or a generous safety limit passes.
    static bool wait_until(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_P(InstallerLeftovers, AKilledDownloadAndAnInstallerThatRanAreGoneAfterTheNextCall) {
    // Larger than the first piece the stalled reply sends, so the download stops half-way.
    const std::string stalled = "#!/bin/sh\n" + std::string(100000, '#') + "\n";
    serve_update(stalled, signed_by_maker(stalled, "version:0.5.0"), Endpoint::Delivery::Stalled);
    auto killed = platform::Child::spawn(probe_options(m_endpoint->manifest_url()));
    ASSERT_TRUE(killed) << killed.error().text();
    killed->take_stdin().reset();
    // Waits until there is one installer folder whose file has grown past 0 bytes.
    ASSERT_TRUE(wait_until([&] {
        std::vector<fs::path> found = folders();
        std::error_code ignored;
        return found.size() == 1 && fs::file_size(found[0] / INSTALLER_FILE_NAME, ignored) > 0;
    })) << "the download never began";
    const fs::path half_done = folders()[0];

    // While its launcher lives, the download is that launcher's own.
    call_without_update();
    EXPECT_TRUE(fs::exists(half_done / INSTALLER_FILE_NAME));

    // Killed and reaped, then the stall released so the server's handler can end.
    ASSERT_TRUE(killed->kill());
    ASSERT_TRUE(killed->wait());
    m_endpoint->release_stall();
    EXPECT_TRUE(fs::exists(half_done)) << "nothing was left to clean up";

    // The next update finds only its own folder: the killed download's went first.
    ProbeRun run = install_through_probe(ProbeStart{.environment = environment()});
    expect_installed_from(run, installers(), fs::canonical(UPDATE_PROBE_PATH));
    EXPECT_FALSE(fs::exists(half_done));
    const fs::path ran = folders().at(0);
    // Waits until no process uses the installer's folder, that is, until the installer has ended.
    ASSERT_TRUE(wait_until([&] { return !install::process_using_folder(fs::canonical(ran)); }))
        << "the installer did not end";

    // The launcher its installer starts may work in the installer's folder; it does not keep it.
    call_without_update(ran);
    EXPECT_TRUE(fs::exists(installers()));
    EXPECT_TRUE(folders().empty());
}

// An installer that still runs keeps its folder through a cleanup, and the next cleanup after it
// ends removes it.
TEST_P(InstallerLeftovers, AnInstallerStillAtWorkKeepsItsFolderUntilItEnds) {
    const fs::path started = path("installer-started");
    const fs::path release = path("installer-release");
    // The installer's read of this FIFO blocks until the test opens and closes its write end.
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    // It tells that it runs, then works until the test lets it end.
    const std::string installer = "#!/bin/sh\necho $$ > '" + started.string() + ".part'\nmv '" +
                                  started.string() + ".part' '" + started.string() + "'\nread line < '" +
                                  release.string() + "'\n";
    serve_update(installer, signed_by_maker(installer, "version:0.5.0"));
    auto probe = platform::Child::spawn(probe_options(m_endpoint->manifest_url()));
    ASSERT_TRUE(probe) << probe.error().text();
    platform::CommunicateOptions limits;
    limits.deadline = std::chrono::steady_clock::now() + 120s;
    auto installed = probe->communicate(limits);
    ASSERT_TRUE(installed) << installed.error().text();
    ASSERT_TRUE(installed->status && installed->status->code == 0) << installed->out << installed->err;
    // The installer writes `started` under a .part name and renames it, so its appearance means
    // the script has begun.
    ASSERT_TRUE(wait_until([&] { return fs::exists(started); })) << "the installer never ran";
    ASSERT_EQ(folders().size(), 1u);
    const fs::path working = folders()[0];

    call_without_update();
    EXPECT_TRUE(fs::exists(working / INSTALLER_FILE_NAME)) << "the folder went while its installer ran";

    // The open waits until the installer is reading; closing right after gives it end of file and
    // lets it end.
    platform::UniqueFd let_go(::open(release.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(let_go);
    let_go.reset();
    ASSERT_TRUE(wait_until([&] {
        std::error_code error;
        const fs::path canonical = fs::canonical(working, error);
        // A folder that can no longer be resolved counts as no longer used.
        return error || !install::process_using_folder(canonical);
    })) << "the installer did not end";

    call_without_update();
    EXPECT_TRUE(folders().empty());
}

// Names the two runs OwnFolder and TemporaryFallBack.
INSTANTIATE_TEST_SUITE_P(Places, InstallerLeftovers,
                         ::testing::Values(InstallersPlace::Own, InstallersPlace::TemporaryFallBack),
                         [](const ::testing::TestParamInfo<InstallersPlace>& place) {
                             return place.param == InstallersPlace::Own ? "OwnFolder" : "TemporaryFallBack";
                         });

} // namespace
} // namespace ulvenard::update
