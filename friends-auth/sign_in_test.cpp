#include "sign_in.hpp"

#include "stand_in.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ulvenard::friends_auth {
namespace {

using nlohmann::ordered_json;
using sdk_stand_in::Answer;
using sdk_stand_in::Expiry;
using sdk_stand_in::Scenario;
using sdk_stand_in::StandIn;

// Five values and four LFs with no LF at the end: the layout split_settings accepts.
constexpr std::string_view SETTINGS = "product\nsandbox\ndeployment\nclient\nsecret";

// Time moves only when the helper sleeps, by the pause asked for or by a fixed step.
class FakeClock final : public Clock {
public:
    // A step of 0 makes each sleep advance by the pause asked for, 15 ms in the helper. Any other
    // step replaces the pause, as the exact-deadline test does with 11,000 ms.
    explicit FakeClock(std::uint32_t step_per_sleep) : m_step(step_per_sleep) {}
    // Every reading is kept. The first one is the start that wait_and_deliver measures the
    // deadline from, and the last one is the loop check that ended the wait.
    std::uint64_t tick_count_ms() override {
        reads.push_back(now);
        return now;
    }
    void sleep_ms(std::uint32_t milliseconds) override {
        ++sleeps;
        now += m_step ? m_step : milliseconds;
    }

    // The start is nonzero, so tests take every deadline relative to the first reading rather than
    // as an absolute time.
    std::uint64_t now = 7'000'000;
    std::vector<std::uint64_t> reads;
    std::size_t sleeps = 0;

private:
    std::uint32_t m_step;
};

// How write_output behaves: normally, refusing all bytes, or taking only the first half.
enum class OutputFault { None, Refused, Short };

class FakeConsole final : public Console {
public:
    FakeConsole(std::string input, OutputFault fault) : m_input(std::move(input)), m_fault(fault) {}
    // Copies at most the buffer's size and sets reached_end only when the whole input fitted with
    // room to spare. An input exactly as long as INPUT_READ_LIMIT therefore counts as not ended,
    // which the 1,285-byte refusal case relies on.
    InputRead read_input(std::span<char> buffer) override {
        std::size_t count = std::min(m_input.size(), buffer.size());
        std::copy_n(m_input.begin(), count, buffer.begin());
        return {count, m_input.size() < buffer.size()};
    }
    // A refused write appends nothing. A short write appends half and still reports failure, which
    // is why the token test skips its empty-output check for that fault.
    bool write_output(std::span<const char> bytes) override {
        if (m_fault == OutputFault::Refused)
            return false;
        if (m_fault == OutputFault::Short) {
            out.append(bytes.data(), bytes.size() / 2);
            return false;
        }
        out.append(bytes.data(), bytes.size());
        return true;
    }
    void write_error(std::string_view line) override { err += line; }

    std::string out;
    std::string err;

private:
    std::string m_input;
    OutputFault m_fault;
};

// The stand-in as the injected SDK; each tick notes the clock's time.
class ScriptedSdk final : public OnlineServices {
public:
    ScriptedSdk(StandIn& sdk, FakeClock& clock) : m_sdk(sdk), m_clock(clock) {}
    EOS_EResult initialize(const EOS_InitializeOptions& options) override {
        return m_sdk.initialize(&options);
    }
    EOS_EResult shutdown() override { return m_sdk.shutdown(); }
    const char* result_to_string(EOS_EResult result) override { return m_sdk.result_to_string(result); }
    EOS_PlatformHandle* create_platform(const EOS_Platform_Options& options) override {
        return m_sdk.platform_create(&options);
    }
    void release_platform(EOS_PlatformHandle* platform) override { m_sdk.platform_release(platform); }
    // Records the fake clock's time before the tick, so a test can show that the last tick ran
    // before the deadline.
    void tick(EOS_PlatformHandle* platform) override {
        tick_times.push_back(m_clock.now);
        m_sdk.platform_tick(platform);
    }
    EOS_ConnectHandle* connect_interface(EOS_PlatformHandle* platform) override {
        return m_sdk.platform_get_connect_interface(platform);
    }
    void create_device_id(EOS_ConnectHandle* connect, const EOS_Connect_CreateDeviceIdOptions& options,
                          void* client_data, EOS_Connect_OnCreateDeviceIdCallback completion) override {
        m_sdk.connect_create_device_id(connect, &options, client_data, completion);
    }
    void login(EOS_ConnectHandle* connect, const EOS_Connect_LoginOptions& options, void* client_data,
               EOS_Connect_OnLoginCallback completion) override {
        m_sdk.connect_login(connect, &options, client_data, completion);
    }
    void create_user(EOS_ConnectHandle* connect, const EOS_Connect_CreateUserOptions& options,
                     void* client_data, EOS_Connect_OnCreateUserCallback completion) override {
        m_sdk.connect_create_user(connect, &options, client_data, completion);
    }
    EOS_NotificationId
    add_notify_auth_expiration(EOS_ConnectHandle* connect,
                               const EOS_Connect_AddNotifyAuthExpirationOptions& options, void* client_data,
                               EOS_Connect_OnAuthExpirationCallback notification) override {
        return m_sdk.connect_add_notify_auth_expiration(connect, &options, client_data, notification);
    }
    EOS_EResult copy_id_token(EOS_ConnectHandle* connect, const EOS_Connect_CopyIdTokenOptions& options,
                              EOS_Connect_IdToken** token) override {
        return m_sdk.connect_copy_id_token(connect, &options, token);
    }
    void release_id_token(EOS_Connect_IdToken* token) override { m_sdk.connect_id_token_release(token); }

