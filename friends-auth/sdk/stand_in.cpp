#include "stand_in.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

namespace ulvenard::sdk_stand_in {

using nlohmann::ordered_json;

struct StandIn::TokenRecord {
    EOS_Connect_IdToken record{};
    std::string text;
};

namespace {

ordered_json pointer_state(const void* pointer) {
    return pointer ? ordered_json("set") : ordered_json(nullptr);
}

// Appends one line to the log file. The file is opened per line and never on descriptors 0 to 2: the
// helper may run with a standard stream closed, and the log must never take that stream's place.
void append_line(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (fd < 3) {
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        if (moved < 0)
            return;
        fd = moved;
    }
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
}

} // namespace

ordered_json log_value(const char* text) {
    if (!text)
        return nullptr;
    std::string form;
    for (const char* at = text; *at; ++at) {
        auto byte = static_cast<unsigned char>(*at);
        if (byte < 0x80) {
            form.push_back(static_cast<char>(byte));
        } else {
            form.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            form.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return form;
}

std::string log_text(const ordered_json& value) {
    std::string form = value.get<std::string>();
    std::string bytes;
    for (std::size_t i = 0; i < form.size(); ++i) {
        auto byte = static_cast<unsigned char>(form[i]);
        if (byte >= 0xC0 && i + 1 < form.size()) {
            bytes.push_back(
                static_cast<char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(form[i + 1]) & 0x3F)));
            ++i;
        } else {
            bytes.push_back(static_cast<char>(byte));
        }
    }
    return bytes;
}

StandIn::StandIn(Scenario scenario) : m_scenario(std::move(scenario)) {}

StandIn::~StandIn() = default;

void StandIn::record(ordered_json entry) {
    if (!m_scenario.log_path.empty())
        append_line(m_scenario.log_path, entry.dump() + "\n");
    m_log.push_back(std::move(entry));
}

void StandIn::misuse(std::string_view call, std::string_view what) {
    ++m_misuse_count;
    record({{"misuse", call}, {"what", what}});
}

bool StandIn::live_platform(EOS_PlatformHandle* platform, std::string_view call) {
    auto owned = std::find_if(m_platforms.begin(), m_platforms.end(),
                              [&](const auto& candidate) { return candidate.get() == platform; });
    if (owned == m_platforms.end()) {
        misuse(call, "not a platform of this SDK");
        return false;
    }
    if (platform->released) {
        misuse(call, "platform already released");
        return false;
    }
    if (platform->thread != std::this_thread::get_id()) {
        misuse(call, "called from another thread than the one that created the platform");
        return false;
    }
    return true;
}

bool StandIn::live_connect(EOS_ConnectHandle* connect, std::string_view call) {
    if (!connect) {
        misuse(call, "null Connect handle");
        return false;
    }
    return live_platform(connect->platform, call);
}

void StandIn::schedule(EOS_PlatformHandle* platform, std::uint32_t delay_ticks,
                       std::function<void()> deliver) {
    platform->pending.push_back({platform->ticks + delay_ticks, m_order++, std::move(deliver)});
}

ordered_json StandIn::user_name(EOS_ProductUserId user) const {
    if (!user)
        return nullptr;
    if (user == &m_device_user || user == &m_other_user)
        return user->id;
    return "unknown";
}

EOS_ContinuanceToken StandIn::make_continuance(EOS_PlatformHandle* platform) {
    m_continuances.push_back(
        std::make_unique<EOS_ContinuanceTokenDetails>(EOS_ContinuanceTokenDetails{platform}));
    return m_continuances.back().get();
}

bool StandIn::known_continuance(EOS_ContinuanceToken token) const {
    return std::any_of(m_continuances.begin(), m_continuances.end(),
                       [&](const auto& candidate) { return candidate.get() == token; });
}

EOS_EResult StandIn::initialize(const EOS_InitializeOptions* options) {
    if (!options) {
        misuse("EOS_Initialize", "null options");
        return EOS_InvalidParameters;
    }
    record({{"call", "EOS_Initialize"},
            {"ApiVersion", options->ApiVersion},
            {"ProductName", log_value(options->ProductName)},
            {"ProductVersion", log_value(options->ProductVersion)},
            {"AllocateMemoryFunction", pointer_state(options->AllocateMemoryFunction)},
            {"ReallocateMemoryFunction", pointer_state(options->ReallocateMemoryFunction)},
            {"ReleaseMemoryFunction", pointer_state(options->ReleaseMemoryFunction)},
            {"SystemInitializeOptions", pointer_state(options->SystemInitializeOptions)},
            {"OverrideThreadAffinity", pointer_state(options->OverrideThreadAffinity)}});
    if (m_phase != Phase::NotInitialized) {
        misuse("EOS_Initialize", "the SDK can be initialized once per process");
        return EOS_InvalidParameters;
    }
    if (m_scenario.initialize_result != EOS_Success)
        return m_scenario.initialize_result;
    m_phase = Phase::Initialized;
    return EOS_Success;
}

EOS_EResult StandIn::shutdown() {
    record({{"call", "EOS_Shutdown"}});
    if (m_phase != Phase::Initialized) {
        misuse("EOS_Shutdown", "the SDK is not initialized");
        return EOS_InvalidParameters;
    }
    if (std::any_of(m_platforms.begin(), m_platforms.end(),
                    [](const auto& platform) { return !platform->released; }))
        misuse("EOS_Shutdown", "a platform is still alive");
    if (!m_token_records.empty())
        misuse("EOS_Shutdown", "an identity token record was never released");
    m_phase = Phase::ShutDown;
    return EOS_Success;
}

const char* StandIn::result_to_string(EOS_EResult result) {
    record({{"call", "EOS_EResult_ToString"}, {"result", result}});
    switch (result) {
    case EOS_Success:
        return "EOS_Success";
    case EOS_NoConnection:
        return "EOS_NoConnection";
    case EOS_InvalidUser:
        return "EOS_InvalidUser";
    case EOS_InvalidParameters:
        return "EOS_InvalidParameters";
    case EOS_DuplicateNotAllowed:
        return "EOS_DuplicateNotAllowed";
    default:
        return "EOS_UnknownError";
    }
}

EOS_PlatformHandle* StandIn::platform_create(const EOS_Platform_Options* options) {
    if (!options) {
        misuse("EOS_Platform_Create", "null options");
        return nullptr;
    }
    record({{"call", "EOS_Platform_Create"},
            {"ApiVersion", options->ApiVersion},
            {"ProductId", log_value(options->ProductId)},
            {"SandboxId", log_value(options->SandboxId)},
            {"DeploymentId", log_value(options->DeploymentId)},
            {"ClientId", log_value(options->ClientCredentials.ClientId)},
            {"ClientSecret", log_value(options->ClientCredentials.ClientSecret)},
            {"bIsServer", options->bIsServer},
            {"Flags", options->Flags},
            {"TickBudgetInMilliseconds", options->TickBudgetInMilliseconds},
            {"EncryptionKey", log_value(options->EncryptionKey)},
            {"OverrideCountryCode", log_value(options->OverrideCountryCode)},
            {"OverrideLocaleCode", log_value(options->OverrideLocaleCode)},
            {"CacheDirectory", log_value(options->CacheDirectory)}});
    if (m_phase != Phase::Initialized) {
        misuse("EOS_Platform_Create", "the SDK is not initialized");
        return nullptr;
    }
    if (!m_scenario.platform || !options->ProductId || !options->SandboxId || !options->DeploymentId ||
        !options->ClientCredentials.ClientId || !options->ClientCredentials.ClientSecret)
        return nullptr;
    auto platform = std::make_unique<EOS_PlatformHandle>();
    platform->connect.platform = platform.get();
    platform->thread = std::this_thread::get_id();
    m_platforms.push_back(std::move(platform));
    return m_platforms.back().get();
}

void StandIn::platform_release(EOS_PlatformHandle* platform) {
    record({{"call", "EOS_Platform_Release"}});
    if (!live_platform(platform, "EOS_Platform_Release"))
        return;
    platform->released = true;
    // Completions still outstanding are dropped with the platform, as its callbacks may no longer run.
    platform->pending.clear();
}

void StandIn::platform_tick(EOS_PlatformHandle* platform) {
    if (!live_platform(platform, "EOS_Platform_Tick"))
        return;
    ++platform->ticks;
    record({{"call", "EOS_Platform_Tick"}, {"tick", platform->ticks}});
    // Events are taken out of the queue before they run, so a callback may call the SDK again (and queue
    // more) without disturbing this loop. Events queued during this tick run in it only when they are due
    // now, which only a notification can be.
    while (!platform->released) {
        auto& pending = platform->pending;
        auto next = pending.end();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->due_tick > platform->ticks)
                continue;
            if (next == pending.end() ||
                std::tie(it->due_tick, it->order) < std::tie(next->due_tick, next->order))
                next = it;
        }
        if (next == pending.end())
            break;
        auto deliver = std::move(next->deliver);
        pending.erase(next);
        deliver();
    }
}

