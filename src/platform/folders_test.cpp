/*
 * Checks the per-user folder lookups and the executable path against a controlled environment.
 * EnvScope changes variables for a single case and restores their earlier values when it is
 * destroyed, so every case starts from the process's own environment. Each case sets HOME to a
 * fixed absolute path, which makes the fallback paths below home predictable text. The executable
 * cases build real files in a private temporary folder and pass their device and inode numbers as
 * the running file's identity.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

namespace ulvenard::platform {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one scope and puts the old values back afterwards.
class EnvScope {
public:
    // Puts back each variable changed in the scope; one that was unset before is unset again.
    ~EnvScope() {
        for (const auto& [name, old] : m_saved) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const char* value) {
        // Only the first set of a name records its old value, so setting the same name twice still
        // restores the value from before the scope.
        if (!m_saved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            // nullopt marks a variable that did not exist, which differs from one set to an empty
            // string.
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }

private:
    // Old value of each variable set in this scope, keyed by name.
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST(Folders, XdgFoldersFollowTheBaseDirectoryRules) {
    using Getter = std::optional<fs::path> (*)();
    struct Case {
        const char* variable;
        Getter get;
        const char* value; // nullptr: unset
        std::optional<std::string> expected;
    };
    // Relative and empty values both fail the leading-slash check, so with HOME=/home/player an
    // ignored XDG_DATA_HOME gives /home/player/.local/share. XDG_RUNTIME_DIR has no fallback, so
    // unset and "run" both give nothing.
    const Case cases[] = {
        {"XDG_DATA_HOME", data_home, "/xdg/data", "/xdg/data"},
        {"XDG_DATA_HOME", data_home, nullptr, "/home/player/.local/share"},
        // Relative and empty values are invalid and ignored.
        {"XDG_DATA_HOME", data_home, "relative/data", "/home/player/.local/share"},
        {"XDG_DATA_HOME", data_home, "", "/home/player/.local/share"},
        {"XDG_CONFIG_HOME", config_home, "/xdg/config", "/xdg/config"},
        {"XDG_CONFIG_HOME", config_home, nullptr, "/home/player/.config"},
        {"XDG_STATE_HOME", state_home, "/xdg/state", "/xdg/state"},
        {"XDG_STATE_HOME", state_home, nullptr, "/home/player/.local/state"},
        {"XDG_RUNTIME_DIR", runtime_folder, "/run/user/1000", "/run/user/1000"},
        {"XDG_RUNTIME_DIR", runtime_folder, nullptr, std::nullopt},
        {"XDG_RUNTIME_DIR", runtime_folder, "run", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
        EnvScope env;
        // HOME is fixed first, so every fallback path is known text.
        env.set("HOME", "/home/player");
        env.set(c.variable, c.value);
        auto folder = c.get();
        ASSERT_EQ(folder.has_value(), c.expected.has_value());
        if (folder) {
            EXPECT_EQ(folder->string(), *c.expected);
        }
    }
}

TEST(Folders, HomeFallsBackToThePasswordDatabase) {
    passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    EnvScope env;
    // Cleared so that data_home falls back to the folder below home.
    env.set("XDG_DATA_HOME", nullptr);
    // Unset, empty and relative HOME all fail the absolute check, so home_folder must read the
    // password entry, and data_home must build on that entry.
    for (const char* home : {static_cast<const char*>(nullptr), "", "not/absolute"}) {
        SCOPED_TRACE(home ? home : "(unset)");
        env.set("HOME", home);
        EXPECT_EQ(home_folder(), fs::path(entry->pw_dir));
        EXPECT_EQ(data_home(), fs::path(entry->pw_dir) / ".local/share");
    }
}

TEST(Folders, TempFolderIsTmpdirOrTmp) {
    EnvScope env;
    env.set("TMPDIR", "/scratch");
    EXPECT_EQ(temp_folder(), "/scratch");
    // A relative TMPDIR is ignored just like an unset one.
    env.set("TMPDIR", "scratch");
    EXPECT_EQ(temp_folder(), "/tmp");
    env.set("TMPDIR", nullptr);
    EXPECT_EQ(temp_folder(), "/tmp");
}

TEST(Folders, ExecutablePathNamesThisTestProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_TRUE(path->is_absolute());
    // Holds only while the test binary is named platform_tests.
    EXPECT_EQ(path->filename(), "platform_tests");
    // equivalent compares the files themselves, so the returned path must reach the running
    // binary.
    EXPECT_TRUE(fs::equivalent(*path, "/proc/self/exe"));
}

// What /proc/self/exe reads once the running file lost its name, with real files standing for the running
// launcher and for what an upgrade put in its place.
TEST(Folders, AReplacedExecutableIsFoundAtItsInstalledPath) {
    std::string pattern = (fs::temp_directory_path() / "executable-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    // Writes the file's own name as its content and returns its device and inode, taken while the
    // name still points to it.
    auto make_file = [&](const std::string& name) {
        std::ofstream(root / name) << name;
        struct stat status {};
        EXPECT_EQ(::stat((root / name).c_str(), &status), 0);
        return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                            static_cast<std::uint64_t>(status.st_ino)};
    };
    // Made the way an upgrade makes it: the new file renamed over the running one.
    auto replace = [&](const std::string& name) {
        // The identity is taken before the rename, so it belongs to the file that the rename then
        // replaces; the name afterwards holds a different inode.
        FileIdentity running = make_file(name);
        make_file(name + ".new");
        fs::rename(root / (name + ".new"), root / name);
        return running;
    };
    const std::string deleted = " (deleted)";

    struct Case {
        const char* name;
        std::string link;
        FileIdentity running;
        std::optional<fs::path> expected; // empty: ENOENT
    };
    const FileIdentity untouched = make_file("untouched");
    const FileIdentity odd_name = make_file("named so (deleted)");
    const FileIdentity gone = make_file("gone");
    // Removed after its identity is taken, so nothing takes its name.
    fs::remove(root / "gone");
    const FileIdentity folder = make_file("now a folder");
    fs::remove(root / "now a folder");
    // A folder now holds the name, which is not a regular file, so the lookup must fail with
    // ENOENT.
    fs::create_directory(root / "now a folder");
    // In the fourth case only one suffix is stripped: "odd (deleted) (deleted)" gives "odd
    // (deleted)", where the replacement now lives. In the second case the path ends with the
    // suffix, but stat on it finds the running file, so the path stays whole.
    const std::vector<Case> cases = {
        {"a file that still has its name", (root / "untouched").string(), untouched, root / "untouched"},
        {"a running file whose own name ends so", (root / "named so (deleted)").string(), odd_name,
         root / "named so (deleted)"},
        {"replaced while it runs", (root / "launcher").string() + deleted, replace("launcher"),
         root / "launcher"},
        {"replaced, its own name ending so", (root / "odd (deleted)").string() + deleted,
         replace("odd (deleted)"), root / "odd (deleted)"},
        {"removed and not replaced", (root / "gone").string() + deleted, gone, std::nullopt},
        {"a folder where it was", (root / "now a folder").string() + deleted, folder, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OsResult<fs::path> path = installed_executable_path(c.link, c.running);
        if (c.expected) {
            ASSERT_TRUE(path) << path.error().text();
            EXPECT_EQ(*path, *c.expected);
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().code, ENOENT);
        }
    }
    // Reached only when no ASSERT above ended the test early.
    fs::remove_all(root);
}

} // namespace
} // namespace ulvenard::platform
