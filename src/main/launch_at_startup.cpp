#include "main/launch_at_startup.hpp"

#include "config/app_config.hpp"
#include "core/paths.hpp"
#include "core/temp.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace ulvenard::main {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view AUTOSTART_FOLDER = "autostart";
constexpr std::string_view ENTRY_EXTENSION = ".desktop";
constexpr std::string_view ENTRY_GROUP = "[Desktop Entry]";
constexpr std::string_view UNKNOWN_PATH = "unknown path";
// Desktop entries are UTF-8 by definition; anything else is no entry a session would read as ours.
constexpr std::string_view ENTRY_NOT_UTF8 = "The sign-in entry is not UTF-8 text.";

std::unexpected<std::string> change_failed(std::string_view text) {
    return fail(std::string(LAUNCH_AT_STARTUP_FAILED) + std::string(text));
}

bool is_refused_control(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f;
}

// Inside a quoted argument only these four keep a special meaning, and a backslash takes it away.
bool needs_quote_escape(char c) {
    return c == '"' || c == '`' || c == '$' || c == '\\';
}

// The string escapes of every value, applied after the quoting: a reader undoes them first.
void put_string_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The members of the entry's main group that decide what the session starts.
struct EntryKeys {
    std::vector<std::string> exec;
    bool hidden = false;
};

EntryKeys main_group_keys(std::string_view content) {
    EntryKeys keys;
    bool in_group = false;
    bool seen_group = false;
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (line.starts_with('[')) {
            // Only the first group counts, as the session reads it.
            in_group = !seen_group && line == ENTRY_GROUP;
            seen_group = true;
            continue;
        }
        if (!in_group || line.starts_with('#'))
            continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = trim_spaces(line.substr(0, equals));
        std::string_view value = line.substr(equals + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (key == "Exec")
            keys.exec.emplace_back(value);
        else if (key == "Hidden")
            keys.hidden = value == "true";
    }
    return keys;
}

// The entry is read before the executable path is asked for, so a missing entry is "off" even for a
// launcher that cannot find itself.
Result<bool> read_launch_at_startup(const fs::path& entry,
                                    const std::function<Result<fs::path>()>& executable) {
    platform::OsResult<std::string> content = platform::read_file(entry);
    if (!content) {
        if (content.error().is_not_found())
            return false;
        return fail(content.error().text());
    }
    if (!is_valid_utf8(*content))
        return fail(std::string(ENTRY_NOT_UTF8));
    Result<fs::path> program = executable();
    if (!program)
        return fail(std::move(program.error()));
    Result<std::string> expected = autostart_exec_value(*program);
    // No entry the launcher could write names this path, so none can be its own.
    if (!expected)
        return false;
    EntryKeys keys = main_group_keys(*content);
    return !keys.hidden && keys.exec.size() == 1 && keys.exec.front() == *expected;
}

} // namespace

std::string launch_at_startup_text(const fs::path& executable) {
    return "\"" + display_path(executable) + "\"";
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (char c : utf8) {
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) == 0x80)
            continue;
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

Result<fs::path> autostart_entry_path(std::string_view identifier) {
    std::optional<fs::path> config = platform::config_home();
    if (!config)
        return fail(std::string(UNKNOWN_PATH));
    return *config / AUTOSTART_FOLDER / (std::string(identifier) + std::string(ENTRY_EXTENSION));
}

Result<std::string> autostart_exec_value(const fs::path& executable) {
    const std::string& text = executable.native();
    if (!is_valid_utf8(text))
        return fail(std::string(INSTALL_PATH_UNWRITABLE));
    std::string argument = "\"";
    for (char c : text) {
        if (is_refused_control(static_cast<unsigned char>(c)))
            return fail(std::string(INSTALL_PATH_UNWRITABLE));
        if (needs_quote_escape(c))
            argument += '\\';
        // A percent sign is the start of a field code even inside quotes; "%%" is the literal one.
        if (c == '%')
            argument += '%';
        argument += c;
    }
    argument += '"';
    // GLib looks the program up before it turns "%%" back into "%", finds no such file and refuses the
    // whole entry, so a session would start nothing. Such a path is handed as an argument to a program of
    // the system, where the escape is undone before anything runs: env, as the installed menu entry does.
    // env takes an argument holding "=" for a variable to set, so a path with both goes to sh instead.
    std::string command;
    if (text.find('%') != std::string::npos)
        command = text.find('=') == std::string::npos ? "env " : R"(sh -c "exec \"\$0\"" )";
    command += argument;
    std::string value;
    put_string_escaped(value, command);
    return value;
}

Result<std::string> autostart_entry(const fs::path& executable) {
    Result<std::string> exec = autostart_exec_value(executable);
    if (!exec)
        return exec;
    std::string entry;
    entry += ENTRY_GROUP;
    entry += "\nType=Application\nName=";
    entry += config::PRODUCT_NAME;
    entry += "\nExec=" + *exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return entry;
}

Result<void> write_launch_at_startup(const fs::path& entry, const fs::path& executable, bool enabled) {
    if (!enabled) {
        platform::OsResult<void> removed = platform::remove_file(entry);
        if (!removed && !removed.error().is_not_found())
            return change_failed(removed.error().text());
        return {};
    }

    if (utf16_length(launch_at_startup_text(executable)) > LAUNCH_AT_STARTUP_LIMIT)
        return change_failed(INSTALL_PATH_TOO_LONG);
    Result<std::string> content = autostart_entry(executable);
    if (!content)
        return change_failed(content.error());

    fs::path folder = entry.parent_path();
    platform::OsResult<void> made = platform::make_folders(folder);
    if (!made)
        return change_failed(made.error().text());
    // The session may read the entry at any moment: it sees the old one or the new one, never a part.
    Result<TempFile> temp = TempFile::create(folder, ".tmp");
    if (!temp)
        return change_failed(temp.error());
    Result<void> done = temp->write(*content);
    if (done)
        done = temp->sync();
    if (done)
        done = temp->persist(entry);
    if (!done)
        return change_failed(done.error());
    return {};
}

Result<bool> read_launch_at_startup(const fs::path& entry, const fs::path& executable) {
    return read_launch_at_startup(entry, [&]() -> Result<fs::path> { return executable; });
}

Result<void> set_launch_at_startup(const framework::AppHandle& app, bool enabled) {
    Result<fs::path> entry = autostart_entry_path(app.identifier());
    if (!entry)
        return change_failed(entry.error());
    // Turning it off needs no executable path, so a launcher that cannot find itself can still do it.
    if (!enabled)
        return write_launch_at_startup(*entry, {}, false);
    platform::OsResult<fs::path> executable = platform::executable_path();
    if (!executable)
        return change_failed(executable.error().text());
    return write_launch_at_startup(*entry, *executable, true);
}

Result<bool> launch_at_startup_enabled(const framework::AppHandle& app) {
    Result<fs::path> entry = autostart_entry_path(app.identifier());
    if (!entry)
        return fail(std::move(entry.error()));
    return read_launch_at_startup(*entry, []() -> Result<fs::path> {
        platform::OsResult<fs::path> executable = platform::executable_path();
        if (!executable)
            return fail(executable.error().text());
        return *executable;
    });
}

} // namespace ulvenard::main