    std::vector<std::uint64_t> tick_times;

private:
    StandIn& m_sdk;
    FakeClock& m_clock;
};

struct HelperRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::vector<ordered_json> log;
    std::size_t misuses = 0;
    std::vector<std::uint64_t> tick_times;
    std::vector<std::uint64_t> clock_reads;
    std::size_t sleeps = 0;
};

struct RunOptions {
    std::string input = std::string(SETTINGS);
    OutputFault fault = OutputFault::None;
    std::uint32_t step_per_sleep = 0;
};

HelperRun run(Scenario scenario, RunOptions options = {}) {
    StandIn stand_in(std::move(scenario));
    FakeClock clock(options.step_per_sleep);
    ScriptedSdk sdk(stand_in, clock);
    FakeConsole console(options.input, options.fault);
    HelperRun result;
    result.exit_code = sign_in(sdk, clock, console);
    result.out = console.out;
    result.err = console.err;
    // The log is taken after sign_in has returned, so it includes the clean-up calls.
    result.log = stand_in.log();
    result.misuses = stand_in.misuse_count();
    result.tick_times = sdk.tick_times;
    result.clock_reads = clock.reads;
    result.sleeps = clock.sleeps;
    return result;
}

// The calls of the log in order, ticks and deliveries left out.
std::vector<std::string> calls(const HelperRun& run) {
    // Entries without a "call" key, such as callback and notification entries, are skipped, and so
    // are ticks.
    std::vector<std::string> names;
    for (const auto& entry : run.log)
        if (entry.contains("call") && entry["call"] != "EOS_Platform_Tick")
            names.push_back(entry["call"]);
    return names;
}

// Like calls, but keeps callbacks as "callback <name>" and notifications as "notification". This
// shows how calls and deliveries interleave, for example a login started from inside an expiry
// notification.
std::vector<std::string> events(const HelperRun& run) {
    std::vector<std::string> names;
    for (const auto& entry : run.log) {
        if (entry.contains("call") && entry["call"] != "EOS_Platform_Tick")
            names.push_back(entry["call"]);
        else if (entry.contains("callback"))
            names.push_back("callback " + entry["callback"].get<std::string>());
        else if (entry.contains("notification"))
            names.push_back("notification");
    }
    return names;
}

// Returns the first logged entry for that call. When there is none, it records a test failure and
// returns a static null value, so comparisons against it fail instead of crashing.
const ordered_json& first_call(const HelperRun& run, std::string_view name) {
    for (const auto& entry : run.log)
        if (entry.contains("call") && entry["call"] == name)
            return entry;
    static const ordered_json none;
    ADD_FAILURE() << "no call " << name;
    return none;
}

// Keeps only the last count names; with five names and a count of 2, the fourth and fifth remain.
// A list no longer than count is returned whole.
std::vector<std::string> tail(std::vector<std::string> names, std::size_t count) {
    if (names.size() > count)
        names.erase(names.begin(), names.end() - static_cast<std::ptrdiff_t>(count));
    return names;
}

