#pragma once
// `Social`, the one shared state of the Friends client: the session identifier of this launcher process,
// the HTTPS client every service call goes through, how this launcher signs in, the identity-token cache
// behind its lock, and whether presence was reported. `create_social_state` builds it once at start-up.

#include "core/result.hpp"
#include "social/http_client.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ulvenard::social {

inline constexpr std::chrono::milliseconds SIGN_IN_TIMEOUT{28'000};

// How this launcher signs in: every sign-in, for the page's calls and for the presence task alike, takes
// these from `Social`. Read-only after creation, so any thread may read them.
struct SignInSettings {
    // The online-services settings text ("[eos]" and five key = "value" lines). It holds the product's
    // client secret: it goes to the helper's standard input and nowhere else.
    std::string eos_settings;
    // Where the helper is; absent means beside the launcher's own executable.
    std::optional<std::filesystem::path> helper;
    // The limit of the whole exchange with one helper, from its start.
    std::chrono::milliseconds timeout = SIGN_IN_TIMEOUT;
    // The monotonic clock a failure's age is measured on; absent means the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// The settings this build was configured with, the helper beside the launcher's executable.
const SignInSettings& built_in_sign_in_settings();

struct TokenFailure {
    std::chrono::steady_clock::time_point failed_at;
    std::string message;
};

// Holds a token or a failure, never both; both absent at creation.
struct TokenCache {
    std::optional<std::string> token;
    std::optional<TokenFailure> failure;
};

// The token cache while its lock is held; the lock is released when this goes away.
class HeldTokenCache {
public:
    HeldTokenCache(std::unique_lock<std::mutex> lock, TokenCache& cache)
        : m_lock(std::move(lock)), m_cache(&cache) {}
    TokenCache& operator*() const { return *m_cache; }
    TokenCache* operator->() const { return m_cache; }

private:
    std::unique_lock<std::mutex> m_lock;
    TokenCache* m_cache;
};

// Shared by the command tasks, the presence task and the exit hook. `session`, `client`, `service_base`
// and `sign_in` never change after creation and are read without a lock; the token cache is reached only
// through its lock; `presence_reported` is atomic.
class Social {
public:
    Social(std::string session, std::shared_ptr<HttpClient> client, std::string service_base,
           SignInSettings sign_in = built_in_sign_in_settings());
    Social(const Social&) = delete;
    Social& operator=(const Social&) = delete;

    const std::string& session() const { return m_session; }
    // A request that may outlive its caller's borrow keeps its own reference.
    const std::shared_ptr<HttpClient>& client() const { return m_client; }
    // The friends service's origin: https, no path, no trailing slash.
    const std::string& service_base() const { return m_service_base; }
    const SignInSettings& sign_in() const { return m_sign_in; }

    // Waits until the cache is free; a sign-in holds it throughout, so one helper runs at a time.
    HeldTokenCache lock_token_cache();
    // Only when the cache is free at this moment; the exit hook never waits.
    std::optional<HeldTokenCache> try_lock_token_cache();

    bool presence_reported() const { return m_presence_reported.load(); }
    // Set after each successful presence report; never set back.
    void mark_presence_reported() { m_presence_reported.store(true); }

    // Whether the exit has begun to withdraw the presence: the presence task then starts no request.
    bool presence_ended() const { return m_presence_ended.load(); }
    // The exit: from now on no presence request starts.
    void end_presence_requests() { m_presence_ended.store(true); }

private:
    std::string m_session;
    std::shared_ptr<HttpClient> m_client;
    std::string m_service_base;
    SignInSettings m_sign_in;
    std::mutex m_token_cache_mutex; // guards m_token_cache
    TokenCache m_token_cache;
    std::atomic<bool> m_presence_reported{false};
    std::atomic<bool> m_presence_ended{false};
};

// The time since 1970 in nanoseconds (0 for a clock set earlier) XOR the process id, as 32 lower-case
// hexadecimal digits.
std::string session_identifier(std::chrono::system_clock::time_point now, std::uint32_t process_id);

struct SocialSettings {
    std::string service_base;
    HttpClientSettings http; // the whole-request limit is 9 s
    SignInSettings sign_in = built_in_sign_in_settings();
};

inline constexpr std::string_view HTTPS_INIT_FAILURE = "Initialize Friends HTTPS";

// A new session identifier, the HTTPS client, an empty token cache, presence not reported. The client's
// library is not loaded yet: `https_ready` loads it, or waits for a load begun earlier.
Result<std::shared_ptr<Social>> create_social_state(SocialSettings settings);

// Sets up the HTTPS client of `social`, loading its library. When it cannot be, the failure is "Initialize
// Friends HTTPS: " and the client library's text; start-up ends on it, before any window is made.
Result<void> https_ready(const Social& social);

} // namespace ulvenard::social
