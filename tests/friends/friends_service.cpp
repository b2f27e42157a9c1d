#include "friends_service.hpp"

#include "platform/process.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ulvenard::friends_test {

namespace fs = std::filesystem;

const std::string TEST_EOS_SETTINGS = "[eos]\n"
                                      "product_id=\"0123456789abcdef0123456789abcdef\"\n"
                                      "sandbox_id=\"11111111111111111111111111111111\"\n"
                                      "deployment_id=\"22222222222222222222222222222222\"\n"
                                      "client_id=\"ClientIdClientIdClientIdClientId\"\n"
                                      "client_secret=\"c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2V\"\n";

namespace {

constexpr auto SAFETY_LIMIT = std::chrono::seconds(60);

TempFolder make_folder(std::string_view prefix) {
    auto folder = TempFolder::create(fs::temp_directory_path(), prefix);
    if (!folder)
        throw std::runtime_error(folder.error());
    return std::move(*folder);
}

} // namespace

FriendsService::FriendsService()
    : m_folder(make_folder("friends-service-")),
      m_certificate(testing::make_test_certificate(m_folder->path())), m_server(m_certificate) {
    auto answer = [this](const httplib::Request& request, httplib::Response& response) {
        this->answer(request, response);
    };
    m_server.server().Get(".*", answer);
    m_server.server().Post(".*", answer);
    m_server.server().Put(".*", answer);
    m_server.server().Delete(".*", answer);
    m_server.start();
}

FriendsService::~FriendsService() {
    // Stalled bodies are let go here, before the server is dropped: its drop waits for every connection it
    // is still answering.
    std::lock_guard lock(m_mutex);
    m_dropped = true;
    m_arrived.notify_all();
}

void FriendsService::set_handler(Handler handler) {
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

void FriendsService::reply_in_turn(std::vector<CannedReply> replies) {
    struct Turns {
        std::mutex mutex; // guards next
        std::size_t next = 0;
    };
    auto turns = std::make_shared<Turns>();
    set_handler([replies = std::move(replies), turns](const SeenRequest&) {
        std::lock_guard lock(turns->mutex);
        return replies[std::min(turns->next++, replies.size() - 1)];
    });
}

void FriendsService::answer(const httplib::Request& request, httplib::Response& response) {
    SeenRequest seen{request.method, request.target, request.get_header_value("Authorization"), std::nullopt,
                     request.body};
    if (request.has_header("Content-Type"))
        seen.content_type = request.get_header_value("Content-Type");
    Handler handler;
    CannedReply reply;
    {
        std::unique_lock lock(m_mutex);
        m_requests.push_back(seen);
        m_arrived.notify_all();
        if (m_hold && m_hold(seen)) {
            const std::size_t releases = m_releases;
            m_arrived.wait_for(lock, m_hold_limit, [&] { return m_dropped || m_releases != releases; });
        }
        handler = m_handler;
    }
    if (handler)
        reply = handler(seen);
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers)
        response.set_header(name, value);
    if (reply.end != BodyEnd::Whole) {
        auto body = std::make_shared<std::string>(std::move(reply.body));
        BodyEnd end = reply.end;
        response.set_content_provider(
            body->size(), "application/json",
            [this, body, end](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (end == BodyEnd::Cut) {
                    // Returning false drops the connection with the rest of the body unsent.
                    if (offset > 0 || body->size() < 2)
                        return false;
                    sink.write(body->data(), body->size() / 2);
                    return true;
                }
                std::unique_lock lock(m_mutex);
                m_arrived.wait(lock, [this] { return m_dropped; });
                sink.write(body->data() + offset, body->size() - offset);
                return true;
            });
    } else if (reply.chunked) {
        auto body = std::make_shared<std::string>(std::move(reply.body));
        response.set_chunked_content_provider(
            "application/json", [body](std::size_t offset, httplib::DataSink& sink) {
                if (offset < body->size()) {
                    std::size_t piece = std::min<std::size_t>(7001, body->size() - offset);
                    sink.write(body->data() + offset, piece);
                } else {
                    sink.done();
                }
                return true;
            });
    } else if (!reply.body.empty()) {
        response.set_content(reply.body, "application/json");
    }
}

void FriendsService::hold(std::function<bool(const SeenRequest&)> which, std::chrono::milliseconds at_most) {
    std::lock_guard lock(m_mutex);
    m_hold = std::move(which);
    m_hold_limit = at_most;
}

void FriendsService::release() {
    std::lock_guard lock(m_mutex);
    m_hold = nullptr;
    ++m_releases;
    m_arrived.notify_all();
}

bool FriendsService::wait_for(const std::function<bool(const SeenRequest&)>& which, std::size_t count,
                              std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(), which)) >= count;
    });
}

std::vector<SeenRequest> FriendsService::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool FriendsService::wait_for_requests(std::size_t count) const {
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, SAFETY_LIMIT, [&] { return m_requests.size() >= count; });
}

SdkScenario::SdkScenario() {
    m_folder.emplace(make_folder("friends-sdk-"));
    m_file = m_folder->path() / "scenario.json";
    m_log = m_folder->path() / "calls.jsonl";
    write(nlohmann::json::object());
    ::setenv("ULVENARD_SDK_SCENARIO", m_file.c_str(), 1);
}

void SdkScenario::write(nlohmann::json scenario) const {
    scenario["log"] = m_log.string();
    std::ofstream out(m_file, std::ios::binary | std::ios::trunc);
    out << scenario.dump();
}

std::vector<nlohmann::json> SdkScenario::calls() const {
    std::vector<nlohmann::json> calls;
    std::istringstream lines(testing::read_bytes(m_log));
    for (std::string line; std::getline(lines, line);)
        calls.push_back(nlohmann::json::parse(line));
    return calls;
}

std::size_t SdkScenario::helper_runs() const {
    std::size_t runs = 0;
    for (const nlohmann::json& call : calls())
        runs += call.value("call", "") == "EOS_Initialize" ? 1 : 0;
    return runs;
}

fs::path sign_in_helper_path() {
    return ULVENARD_FRIENDS_AUTH_PATH;
}

FriendsWorld::FriendsWorld()
    : app(framework::AppHandle::create(framework::AppInfo{"com.ulvenard.launcher", "0.4.3"}, ui.poster())) {
    platform::ignore_sigpipe();
    auto social = social::create_social_state(social::SocialSettings{
        service.base(), social::HttpClientSettings{std::chrono::milliseconds(9000), service.ca_file()},
        social::SignInSettings{TEST_EOS_SETTINGS, sign_in_helper_path(), social::SIGN_IN_TIMEOUT, {}}});
    if (!social)
        throw std::runtime_error(social.error());
    app.manage(std::move(*social));
}

FriendsWorld::~FriendsWorld() = default;

void Signal::open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_opened.notify_all();
}

void Signal::wait() const {
    std::unique_lock lock(m_mutex);
    m_opened.wait(lock, [&] { return m_open; });
}

std::string with_session(std::string text, std::string_view session) {
    for (std::size_t at = text.find(SESSION_PLACEHOLDER); at != std::string::npos;
         at = text.find(SESSION_PLACEHOLDER, at + session.size()))
        text.replace(at, SESSION_PLACEHOLDER.size(), session);
    return text;
}

} // namespace ulvenard::friends_test