EOS_ConnectHandle* StandIn::platform_get_connect_interface(EOS_PlatformHandle* platform) {
    record({{"call", "EOS_Platform_GetConnectInterface"}});
    if (!live_platform(platform, "EOS_Platform_GetConnectInterface"))
        return nullptr;
    return &platform->connect;
}

void StandIn::connect_create_device_id(EOS_ConnectHandle* connect,
                                       const EOS_Connect_CreateDeviceIdOptions* options, void* client_data,
                                       EOS_Connect_OnCreateDeviceIdCallback completion) {
    static constexpr std::string_view CALL = "EOS_Connect_CreateDeviceId";
    if (!options || !completion) {
        misuse(CALL, "null options or completion");
        return;
    }
    record({{"call", CALL},
            {"ApiVersion", options->ApiVersion},
            {"DeviceModel", log_value(options->DeviceModel)}});
    if (!live_connect(connect, CALL))
        return;
    Answer answer = m_scenario.device_id;
    if (!answer.delay_ticks)
        return;
    schedule(connect->platform, *answer.delay_ticks, [this, answer, client_data, completion] {
        record({{"callback", CALL}, {"ResultCode", answer.result}});
        EOS_Connect_CreateDeviceIdCallbackInfo info{answer.result, client_data};
        completion(&info);
    });
}

