/*
 * Builds the shared Friends state: the token cache is handed out only together with its held
 * mutex, and session_identifier derives the per-process identifier that create_social_state
 * stores.
 */
#include "social/social.hpp"

#include <unistd.h>

#include <cstdio>

namespace ulvenard::social {

Social::Social(std::string session, std::shared_ptr<HttpClient> client, std::string service_base,
               SignInSettings sign_in)
    : m_session(std::move(session)), m_client(std::move(client)), m_service_base(std::move(service_base)),
      m_sign_in(std::move(sign_in)) {}

HeldTokenCache Social::lock_token_cache() {
    return HeldTokenCache(std::unique_lock(m_token_cache_mutex), m_token_cache);
}

std::optional<HeldTokenCache> Social::try_lock_token_cache() {
    std::unique_lock lock(m_token_cache_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return std::nullopt;
    }
    // The moved lock keeps the mutex held until the returned HeldTokenCache is destroyed.
    return HeldTokenCache(std::move(lock), m_token_cache);
}

std::string session_identifier(std::chrono::system_clock::time_point now, std::uint32_t process_id) {
    // The nanosecond count is a 128-bit number in principle; the clock's own 64 bits always fit its low
    // half, so the high half stays zero.
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // A count before 1970 is clamped to 0 instead of wrapping to a huge unsigned value.
    std::uint64_t low = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
    std::uint64_t high = 0;
    // Only the low 32 bits change, so launchers started in the same nanosecond still differ when
    // their process ids differ.
    low ^= process_id;
    // The 33rd byte holds the terminating null that snprintf writes, and the string below keeps
    // only the 32 digits.
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(high),
                  static_cast<unsigned long long>(low));
    return std::string(text, 32);
}

Result<std::shared_ptr<Social>> create_social_state(SocialSettings settings) {
    auto now = std::chrono::system_clock::now();
    std::string session = session_identifier(now, static_cast<std::uint32_t>(getpid()));
    return std::make_shared<Social>(std::move(session), HttpClient::create(std::move(settings.http)),
                                    std::move(settings.service_base), std::move(settings.sign_in));
}

Result<void> https_ready(const Social& social) {
    if (Result<void> ready = social.client()->ready(); !ready) {
        return fail(std::string(HTTPS_INIT_FAILURE) + ": " + ready.error());
    }
    return {};
}

} // namespace ulvenard::social
