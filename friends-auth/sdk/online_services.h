#pragma once
// The online-services SDK as the sign-in helper sees it: the C calls, option records, callback records and
// result codes of device sign-in through the Connect interface. The stand-in library in this folder
// implements exactly these; nothing else of the SDK is declared.

#include <stdint.h>

#if defined(ONLINE_SERVICES_BUILDING)
#define ONLINE_SERVICES_API __attribute__((visibility("default")))
#else
#define ONLINE_SERVICES_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t EOS_EResult;
typedef int32_t EOS_Bool;
typedef uint64_t EOS_NotificationId;

// The codes the helper tells apart, plus the one the stand-in answers with when it cannot reach its
// service. Any other value may come back too; EOS_EResult_ToString names each.
enum {
    EOS_Success = 0,
    EOS_NoConnection = 1,
    EOS_InvalidUser = 3,
    EOS_InvalidParameters = 10,
    EOS_DuplicateNotAllowed = 24,
};

// Platform flags.
#define EOS_PF_DISABLE_OVERLAY 0x00000002u

// Credential types of a Connect login.
#define EOS_ECT_DEVICEID_ACCESS_TOKEN 10

// Handles owned by the SDK; the helper only passes them back.
typedef struct EOS_PlatformHandle EOS_PlatformHandle;
typedef struct EOS_ConnectHandle EOS_ConnectHandle;
typedef struct EOS_ProductUserIdDetails* EOS_ProductUserId;
typedef struct EOS_ContinuanceTokenDetails* EOS_ContinuanceToken;

typedef struct EOS_InitializeOptions {
    int32_t ApiVersion;
    void* AllocateMemoryFunction;
    void* ReallocateMemoryFunction;
    void* ReleaseMemoryFunction;
    const char* ProductName;
    const char* ProductVersion;
    void* SystemInitializeOptions;
    void* OverrideThreadAffinity;
} EOS_InitializeOptions;

typedef struct EOS_Platform_ClientCredentials {
    const char* ClientId;
    const char* ClientSecret;
} EOS_Platform_ClientCredentials;

typedef struct EOS_Platform_Options {
    int32_t ApiVersion;
    const char* ProductId;
    const char* SandboxId;
    const char* DeploymentId;
    EOS_Platform_ClientCredentials ClientCredentials;
    EOS_Bool bIsServer;
    uint64_t Flags;
    uint32_t TickBudgetInMilliseconds;
    const char* EncryptionKey;
    const char* OverrideCountryCode;
    const char* OverrideLocaleCode;
    const char* CacheDirectory;
} EOS_Platform_Options;

typedef struct EOS_Connect_CreateDeviceIdOptions {
    int32_t ApiVersion;
    const char* DeviceModel;
} EOS_Connect_CreateDeviceIdOptions;

typedef struct EOS_Connect_CreateDeviceIdCallbackInfo {
    EOS_EResult ResultCode;
    void* ClientData;
} EOS_Connect_CreateDeviceIdCallbackInfo;

typedef struct EOS_Connect_Credentials {
    int32_t ApiVersion;
    const char* Token;
    int32_t Type;
} EOS_Connect_Credentials;

typedef struct EOS_Connect_UserLoginInfo {
    int32_t ApiVersion;
    const char* DisplayName;
} EOS_Connect_UserLoginInfo;

typedef struct EOS_Connect_LoginOptions {
    int32_t ApiVersion;
    const EOS_Connect_Credentials* Credentials;
    const EOS_Connect_UserLoginInfo* UserLoginInfo;
} EOS_Connect_LoginOptions;

typedef struct EOS_Connect_LoginCallbackInfo {
    EOS_EResult ResultCode;
    void* ClientData;
    EOS_ProductUserId LocalUserId;
    // Only with EOS_InvalidUser: lets the caller create the user for these credentials. Valid during the
    // callback and until the platform is released.
    EOS_ContinuanceToken ContinuanceToken;
} EOS_Connect_LoginCallbackInfo;

typedef struct EOS_Connect_CreateUserOptions {
    int32_t ApiVersion;
    EOS_ContinuanceToken ContinuanceToken;
} EOS_Connect_CreateUserOptions;