// The two calls that end every run in which both the SDK and the platform came up.
const std::vector<std::string> FULL_CLEAN_UP = {"EOS_Platform_Release", "EOS_Shutdown"};

TEST(SignIn, PassesTheNamedOptionsAndWritesTheToken) {
    HelperRun result = run(Scenario{});
    EXPECT_EQ(result.exit_code, EXIT_SIGNED_IN);
    EXPECT_EQ(result.out, Scenario{}.token.text);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.misuses, 0u);
    // The full call sequence of a default run, with ticks, callbacks and notifications left out.
    EXPECT_EQ(calls(result), (std::vector<std::string>{
                                 "EOS_Initialize", "EOS_Platform_Create", "EOS_Platform_GetConnectInterface",
                                 "EOS_Connect_CreateDeviceId", "EOS_Connect_Login",
                                 "EOS_Connect_AddNotifyAuthExpiration", "EOS_Connect_CopyIdToken",
                                 "EOS_Connect_IdToken_Release", "EOS_Platform_Release", "EOS_Shutdown"}));

    // Every field the helper leaves unset must show up as null in the log.
    EXPECT_EQ(first_call(result, "EOS_Initialize"), (ordered_json{{"call", "EOS_Initialize"},
                                                                  {"ApiVersion", 5},
                                                                  {"ProductName", "Ulvenard"},
                                                                  {"ProductVersion", "0.7.0"},
                                                                  {"AllocateMemoryFunction", nullptr},
                                                                  {"ReallocateMemoryFunction", nullptr},
                                                                  {"ReleaseMemoryFunction", nullptr},
                                                                  {"SystemInitializeOptions", nullptr},
                                                                  {"OverrideThreadAffinity", nullptr}}));
    // The five input values appear in input order, and the texts start_up leaves unset are logged
    // as null.
    EXPECT_EQ(first_call(result, "EOS_Platform_Create"), (ordered_json{{"call", "EOS_Platform_Create"},
                                                                       {"ApiVersion", 15},
                                                                       {"ProductId", "product"},
                                                                       {"SandboxId", "sandbox"},
                                                                       {"DeploymentId", "deployment"},
                                                                       {"ClientId", "client"},
                                                                       {"ClientSecret", "secret"},
                                                                       {"bIsServer", 0},
                                                                       {"Flags", 2},
                                                                       {"TickBudgetInMilliseconds", 4},
                                                                       {"EncryptionKey", nullptr},
                                                                       {"OverrideCountryCode", nullptr},
                                                                       {"OverrideLocaleCode", nullptr},
                                                                       {"CacheDirectory", nullptr}}));
    EXPECT_EQ(first_call(result, "EOS_Connect_CreateDeviceId")["DeviceModel"], "Ulvenard Desktop");
    EXPECT_EQ(first_call(result, "EOS_Connect_CreateDeviceId")["ApiVersion"], 1);
    // The login carries no token text, only the credential type and the display name set in
    // start_device_login.
    EXPECT_EQ(first_call(result, "EOS_Connect_Login"),
              (ordered_json{{"call", "EOS_Connect_Login"},
                            {"ApiVersion", 2},
                            {"Credentials", {{"ApiVersion", 1}, {"Token", nullptr}, {"Type", 10}}},
                            {"UserLoginInfo", {{"ApiVersion", 2}, {"DisplayName", "Ulvenard Player"}}}}));
    EXPECT_EQ(first_call(result, "EOS_Connect_AddNotifyAuthExpiration")["ApiVersion"], 1);
    EXPECT_EQ(first_call(result, "EOS_Connect_CopyIdToken"),
              (ordered_json{{"call", "EOS_Connect_CopyIdToken"},
                            {"ApiVersion", 1},
                            {"LocalUserId", "device-user"},
                            {"OutCleared", true}}));
    // Device ID in tick 1, login in tick 2, and the token in the same pass as the login: one pause only.
    EXPECT_EQ(result.tick_times.size(), 2u);
    EXPECT_EQ(result.sleeps, 1u);
}

