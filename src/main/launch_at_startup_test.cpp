/*
 * Tests the autostart entry functions against a fresh temporary folder for each test. Most tests
 * call write_launch_at_startup and read_launch_at_startup directly with an entry path and a
 * launcher path, then check the file bytes. parse_exec is a separate reader of the Exec value, and
 * exec_line_of pulls that value out of a written entry. Together they check that every path the
 * writer accepts reads back as exactly the intended arguments. The last test goes through
 * set_launch_at_startup and launch_at_startup_enabled by pointing XDG_CONFIG_HOME into the
 * temporary folder, and restores the variable at its end.
 */
#include "main/launch_at_startup.hpp"

#include "core/temp.hpp"
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

namespace ulvenard::main {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written, so a "\r" or any other byte in the file reaches the
// comparison unchanged.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent folders so a case can plant an entry before any write. Truncation replaces
// whatever an earlier loop case left.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Gives the same lines autostart_entry produces, with the raw Exec value put in as given, so a
// case differs from a written entry only in its Exec.
std::string entry_with_exec(std::string_view exec) {
    return "[Desktop Entry]\nType=Application\nName=Ulvenard Launcher\nExec=" + std::string(exec) +
           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// The program and arguments that the Exec value of an entry starts, read the way the Desktop Entry rules
// say: the string escapes are undone first, then the value splits at spaces into arguments, each either
// plain or quoted in whole (where a backslash takes the meaning of `"`, backquote, `$` and itself away),
// then the field code "%%" becomes "%". None when the value breaks the rules or holds another field code.
std::optional<std::vector<std::string>> parse_exec(std::string_view value) {
    // First pass, the string escapes. For the path a\b the writer puts "a\\\\b" in the file; this
    // pass gives "a\\b" and the quoting pass then gives a\b. An escape this pass does not know
    // keeps its backslash for the quoting pass.
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        char next = value[++i];
        switch (next) {
        case 's':
            text += ' ';
            break;
        case 'n':
            text += '\n';
            break;
        case 't':
            text += '\t';
            break;
        case 'r':
            text += '\r';
            break;
        case '\\':
            text += '\\';
            break;
        default:
            text += '\\';
            text += next;
        }
    }
    // Second pass: only a space separates arguments, so a tab outside quotes is refused below.
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::string argument;
        if (text[i] == '"') {
            for (++i;; ++i) {
                // A quote that is never closed breaks the rules.
                if (i == text.size())
                    return std::nullopt;
                if (text[i] == '"')
                    break;
                // A backslash removes the meaning of only the four characters; a bare backquote,
                // dollar or backslash inside quotes makes the value invalid.
                if (text[i] == '\\' && i + 1 < text.size() &&
                    std::string_view("\"`$\\").find(text[i + 1]) != std::string_view::npos)
                    ++i;
                else if (text[i] == '`' || text[i] == '$' || text[i] == '\\')
                    return std::nullopt;
                argument += text[i];
            }
            ++i;
            // The closing quote must end the argument, so "a"b is refused.
            if (i < text.size() && text[i] != ' ')
                return std::nullopt;
        } else {
            for (; i < text.size() && text[i] != ' '; ++i) {
                // Any reserved character unquoted refuses the value, so a path with a space or "$"
                // passes only if the writer quoted it.
                if (std::string_view("\t\n\"'\\><~|&;$*?#()`").find(text[i]) != std::string_view::npos)
                    return std::nullopt;
                argument += text[i];
            }
        }
        // Third pass, per argument after unquoting: "100%%" gives "100%", while "%u" or a trailing
        // "%" gives none.
        std::string expanded;
        for (std::size_t k = 0; k < argument.size(); ++k) {
            if (argument[k] != '%') {
                expanded += argument[k];
                continue;
            }
            if (k + 1 == argument.size() || argument[k + 1] != '%')
                return std::nullopt;
            expanded += '%';
            ++k;
        }
        arguments.push_back(std::move(expanded));
    }
    return arguments;
}

std::string exec_line_of(const std::string& entry) {
    // The value of the first Exec line. The leading "\n" skips a key that merely ends in Exec, and
    // 6 is the length of "\nExec=". With no newline after it, substr takes the rest of the text.
    std::size_t at = entry.find("\nExec=");
    if (at == std::string::npos)
        return {};
    at += 6;
    return entry.substr(at, entry.find('\n', at) - at);
}

