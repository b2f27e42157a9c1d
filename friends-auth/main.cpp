// The sign-in helper program: the protocol run bound to the linked SDK, the system clock and the
// process's own standard streams. It reads no arguments, no environment and no file.

#include "helper_io.hpp"
#include "online_services.hpp"
#include "sign_in.hpp"

#include <chrono>
#include <csignal>
#include <thread>

namespace ulvenard::friends_auth {

namespace {

// Forwards each method to the linked SDK's C function, turning references into pointers; it holds
// no state, so handles and token records stay owned as the SDK header describes.
class LinkedOnlineServices final : public OnlineServices {
public:
    EOS_EResult initialize(const EOS_InitializeOptions& options) override { return EOS_Initialize(&options); }
    EOS_EResult shutdown() override { return EOS_Shutdown(); }
    const char* result_to_string(EOS_EResult result) override { return EOS_EResult_ToString(result); }
    EOS_PlatformHandle* create_platform(const EOS_Platform_Options& options) override {
        return EOS_Platform_Create(&options);
    }
    void release_platform(EOS_PlatformHandle* platform) override { EOS_Platform_Release(platform); }
    // The header says due completions run on the calling thread here, so callbacks from
    // create_device_id, login and create_user fire only inside later tick calls.
    void tick(EOS_PlatformHandle* platform) override { EOS_Platform_Tick(platform); }
    EOS_ConnectHandle* connect_interface(EOS_PlatformHandle* platform) override {
        return EOS_Platform_GetConnectInterface(platform);
    }
    void create_device_id(EOS_ConnectHandle* connect, const EOS_Connect_CreateDeviceIdOptions& options,
                          void* client_data, EOS_Connect_OnCreateDeviceIdCallback completion) override {
        EOS_Connect_CreateDeviceId(connect, &options, client_data, completion);
    }
    void login(EOS_ConnectHandle* connect, const EOS_Connect_LoginOptions& options, void* client_data,
               EOS_Connect_OnLoginCallback completion) override {
        EOS_Connect_Login(connect, &options, client_data, completion);
    }
    void create_user(EOS_ConnectHandle* connect, const EOS_Connect_CreateUserOptions& options,
                     void* client_data, EOS_Connect_OnCreateUserCallback completion) override {
        EOS_Connect_CreateUser(connect, &options, client_data, completion);
    }
    EOS_NotificationId
    add_notify_auth_expiration(EOS_ConnectHandle* connect,
                               const EOS_Connect_AddNotifyAuthExpirationOptions& options, void* client_data,
                               EOS_Connect_OnAuthExpirationCallback notification) override {
        return EOS_Connect_AddNotifyAuthExpiration(connect, &options, client_data, notification);
    }
    EOS_EResult copy_id_token(EOS_ConnectHandle* connect, const EOS_Connect_CopyIdTokenOptions& options,
                              EOS_Connect_IdToken** token) override {
        return EOS_Connect_CopyIdToken(connect, &options, token);
    }
    // Pairs with copy_id_token: a record that call filled in on success comes back here to be
    // freed.
    void release_id_token(EOS_Connect_IdToken* token) override { EOS_Connect_IdToken_Release(token); }
};

// Uses steady_clock, which never goes backwards, so intervals taken as differences survive changes
// to the wall clock; its epoch is unspecified, so a single reading means nothing alone.
class SystemClock final : public Clock {
public:
    std::uint64_t tick_count_ms() override {
        auto since_start = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
    }
    // Blocks this thread; since SDK callbacks run only inside tick, none fires during the sleep.
    void sleep_ms(std::uint32_t milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

// Descriptor 0 is the settings input, 1 receives the token and 2 takes error lines, each through
// the retrying helpers.
class StandardStreams final : public Console {
public:
    InputRead read_input(std::span<char> buffer) override { return read_until_end(0, buffer); }
    bool write_output(std::span<const char> bytes) override { return write_all(1, bytes); }
    void write_error(std::string_view line) override {
        // The line goes out as given, with no newline added.
        write_all(2, std::span<const char>(line.data(), line.size()));
    }
};

// Builds the three bindings on the stack and hands them to sign_in, whose result becomes the exit
// code; they live until sign_in returns.
int run_sign_in_helper() {
    // A reader that closed standard output early must give exit code 4 and its line, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    LinkedOnlineServices sdk;
    SystemClock clock;
    StandardStreams console;
    return sign_in(sdk, clock, console);
}

} // namespace

} // namespace ulvenard::friends_auth

// Only forwards, so the exit code comes from sign_in.
int main() {
    return ulvenard::friends_auth::run_sign_in_helper();
}