typedef struct EOS_Connect_CreateUserCallbackInfo {
    EOS_EResult ResultCode;
    void* ClientData;
    EOS_ProductUserId LocalUserId;
} EOS_Connect_CreateUserCallbackInfo;

typedef struct EOS_Connect_AddNotifyAuthExpirationOptions {
    int32_t ApiVersion;
} EOS_Connect_AddNotifyAuthExpirationOptions;

typedef struct EOS_Connect_AuthExpirationCallbackInfo {
    void* ClientData;
    EOS_ProductUserId LocalUserId;
} EOS_Connect_AuthExpirationCallbackInfo;

typedef struct EOS_Connect_CopyIdTokenOptions {
    int32_t ApiVersion;
    EOS_ProductUserId LocalUserId;
} EOS_Connect_CopyIdTokenOptions;

typedef struct EOS_Connect_IdToken {
    int32_t ApiVersion;
    EOS_ProductUserId ProductUserId;
    // Zero-terminated; owned by the record.
    const char* JsonWebToken;
} EOS_Connect_IdToken;

typedef void (*EOS_Connect_OnCreateDeviceIdCallback)(const EOS_Connect_CreateDeviceIdCallbackInfo* data);
typedef void (*EOS_Connect_OnLoginCallback)(const EOS_Connect_LoginCallbackInfo* data);
typedef void (*EOS_Connect_OnCreateUserCallback)(const EOS_Connect_CreateUserCallbackInfo* data);
typedef void (*EOS_Connect_OnAuthExpirationCallback)(const EOS_Connect_AuthExpirationCallbackInfo* data);

ONLINE_SERVICES_API EOS_EResult EOS_Initialize(const EOS_InitializeOptions* options);
ONLINE_SERVICES_API EOS_EResult EOS_Shutdown(void);
ONLINE_SERVICES_API const char* EOS_EResult_ToString(EOS_EResult result);

// Null when the options are refused.
ONLINE_SERVICES_API EOS_PlatformHandle* EOS_Platform_Create(const EOS_Platform_Options* options);
ONLINE_SERVICES_API void EOS_Platform_Release(EOS_PlatformHandle* platform);
// Runs the completions and notifications that are due, on the calling thread.
ONLINE_SERVICES_API void EOS_Platform_Tick(EOS_PlatformHandle* platform);
ONLINE_SERVICES_API EOS_ConnectHandle* EOS_Platform_GetConnectInterface(EOS_PlatformHandle* platform);

// Each of these completes once, in a later EOS_Platform_Tick.
ONLINE_SERVICES_API void EOS_Connect_CreateDeviceId(EOS_ConnectHandle* connect,
                                                    const EOS_Connect_CreateDeviceIdOptions* options,
                                                    void* client_data,
                                                    EOS_Connect_OnCreateDeviceIdCallback completion);
ONLINE_SERVICES_API void EOS_Connect_Login(EOS_ConnectHandle* connect,
                                           const EOS_Connect_LoginOptions* options, void* client_data,
                                           EOS_Connect_OnLoginCallback completion);
ONLINE_SERVICES_API void EOS_Connect_CreateUser(EOS_ConnectHandle* connect,
                                                const EOS_Connect_CreateUserOptions* options,
                                                void* client_data,
                                                EOS_Connect_OnCreateUserCallback completion);

// 0 when nothing was registered.
ONLINE_SERVICES_API EOS_NotificationId EOS_Connect_AddNotifyAuthExpiration(
    EOS_ConnectHandle* connect, const EOS_Connect_AddNotifyAuthExpirationOptions* options, void* client_data,
    EOS_Connect_OnAuthExpirationCallback notification);

// On success *token holds a record the caller releases with EOS_Connect_IdToken_Release.
ONLINE_SERVICES_API EOS_EResult EOS_Connect_CopyIdToken(EOS_ConnectHandle* connect,
                                                        const EOS_Connect_CopyIdTokenOptions* options,
                                                        EOS_Connect_IdToken** token);
ONLINE_SERVICES_API void EOS_Connect_IdToken_Release(EOS_Connect_IdToken* token);

#ifdef __cplusplus
}
#endif