// m_launcher is only ever used as text here: nothing runs it or looks for it on disk, so it need
// not exist.
class LaunchAtStartup : public ::testing::Test {
protected:
    TempFolder m_root = TempFolder::create(platform::temp_folder(), "autostart-test-").value();
    // None of the folders on this path exist when a test starts.
    fs::path m_entry = m_root.path() / "config" / "autostart" / "com.ulvenard.launcher.desktop";
    fs::path m_launcher = "/opt/ulvenard/ulvenard-launcher";
};

TEST_F(LaunchAtStartup, EnableWritesExactlyTheEntryAndReadsItBack) {
    // False, not an error: the entry file does not exist yet.
    EXPECT_EQ(read_launch_at_startup(m_entry, m_launcher), Result<bool>(false));
    ASSERT_TRUE(write_launch_at_startup(m_entry, m_launcher, true));
    EXPECT_EQ(read_text(m_entry), "[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=Ulvenard Launcher\n"
                                  "Exec=\"/opt/ulvenard/ulvenard-launcher\"\n"
                                  "Terminal=false\n"
                                  "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(read_launch_at_startup(m_entry, m_launcher), Result<bool>(true));
    // Enabling again, when it already is, answers the same and leaves one entry and no temporary file.
    ASSERT_TRUE(write_launch_at_startup(m_entry, m_launcher, true));
    // The write goes through a ".tmp" file renamed onto the entry, so after success only the
    // entry's own name is left.
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(m_entry.parent_path()))
        names.push_back(item.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"com.ulvenard.launcher.desktop"});
    // The launcher moved elsewhere: no longer its entry until enabled again.
    EXPECT_EQ(read_launch_at_startup(m_entry, "/opt/elsewhere/ulvenard-launcher"), Result<bool>(false));
}

TEST_F(LaunchAtStartup, DisableRemovesTheEntryAndAMissingOneIsSuccess) {
    // Neither the entry nor any folder on its way exists: success, and nothing is created.
    ASSERT_TRUE(write_launch_at_startup(m_entry, m_launcher, false));
    // Disabling only calls remove_file, whose not-found counts as success, so no folder is made.
    EXPECT_FALSE(fs::exists(m_root.path() / "config"));

    ASSERT_TRUE(write_launch_at_startup(m_entry, m_launcher, true));
    ASSERT_TRUE(write_launch_at_startup(m_entry, m_launcher, false));
    EXPECT_FALSE(fs::exists(m_entry));
    // Removing the entry leaves its folder in place.
    EXPECT_TRUE(fs::is_directory(m_entry.parent_path()));
    ASSERT_TRUE(write_launch_at_startup(m_entry, m_launcher, false));
    EXPECT_EQ(read_launch_at_startup(m_entry, m_launcher), Result<bool>(false));
}

