#include "stand_in.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <string>
#include <thread>
#include <vector>

namespace ulvenard::sdk_stand_in {
namespace {

// What the callbacks of one test saw; reached through the client data, as a real caller would.
struct Seen {
    StandIn* sdk = nullptr;
    EOS_ConnectHandle* connect = nullptr;
    // One entry per delivered callback, for example "device 0" for a device-ID result of 0. Tests
    // compare the whole vector, so both order and count matter.
    std::vector<std::string> events;
    // When true, on_device_id starts a device login from inside its own callback.
    bool login_from_callback = false;
};

// Casts the client data back to Seen; every callback here relies on having been given a Seen.
Seen& seen(void* client_data) {
    return *static_cast<Seen*>(client_data);
}

void on_login(const EOS_Connect_LoginCallbackInfo* data) {
    seen(data->ClientData).events.push_back("login " + std::to_string(data->ResultCode));
}

// Records the device-ID result and, if asked, starts a login from within the tick that delivered
// it, passing the same client data so the login's completion lands in the same Seen.
void on_device_id(const EOS_Connect_CreateDeviceIdCallbackInfo* data) {
    Seen& s = seen(data->ClientData);
    s.events.push_back("device " + std::to_string(data->ResultCode));
    if (s.login_from_callback) {
        EOS_Connect_Credentials credentials{
            .ApiVersion = 1, .Token = nullptr, .Type = EOS_ECT_DEVICEID_ACCESS_TOKEN};
        EOS_Connect_LoginOptions options{
            .ApiVersion = 2, .Credentials = &credentials, .UserLoginInfo = nullptr};
        s.sdk->connect_login(s.connect, &options, data->ClientData, on_login);
    }
}

void on_expiry(const EOS_Connect_AuthExpirationCallbackInfo* data) {
    seen(data->ClientData).events.push_back("expiry");
}

// Records the login, then registers for auth expiry from inside the login callback, the way a
// caller would after signing in.
void on_login_registering_expiry(const EOS_Connect_LoginCallbackInfo* data) {
    Seen& s = seen(data->ClientData);
    s.events.push_back("login " + std::to_string(data->ResultCode));
    EOS_Connect_AddNotifyAuthExpirationOptions options{.ApiVersion = 1};
    s.sdk->connect_add_notify_auth_expiration(s.connect, &options, data->ClientData, on_expiry);
}

// A stand-in with an initialized SDK and one platform.
struct Started {
    // seen.sdk points at this object's own sdk member, so a Started must stay where it was
    // constructed and is never copied or moved in these tests.
    explicit Started(Scenario scenario) : sdk(std::move(scenario)) {
        EOS_InitializeOptions init{};
        init.ApiVersion = 5;
        EXPECT_EQ(sdk.initialize(&init), EOS_Success);
        EOS_Platform_Options options{};
        options.ApiVersion = 15;
        options.ProductId = "p";
        options.SandboxId = "s";
        options.DeploymentId = "d";
        options.ClientCredentials = {"c", "x"};
        platform = sdk.platform_create(&options);
        connect = sdk.platform_get_connect_interface(platform);
        seen.sdk = &sdk;
        seen.connect = connect;
    }

    // The completion is never run inside this call; it arrives only through a later platform_tick.
    void create_device_id() {
        EOS_Connect_CreateDeviceIdOptions options{.ApiVersion = 1, .DeviceModel = "Ulvenard Desktop"};
        sdk.connect_create_device_id(connect, &options, &seen, on_device_id);
    }

