#pragma once
// A loopback HTTPS stand-in of the Kinloft friends service for the launcher's exit: it accepts, refuses or
// holds the presence reports as told and records them, logs every request as it arrives, records every
// presence end request, and can hold those requests unanswered until it is dropped, as a service that never
// answers would, or send the headers of its answer at once and the body late.

#include "support/tls_server.hpp"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ulvenard::testing {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    std::string authorization;
    std::string content_type;
};

enum class PresenceReport {
    Accept, // 200
    Refuse, // 503 with the service's error text
    Hold,   // held unanswered until the stand-in is dropped
};

enum class PresenceEnd {
    Answer,      // 200 at once
    NeverAnswer, // held until the stand-in is dropped
    LateBody,    // 200 and its headers at once, the body 5 s later
};

class FriendsStandIn {
public:
    // The certificate is made in `folder`.
    FriendsStandIn(const std::filesystem::path& folder, PresenceReport presence_report,
                   PresenceEnd presence_end);
    ~FriendsStandIn();
    FriendsStandIn(const FriendsStandIn&) = delete;
    FriendsStandIn& operator=(const FriendsStandIn&) = delete;

    // "https://127.0.0.1:<port>", as the launcher takes the service's origin.
    std::string base() const;
    const std::filesystem::path& certificate() const { return m_certificate.authority; }

    std::vector<RecordedRequest> presence_reports() const;
    // Every request as it arrived, one line each: "PUT /v1/launcher/presence", with " (held)" for one the
    // stand-in holds unanswered.
    std::vector<std::string> log() const;
    std::vector<RecordedRequest> presence_ends() const;
    // Waits until a presence report has been answered; false when the safety limit passed.
    bool wait_for_presence_report();
    // Waits until `count` presence reports have arrived, answered or held; false when the limit passed.
    bool wait_for_presence_reports(std::size_t count);
    // Waits until a presence end request has arrived; false when the safety limit passed.
    bool wait_for_presence_end();

private:
    TestCertificate m_certificate;
    PresenceEnd m_presence_end;
    mutable std::mutex m_mutex; // guards everything below it but the server
    std::condition_variable m_changed;
    std::vector<RecordedRequest> m_presence_reports;
    std::vector<RecordedRequest> m_presence_ends;
    std::size_t m_reports_arrived = 0;
    std::vector<std::string> m_log;
    bool m_released = false;
    // Last, so that it stops before what its handlers use goes away.
    std::optional<TestHttpsServer> m_server;
};

} // namespace ulvenard::testing