void StandIn::connect_login(EOS_ConnectHandle* connect, const EOS_Connect_LoginOptions* options,
                            void* client_data, EOS_Connect_OnLoginCallback completion) {
    static constexpr std::string_view CALL = "EOS_Connect_Login";
    if (!options || !completion || !options->Credentials) {
        misuse(CALL, "null options, credentials or completion");
        return;
    }
    const EOS_Connect_Credentials& credentials = *options->Credentials;
    const EOS_Connect_UserLoginInfo* login_info = options->UserLoginInfo;
    record({{"call", CALL},
            {"ApiVersion", options->ApiVersion},
            {"Credentials",
             {{"ApiVersion", credentials.ApiVersion},
              {"Token", log_value(credentials.Token)},
              {"Type", credentials.Type}}},
            {"UserLoginInfo", login_info ? ordered_json{{"ApiVersion", login_info->ApiVersion},
                                                        {"DisplayName", log_value(login_info->DisplayName)}}
                                         : ordered_json(nullptr)}});
    if (!live_connect(connect, CALL))
        return;
    Answer answer = m_scenario.logins[std::min(m_logins, m_scenario.logins.size() - 1)];
    ++m_logins;
    if (!answer.delay_ticks)
        return;
    EOS_PlatformHandle* platform = connect->platform;
    schedule(platform, *answer.delay_ticks, [this, answer, client_data, completion, platform] {
        EOS_Connect_LoginCallbackInfo info{answer.result, client_data, nullptr, nullptr};
        if (answer.result == EOS_Success) {
            m_signed_in = true;
            info.LocalUserId = &m_device_user;
        } else if (answer.result == EOS_InvalidUser && answer.continuance) {
            info.ContinuanceToken = make_continuance(platform);
        }
        record({{"callback", CALL},
                {"ResultCode", answer.result},
                {"LocalUserId", user_name(info.LocalUserId)},
                {"ContinuanceToken", info.ContinuanceToken != nullptr}});
        completion(&info);
    });
}

