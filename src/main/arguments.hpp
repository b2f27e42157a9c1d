#pragma once
// The argument readers of the page's commands. Each reads one key of a call's argument object and fails
// with the framework's argument error, which names the key and the command and ends with the reason.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/semver.hpp"
#include "framework/call.hpp"
#include "install/installation_action.hpp"

namespace ulvenard::main {

using framework::Json;

// The reason of the argument error for a path whose text holds a NUL character.
inline constexpr std::string_view PATH_HOLDS_NUL = "the path holds a NUL character";

// A JSON string, the empty one included, taken as a path without change. Missing, not a string, or a
// text holding NUL fails.
Result<std::filesystem::path> read_path(const Json& args, std::string_view command, std::string_view key);
// As read_path; a missing key or null gives none.
Result<std::optional<std::filesystem::path>> read_optional_path(const Json& args, std::string_view command,
                                                                std::string_view key);
Result<std::string> read_text(const Json& args, std::string_view command, std::string_view key);
// JSON true or false; null is no boolean.
Result<bool> read_boolean(const Json& args, std::string_view command, std::string_view key);
Result<std::optional<bool>> read_optional_boolean(const Json& args, std::string_view command,
                                                  std::string_view key);
// A string that parses as a semantic version; the parser's own text says why one does not.
Result<core::Version> read_version(const Json& args, std::string_view command, std::string_view key);
Result<std::optional<core::Version>> read_optional_version(const Json& args, std::string_view command,
                                                           std::string_view key);
// The member as it is, of any type, null included; only a missing key fails. For arguments whose body reads
// them itself.
Result<Json> read_member(const Json& args, std::string_view command, std::string_view key);
// One of "location", "select", "repair", "uninstall", "latest", exactly, or an object whose one key is
// such a name and whose value is null.
Result<install::InstallationAction> read_installation_action(const Json& args, std::string_view command,
                                                             std::string_view key);

} // namespace ulvenard::main
