// The SDK's C entry points, all forwarding to one stand-in per process. Its scenario comes from the file
// named by ULVENARD_SDK_SCENARIO, read at the first call; without it the stand-in cannot reach its
// service. A scenario that cannot be read ends the process at once: a test whose script is broken must
// fail loudly rather than run against defaults.

#include "online_services.h"
#include "stand_in.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using ulvenard::sdk_stand_in::Scenario;
using ulvenard::sdk_stand_in::SCENARIO_VARIABLE;
using ulvenard::sdk_stand_in::StandIn;

// Reports the path and reason on stderr and aborts, so no SDK call is answered under a broken
// scenario.
[[noreturn]] void refuse_scenario(const char* path, const std::string& why) {
    std::fprintf(stderr, "stand-in SDK: cannot use the scenario %s: %s\n", path, why.c_str());
    std::abort();
}

// An unset or empty variable gives the unreachable scenario; a set one must name a file that opens
// and parses, or the process aborts.
Scenario load_scenario() {
    const char* path = std::getenv(SCENARIO_VARIABLE);
    if (!path || !*path)
        return Scenario::unreachable();
    std::ifstream file(path, std::ios::binary);
    if (!file)
        refuse_scenario(path, "it cannot be opened");
    std::ostringstream text;
    // Copying rdbuf takes the whole file, and binary mode keeps its bytes unchanged, so the parser
    // sees the exact text.
    text << file.rdbuf();
    auto scenario = Scenario::parse(text.str());
    if (!scenario)
        refuse_scenario(path, scenario.error());
    return *scenario;
}

// A function-local static, built at the first call of any entry point and shared by all after it;
// C++ makes that initialisation thread-safe, and the scenario is read only then, so later edits to
// the file or the variable change nothing.
StandIn& sdk() {
    static StandIn instance(load_scenario());
    return instance;
}

} // namespace

extern "C" {

// Each entry point has C linkage and passes its arguments straight to the shared instance, so
// checking options and handles is up to StandIn.
EOS_EResult EOS_Initialize(const EOS_InitializeOptions* options) {
    return sdk().initialize(options);
}

EOS_EResult EOS_Shutdown(void) {
    return sdk().shutdown();
}

const char* EOS_EResult_ToString(EOS_EResult result) {
    return sdk().result_to_string(result);
}

EOS_PlatformHandle* EOS_Platform_Create(const EOS_Platform_Options* options) {
    return sdk().platform_create(options);
}

void EOS_Platform_Release(EOS_PlatformHandle* platform) {
    sdk().platform_release(platform);
}

void EOS_Platform_Tick(EOS_PlatformHandle* platform) {
    sdk().platform_tick(platform);
}

EOS_ConnectHandle* EOS_Platform_GetConnectInterface(EOS_PlatformHandle* platform) {
    return sdk().platform_get_connect_interface(platform);
}

// client_data and completion pass through as given; when and how the completion runs is decided by
// StandIn.
void EOS_Connect_CreateDeviceId(EOS_ConnectHandle* connect, const EOS_Connect_CreateDeviceIdOptions* options,
                                void* client_data, EOS_Connect_OnCreateDeviceIdCallback completion) {
    sdk().connect_create_device_id(connect, options, client_data, completion);
}

void EOS_Connect_Login(EOS_ConnectHandle* connect, const EOS_Connect_LoginOptions* options, void* client_data,
                       EOS_Connect_OnLoginCallback completion) {
    sdk().connect_login(connect, options, client_data, completion);
}

void EOS_Connect_CreateUser(EOS_ConnectHandle* connect, const EOS_Connect_CreateUserOptions* options,
                            void* client_data, EOS_Connect_OnCreateUserCallback completion) {
    sdk().connect_create_user(connect, options, client_data, completion);
}

EOS_NotificationId
EOS_Connect_AddNotifyAuthExpiration(EOS_ConnectHandle* connect,
                                    const EOS_Connect_AddNotifyAuthExpirationOptions* options,
                                    void* client_data, EOS_Connect_OnAuthExpirationCallback notification) {
    return sdk().connect_add_notify_auth_expiration(connect, options, client_data, notification);
}

// The caller's out-pointer goes through as is; the header pairs a successful copy with
// EOS_Connect_IdToken_Release below.
EOS_EResult EOS_Connect_CopyIdToken(EOS_ConnectHandle* connect, const EOS_Connect_CopyIdTokenOptions* options,
                                    EOS_Connect_IdToken** token) {
    return sdk().connect_copy_id_token(connect, options, token);
}

void EOS_Connect_IdToken_Release(EOS_Connect_IdToken* token) {
    sdk().connect_id_token_release(token);
}

} // extern "C"
