/*
 * Builds the framework's user-facing error texts by string concatenation, inserting the names it
 * is given as they are, between backticks or quotes. The argument errors compose: argument_error
 * wraps a reason from missing_key_reason, invalid_type_reason or invalid_value_reason. The last
 * two describe the offending value through describe_found. The task and command failure texts
 * append a quoted message only when one is given.
 */
#include "framework/errors.hpp"

namespace ulvenard::framework {

std::string command_not_found_error(std::string_view command) {
    return "Command `" + std::string(command) + "` not found.";
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_type_reason(const Json& found, std::string_view expected) {
    return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string invalid_value_reason(const Json& found, std::string_view expected) {
    return "invalid value: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string describe_found(const Json& found) {
    // Each JSON kind maps to the word the reasons use; numbers are printed with dump, so 5 gives
    // "integer `5`" and 1.5 gives "floating point `1.5`".
    switch (found.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (found.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    // Signed and unsigned share one wording, so -1 and 18446744073709551615 both read as an
    // integer.
    case Json::value_t::number_unsigned:
        return "integer `" + found.dump() + "`";
    case Json::value_t::number_float:
        return "floating point `" + found.dump() + "`";
    case Json::value_t::string:
        // Written as JSON, so quotes and control characters inside the text stay visible and inert.
        return "string " + found.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    case Json::value_t::discarded:
        break;
    }
    // Reached only for a discarded value.
    return "nothing";
}

std::string missing_state_error(std::string_view command, std::string_view field) {
    return "state not managed for field `" + std::string(field) + "` on command `" + std::string(command) +
           "`.";
}

std::string unanswered_error(std::string_view command) {
    return "The command `" + std::string(command) + "` ended without an answer.";
}

std::string task_failed_error(std::uint64_t task, std::optional<std::string_view> message) {
    std::string text = "task " + std::to_string(task) + " failed";
    // The message is inserted as given between quotes; task 7 with "disk on fire" gives: task 7
    // failed with message "disk on fire".
    if (message)
        text += " with message \"" + std::string(*message) + "\"";
    return text;
}

// Same shape as task_failed_error, but it names the command in backticks instead of a task number.
std::string command_failed_error(std::string_view command, std::optional<std::string_view> message) {
    std::string text = "command `" + std::string(command) + "` failed";
    if (message)
        text += " with message \"" + std::string(*message) + "\"";
    return text;
}

std::string task_cancelled_error(std::uint64_t task) {
    return "task " + std::to_string(task) + " was cancelled";
}

} // namespace ulvenard::framework
