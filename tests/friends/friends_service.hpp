#pragma once
// Test stand-ins for the Friends client's world: a loopback HTTPS Friends service with a certificate made
// for the test run, which records every request and answers as the test scripts it; the SDK scenario of
// the real sign-in helper; and an application handle with `Social` managed as the launcher manages it,
// its sign-in settings naming the real helper.

#include "core/temp.hpp"
#include "framework/app.hpp"
#include "framework/testing.hpp"
#include "social/identity_token.hpp"
#include "social/social.hpp"
#include "support/tls_server.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ulvenard::friends_test {

// What the stand-in SDK signs in with unless a scenario names another token.
inline constexpr std::string_view SDK_TOKEN =
    "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1bHZlbmFyZC1kZXZpY2UifQ.c3RhbmQtaW4";
inline constexpr std::string_view SESSION_PLACEHOLDER = "<session>";

// Settings of the form the launcher is built with; the values mean nothing outside the stand-in SDK.
extern const std::string TEST_EOS_SETTINGS;

struct SeenRequest {
    std::string method;
    std::string target; // path and query as sent
    std::string authorization;
    std::optional<std::string> content_type;
    std::string body;
};

enum class BodyEnd {
    Whole,
    Cut,     // the whole length announced, half the body sent, then the connection closed
    Stalled, // the headers at once, the body only when the service is dropped
};

struct CannedReply {
    int status = 200;
    std::string body = "{}";
    // Sent in pieces without a length, as a streaming server would.
    bool chunked = false;
    std::vector<std::pair<std::string, std::string>> headers = {};
    BodyEnd end = BodyEnd::Whole;
};

// Thread-safe: the server answers on its own threads while the test reads what it saw.
class FriendsService {
public:
    using Handler = std::function<CannedReply(const SeenRequest&)>;

    FriendsService();
    ~FriendsService();
    FriendsService(const FriendsService&) = delete;
    FriendsService& operator=(const FriendsService&) = delete;

    // Replaces how requests are answered; every request is recorded before it is answered.
    void set_handler(Handler handler);
    // Answers the requests in turn with these replies, the last one repeating.
    void reply_in_turn(std::vector<CannedReply> replies);

    // Holds back the answers to the requests that `which` picks until release(), the service's drop, or
    // `at_most` after each one arrived. A held request is recorded when it arrives; its answer is worked out
    // when it is let go, from the handler's state then.
    void hold(std::function<bool(const SeenRequest&)> which, std::chrono::milliseconds at_most);
    // Lets every held answer go and holds no more.
    void release();

    std::vector<SeenRequest> requests() const;
    // Waits until `count` requests have arrived; false after a generous safety limit.
    bool wait_for_requests(std::size_t count) const;
    // Waits until `count` requests that `which` picks have arrived; false once `limit` has passed.
    bool wait_for(const std::function<bool(const SeenRequest&)>& which, std::size_t count,
                  std::chrono::milliseconds limit) const;

    std::string base() const { return "https://127.0.0.1:" + std::to_string(m_server.port()); }
    // The authority that signed the service's certificate: what a client is told to trust.
    std::string ca_file() const { return m_certificate.authority.string(); }

private:
    void answer(const httplib::Request& request, httplib::Response& response);

    std::optional<TempFolder> m_folder;
    testing::TestCertificate m_certificate;
    mutable std::mutex m_mutex; // guards m_handler, m_requests, m_dropped and the hold
    mutable std::condition_variable m_arrived;
    Handler m_handler;
    std::vector<SeenRequest> m_requests;
    bool m_dropped = false;
    std::function<bool(const SeenRequest&)> m_hold;
    std::chrono::milliseconds m_hold_limit{0};
    // Counts the releases, so that an answer held before one is let go even when a new hold has begun.
    std::size_t m_releases = 0;
    // Last, so that it is dropped first: its threads answer with everything above.
    testing::TestHttpsServer m_server;
};

// The scenario file the stand-in SDK of the real helper reads, with its call log. Making one sets the
// helper's environment variable in this process, so make it before any thread starts.
class SdkScenario {
public:
    SdkScenario();
    void write(nlohmann::json scenario) const;
    // Each run of the helper initializes the SDK exactly once.
    std::size_t helper_runs() const;
    std::vector<nlohmann::json> calls() const;

private:
    std::optional<TempFolder> m_folder;
    std::filesystem::path m_file;
    std::filesystem::path m_log;
};

std::filesystem::path sign_in_helper_path();

// The Friends client as the launcher holds it, talking to a stand-in service and signing in through the
// real helper.
class FriendsWorld {
public:
    FriendsWorld();
    ~FriendsWorld();

    social::Social& social() const { return *app.state<social::Social>(); }

    SdkScenario sdk;
    FriendsService service;
    framework::UiThread ui;
    framework::AppHandle app;
};

// A one-way signal between threads: once opened it stays open. (Used instead of std::latch, whose waiters
// this toolchain's library can miss a wake-up of.)
class Signal {
public:
    void open();
    void wait() const;

private:
    mutable std::mutex m_mutex; // guards m_open
    mutable std::condition_variable m_opened;
    bool m_open = false;
};

// The JSON text with every SESSION_PLACEHOLDER replaced by the session.
std::string with_session(std::string text, std::string_view session);

} // namespace ulvenard::friends_test
