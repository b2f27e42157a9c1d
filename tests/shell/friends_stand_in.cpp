/*
 * Runs a loopback HTTPS server whose PUT and DELETE handlers on the presence path answer as the
 * constructor's two modes say, and record what arrives. The handlers run on the server's threads.
 * They share the recorded lists, the arrival count and the release flag with the test thread
 * through m_mutex, and notify m_changed after each change. The wait methods and the held handlers
 * both sleep on m_changed. Held requests stay open until the destructor sets m_released; only then
 * is the server torn down.
 */
#include "friends_stand_in.hpp"

#include <chrono>

namespace ulvenard::testing {

namespace {

// Copies only the fields the tests check; a header the request lacks comes back as an empty
// string.
RecordedRequest record(const httplib::Request& request) {
    return RecordedRequest{request.method, request.path, request.body,
                           request.get_header_value("Authorization"),
                           request.get_header_value("Content-Type")};
}

} // namespace

FriendsStandIn::FriendsStandIn(const std::filesystem::path& folder, PresenceReport presence_report,
                               PresenceEnd presence_end)
    : m_certificate(make_test_certificate(folder)), m_presence_end(presence_end) {
    m_server.emplace(m_certificate);
    httplib::SSLServer& server = m_server->server();
    server.Put("/v1/launcher/presence", [this, presence_report](const httplib::Request& request,
                                                                httplib::Response& response) {
        std::unique_lock lock(m_mutex);
        // Counts every report, held ones too, before any wait, so wait_for_presence_reports sees a
        // held report that m_presence_reports never gets.
        ++m_reports_arrived;
        bool hold = presence_report == PresenceReport::Hold;
        m_log.push_back(request.method + " " + request.path + (hold ? " (held)" : ""));
        m_changed.notify_all();
        if (hold) {
            // The wait drops m_mutex, so other requests and the test thread go on; once released,
            // the held report answers 503 and is never added to m_presence_reports.
            m_changed.wait(lock, [this] { return m_released; });
            response.status = 503;
            return;
        }
        if (presence_report == PresenceReport::Refuse) {
            response.status = 503;
            response.set_content(R"({"error": "The friends service is resting."})", "application/json");
        } else {
            response.set_content("{}", "application/json");
        }
        m_presence_reports.push_back(record(request));
        m_changed.notify_all();
    });
    server.Delete(
        "/v1/launcher/presence", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock lock(m_mutex);
            // Recorded on arrival, before any hold, so wait_for_presence_end returns even for a
            // request that is never answered.
            m_presence_ends.push_back(record(request));
            m_log.push_back(request.method + " " + request.path +
                            (m_presence_end == PresenceEnd::NeverAnswer ? " (held)" : ""));
            m_changed.notify_all();
            if (m_presence_end == PresenceEnd::NeverAnswer) {
                m_changed.wait(lock, [this] { return m_released; });
            }
            if (m_presence_end != PresenceEnd::LateBody) {
                response.set_content("{}", "application/json");
                return;
            }
            // The headers go out before the provider is first asked for the body.
            response.set_content_provider(
                2, "application/json", [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                    std::unique_lock held(m_mutex);
                    m_changed.wait_for(held, std::chrono::seconds(5), [this] { return m_released; });
                    sink.write("{}", 2);
                    return true;
                });
        });
    m_server->start();
}

FriendsStandIn::~FriendsStandIn() {
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    m_server.reset();
}

std::string FriendsStandIn::base() const {
    return "https://127.0.0.1:" + std::to_string(m_server->port());
}

std::vector<RecordedRequest> FriendsStandIn::presence_reports() const {
    std::lock_guard lock(m_mutex);
    return m_presence_reports;
}

bool FriendsStandIn::wait_for_presence_report() {
    std::unique_lock lock(m_mutex);
    // Waits on the answered list, so a report that is only held never satisfies this within the
    // 90-second limit.
    return m_changed.wait_for(lock, std::chrono::seconds(90), [this] { return !m_presence_reports.empty(); });
}

bool FriendsStandIn::wait_for_presence_reports(std::size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(90), [&] { return m_reports_arrived >= count; });
}

std::vector<std::string> FriendsStandIn::log() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

std::vector<RecordedRequest> FriendsStandIn::presence_ends() const {
    std::lock_guard lock(m_mutex);
    return m_presence_ends;
}

bool FriendsStandIn::wait_for_presence_end() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(90), [this] { return !m_presence_ends.empty(); });
}

} // namespace ulvenard::testing
