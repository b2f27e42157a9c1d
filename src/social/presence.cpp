#include "social/presence.hpp"

#include "social/service_call.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

namespace ulvenard::social {

namespace {

std::optional<unsigned> hex_value(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// The remainder modulo `divisor` of the text read as an unsigned 128-bit hexadecimal number (an optional
// "+" first), or nothing when it is no such number.
std::optional<unsigned> hex_remainder(std::string_view text, unsigned divisor) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    unsigned remainder = 0;
    std::size_t significant = 0;
    for (char c : text) {
        std::optional<unsigned> digit = hex_value(c);
        if (!digit)
            return std::nullopt;
        if (significant > 0 || *digit != 0)
            ++significant;
        remainder = (remainder * 16 + *digit) % divisor;
    }
    if (significant > 32)
        return std::nullopt;
    return remainder;
}

// Named only for the presence task's own bookkeeping: background texts are never shown.
constexpr std::string_view PRESENCE_OVER = "The launcher is closing.";

// One request of the presence task, unless the exit has begun. The exit does not wait for a request
// already on its way: it withdraws the presence at once, within its own short limit.
template <typename Request> auto presence_request(Social& social, Request request) -> decltype(request()) {
    if (social.presence_ended())
        return fail(std::string(PRESENCE_OVER));
    return request();
}

FriendsCall presence_report(const Social& social) {
    return FriendsCall{FriendsMethod::Put, std::string(PRESENCE_PATH), presence_body(social.session())};
}

void run_presence(const AppHandle& app, std::stop_token stop, const PresenceWait& wait) {
    try {
        presence_loop(app, std::move(stop), wait);
    } catch (...) {
        // A fault in the background has nobody to tell; the presence simply ends with it.
    }
}

} // namespace

Json presence_body(std::string_view session) {
    Json body = Json::object();
    body["session"] = std::string(session);
    return body;
}

std::string_view default_avatar(std::string_view session) {
    return AVATARS[hex_remainder(session, AVATARS.size()).value_or(0)];
}

Result<void> create_default_profile(Social& social) {
    Json body = Json::object();
    body["avatar"] = std::string(default_avatar(social.session()));
    body["name"] = "";
    body["replace"] = false;
    Result<Json> created =
        call_friends_service(social, FriendsCall{FriendsMethod::Put, std::string(PROFILE_PATH), body});
    if (!created)
        return fail(std::move(created.error()));
    return {};
}

Result<void> report_presence(Social& social) {
    auto report = [&] {
        Result<Json> reported = call_friends_service(social, presence_report(social));
        if (reported)
            social.mark_presence_reported();
        return reported;
    };
    Result<Json> reported = presence_request(social, report);
    if (!reported && reported.error() == PROFILE_SETUP_NEEDED) {
        if (Result<void> created = presence_request(social, [&] { return create_default_profile(social); });
            !created)
            return created;
        // Whatever this second report gets is the outcome; a second request for a profile is not answered
        // with another one in the same cycle.
        reported = presence_request(social, report);
    }
    if (!reported)
        return fail(std::move(reported.error()));
    return {};
}

void sleep_between_reports(std::chrono::seconds pause, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, pause, [] { return false; });
}

void presence_loop(const AppHandle& app, std::stop_token stop, const PresenceWait& wait) {
    while (!stop.stop_requested()) {
        Social* social = app.state<Social>();
        if (social == nullptr || social->presence_ended())
            return;
        bool reported = report_presence(*social).has_value();
        wait(reported ? PRESENCE_INTERVAL : PRESENCE_RETRY, stop);
    }
}

void start_presence(const AppHandle& app) {
    try {
        std::thread([app] { run_presence(app, std::stop_token(), sleep_between_reports); }).detach();
    } catch (const std::system_error&) {
        // No thread, no presence: the launcher works on without it.
    }
}

PresenceTask::PresenceTask(AppHandle app, PresenceWait wait)
    : m_thread([app = std::move(app), wait = std::move(wait)](std::stop_token stop) {
          run_presence(app, std::move(stop), wait);
      }) {}

PresenceTask::~PresenceTask() {
    m_thread.request_stop();
    if (m_thread.joinable())
        m_thread.join();
}

void end_presence(const AppHandle& app) {
    Social* social = app.state<Social>();
    if (social == nullptr)
        return;
    social->end_presence_requests();
    if (!social->presence_reported())
        return;
    // Only tried: a sign-in or token lookup under way holds the cache, and the exit never waits for one.
    std::string token;
    {
        std::optional<HeldTokenCache> cache = social->try_lock_token_cache();
        if (!cache || !(*cache)->token)
            return;
        token = *(*cache)->token;
    }
    end_presence_request(*social, token, PRESENCE_END_TIMEOUT);
}

void end_presence_request(const Social& social, std::string_view token, std::chrono::milliseconds limit) {
    Result<std::string> url = friends_url(social, PRESENCE_PATH);
    if (!url)
        return;
    HttpRequest request;
    request.method = "DELETE";
    request.url = std::move(*url);
    request.headers = {{"Authorization", "Bearer " + std::string(token)},
                       {"Content-Type", "application/json"}};
    request.body = presence_body(social.session()).dump();
    request.timeout = limit;
    // The status line and headers are all it waits for, so a body sent late never holds up the exit.
    request.wants_body = [](long) { return false; };
    std::shared_ptr<HttpClient> client = social.client();
    (void)client->send(request);
}

} // namespace ulvenard::social