TEST(SignIn, EachFailingStepReportsItsNameAndResult) {
    struct Case {
        const char* name;
        Scenario scenario;
        int exit_code;
        std::string err;
        std::vector<std::string> clean_up;
    };
    // Copies a default scenario and applies one change, so each case differs from the default in
    // one place only.
    auto with = [](auto change) {
        Scenario scenario;
        change(scenario);
        return scenario;
    };
    const std::vector<Case> cases = {
        {"initialization",
         with([](Scenario& s) { s.initialize_result = EOS_NoConnection; }),
         EXIT_STEP_FAILED,
         "Ulvenard Friends SDK initialization: EOS_NoConnection\n",
         {}},
        {"no platform",
         with([](Scenario& s) { s.platform = false; }),
         EXIT_STEP_FAILED,
         "Ulvenard Friends SDK configuration: EOS_InvalidParameters\n",
         {"EOS_Shutdown"}},
        {"device ID", with([](Scenario& s) { s.device_id.result = EOS_NoConnection; }), EXIT_STEP_FAILED,
         "Ulvenard Friends device ID: EOS_NoConnection\n", FULL_CLEAN_UP},
        {"device ID already there", with([](Scenario& s) { s.device_id.result = EOS_DuplicateNotAllowed; }),
         EXIT_SIGNED_IN, "", FULL_CLEAN_UP},
        {"login refused", with([](Scenario& s) { s.logins = {Answer{.result = EOS_InvalidParameters}}; }),
         EXIT_STEP_FAILED, "Ulvenard Friends device sign-in: EOS_InvalidParameters\n", FULL_CLEAN_UP},
        {"no user, no continuance", with([](Scenario& s) { s.logins = {Answer{.result = EOS_InvalidUser}}; }),
         EXIT_STEP_FAILED, "Ulvenard Friends device sign-in: EOS_InvalidUser\n", FULL_CLEAN_UP},
        {"no user, created",
         with([](Scenario& s) { s.logins = {Answer{.result = EOS_InvalidUser, .continuance = true}}; }),
         EXIT_SIGNED_IN, "", FULL_CLEAN_UP},
        {"user creation fails", with([](Scenario& s) {
             s.logins = {Answer{.result = EOS_InvalidUser, .continuance = true}};
             s.create_user.result = EOS_NoConnection;
         }),
         EXIT_STEP_FAILED, "Ulvenard Friends create user: EOS_NoConnection\n", FULL_CLEAN_UP},
        {"a code the helper does not know", with([](Scenario& s) { s.logins = {Answer{.result = 77}}; }),
         EXIT_STEP_FAILED, "Ulvenard Friends device sign-in: EOS_UnknownError\n", FULL_CLEAN_UP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperRun result = run(c.scenario);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.misuses, 0u);
        EXPECT_EQ(result.out, c.exit_code == EXIT_SIGNED_IN ? Scenario{}.token.text : "");
        auto names = calls(result);
        std::erase(names, "EOS_EResult_ToString");
        EXPECT_EQ(tail(names, c.clean_up.size()), c.clean_up);
        // Nothing is released twice or released before its last use.
        EXPECT_EQ(std::count(names.begin(), names.end(), "EOS_Platform_Release"),
                  c.clean_up.size() == 2 ? 1 : 0);
        // Shutdown must appear exactly once whenever initialization succeeded, which is every case
        // whose clean_up is not empty.
        EXPECT_EQ(std::count(names.begin(), names.end(), "EOS_Shutdown"), c.clean_up.empty() ? 0 : 1);
    }
}

TEST(SignIn, UserCreationUsesTheContinuanceTokenOfTheLogin) {
    Scenario scenario;
    scenario.logins = {Answer{.result = EOS_InvalidUser, .continuance = true}};
    HelperRun result = run(scenario);
    // The continuance token from the failed login, logged as "from login", is passed on unchanged.
    EXPECT_EQ(first_call(result, "EOS_Connect_CreateUser"),
              (ordered_json{{"call", "EOS_Connect_CreateUser"},
                            {"ApiVersion", 1},
                            {"ContinuanceToken", "from login"}}));
    // The token is copied for the user that user creation returned.
    EXPECT_EQ(first_call(result, "EOS_Connect_CopyIdToken")["LocalUserId"], "device-user");
}

