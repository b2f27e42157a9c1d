/*
 * Declares the SDK calls the sign-in code uses as pure virtual methods, one per C function, taking
 * options by reference where the C functions take pointers, so the same sign-in code runs against
 * the linked library or a scripted replacement.
 */
#pragma once
// What the sign-in helper calls of the online-services SDK, as one interface: the program binds it to the
// linked library, and tests put a scripted SDK in its place.

#include "sdk/online_services.h"

namespace ulvenard::friends_auth {

class OnlineServices {
public:
    virtual ~OnlineServices() = default;

    virtual EOS_EResult initialize(const EOS_InitializeOptions& options) = 0;
    virtual EOS_EResult shutdown() = 0;
    virtual const char* result_to_string(EOS_EResult result) = 0;
    virtual EOS_PlatformHandle* create_platform(const EOS_Platform_Options& options) = 0;
    virtual void release_platform(EOS_PlatformHandle* platform) = 0;
    virtual void tick(EOS_PlatformHandle* platform) = 0;
    virtual EOS_ConnectHandle* connect_interface(EOS_PlatformHandle* platform) = 0;
    // The three asynchronous calls take client_data, for which each callback record has a
    // ClientData field, and complete only during a later tick.
    virtual void create_device_id(EOS_ConnectHandle* connect,
                                  const EOS_Connect_CreateDeviceIdOptions& options, void* client_data,
                                  EOS_Connect_OnCreateDeviceIdCallback completion) = 0;
    virtual void login(EOS_ConnectHandle* connect, const EOS_Connect_LoginOptions& options, void* client_data,
                       EOS_Connect_OnLoginCallback completion) = 0;
    virtual void create_user(EOS_ConnectHandle* connect, const EOS_Connect_CreateUserOptions& options,
                             void* client_data, EOS_Connect_OnCreateUserCallback completion) = 0;
    // As in the C header, 0 means nothing was registered.
    virtual EOS_NotificationId
    add_notify_auth_expiration(EOS_ConnectHandle* connect,
                               const EOS_Connect_AddNotifyAuthExpirationOptions& options, void* client_data,
                               EOS_Connect_OnAuthExpirationCallback notification) = 0;
    // On success the caller owns *token and must return it through release_id_token.
    virtual EOS_EResult copy_id_token(EOS_ConnectHandle* connect,
                                      const EOS_Connect_CopyIdTokenOptions& options,
                                      EOS_Connect_IdToken** token) = 0;
    virtual void release_id_token(EOS_Connect_IdToken* token) = 0;
};

} // namespace ulvenard::friends_auth