// Each case is read as not ours, then enabling must replace it whole, since the rename puts the
// new file over it.
TEST_F(LaunchAtStartup, OnlyTheExactEntryCountsAndEnableOverwritesTheOthers) {
    struct Case {
        std::string name;
        std::string content;
    };
    // Two Exec keys fail the size check of exactly one. An Exec after a second group is skipped
    // because only the first group counts. Unquoted and other-case paths differ from the expected
    // string byte for byte.
    const std::vector<Case> cases = {
        {"another path", entry_with_exec("\"/opt/other/ulvenard-launcher\"")},
        {"the right path unquoted", entry_with_exec("/opt/ulvenard/ulvenard-launcher")},
        {"the right path with arguments", entry_with_exec("\"/opt/ulvenard/ulvenard-launcher\" --hidden")},
        {"in other letter case", entry_with_exec("\"/opt/Ulvenard/ulvenard-launcher\"")},
        {"a hidden entry", entry_with_exec("\"/opt/ulvenard/ulvenard-launcher\"") + "Hidden=true\n"},
        {"two Exec keys", entry_with_exec("\"/opt/ulvenard/ulvenard-launcher\"") + "Exec=/bin/true\n"},
        {"Exec outside the main group",
         "[Desktop Entry]\nType=Application\n[Desktop Action x]\nExec=\"/opt/ulvenard/ulvenard-launcher\"\n"},
        {"no Exec at all", "[Desktop Entry]\nType=Application\nName=Something\n"},
        {"an empty file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(m_entry, c.content);
        EXPECT_EQ(read_launch_at_startup(m_entry, m_launcher), Result<bool>(false));
        ASSERT_TRUE(write_launch_at_startup(m_entry, m_launcher, true));
        EXPECT_EQ(read_launch_at_startup(m_entry, m_launcher), Result<bool>(true));
    }
    // Spaces around the equals sign do not count, as the rules say.
    write_text(m_entry, "# mine\n[Desktop Entry]\nExec =  \"/opt/ulvenard/ulvenard-launcher\"\n");
    // The comment line comes before any group and is skipped. The key is trimmed on both sides and
    // the value only on its left.
    EXPECT_EQ(read_launch_at_startup(m_entry, m_launcher), Result<bool>(true));
}

TEST_F(LaunchAtStartup, AnEntryThatCannotBeReadIsAnError) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"a folder", [](const fs::path& entry) { fs::create_directories(entry); }},
        {"a FIFO",
         [](const fs::path& entry) {
             fs::create_directories(entry.parent_path());
             // The test needs the read of a FIFO to fail rather than wait for a writer.
             ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
         }},
        {"not UTF-8", [](const fs::path& entry) { write_text(entry, "[Desktop Entry]\nName=\xff\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate root per case, so the folder or FIFO of one case does not stand in the way of
        // the next.
        TempFolder root = TempFolder::create(platform::temp_folder(), "autostart-test-").value();
        fs::path entry = root.path() / "autostart" / "com.ulvenard.launcher.desktop";
        c.make(entry);
        EXPECT_FALSE(read_launch_at_startup(entry, m_launcher));
    }
    // A folder on the way that is a file is as good as missing.
    write_text(m_root.path() / "plain", "x");
    // The expected answer is false, so read_file's error for a path under a plain file must count
    // as not found.
    EXPECT_EQ(read_launch_at_startup(m_root.path() / "plain" / "entry.desktop", m_launcher),
              Result<bool>(false));
}

// The quoted text is the path plus two quote units: "/" and 256 letters make 257 + 2 = 259 and are
// written, one letter more makes 260 and is refused.
TEST_F(LaunchAtStartup, QuotedPathLimitIs259Utf16Units) {
    struct Case {
        std::string name;
        std::string path;
        std::size_t units; // of the quoted text
        bool written;
    };
    // The quotes take two units; a character outside the Basic Multilingual Plane takes two, one in it
    // takes one however many bytes it has in UTF-8.
    const std::vector<Case> cases = {
        {"a path of 257 units", "/" + std::string(256, 'a'), 259, true},
        {"a path of 258 units", "/" + std::string(257, 'a'), 260, false},
        {"257 units with a supplementary character", "/" + std::string(254, 'a') + "\xF0\x9F\x98\x80", 259,
         true},
        {"258 units with a supplementary character", "/" + std::string(255, 'a') + "\xF0\x9F\x98\x80", 260,
         false},
        {"257 units, one of them two bytes long", "/" + std::string(255, 'a') + "\xC3\xA9", 259, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with no entry, so a refused case can show that nothing was created.
        fs::remove(m_entry);
        EXPECT_EQ(utf16_length(launch_at_startup_text(c.path)), c.units);
        Result<void> done = write_launch_at_startup(m_entry, c.path, true);
        if (c.written) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(read_launch_at_startup(m_entry, c.path), Result<bool>(true));
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(),
                      "Could not change launch at sign-in. The launcher install path is too long.");
            EXPECT_FALSE(fs::exists(m_entry));
        }
    }
}

// Each path must read back as ours and parse to exactly the program that autostart_exec_value
// chose for it.
TEST_F(LaunchAtStartup, AnyPathRoundTripsAndTheExecLineNamesExactlyThatProgram) {
    const std::vector<std::string> paths = {
        "/opt/ulvenard/ulvenard-launcher",
        "/home/a player/Ulvenard Launcher/ulvenard-launcher",
        "/opt/\"quoted\"/ulvenard-launcher",
        "/opt/100%/%u %f %%/ulvenard-launcher",
        "/opt/100%=all/a=b/ulvenard-launcher",
        "/opt/$HOME/${PATH}/ulvenard-launcher",
        "/opt/back\\slash\\\\/ulvenard-launcher",
        "/opt/`touch pwned`/$(id)/ulvenard-launcher",
        "/opt/line\nfeed/tab\there/cr\rhere/ulvenard-launcher",
        "/opt/' ; & | < > * ? # ~ ( )/ulvenard-launcher",
        "/opt/\\s\\n/ulvenard-launcher",
        "/opt/caf\xC3\xA9/\xE6\xB8\xB8\xE6\x88\xB2/ulvenard-launcher",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(write_launch_at_startup(m_entry, path, true));
        EXPECT_EQ(read_launch_at_startup(m_entry, path), Result<bool>(true));
        std::string entry = read_text(m_entry);
        // The entry stays one line per key: nothing of the path can add a key or a group.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 6);
        std::optional<std::vector<std::string>> argv = parse_exec(exec_line_of(entry));
        ASSERT_TRUE(argv);
        // GLib finds no program named with "%%", so such a path is the argument of a program that starts
        // it: env, or sh where env would take the path for a variable to set.
        std::vector<std::string> expected = {path};
        // For "/opt/100%=all/..." the file holds sh -c "exec \"\$0\"" and then the quoted path.
        // After the escapes are undone, that is the argument exec "$0" followed by the path.
        if (path.find('%') != std::string::npos && path.find('=') != std::string::npos)
            expected = {"sh", "-c", "exec \"$0\"", path};
        else if (path.find('%') != std::string::npos)
            expected = {"env", path};
        EXPECT_EQ(*argv, expected);
    }
}

