#include "friends_service.hpp"

#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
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

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

FriendsService::FriendsService() {
    m_folder.emplace(make_folder("friends-service-"));
    m_cert = (m_folder->path() / "cert.pem").string();
    std::string key = (m_folder->path() / "key.pem").string();
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                          "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          key + "' -out '" + m_cert + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make the test certificate");
    m_server = std::make_unique<httplib::SSLServer>(m_cert.c_str(), key.c_str());
    m_server->set_tcp_nodelay(true);
    auto answer = [this](const httplib::Request& request, httplib::Response& response) {
        this->answer(request, response);
    };
    m_server->Get(".*", answer);
    m_server->Post(".*", answer);
    m_server->Put(".*", answer);
    m_server->Delete(".*", answer);
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running())
        std::this_thread::yield();
}

FriendsService::~FriendsService() {
    {
        std::lock_guard lock(m_mutex);
        m_dropped = true;
        m_arrived.notify_all();
    }
    m_server->stop();
    m_thread.join();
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
        std::lock_guard lock(m_mutex);
        m_requests.push_back(seen);
        m_arrived.notify_all();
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
    std::istringstream lines(read_file(m_log));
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
