#pragma once
// The stand-in SDK's behaviour behind the C calls: handles, the queue of pending completions that each
// platform tick delivers, the scripted answers and the call log. One StandIn is one loaded SDK; the
// exported C functions forward to a process-wide one, and tests may drive their own.
//
// Not thread-safe, like the SDK it stands in for: every call is made from the thread that ticks.

#include "online_services.h"
#include "scenario.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ulvenard::sdk_stand_in {

struct PendingEvent {
    std::uint64_t due_tick;
    std::uint64_t order;
    std::function<void()> deliver;
};

} // namespace ulvenard::sdk_stand_in

struct EOS_ConnectHandle {
    EOS_PlatformHandle* platform = nullptr;
};

struct EOS_PlatformHandle {
    EOS_ConnectHandle connect;
    bool released = false;
    std::thread::id thread;
    std::uint64_t ticks = 0;
    std::vector<ulvenard::sdk_stand_in::PendingEvent> pending;
};

struct EOS_ProductUserIdDetails {
    std::string id;
};

struct EOS_ContinuanceTokenDetails {
    EOS_PlatformHandle* platform = nullptr;
};

namespace ulvenard::sdk_stand_in {

class StandIn {
public:
    explicit StandIn(Scenario scenario);
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    ~StandIn();

    EOS_EResult initialize(const EOS_InitializeOptions* options);
    EOS_EResult shutdown();
    const char* result_to_string(EOS_EResult result);
    EOS_PlatformHandle* platform_create(const EOS_Platform_Options* options);
    void platform_release(EOS_PlatformHandle* platform);
    void platform_tick(EOS_PlatformHandle* platform);
    EOS_ConnectHandle* platform_get_connect_interface(EOS_PlatformHandle* platform);
    void connect_create_device_id(EOS_ConnectHandle* connect,
                                  const EOS_Connect_CreateDeviceIdOptions* options, void* client_data,
                                  EOS_Connect_OnCreateDeviceIdCallback completion);
    void connect_login(EOS_ConnectHandle* connect, const EOS_Connect_LoginOptions* options, void* client_data,
                       EOS_Connect_OnLoginCallback completion);
    void connect_create_user(EOS_ConnectHandle* connect, const EOS_Connect_CreateUserOptions* options,
                             void* client_data, EOS_Connect_OnCreateUserCallback completion);
    EOS_NotificationId
    connect_add_notify_auth_expiration(EOS_ConnectHandle* connect,
                                       const EOS_Connect_AddNotifyAuthExpirationOptions* options,
                                       void* client_data, EOS_Connect_OnAuthExpirationCallback notification);
    EOS_EResult connect_copy_id_token(EOS_ConnectHandle* connect,
                                      const EOS_Connect_CopyIdTokenOptions* options,
                                      EOS_Connect_IdToken** token);
    void connect_id_token_release(EOS_Connect_IdToken* token);

    // Every call and delivery, in order. Texts are stored byte for byte as code points U+0000 to U+00FF,
    // so any bytes survive the JSON form; log_text turns one back.
    const std::vector<nlohmann::ordered_json>& log() const { return m_log; }
    // Records of calls that an SDK would refuse or that leave something behind (a handle used after its
    // release, a tick from another thread, a token record never released, ...).
    std::size_t misuse_count() const { return m_misuse_count; }

    // The users the stand-in hands out, for tests that compare handles.
    EOS_ProductUserId device_user() { return &m_device_user; }
    EOS_ProductUserId other_user() { return &m_other_user; }

private:
    enum class Phase { NotInitialized, Initialized, ShutDown };
    struct TokenRecord;

    void record(nlohmann::ordered_json entry);
    void misuse(std::string_view call, std::string_view what);
    bool live_platform(EOS_PlatformHandle* platform, std::string_view call);
    bool live_connect(EOS_ConnectHandle* connect, std::string_view call);
    void schedule(EOS_PlatformHandle* platform, std::uint32_t delay_ticks, std::function<void()> deliver);
    nlohmann::ordered_json user_name(EOS_ProductUserId user) const;
    EOS_ContinuanceToken make_continuance(EOS_PlatformHandle* platform);
    bool known_continuance(EOS_ContinuanceToken token) const;

    Scenario m_scenario;
    Phase m_phase = Phase::NotInitialized;
    std::vector<std::unique_ptr<EOS_PlatformHandle>> m_platforms;
    std::vector<std::unique_ptr<EOS_ContinuanceTokenDetails>> m_continuances;
    std::vector<std::unique_ptr<TokenRecord>> m_token_records;
    EOS_ProductUserIdDetails m_device_user{"device-user"};
    EOS_ProductUserIdDetails m_other_user{"other-user"};
    bool m_signed_in = false;
    bool m_expiry_scheduled = false;
    std::size_t m_logins = 0;
    std::uint64_t m_order = 0;
    std::vector<nlohmann::ordered_json> m_log;
    std::size_t m_misuse_count = 0;
};

// A text as the log stores it (see StandIn::log), or null for a null pointer.
nlohmann::ordered_json log_value(const char* text);
// The bytes of a logged text.
std::string log_text(const nlohmann::ordered_json& value);

} // namespace ulvenard::sdk_stand_in
