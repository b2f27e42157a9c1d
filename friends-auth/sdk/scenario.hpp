#pragma once
// The script a test gives the stand-in SDK: what each call answers, after how many ticks its completion
// arrives, and where the call log goes. Without a script the stand-in acts as an SDK that cannot reach its
// service.

#include "online_services.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::sdk_stand_in {

// The environment variable that names a scenario file. Only the stand-in reads it.
inline constexpr const char* SCENARIO_VARIABLE = "ULVENARD_SDK_SCENARIO";

// One asynchronous answer. `delay_ticks` counts platform ticks after the call (at least 1: a completion
// never arrives inside the call that asked for it); empty means the completion never arrives.
struct Answer {
    EOS_EResult result = EOS_Success;
    std::optional<std::uint32_t> delay_ticks = 1;
    // Login only: whether an EOS_InvalidUser answer carries a continuance token.
    bool continuance = false;
};

struct Expiry {
    // Ticks after the registration; 0 delivers it in the same tick when registered from a callback.
    std::uint32_t after_ticks = 0;
    // The notification names another user than the signed-in one.
    bool other_user = false;
};

struct TokenAnswer {
    EOS_EResult copy_result = EOS_Success;
    // Success without a record.
    bool no_record = false;
    // A record whose JsonWebToken is null.
    bool null_text = false;
    std::string text = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1bHZlbmFyZC1kZXZpY2UifQ.c3RhbmQtaW4";
};

// A scenario file is one JSON object; every key is optional and an absent key keeps the default of a
// service that answers everything with success:
//   "log": path           each call and delivery is appended there as one JSON line
//   "initialize": code    result of EOS_Initialize
//   "platform": bool      whether EOS_Platform_Create gives a platform
//   "device_id": answer   {"result": code, "delay": ticks or "never"}
//   "login": answer or [answer, ...]   one per call, the last one repeating; answers may carry
//                         "continuance": bool
//   "create_user": answer
//   "notification_id": n  what EOS_Connect_AddNotifyAuthExpiration returns; 0 registers nothing
//   "expiry": {"after_ticks": n, "other_user": bool} or a list of them: expiry notifications, each that
//                         many ticks after the first registration
//   "token": {"text": s} | {"length": n} | {"null": true} | {"no_record": true} | {"copy_result": code}
//            ("length" makes a text of n bytes shaped like a web token)
// Unknown keys are refused, so a misspelt key cannot silently leave a default in place.
struct Scenario {
    std::string log_path;
    EOS_EResult initialize_result = EOS_Success;
    bool platform = true;
    Answer device_id;
    std::vector<Answer> logins{Answer{}};
    Answer create_user;
    EOS_NotificationId notification_id = 1;
    std::vector<Expiry> expiries;
    TokenAnswer token;

    // The behaviour without a scenario: every step that needs the service fails with EOS_NoConnection.
    static Scenario unreachable();
    static std::expected<Scenario, std::string> parse(std::string_view json_text);
};

// A token-shaped text of exactly `length` bytes: letters and digits with two dots once it is long enough.
std::string token_of_length(std::size_t length);

} // namespace ulvenard::sdk_stand_in
