#include "sign_in.hpp"

#include "helper_io.hpp"

#include <array>
#include <cstring>
#include <string>

namespace ulvenard::friends_auth {

namespace {

constexpr const char* STEP_CONFIGURATION = "configuration";
constexpr const char* STEP_INITIALIZATION = "SDK initialization";
constexpr const char* STEP_PLATFORM = "SDK configuration";
constexpr const char* STEP_DEVICE_ID = "device ID";
constexpr const char* STEP_DEVICE_SIGN_IN = "device sign-in";
constexpr const char* STEP_CREATE_USER = "create user";

constexpr std::string_view NO_TOKEN_LINE = "Ulvenard Friends could not obtain an identity token.\n";

// One byte beyond the read limit stays zero, so the input is always a zero-terminated text.
constexpr std::size_t INPUT_BUFFER_BYTES = INPUT_READ_LIMIT + 1;
constexpr std::size_t TOKEN_BUFFER_BYTES = MAX_TOKEN_BYTES + 1;
constexpr std::size_t SETTING_COUNT = 5;

// The state of one run. Only the run and the SDK's callbacks, which the SDK calls inside tick() on the
// same thread, touch it, so it needs no lock. Each callback finds it through its client data.
struct HelperState {
    OnlineServices* sdk = nullptr;
    bool sdk_initialized = false;
    EOS_PlatformHandle* platform = nullptr;
    EOS_ConnectHandle* connect = nullptr;
    bool step_pending = false;
    EOS_ProductUserId local_user = nullptr;
    const char* failed_step = nullptr;
    EOS_EResult failed_result = EOS_Success;
    bool sign_in_started = false;
    EOS_NotificationId expiry_notification = 0;
};

HelperState& state_of(void* client_data) {
    return *static_cast<HelperState*>(client_data);
}

void record_failure(HelperState& state, const char* step, EOS_EResult result) {
    state.failed_step = step;
    state.failed_result = result;
    state.step_pending = false;
}

void start_step(HelperState& state) {
    state.failed_step = nullptr;
    state.step_pending = true;
}

void on_login_complete(const EOS_Connect_LoginCallbackInfo* data);
void on_auth_expiring(const EOS_Connect_AuthExpirationCallbackInfo* data);

void start_device_login(HelperState& state) {
    state.sign_in_started = true;
    start_step(state);
    EOS_Connect_Credentials credentials{
        .ApiVersion = 1, .Token = nullptr, .Type = EOS_ECT_DEVICEID_ACCESS_TOKEN};
    EOS_Connect_UserLoginInfo login_info{.ApiVersion = 2, .DisplayName = "Ulvenard Player"};
    EOS_Connect_LoginOptions options{
        .ApiVersion = 2, .Credentials = &credentials, .UserLoginInfo = &login_info};
    state.sdk->login(state.connect, options, &state, on_login_complete);
}

void signed_in(HelperState& state, EOS_ProductUserId user) {
    state.local_user = user;
    state.step_pending = false;
    state.failed_step = nullptr;
    if (state.expiry_notification != 0)
        return;
    EOS_Connect_AddNotifyAuthExpirationOptions options{.ApiVersion = 1};
    state.expiry_notification =
        state.sdk->add_notify_auth_expiration(state.connect, options, &state, on_auth_expiring);
}

void on_device_id_created(const EOS_Connect_CreateDeviceIdCallbackInfo* data) {
    HelperState& state = state_of(data->ClientData);
    // A device that already has an identity signs in just like one that got a new one.
    if (data->ResultCode == EOS_Success || data->ResultCode == EOS_DuplicateNotAllowed)
        start_device_login(state);
    else
        record_failure(state, STEP_DEVICE_ID, data->ResultCode);
}

void on_user_created(const EOS_Connect_CreateUserCallbackInfo* data) {
    HelperState& state = state_of(data->ClientData);
    if (data->ResultCode == EOS_Success)
        signed_in(state, data->LocalUserId);
    else
        record_failure(state, STEP_CREATE_USER, data->ResultCode);
}

void on_login_complete(const EOS_Connect_LoginCallbackInfo* data) {
    HelperState& state = state_of(data->ClientData);
    if (data->ResultCode == EOS_Success) {
        signed_in(state, data->LocalUserId);
        return;
    }
    // No user exists yet for this device identity: create one. A renewal for a user we already have must
    // not turn into a second user.
    if (data->ResultCode == EOS_InvalidUser && data->ContinuanceToken && !state.local_user) {
        EOS_Connect_CreateUserOptions options{.ApiVersion = 1, .ContinuanceToken = data->ContinuanceToken};
        state.sdk->create_user(state.connect, options, &state, on_user_created);
        return;
    }
    record_failure(state, STEP_DEVICE_SIGN_IN, data->ResultCode);
}

void on_auth_expiring(const EOS_Connect_AuthExpirationCallbackInfo* data) {
    HelperState& state = state_of(data->ClientData);
    // local_user keeps its value; the pending step holds back the token copy until the new login is done.
    if (data->LocalUserId == state.local_user && !state.step_pending)
        start_device_login(state);
}

// Cuts the input into its five values in place: each of the four LFs becomes the zero byte that ends the
// value before it. The values are not trimmed or checked otherwise; the SDK judges them.
bool split_settings(char* text, std::array<const char*, SETTING_COUNT>& values) {
    char* at = text;
    char* end = text + std::strlen(text);
    for (std::size_t i = 0; i + 1 < SETTING_COUNT; ++i) {
        auto* separator = static_cast<char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (!separator || separator == at)
            return false;
        *separator = '\0';
        values[i] = at;
        at = separator + 1;
    }
    if (at == end || std::memchr(at, '\n', static_cast<std::size_t>(end - at)))
        return false;
    values[SETTING_COUNT - 1] = at;
    return true;
}

void start_up(HelperState& state, const std::array<const char*, SETTING_COUNT>& values) {
    OnlineServices& sdk = *state.sdk;
    // Every field not set here stays null: no allocator, no system options, no thread affinity.
    EOS_InitializeOptions init{};
    init.ApiVersion = 5;
    init.ProductName = "Ulvenard";
    init.ProductVersion = "0.7.0";
    EOS_EResult result = sdk.initialize(init);
    if (result != EOS_Success) {
        record_failure(state, STEP_INITIALIZATION, result);
        return;
    }
    state.sdk_initialized = true;

    // The SDK copies these texts: the input buffer they point into is wiped right after start-up.
    // No encryption key, country or locale override, or cache folder: those stay null.
    EOS_Platform_Options options{};
    options.ApiVersion = 15;
    options.ProductId = values[0];
    options.SandboxId = values[1];
    options.DeploymentId = values[2];
    options.ClientCredentials.ClientId = values[3];
    options.ClientCredentials.ClientSecret = values[4];
    options.bIsServer = 0;
    options.Flags = EOS_PF_DISABLE_OVERLAY;
    options.TickBudgetInMilliseconds = 4;
    state.platform = sdk.create_platform(options);
    if (!state.platform) {
        record_failure(state, STEP_PLATFORM, EOS_InvalidParameters);
        return;
    }
    state.connect = sdk.connect_interface(state.platform);

    start_step(state);
    EOS_Connect_CreateDeviceIdOptions device{.ApiVersion = 1, .DeviceModel = "Ulvenard Desktop"};
    sdk.create_device_id(state.connect, device, &state, on_device_id_created);
}

// Copies the signed-in user's token and writes it whole to standard output; false when there is no
// usable token or standard output did not take all of it.
bool deliver_token(HelperState& state, Console& console) {
    OnlineServices& sdk = *state.sdk;
    std::array<char, TOKEN_BUFFER_BYTES> token{};
    EOS_Connect_CopyIdTokenOptions options{.ApiVersion = 1, .LocalUserId = state.local_user};
    EOS_Connect_IdToken* record = nullptr;
    EOS_EResult result = sdk.copy_id_token(state.connect, options, &record);
    if (result != EOS_Success || !record) {
        // A record that came with a failure is still the SDK's memory to give back.
        if (record)
            sdk.release_id_token(record);
        wipe(token);
        return false;
    }
    // Looking one byte past the limit is enough to tell a token that is too long.
    const char* text = record->JsonWebToken;
    std::size_t length = text ? ::strnlen(text, MAX_TOKEN_BYTES + 1) : 0;
    if (length == 0 || length > MAX_TOKEN_BYTES) {
        sdk.release_id_token(record);
        wipe(token);
        return false;
    }
    std::memcpy(token.data(), text, length);
    sdk.release_id_token(record);
    bool written = console.write_output(std::span<const char>(token.data(), length));
    wipe(token);
    return written;
}

int report_failure(HelperState& state, Console& console) {
    const char* name = state.sdk->result_to_string(state.failed_result);
    std::string line = "Ulvenard Friends ";
    line += state.failed_step;
    line += ": ";
    line += name ? std::string(name) : std::to_string(state.failed_result);
    line += '\n';
    console.write_error(line);
    return EXIT_STEP_FAILED;
}

int after_wait(HelperState& state, Console& console) {
    if (state.failed_step)
        return report_failure(state, console);
    if (state.local_user && !state.step_pending) {
        console.write_error(NO_TOKEN_LINE);
        return EXIT_NO_TOKEN;
    }
    std::string line = "Ulvenard Friends timed out waiting for ";
    line += state.sign_in_started ? STEP_DEVICE_SIGN_IN : STEP_DEVICE_ID;
    line += ".\n";
    console.write_error(line);
    return state.sign_in_started ? EXIT_SIGN_IN_TIMED_OUT : EXIT_DEVICE_ID_TIMED_OUT;
}

int wait_and_deliver(HelperState& state, Clock& clock, Console& console) {
    std::uint64_t start = clock.tick_count_ms();
    if (state.failed_step)
        return report_failure(state, console);
    // The deadline is tested before each tick, so nothing runs after it, not even a completion that is
    // already due.
    while (clock.tick_count_ms() < start + SIGN_IN_DEADLINE_MS) {
        if (state.platform)
            state.sdk->tick(state.platform);
        if (state.failed_step)
            return report_failure(state, console);
        if (!state.local_user || state.step_pending) {
            clock.sleep_ms(WAIT_PAUSE_MS);
            continue;
        }
        // No pause after the tick that signed in: the token is copied in the same pass.
        if (deliver_token(state, console))
            return EXIT_SIGNED_IN;
        break;
    }
    return after_wait(state, console);
}

} // namespace

int sign_in(OnlineServices& sdk, Clock& clock, Console& console) {
    std::array<char, INPUT_BUFFER_BYTES> input{};
    InputRead read = console.read_input(std::span<char>(input.data(), INPUT_READ_LIMIT));
    if (read.bytes == 0 || !read.reached_end) {
        wipe(input);
        return EXIT_INPUT_REFUSED;
    }

    HelperState state;
    state.sdk = &sdk;
    std::array<const char*, SETTING_COUNT> values{};
    if (split_settings(input.data(), values))
        start_up(state, values);
    else
        record_failure(state, STEP_CONFIGURATION, EOS_InvalidParameters);
    wipe(input);

    int exit_code = wait_and_deliver(state, clock, console);

    // Released in this order, and each only if it was created; there is no logout, and the expiry
    // notification goes with the platform.
    if (state.platform)
        sdk.release_platform(state.platform);
    if (state.sdk_initialized)
        sdk.shutdown();
    return exit_code;
}

} // namespace ulvenard::friends_auth