    StandIn sdk;
    EOS_PlatformHandle* platform = nullptr;
    EOS_ConnectHandle* connect = nullptr;
    Seen seen;
};

TEST(StandInTicks, CompletionArrivesOnlyInTheTickItIsDueIn) {
    struct Case {
        std::optional<std::uint32_t> delay;
        std::size_t ticks_before_delivery; // 0: never within the ticks tried
    };
    // Delay 1 is due in tick 1 and delay 3 in tick 3. Without a delay value the completion never
    // comes, so delivered_at stays 0 through all 50 ticks.
    const Case cases[] = {{1, 1}, {3, 3}, {std::nullopt, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay ? std::to_string(*c.delay) : "never");
        Scenario scenario;
        scenario.device_id.delay_ticks = c.delay;
        Started started(scenario);
        started.create_device_id();
        EXPECT_TRUE(started.seen.events.empty()) << "a completion ran inside the call";
        std::size_t delivered_at = 0;
        // The loop stops at the first tick that delivered anything, so delivered_at holds that
        // tick's number.
        for (std::size_t tick = 1; tick <= 50 && delivered_at == 0; ++tick) {
            started.sdk.platform_tick(started.platform);
            if (!started.seen.events.empty())
                delivered_at = tick;
        }
        EXPECT_EQ(delivered_at, c.ticks_before_delivery);
        EXPECT_EQ(started.sdk.misuse_count(), 0u);
    }
}

// The device-ID completion in tick 1 starts a login. The test expects that login's completion to
// arrive in tick 2, not in tick 1.
TEST(StandInTicks, CallbackMayCallTheSdkAndItsCompletionWaitsForTheNextTick) {
    Started started{Scenario{}};
    started.seen.login_from_callback = true;
    started.create_device_id();
    started.sdk.platform_tick(started.platform);
    EXPECT_EQ(started.seen.events, std::vector<std::string>{"device 0"});
    started.sdk.platform_tick(started.platform);
    EXPECT_EQ(started.seen.events, (std::vector<std::string>{"device 0", "login 0"}));
    EXPECT_EQ(started.sdk.misuse_count(), 0u);
}

// The expiry is due after 0 ticks. When the login callback registers for it, the test expects the
// expiry in the same tick, right after the login event.
TEST(StandInTicks, ExpiryDueNowIsDeliveredInTheTickThatRegisteredIt) {
    Scenario scenario;
    scenario.expiries = {Expiry{.after_ticks = 0}};
    Started started(scenario);
    EOS_Connect_Credentials credentials{
        .ApiVersion = 1, .Token = nullptr, .Type = EOS_ECT_DEVICEID_ACCESS_TOKEN};
    EOS_Connect_LoginOptions options{.ApiVersion = 2, .Credentials = &credentials, .UserLoginInfo = nullptr};
    started.sdk.connect_login(started.connect, &options, &started.seen, on_login_registering_expiry);
    started.sdk.platform_tick(started.platform);
    EXPECT_EQ(started.seen.events, (std::vector<std::string>{"login 0", "expiry"}));
}

// Scenario::unreachable makes the device-ID request fail with EOS_NoConnection, which on_device_id
// records as a number. result_to_string must still name that code.
TEST(StandIn, WithoutScenarioTheServiceCannotBeReached) {
    Started started(Scenario::unreachable());
    started.create_device_id();
    started.sdk.platform_tick(started.platform);
    EXPECT_EQ(started.seen.events, std::vector<std::string>{"device " + std::to_string(EOS_NoConnection)});
    EXPECT_STREQ(started.sdk.result_to_string(EOS_NoConnection), "EOS_NoConnection");
}

// Releasing a platform that still has work queued is not counted as misuse. The later tick on the
// released handle is counted, delivers nothing, and shutdown adds no second count.
TEST(StandIn, ReleasedPlatformDropsItsCompletionsAndRefusesLaterUse) {
    Started started{Scenario{}};
    started.create_device_id();
    started.sdk.platform_release(started.platform);
    EXPECT_EQ(started.sdk.misuse_count(), 0u);
    started.sdk.platform_tick(started.platform);
    EXPECT_TRUE(started.seen.events.empty());
    EXPECT_EQ(started.sdk.misuse_count(), 1u);
    EXPECT_EQ(started.sdk.shutdown(), EOS_Success);
    EXPECT_EQ(started.sdk.misuse_count(), 1u);
}

TEST(StandIn, TickFromAnotherThreadIsMisuse) {
    Started started{Scenario{}};
    std::thread([&] { started.sdk.platform_tick(started.platform); }).join();
    EXPECT_EQ(started.sdk.misuse_count(), 1u);
}

TEST(StandIn, ShutdownReportsWhatWasLeftBehind) {
    struct Case {
        const char* name;
        bool release_platform;
        bool release_token;
        std::size_t misuses;
    };
    // Each thing still held at shutdown adds one misuse: a live platform or a token record that
    // was never released.
    const Case cases[] = {
        {"all released", true, true, 0},
        {"platform alive", false, true, 1},
        {"token record kept", true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started started{Scenario{}};
        EOS_Connect_Credentials credentials{
            .ApiVersion = 1, .Token = nullptr, .Type = EOS_ECT_DEVICEID_ACCESS_TOKEN};
        EOS_Connect_LoginOptions login{
            .ApiVersion = 2, .Credentials = &credentials, .UserLoginInfo = nullptr};
        started.sdk.connect_login(started.connect, &login, &started.seen, on_login);
        // One tick delivers the default login; only after it can a token be copied for
        // device_user.
        started.sdk.platform_tick(started.platform);
        EOS_Connect_CopyIdTokenOptions options{.ApiVersion = 1, .LocalUserId = started.sdk.device_user()};
        EOS_Connect_IdToken* token = nullptr;
        ASSERT_EQ(started.sdk.connect_copy_id_token(started.connect, &options, &token), EOS_Success);
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(std::string(token->JsonWebToken), Scenario{}.token.text);
        if (c.release_token)
            started.sdk.connect_id_token_release(token);
        if (c.release_platform)
            started.sdk.platform_release(started.platform);
        // Shutdown's result is not checked here; only the misuse count it leaves behind is
        // compared.
        started.sdk.shutdown();
        EXPECT_EQ(started.sdk.misuse_count(), c.misuses);
    }
}

TEST(StandIn, TokenIsOnlyForTheSignedInUser) {
    Started started{Scenario{}};
    EOS_Connect_CopyIdTokenOptions options{.ApiVersion = 1, .LocalUserId = started.sdk.device_user()};
    EOS_Connect_IdToken* token = nullptr;
    // No login has run, so the copy is refused with EOS_InvalidUser and the out pointer is left
    // null.
    EXPECT_EQ(started.sdk.connect_copy_id_token(started.connect, &options, &token), EOS_InvalidUser);
    EXPECT_EQ(token, nullptr);
}

// Every byte value from 1 to 255 must survive conversion to a log value, a dump to JSON text and
// parsing back. Byte 0 is left out because c_str would end the text there.
TEST(StandInLog, KeepsEveryByteOfATextExactly) {
    std::string bytes;
    for (int byte = 1; byte < 256; ++byte)
        bytes.push_back(static_cast<char>(byte));
    auto value = log_value(bytes.c_str());
    EXPECT_EQ(log_text(nlohmann::ordered_json::parse(value.dump())), bytes);
    // A null text becomes JSON null, not an empty string.
    EXPECT_TRUE(log_value(nullptr).is_null());
}

TEST(Scenario, ParsesAnswersAndRefusesWhatItDoesNotKnow) {
    // Logins form an ordered list, and the second uses "never" for its delay. The token's "length"
    // asks for a generated token of that many bytes instead of giving its text.
    auto parsed = Scenario::parse(R"({"device_id": {"result": 24, "delay": 2},
        "login": [{"result": 3, "continuance": true}, {"result": 0, "delay": "never"}],
        "token": {"length": 4097}, "expiry": {"after_ticks": 0}, "notification_id": 0})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->device_id.result, EOS_DuplicateNotAllowed);
    EXPECT_EQ(parsed->device_id.delay_ticks, 2u);
    ASSERT_EQ(parsed->logins.size(), 2u);
    EXPECT_TRUE(parsed->logins[0].continuance);
    EXPECT_FALSE(parsed->logins[1].delay_ticks.has_value());
    EXPECT_EQ(parsed->token.text.size(), 4097u);
    EXPECT_EQ(parsed->notification_id, 0u);

    // Refused, in order: text that is not JSON, an unknown top-level key, a delay of 0, a
    // continuance on the device-ID answer, an empty login list, a string where a value is
    // expected, and an unknown token key.
    const char* refused[] = {
        "not json",
        R"({"device": {}})",
        R"({"device_id": {"result": 0, "delay": 0}})",
        R"({"device_id": {"continuance": true}})",
        R"({"login": []})",
        R"({"initialize": "zero"})",
        R"({"token": {"txt": "a"}})",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Scenario::parse(text));
    }
}

TEST(Scenario, TokenOfLengthHasThatLengthAndThreeParts) {
    // These lengths include 4096 and 4097, which lie on either side of the helper's
    // MAX_TOKEN_BYTES. Two dots mean the generated token always has three parts.
    for (std::size_t length : {5u, 4096u, 4097u}) {
        SCOPED_TRACE(length);
        std::string text = token_of_length(length);
        EXPECT_EQ(text.size(), length);
        EXPECT_EQ(std::count(text.begin(), text.end(), '.'), 2);
    }
}

} // namespace
} // namespace ulvenard::sdk_stand_in
