// Another user's managed folder, or another user's build in the launcher's own, which only the superuser
// can make: an uninstall, a repair and a rolling update each refuse it as lying outside the managed
// folder, and a switch into that folder refuses to adopt it, before anything moves, so its owner keeps
// reaching the files.

#include "install/activate.hpp"
#include "install/archive.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "install/play.hpp"
#include "install/repair.hpp"
#include "install/verify.hpp"
#include "platform/process.hpp"
#include "support/install_exports.hpp"
#include "support/root.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::BuildLocation;
using testing::make_export;
using testing::names_in;
using testing::read_bytes;
using testing::tree_of;
using testing::version;

const std::string OUTSIDE(OUTSIDE_MANAGED_FOLDER);
const std::string NOT_ADOPTED(NOT_A_REGULAR_MANAGED_FOLDER);

class OtherUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "only the superuser can give a folder to another user";
        make_export(m_archive / "1.0.0");
        make_export(m_archive / "1.1.0");
        auto installed =
            switch_release(m_game, context(), m_archive, version("1.0.0"), m_at.location(), false);
        ASSERT_TRUE(installed) << installed.error();
        m_build = m_at.managed() / "1.0.0";
    }

    SwitchContext context() {
        return SwitchContext{[this]() -> Result<fs::path> { return m_at.record(); },
                             []() -> Result<fs::path> { return fail("No patch tool here."); }};
    }

    struct Refused {
        std::string name;
        std::function<Result<void>()> action;
        std::string text;
    };

    // Each action in turn; after each, the record, the managed folder and the build are as they were.
    void expect_refused(const std::vector<Refused>& actions) {
        const std::string record = read_bytes(m_at.record());
        const auto names = names_in(m_at.managed());
        const auto tree = tree_of(m_build);
        for (const auto& [name, action, text] : actions) {
            SCOPED_TRACE(name);
            EXPECT_EQ(action(), fail(text));
            EXPECT_EQ(read_bytes(m_at.record()), record);
            EXPECT_EQ(names_in(m_at.managed()), names);
            EXPECT_EQ(tree_of(m_build), tree);
        }
    }

    Result<void> uninstall() { return uninstall_installation(m_at.record(), m_build); }
    Result<void> repair() {
        return repair_installation(m_at.record(), m_build,
                                   RepairSources{"/nonexistent/butler", Downloader(), {}, {}});
    }
    Result<void> switch_to_newer() {
        auto switched =
            switch_release(m_game, context(), m_archive, version("1.1.0"), m_at.location(), false);
        if (!switched)
            return fail(switched.error());
        return {};
    }

    BuildLocation m_at;
    fs::path m_archive = m_at.base() / "archive";
    fs::path m_build;
    Game m_game;
};

TEST_F(OtherUser, AsRootItsManagedFolderIsNeitherUninstalledNorRepairedNorSwitchedInto) {
    ulvenard::testing::give_to_nobody(m_at.managed());
    expect_refused({{"uninstall", [this] { return uninstall(); }, OUTSIDE},
                    {"repair", [this] { return repair(); }, OUTSIDE},
                    {"switch", [this] { return switch_to_newer(); }, NOT_ADOPTED}});
}

TEST_F(OtherUser, AsRootItsBuildInTheLaunchersFolderIsNeitherUninstalledNorRepairedNorReplaced) {
    ulvenard::testing::give_to_nobody(m_build);
    // The build as the rolling installation, which a newer rolling build would replace.
    Library library = read_library(m_at.record()).value();
    library.versions.front().rolling = true;
    library.current->rolling = true;
    m_at.save(library);
    Installed newer = m_at.make_build("1.1.0", version("1.1.0"), m_archive / "1.1.0");
    newer.rolling = true;
    expect_refused({{"uninstall", [this] { return uninstall(); }, OUTSIDE},
                    {"repair", [this] { return repair(); }, OUTSIDE},
                    {"rolling update",
                     [&] {
                         Library current = read_library(m_at.record()).value();
                         return activate_rolling_build(m_at.record(), newer, current);
                     },
                     OUTSIDE}});
}

// A location of mode 2775 shared by a group: another member renames the player's managed folder and puts
// a copy of its own in its place, every file and hash as the player's. The status names the installation
// as outside the managed folder and Play refuses it, starting nothing of the other account's.
TEST(SharedLocation, AsRootAnotherMembersCopyOfTheManagedFolderIsNeitherPlayedNorOffered) {
    ULVENARD_SKIP_UNLESS_ROOT();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    BuildLocation at;
    const fs::path played_at = at.base() / "played-at";
    const fs::path archive = at.base() / "archive";
    make_export(archive / "1.0.0",
                testing::complete_files("#!/bin/sh\npwd > '" + played_at.string() + "'\n"));
    // Only the location is shared: the test's folder above it stays its own, open to be passed through.
    ::chmod(at.base().c_str(), 0755);
    ASSERT_EQ(::chown(at.location().c_str(), static_cast<uid_t>(-1), nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(at.location().c_str(), 02775), 0);

    Game game;
    SwitchContext context{[&]() -> Result<fs::path> { return at.record(); },
                          []() -> Result<fs::path> { return fail("No patch tool here."); }};
    auto installed = switch_release(game, context, archive, version("1.0.0"), at.location(), false);
    ASSERT_TRUE(installed) << installed.error();
    const fs::path build = at.managed() / "1.0.0";
    ASSERT_EQ(play_game(game, at.record(), std::nullopt), Result<void>());
    while (is_game_running(game).value_or(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(read_bytes(played_at), build.string() + "\n");
    fs::remove(played_at);

    // The other member, as itself: the group may rename in the location, and read what it copies.
    platform::SpawnOptions swap;
    swap.program = "/usr/bin/setpriv";
    const std::string managed = at.managed().string();
    swap.arguments = {"--reuid=" + std::to_string(nobody->pw_uid),
                      "--regid=" + std::to_string(nobody->pw_gid),
                      "--clear-groups",
                      "/bin/sh",
                      "-c",
                      "mv \"$0\" \"$0.old\" && cp -r \"$0.old\" \"$0\"",
                      managed};
    auto swapped = platform::Child::spawn(swap);
    ASSERT_TRUE(swapped) << swapped.error().text();
    ASSERT_TRUE(swapped->wait().value().success());
    struct stat copy;
    ASSERT_EQ(::lstat(build.c_str(), &copy), 0);
    ASSERT_EQ(copy.st_uid, nobody->pw_uid);

    const Library library = read_library(at.record()).value();
    EXPECT_EQ(verify_installation(*library.current, WithHashes::No), fail(OUTSIDE));
    EXPECT_EQ(play_game(game, at.record(), std::nullopt), fail(OUTSIDE));
    EXPECT_FALSE(is_game_running(game).value());
    EXPECT_FALSE(fs::exists(played_at));
}

} // namespace
} // namespace ulvenard::install
