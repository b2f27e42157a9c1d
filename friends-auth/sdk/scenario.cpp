#include "scenario.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <span>

namespace ulvenard::sdk_stand_in {

namespace {

using nlohmann::json;

std::expected<void, std::string> only_keys(const json& object, std::string_view where,
                                           std::span<const std::string_view> keys) {
    if (!object.is_object())
        return std::unexpected(std::string(where) + " must be an object");
    for (const auto& item : object.items()) {
        bool known = false;
        for (auto key : keys)
            known = known || item.key() == key;
        if (!known)
            return std::unexpected("unknown key \"" + item.key() + "\" in " + std::string(where));
    }
    return {};
}

constexpr std::array<std::string_view, 2> ANSWER_KEYS = {"result", "delay"};
constexpr std::array<std::string_view, 3> LOGIN_KEYS = {"result", "delay", "continuance"};
constexpr std::array<std::string_view, 9> SCENARIO_KEYS = {
    "log",         "initialize",      "platform", "device_id", "login",
    "create_user", "notification_id", "expiry",   "token"};
constexpr std::array<std::string_view, 2> EXPIRY_KEYS = {"after_ticks", "other_user"};
constexpr std::array<std::string_view, 5> TOKEN_KEYS = {"text", "length", "null", "no_record", "copy_result"};

std::expected<Answer, std::string> parse_answer(const json& value, std::string_view where, bool login) {
    std::span<const std::string_view> keys =
        login ? std::span<const std::string_view>(LOGIN_KEYS) : ANSWER_KEYS;
    if (auto checked = only_keys(value, where, keys); !checked)
        return std::unexpected(checked.error());
    Answer answer;
    if (value.contains("result"))
        answer.result = value.at("result").get<EOS_EResult>();
    if (value.contains("delay")) {
        const json& delay = value.at("delay");
        if (delay.is_string() && delay.get<std::string>() == "never")
            answer.delay_ticks.reset();
        else if (delay.is_number_unsigned() && delay.get<std::uint32_t>() >= 1)
            answer.delay_ticks = delay.get<std::uint32_t>();
        else
            return std::unexpected(std::string(where) +
                                   ".delay must be a tick count of at least 1 or \"never\"");
    }
    if (value.contains("continuance"))
        answer.continuance = value.at("continuance").get<bool>();
    return answer;
}

std::expected<Scenario, std::string> parse_object(const json& root) {
    if (auto checked = only_keys(root, "the scenario", SCENARIO_KEYS); !checked)
        return std::unexpected(checked.error());
    Scenario scenario;
    if (root.contains("log"))
        scenario.log_path = root.at("log").get<std::string>();
    if (root.contains("initialize"))
        scenario.initialize_result = root.at("initialize").get<EOS_EResult>();
    if (root.contains("platform"))
        scenario.platform = root.at("platform").get<bool>();
    if (root.contains("device_id")) {
        auto answer = parse_answer(root.at("device_id"), "device_id", false);
        if (!answer)
            return std::unexpected(answer.error());
        scenario.device_id = *answer;
    }
    if (root.contains("login")) {
        const json& login = root.at("login");
        scenario.logins.clear();
        for (const json& item : login.is_array() ? login : json::array({login})) {
            auto answer = parse_answer(item, "login", true);
            if (!answer)
                return std::unexpected(answer.error());
            scenario.logins.push_back(*answer);
        }
        if (scenario.logins.empty())
            return std::unexpected("login needs at least one answer");
    }
    if (root.contains("create_user")) {
        auto answer = parse_answer(root.at("create_user"), "create_user", false);
        if (!answer)
            return std::unexpected(answer.error());
        scenario.create_user = *answer;
    }
    if (root.contains("notification_id"))
        scenario.notification_id = root.at("notification_id").get<EOS_NotificationId>();
    if (root.contains("expiry")) {
        const json& expiries = root.at("expiry");
        for (const json& value : expiries.is_array() ? expiries : json::array({expiries})) {
            if (auto checked = only_keys(value, "expiry", EXPIRY_KEYS); !checked)
                return std::unexpected(checked.error());
            Expiry expiry;
            if (value.contains("after_ticks"))
                expiry.after_ticks = value.at("after_ticks").get<std::uint32_t>();
            if (value.contains("other_user"))
                expiry.other_user = value.at("other_user").get<bool>();
            scenario.expiries.push_back(expiry);
        }
    }
    if (root.contains("token")) {
        const json& value = root.at("token");
        if (auto checked = only_keys(value, "token", TOKEN_KEYS); !checked)
            return std::unexpected(checked.error());
        if (value.contains("text"))
            scenario.token.text = value.at("text").get<std::string>();
        if (value.contains("length"))
            scenario.token.text = token_of_length(value.at("length").get<std::size_t>());
        if (value.contains("null"))
            scenario.token.null_text = value.at("null").get<bool>();
        if (value.contains("no_record"))
            scenario.token.no_record = value.at("no_record").get<bool>();
        if (value.contains("copy_result"))
            scenario.token.copy_result = value.at("copy_result").get<EOS_EResult>();
    }
    return scenario;
}

} // namespace

Scenario Scenario::unreachable() {
    Scenario scenario;
    scenario.device_id.result = EOS_NoConnection;
    scenario.logins = {Answer{.result = EOS_NoConnection}};
    scenario.create_user.result = EOS_NoConnection;
    scenario.token.copy_result = EOS_NoConnection;
    return scenario;
}

std::expected<Scenario, std::string> Scenario::parse(std::string_view json_text) {
    json root = json::parse(json_text, nullptr, false);
    if (root.is_discarded())
        return std::unexpected("the scenario is not valid JSON");
    try {
        return parse_object(root);
    } catch (const json::exception& error) {
        // A value of the wrong type (a text where a code belongs, for example).
        return std::unexpected(std::string("a scenario value has the wrong type: ") + error.what());
    }
}

std::string token_of_length(std::size_t length) {
    static constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < length; ++i)
        text.push_back(ALPHABET[i % ALPHABET.size()]);
    if (length >= 5) {
        text[length / 3] = '.';
        text[2 * length / 3] = '.';
    }
    return text;
}

} // namespace ulvenard::sdk_stand_in
