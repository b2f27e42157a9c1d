#pragma once
// The framework's own error texts: unknown commands, arguments that can't be read, managed state that is
// missing, calls dropped unanswered, and the runtime's description of a task that failed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/call.hpp"

namespace ulvenard::framework {

// "Command `NAME` not found."
std::string command_not_found_error(std::string_view command);

// "invalid args `KEY` for command `COMMAND`: " + reason. The one form of every argument error.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// Reasons for argument_error.
// "command COMMAND missing required key KEY"
std::string missing_key_reason(std::string_view command, std::string_view key);
// "invalid type: " + describe_found(found) + ", expected " + expected
std::string invalid_type_reason(const Json& found, std::string_view expected);
// "invalid value: " + describe_found(found) + ", expected " + expected
std::string invalid_value_reason(const Json& found, std::string_view expected);

// What a JSON value is, as the reasons name it: "null", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"text\"", "sequence", "map".
std::string describe_found(const Json& found);

// A managed state that a command needs and that was never registered.
std::string missing_state_error(std::string_view command, std::string_view field);

// The answer of a call that was dropped without one.
std::string unanswered_error(std::string_view command);

// The runtime's text for a task whose work ended by a fault: it names the task by number and quotes the
// fault's message when there is one.
std::string task_failed_error(std::uint64_t task, std::optional<std::string_view> message);
std::string task_cancelled_error(std::uint64_t task);

// The same for a command answered on the UI thread, whose work runs in no task.
std::string command_failed_error(std::string_view command, std::optional<std::string_view> message);

} // namespace ulvenard::framework