TEST(SignInDeadline, StepThatNeverCompletesEndsAtTheDeadlineWithoutAnotherTick) {
    struct Case {
        const char* name;
        Scenario scenario;
        int exit_code;
        std::string err;
    };
    // In each scenario one step has no delay, so it never completes: the device ID, the first
    // login, user creation after a continuance, or the renewal login that an immediate expiry
    // starts.
    Scenario device_id_never;
    device_id_never.device_id.delay_ticks.reset();
    Scenario login_never;
    login_never.logins = {Answer{.delay_ticks = std::nullopt}};
    Scenario create_user_never;
    create_user_never.logins = {Answer{.result = EOS_InvalidUser, .continuance = true}};
    create_user_never.create_user.delay_ticks.reset();
    Scenario renewal_never;
    renewal_never.expiries = {Expiry{.after_ticks = 0}};
    renewal_never.logins = {Answer{}, Answer{.delay_ticks = std::nullopt}};
    const Case cases[] = {
        {"device ID", device_id_never, EXIT_DEVICE_ID_TIMED_OUT,
         "Ulvenard Friends timed out waiting for device ID.\n"},
        {"login", login_never, EXIT_SIGN_IN_TIMED_OUT,
         "Ulvenard Friends timed out waiting for device sign-in.\n"},
        {"user creation", create_user_never, EXIT_SIGN_IN_TIMED_OUT,
         "Ulvenard Friends timed out waiting for device sign-in.\n"},
        {"renewal after expiry", renewal_never, EXIT_SIGN_IN_TIMED_OUT,
         "Ulvenard Friends timed out waiting for device sign-in.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperRun result = run(c.scenario);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        ASSERT_FALSE(result.clock_reads.empty());
        // The first reading is the start taken in wait_and_deliver, before any tick.
        std::uint64_t deadline = result.clock_reads.front() + SIGN_IN_DEADLINE_MS;
        ASSERT_FALSE(result.tick_times.empty());
        // The last tick ran before the deadline, and the last reading, the loop check that failed,
        // is at or after it.
        EXPECT_LT(result.tick_times.back(), deadline);
        EXPECT_GE(result.clock_reads.back(), deadline);
        // One pause of 15 ms per pass: passes at 0, 15, ..., 21,990 ms.
        EXPECT_EQ(result.tick_times.size(), 1467u);
        // Even after a timeout, the platform and then the SDK are released last.
        EXPECT_EQ(tail(calls(result), 2), FULL_CLEAN_UP);
        EXPECT_EQ(result.misuses, 0u);
    }
}

TEST(SignInDeadline, ReachingTheDeadlineExactlyEndsTheWaitEvenWithACompletionDue) {
    // Each pause takes 11 s: passes run at 0 and 11 s, and at 22 s the deadline is reached exactly. The
    // device ID would complete in the third tick, which must not run.
    Scenario scenario;
    scenario.device_id.delay_ticks = 3;
    // Each sleep adds 11,000 ms. The checks at 0 and 11,000 pass, but the check at 22,000 equals
    // start plus the deadline and fails, so only two ticks run.
    HelperRun result = run(scenario, {.step_per_sleep = 11'000});
    EXPECT_EQ(result.exit_code, EXIT_DEVICE_ID_TIMED_OUT);
    EXPECT_EQ(result.tick_times.size(), 2u);
    // No callback entry may appear at all, because the device-ID completion due in tick 3 is never
    // delivered.
    for (const auto& entry : result.log)
        EXPECT_FALSE(entry.contains("callback")) << entry.dump();
}

TEST(SignInToken, OnlyAWholeUsableTokenReachesStandardOutput) {
    struct Case {
        const char* name;
        std::function<void(Scenario&)> change;
        OutputFault fault;
        int exit_code;
    };
    // 4,096 bytes is the longest token accepted and 4,097 the shortest refused. Empty text, null
    // text, no record and a failed copy all end as no token, and so do both output faults.
    const Case cases[] = {
        {"4,096 bytes", [](Scenario& s) { s.token.text = sdk_stand_in::token_of_length(4096); },
         OutputFault::None, EXIT_SIGNED_IN},
        {"1 byte", [](Scenario& s) { s.token.text = "x"; }, OutputFault::None, EXIT_SIGNED_IN},
        {"empty", [](Scenario& s) { s.token.text = ""; }, OutputFault::None, EXIT_NO_TOKEN},
        {"4,097 bytes", [](Scenario& s) { s.token.text = sdk_stand_in::token_of_length(4097); },
         OutputFault::None, EXIT_NO_TOKEN},
        {"null token", [](Scenario& s) { s.token.null_text = true; }, OutputFault::None, EXIT_NO_TOKEN},
        {"no record", [](Scenario& s) { s.token.no_record = true; }, OutputFault::None, EXIT_NO_TOKEN},
        {"copy fails", [](Scenario& s) { s.token.copy_result = EOS_InvalidUser; }, OutputFault::None,
         EXIT_NO_TOKEN},
        {"output refused", [](Scenario&) {}, OutputFault::Refused, EXIT_NO_TOKEN},
        {"short write", [](Scenario&) {}, OutputFault::Short, EXIT_NO_TOKEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        c.change(scenario);
        HelperRun result = run(scenario, {.fault = c.fault});
        EXPECT_EQ(result.exit_code, c.exit_code);
        if (c.exit_code == EXIT_SIGNED_IN) {
            EXPECT_EQ(result.out, scenario.token.text);
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.err, "Ulvenard Friends could not obtain an identity token.\n");
            // A short write leaves half the token in out, so only the other failures require out
            // to be empty.
            if (c.fault != OutputFault::Short) {
                EXPECT_EQ(result.out, "");
            }
        }
        // Every record handed out was given back (the stand-in counts one kept past shutdown as misuse).
        EXPECT_EQ(result.misuses, 0u);
        auto names = calls(result);
        // Exactly one copy is attempted, even when it fails, because wait_and_deliver leaves its
        // loop after a failed delivery.
        EXPECT_EQ(std::count(names.begin(), names.end(), "EOS_Connect_CopyIdToken"), 1);
        EXPECT_EQ(tail(names, 2), FULL_CLEAN_UP);
    }
}

TEST(SignInExpiry, ExpiryStartsTheLoginAgainAndHoldsTheTokenBack) {
    struct Case {
        const char* name;
        std::vector<Expiry> expiries;
        std::vector<Answer> logins;
        int exit_code;
        std::vector<std::string> expected_events;
    };
    // Events from the first login's completion on. The expiry registered in that callback arrives
    // in the same tick and starts a second login. Only that login's completion lets the token be
    // copied.
    const std::vector<std::string> relogin = {"callback EOS_Connect_Login",
                                              "EOS_Connect_AddNotifyAuthExpiration",
                                              "notification",
                                              "EOS_Connect_Login",
                                              "callback EOS_Connect_Login",
                                              "EOS_Connect_CopyIdToken",
                                              "EOS_Connect_IdToken_Release",
                                              "EOS_Platform_Release",
                                              "EOS_Shutdown"};
    // As above, plus a second expiry due one tick later. It arrives while the renewal is pending
    // and starts no login, because step_pending is set.
    const std::vector<std::string> relogin_with_second_notice = {"callback EOS_Connect_Login",
                                                                 "EOS_Connect_AddNotifyAuthExpiration",
                                                                 "notification",
                                                                 "EOS_Connect_Login",
                                                                 "notification",
                                                                 "callback EOS_Connect_Login",
                                                                 "EOS_Connect_CopyIdToken",
                                                                 "EOS_Connect_IdToken_Release",
                                                                 "EOS_Platform_Release",
                                                                 "EOS_Shutdown"};
    // An expiry for a different user starts no login, so the token is copied straight after the
    // notification.
    const std::vector<std::string> ignored = {"callback EOS_Connect_Login",
                                              "EOS_Connect_AddNotifyAuthExpiration",
                                              "notification",
                                              "EOS_Connect_CopyIdToken",
                                              "EOS_Connect_IdToken_Release",
                                              "EOS_Platform_Release",
                                              "EOS_Shutdown"};
    // The renewal's continuance is not used to create a user because local_user is already set.
    // The login failure is therefore reported, which logs the ToString call, before clean-up.
    const std::vector<std::string> renewal_refused = {"callback EOS_Connect_Login",
                                                      "EOS_Connect_AddNotifyAuthExpiration",
                                                      "notification",
                                                      "EOS_Connect_Login",
                                                      "callback EOS_Connect_Login",
                                                      "EOS_EResult_ToString",
                                                      "EOS_Platform_Release",
                                                      "EOS_Shutdown"};
    const Case cases[] = {
        {"own user, renewal a tick later",
         {{.after_ticks = 0}},
         {Answer{}, Answer{.delay_ticks = 2}},
         EXIT_SIGNED_IN,
         relogin},
        // A second expiry while the renewal is under way starts nothing more.
        {"second expiry during the renewal",
         {{.after_ticks = 0}, {.after_ticks = 1}},
         {Answer{}, Answer{.delay_ticks = 2}},
         EXIT_SIGNED_IN,
         relogin_with_second_notice},
        {"another user", {{.after_ticks = 0, .other_user = true}}, {Answer{}}, EXIT_SIGNED_IN, ignored},
        // A renewal must not create a second user for a device that already has one.
        {"renewal answered with a continuance",
         {{.after_ticks = 0}},
         {Answer{}, Answer{.result = EOS_InvalidUser, .continuance = true}},
         EXIT_STEP_FAILED,
         renewal_refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        scenario.expiries = c.expiries;
        scenario.logins = c.logins;
        HelperRun result = run(scenario);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.misuses, 0u);
        auto seen = events(result);
        // find gives the first login completion, so comparison starts there and skips the start-up
        // calls that every case shares.
        auto first_login_done = std::find(seen.begin(), seen.end(), "callback EOS_Connect_Login");
        EXPECT_EQ(std::vector<std::string>(first_login_done, seen.end()), c.expected_events);
        EXPECT_EQ(result.err, c.exit_code == EXIT_STEP_FAILED
                                  ? "Ulvenard Friends device sign-in: EOS_InvalidUser\n"
                                  : "");
        // The notification is registered once, however often the user signs in.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "EOS_Connect_AddNotifyAuthExpiration"), 1);
    }
}

TEST(SignInInput, RefusedInputTouchesNothing) {
    struct Case {
        const char* name;
        std::string input;
    };
    // Empty input has zero bytes. 1,285 bytes fills the read span exactly, so the end is never
    // seen, and longer input is cut at the span. All three must stop before any SDK call, leaving
    // the log empty.
    const Case cases[] = {
        {"empty", ""},
        {"1,285 bytes", std::string(INPUT_READ_LIMIT, 'a')},
        {"far too long", std::string(10'000, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperRun result = run(Scenario{}, {.input = c.input});
        EXPECT_EQ(result.exit_code, EXIT_INPUT_REFUSED);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.log.empty());
    }
}

TEST(SignInInput, MalformedLayoutFailsAsConfigurationWithoutTheSdk) {
    // In order: a trailing LF after five values, an empty first value, an empty second value, only
    // four values, six values, and four values with a trailing LF.
    const char* layouts[] = {
        "a\nb\nc\nd\ne\n", "\na\nb\nc\nd", "a\n\nb\nc\nd", "a\nb\nc\nd", "a\nb\nc\nd\ne\nf", "a\nb\nc\nd\n",
    };
    for (const char* layout : layouts) {
        SCOPED_TRACE(layout);
        HelperRun result = run(Scenario{}, {.input = layout});
        EXPECT_EQ(result.exit_code, EXIT_STEP_FAILED);
        EXPECT_EQ(result.err, "Ulvenard Friends configuration: EOS_InvalidParameters\n");
        // No SDK was started, so report_failure's name lookup is the only call logged.
        EXPECT_EQ(calls(result), std::vector<std::string>{"EOS_EResult_ToString"});
    }
}

TEST(SignInInput, ZeroByteEndsTheText) {
    using namespace std::string_literals;
    // split_settings measures the text with strlen, so the zero byte ends it. The fifth value is
    // cut to "sec", and the rest, LFs included, is never seen.
    HelperRun inside_fifth = run(Scenario{}, {.input = "p\ns\nd\nc\nsec\0ret\nmore"s});
    EXPECT_EQ(inside_fifth.exit_code, EXIT_SIGNED_IN);
    EXPECT_EQ(first_call(inside_fifth, "EOS_Platform_Create")["ClientSecret"], "sec");

    // Here the zero byte comes before the fourth LF, so only three values remain and the layout
    // fails as configuration.
    HelperRun before_fourth = run(Scenario{}, {.input = "p\ns\nd\0\nc\nsecret"s});
    EXPECT_EQ(before_fourth.exit_code, EXIT_STEP_FAILED);
    EXPECT_EQ(before_fourth.err, "Ulvenard Friends configuration: EOS_InvalidParameters\n");
}

} // namespace
} // namespace ulvenard::friends_auth
