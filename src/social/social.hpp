#pragma once
// `Social`, the one shared state of the Friends client: the session identifier of this launcher process,
// the HTTPS client every service call goes through, the identity-token cache behind its lock, and whether
// presence was reported. `create_social_state` builds it once at start-up.

#include "core/result.hpp"
#include "social/http_client.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ulvenard::social {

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

// Shared by the command tasks, the presence task and the exit hook. `session`, `client` and
// `service_base` never change after creation and are read without a lock; the token cache is reached only
// through its lock; `presence_reported` is atomic.
class Social {
public:
    Social(std::string session, std::shared_ptr<HttpClient> client, std::string service_base);
    Social(const Social&) = delete;
    Social& operator=(const Social&) = delete;

    const std::string& session() const { return m_session; }
    // A request that may outlive its caller's borrow keeps its own reference.
    const std::shared_ptr<HttpClient>& client() const { return m_client; }
    // The friends service's origin: https, no path, no trailing slash.
    const std::string& service_base() const { return m_service_base; }

    // Waits until the cache is free; a sign-in holds it throughout, so one helper runs at a time.
    HeldTokenCache lock_token_cache();
    // Only when the cache is free at this moment; the exit hook never waits.
    std::optional<HeldTokenCache> try_lock_token_cache();

    bool presence_reported() const { return m_presence_reported.load(); }
    // Set after each successful presence report; never set back.
    void mark_presence_reported() { m_presence_reported.store(true); }

private:
    std::string m_session;
    std::shared_ptr<HttpClient> m_client;
    std::string m_service_base;
    std::mutex m_token_cache_mutex; // guards m_token_cache
    TokenCache m_token_cache;
    std::atomic<bool> m_presence_reported{false};
};

// The time since 1970 in nanoseconds (0 for a clock set earlier) XOR the process id, as 32 lower-case
// hexadecimal digits.
std::string session_identifier(std::chrono::system_clock::time_point now, std::uint32_t process_id);

struct SocialSettings {
    std::string service_base;
    HttpClientSettings http; // the whole-request limit is 9 s
};

inline constexpr std::string_view HTTPS_INIT_FAILURE = "Initialize Friends HTTPS";

// A new session identifier, the HTTPS client, an empty token cache, presence not reported. When the
// client cannot be built the failure is "Initialize Friends HTTPS: " and the client library's text; start-up
// ends on it.
Result<std::shared_ptr<Social>> create_social_state(SocialSettings settings);

} // namespace ulvenard::social