void StandIn::connect_create_user(EOS_ConnectHandle* connect, const EOS_Connect_CreateUserOptions* options,
                                  void* client_data, EOS_Connect_OnCreateUserCallback completion) {
    static constexpr std::string_view CALL = "EOS_Connect_CreateUser";
    if (!options || !completion) {
        misuse(CALL, "null options or completion");
        return;
    }
    bool known = known_continuance(options->ContinuanceToken);
    record({{"call", CALL},
            {"ApiVersion", options->ApiVersion},
            {"ContinuanceToken",
             known ? ordered_json("from login") : pointer_state(options->ContinuanceToken)}});
    if (!live_connect(connect, CALL))
        return;
    Answer answer = m_scenario.create_user;
    if (!known) {
        misuse(CALL, "not a continuance token of this SDK");
        answer.result = EOS_InvalidParameters;
    }
    if (!answer.delay_ticks)
        return;
    schedule(connect->platform, *answer.delay_ticks, [this, answer, client_data, completion] {
        EOS_Connect_CreateUserCallbackInfo info{answer.result, client_data, nullptr};
        if (answer.result == EOS_Success) {
            m_signed_in = true;
            info.LocalUserId = &m_device_user;
        }
        record({{"callback", CALL},
                {"ResultCode", answer.result},
                {"LocalUserId", user_name(info.LocalUserId)}});
        completion(&info);
    });
}

EOS_NotificationId StandIn::connect_add_notify_auth_expiration(
    EOS_ConnectHandle* connect, const EOS_Connect_AddNotifyAuthExpirationOptions* options, void* client_data,
    EOS_Connect_OnAuthExpirationCallback notification) {
    static constexpr std::string_view CALL = "EOS_Connect_AddNotifyAuthExpiration";
    if (!options || !notification) {
        misuse(CALL, "null options or notification");
        return 0;
    }
    record({{"call", CALL}, {"ApiVersion", options->ApiVersion}});
    if (!live_connect(connect, CALL) || m_scenario.notification_id == 0)
        return 0;
    if (!m_expiry_scheduled) {
        m_expiry_scheduled = true;
        for (const Expiry& expiry : m_scenario.expiries) {
            EOS_ProductUserId user = expiry.other_user ? &m_other_user : &m_device_user;
            schedule(connect->platform, expiry.after_ticks, [this, user, client_data, notification] {
                record({{"notification", CALL}, {"LocalUserId", user_name(user)}});
                EOS_Connect_AuthExpirationCallbackInfo info{client_data, user};
                notification(&info);
            });
        }
    }
    return m_scenario.notification_id;
}

EOS_EResult StandIn::connect_copy_id_token(EOS_ConnectHandle* connect,
                                           const EOS_Connect_CopyIdTokenOptions* options,
                                           EOS_Connect_IdToken** token) {
    static constexpr std::string_view CALL = "EOS_Connect_CopyIdToken";
    if (!options || !token) {
        misuse(CALL, "null options or out-pointer");
        return EOS_InvalidParameters;
    }
    record({{"call", CALL},
            {"ApiVersion", options->ApiVersion},
            {"LocalUserId", user_name(options->LocalUserId)},
            {"OutCleared", *token == nullptr}});
    if (!live_connect(connect, CALL))
        return EOS_InvalidParameters;
    const TokenAnswer& answer = m_scenario.token;
    if (answer.copy_result != EOS_Success)
        return answer.copy_result;
    if (!m_signed_in || options->LocalUserId != &m_device_user)
        return EOS_InvalidUser;
    if (answer.no_record) {
        *token = nullptr;
        return EOS_Success;
    }
    auto copy = std::make_unique<TokenRecord>();
    copy->text = answer.text;
    copy->record.ApiVersion = 1;
    copy->record.ProductUserId = &m_device_user;
    copy->record.JsonWebToken = answer.null_text ? nullptr : copy->text.c_str();
    *token = &copy->record;
    m_token_records.push_back(std::move(copy));
    return EOS_Success;
}

void StandIn::connect_id_token_release(EOS_Connect_IdToken* token) {
    record({{"call", "EOS_Connect_IdToken_Release"}});
    auto owned = std::find_if(m_token_records.begin(), m_token_records.end(),
                              [&](const auto& candidate) { return &candidate->record == token; });
    if (owned == m_token_records.end()) {
        misuse("EOS_Connect_IdToken_Release", "not a token record of this SDK, or released twice");
        return;
    }
    m_token_records.erase(owned);
}

} // namespace ulvenard::sdk_stand_in