TEST_F(LaunchAtStartup, APathTheEntryCannotCarryIsRefused) {
    // The first path fails the UTF-8 check; the other three hold bytes that is_refused_control
    // rejects, so each fails before any file is touched.
    for (const std::string& path :
         {std::string("/opt/\xff/ulvenard-launcher"), std::string("/opt/bell\x07/ulvenard-launcher"),
          std::string("/opt/escape\x1b[0m/ulvenard-launcher"),
          std::string("/opt/delete\x7f/ulvenard-launcher")}) {
        SCOPED_TRACE(path);
        Result<void> done = write_launch_at_startup(m_entry, path, true);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), std::string(LAUNCH_AT_STARTUP_FAILED) + std::string(INSTALL_PATH_UNWRITABLE));
        EXPECT_FALSE(fs::exists(m_entry));
        // False because no entry was written.
        EXPECT_EQ(read_launch_at_startup(m_entry, path), Result<bool>(false));
    }
}

TEST_F(LaunchAtStartup, AFailedWriteKeepsTheOldEntryAndSaysWhy) {
    ASSERT_TRUE(write_launch_at_startup(m_entry, m_launcher, true));
    std::string before = read_text(m_entry);
    // A folder where the entry goes: the rename cannot replace it.
    fs::path blocked = m_root.path() / "blocked" / "com.ulvenard.launcher.desktop";
    // A non-empty folder sits at the entry's name, so the rename cannot replace it.
    fs::create_directories(blocked / "inside");
    Result<void> done = write_launch_at_startup(blocked, m_launcher, true);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(LAUNCH_AT_STARTUP_FAILED)) << done.error();
    // Only that folder remains, so the failed write left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(blocked.parent_path()), fs::directory_iterator()), 1);
    // Disabling fails too: removing a non-empty folder is an error other than not found.
    done = write_launch_at_startup(blocked, m_launcher, false);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(LAUNCH_AT_STARTUP_FAILED)) << done.error();

    // The autostart folder's place is taken by a file.
    write_text(m_root.path() / "file-config" / "autostart", "x");
    done =
        write_launch_at_startup(m_root.path() / "file-config" / "autostart" / "e.desktop", m_launcher, true);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(LAUNCH_AT_STARTUP_FAILED)) << done.error();
    // Failures under other paths leave the first entry untouched.
    EXPECT_EQ(read_text(m_entry), before);
}

// The command's own work: the entry in $XDG_CONFIG_HOME/autostart for the running executable.
TEST_F(LaunchAtStartup, TheCommandUsesTheConfigFolderAndTheRunningExecutable) {
    fs::path config = m_root.path() / "xdg-config";
    // Saved so the variable can be put back, or removed, once the test ends.
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    // The test relies on platform::config_home following this variable.
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", config.c_str(), 1), 0);
    auto app =
        framework::AppHandle::create({"com.ulvenard.launcher", "0.4.3-alpha"}, [](std::function<void()>) {});

    // False: no entry exists in the new config folder yet.
    EXPECT_EQ(launch_at_startup_enabled(app), Result<bool>(false));
    ASSERT_TRUE(set_launch_at_startup(app, true));
    fs::path entry = config / "autostart" / "com.ulvenard.launcher.desktop";
    // The running test binary is the path executable_path is expected to return, so the written
    // entry must match the value built for it.
    fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(read_text(entry), entry_with_exec(autostart_exec_value(self).value()));
    EXPECT_EQ(launch_at_startup_enabled(app), Result<bool>(true));
    ASSERT_TRUE(set_launch_at_startup(app, false));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(launch_at_startup_enabled(app), Result<bool>(false));

    if (previous)
        ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

} // namespace
} // namespace ulvenard::main
