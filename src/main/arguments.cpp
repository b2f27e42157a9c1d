/*
 * Reads typed values out of the JSON argument object of a page command. Every public reader first
 * finds its key through member, then checks the JSON type and converts, and every failure is built
 * by argument_error from the command, the key and a reason. Required readers fail only when the
 * key is missing or holds the wrong type, so a present null fails as a wrong type. Optional
 * readers give none for a missing key and for null alike. Paths go through to_path and versions
 * through parse_version, so the required and optional variants share the same checks.
 */
#include "main/arguments.hpp"

#include "framework/errors.hpp"

namespace ulvenard::main {

namespace {

using framework::argument_error;
using framework::invalid_type_reason;

// The member, or null when the arguments are not an object or lack the key.
const Json* member(const Json& args, std::string_view key) {
    // An argument value that is an array, a string or null counts as lacking every key, so a
    // required key is reported as missing rather than the whole value as mistyped.
    if (!args.is_object())
        return nullptr;
    auto found = args.find(key);
    // The pointer points into args and is used right away by each caller, before args could
    // change.
    return found == args.end() ? nullptr : &*found;
}

std::unexpected<std::string> missing(std::string_view command, std::string_view key) {
    return fail(argument_error(command, key, framework::missing_key_reason(command, key)));
}

std::unexpected<std::string> wrong_type(std::string_view command, std::string_view key, const Json& found,
                                        std::string_view expected) {
    // The expected phrase, such as "a string", is passed as given to invalid_type_reason together
    // with the value found.
    return fail(argument_error(command, key, invalid_type_reason(found, expected)));
}

Result<core::Version> parse_version(const Json& value, std::string_view command, std::string_view key) {
    if (!value.is_string())
        return wrong_type(command, key, value, "a string");
    // A parse failure keeps the parser's own text as the reason, so the error names the command
    // and the key and then says why.
    Result<core::Version> version = core::Version::parse(value.get_ref<const std::string&>());
    if (!version)
        return fail(argument_error(command, key, version.error()));
    return version;
}

// A path is handed to the operating system as a C string, which would end at the first NUL and name
// another file than the page sent.
Result<std::filesystem::path> to_path(std::string text, std::string_view command, std::string_view key) {
    // For example, the text "game\0.exe" would reach the system as "game".
    if (text.find('\0') != std::string::npos)
        return fail(argument_error(command, key, PATH_HOLDS_NUL));
    return std::filesystem::path(std::move(text));
}

std::string unknown_action_reason(std::string_view text) {
    // For the text "fix" and two accepted names a and b, the reason reads: unknown variant `fix`,
    // expected one of `a`, `b`.
    std::string reason = "unknown variant `" + std::string(text) + "`, expected one of ";
    bool first = true;
    for (std::string_view name : install::INSTALLATION_ACTION_TEXTS) {
        // The flag puts a separator only between names, never before the first one.
        if (!first)
            reason += ", ";
        reason += "`" + std::string(name) + "`";
        first = false;
    }
    return reason;
}

} // namespace

Result<std::filesystem::path> read_path(const Json& args, std::string_view command, std::string_view key) {
    // read_text has already rejected a missing key and a non-string, so only the NUL check remains
    // here.
    Result<std::string> text = read_text(args, command, key);
    if (!text)
        return fail(std::move(text.error()));
    return to_path(std::move(*text), command, key);
}

Result<std::optional<std::filesystem::path>> read_optional_path(const Json& args, std::string_view command,
                                                                std::string_view key) {
    const Json* value = member(args, key);
    // An empty string is not treated like null; it becomes an empty path.
    if (value == nullptr || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        return wrong_type(command, key, *value, "a string");
    // The string is copied out because to_path takes it by value and moves it into the path.
    Result<std::filesystem::path> path = to_path(value->get<std::string>(), command, key);
    if (!path)
        return fail(std::move(path.error()));
    return std::optional<std::filesystem::path>(std::move(*path));
}

Result<std::string> read_text(const Json& args, std::string_view command, std::string_view key) {
    const Json* value = member(args, key);
    // Only a missing key counts as missing; a null value goes on to the type check and fails
    // there.
    if (value == nullptr)
        return missing(command, key);
    if (!value->is_string())
        return wrong_type(command, key, *value, "a string");
    return value->get<std::string>();
}

Result<bool> read_boolean(const Json& args, std::string_view command, std::string_view key) {
    const Json* value = member(args, key);
    if (value == nullptr)
        return missing(command, key);
    if (!value->is_boolean())
        return wrong_type(command, key, *value, "a boolean");
    return value->get<bool>();
}

Result<std::optional<bool>> read_optional_boolean(const Json& args, std::string_view command,
                                                  std::string_view key) {
    const Json* value = member(args, key);
    // A missing key and null both give none, while any other non-boolean, such as 0 or "true",
    // fails.
    if (value == nullptr || value->is_null())
        return std::nullopt;
    if (!value->is_boolean())
        return wrong_type(command, key, *value, "a boolean");
    return value->get<bool>();
}

Result<core::Version> read_version(const Json& args, std::string_view command, std::string_view key) {
    const Json* value = member(args, key);
    if (value == nullptr)
        return missing(command, key);
    // Null reaches parse_version here and fails as "not a string"; only read_optional_version lets
    // it through.
    return parse_version(*value, command, key);
}

Result<std::optional<core::Version>> read_optional_version(const Json& args, std::string_view command,
                                                           std::string_view key) {
    const Json* value = member(args, key);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    Result<core::Version> version = parse_version(*value, command, key);
    if (!version)
        return fail(std::move(version.error()));
    return std::optional<core::Version>(std::move(*version));
}

Result<Json> read_member(const Json& args, std::string_view command, std::string_view key) {
    const Json* value = member(args, key);
    if (value == nullptr)
        return missing(command, key);
    // Returns a copy of the member, so the caller's value stays valid independently of args.
    return *value;
}

Result<install::InstallationAction> read_installation_action(const Json& args, std::string_view command,
                                                             std::string_view key) {
    const Json* value = member(args, key);
    if (value == nullptr)
        return missing(command, key);
    // The name alone, or the name as the one key of an object whose value is null: the two ways an
    // enumeration without data is written.
    const std::string* name = nullptr;
    const Json* data = nullptr;
    if (value->is_object()) {
        // Objects such as {} or {"a": null, "b": null} are rejected before any name is looked at.
        if (value->size() != 1)
            return fail(argument_error(command, key,
                                       framework::invalid_value_reason(*value, "map with a single key")));
        name = &value->begin().key();
        data = &value->begin().value();
    } else if (value->is_string()) {
        name = &value->get_ref<const std::string&>();
    } else {
        return wrong_type(command, key, *value, "string or map");
    }
    // The name is checked before the data, so {"bogus": 5} reports an unknown variant rather than
    // a wrong type.
    std::optional<install::InstallationAction> action = install::parse_installation_action(*name);
    if (!action)
        return fail(argument_error(command, key, unknown_action_reason(*name)));
    // {"repair": null} is accepted, while {"repair": {}} fails because its value is not null.
    if (data != nullptr && !data->is_null())
        return wrong_type(command, key, *data, "null");
    return *action;
}

} // namespace ulvenard::main
