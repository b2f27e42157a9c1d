// Another user's managed folder, or another user's build in the launcher's own, which only the superuser
// can make: an uninstall, a repair and a rolling update each refuse it as lying outside the managed
// folder, and a switch into that folder refuses to adopt it, before anything moves, so its owner keeps
// reaching the files.

#include "install/activate.hpp"
#include "install/archive.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "install/repair.hpp"
#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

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

} // namespace
} // namespace ulvenard::install
