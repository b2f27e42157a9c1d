/*
 * GoogleTest cases for the install-management functions, run against a BuildLocation that supplies
 * a record, a managed folder and three registered builds. The first group calls
 * select_installation, select_latest and set_install_location directly and checks the saved
 * library or its unchanged bytes. The second group goes through manage_installation with a stub
 * context. That stub counts record-path requests, lets a test make record or butler lookup fail,
 * and refuses every full-package lookup. Failures are injected with platform::FileFaults and
 * RunningGame, and results are compared as whole Result values.
 */
#include "install/manage.hpp"

#include "install/activate.hpp"
#include "install/managed_folder.hpp"
#include "platform/files.hpp"
#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::activated;
using testing::BuildLocation;
using testing::names_in;
using testing::read_bytes;
using testing::RunningGame;
using testing::version;
using testing::write_bytes;

class Manage : public ::testing::Test {
protected:
    // Reads back what the code under test saved. value() throws on an unreadable record, which
    // fails the test.
    Library library() const { return read_library(m_at.record()).value(); }

    // Must stay declared first: members are initialized in declaration order, and the builds below
    // call m_at.make_build.
    BuildLocation m_at;
    Installed m_old = m_at.make_build("1.0.0", version("1.0.0"), m_at.base() / "exports" / "1.0.0");
    // The one rolling entry, from the official source rather than an export folder, so selecting
    // it means following the Latest release.
    Installed m_rolling = [this] {
        Installed entry = m_at.make_build("2.0.0", version("2.0.0"), OFFICIAL_SOURCE);
        entry.rolling = true;
        entry.download_id = std::string(64, 'd');
        return entry;
    }();
    Installed m_new = m_at.make_build("1.1.0", version("1.1.0"), m_at.base() / "exports" / "1.1.0");
};

TEST_F(Manage, SelectMakesTheEntryCurrentAndPlayTargetFollowsIt) {
    Library start = activated({m_old, m_rolling, m_new});
    start.play_target = m_new.build;
    m_at.save(start);

    ASSERT_EQ(select_installation(m_at.record(), m_old.build), Result<void>());
    Library saved = library();
    EXPECT_EQ(saved.current, m_old);
    // The selected entry moves to the end of versions, and the others keep their order.
    EXPECT_EQ(saved.versions, (std::vector<Installed>{m_rolling, m_new, m_old}));
    EXPECT_EQ(saved.play_target, m_old.build);
    // Selecting leaves the install location as it was.
    EXPECT_EQ(saved.preferred_parent, m_at.location());

    // The rolling installation means "follow the Latest release".
    ASSERT_EQ(select_installation(m_at.record(), m_rolling.build), Result<void>());
    saved = library();
    EXPECT_EQ(saved.current, m_rolling);
    EXPECT_EQ(saved.versions.back(), m_rolling);
    EXPECT_EQ(saved.play_target, std::nullopt);

    // The page's spelling of the path need not be the stored one.
    ASSERT_EQ(select_installation(m_at.record(), m_new.build.string() + "//"), Result<void>());
    EXPECT_EQ(library().play_target, m_new.build);
}

// Two entries share one build but differ in source. Selecting that build keeps a single entry for
// it, at the end.
TEST_F(Manage, SelectOfTwoEntriesWithOneBuildLeavesOne) {
    Installed twin = m_old;
    twin.source = m_at.base() / "exports" / "twin";
    m_at.save(activated({m_old, m_new, twin}));
    ASSERT_EQ(select_installation(m_at.record(), m_old.build), Result<void>());
    Library saved = library();
    EXPECT_EQ(saved.versions, (std::vector<Installed>{m_new, m_old}));
    EXPECT_EQ(saved.current, m_old);
}

TEST_F(Manage, SelectOfAnUnregisteredBuildSavesNothing) {
    m_at.save(activated({m_old}));
    const std::string before = read_bytes(m_at.record());
    EXPECT_EQ(select_installation(m_at.record(), m_new.build), fail(std::string(NOT_REGISTERED)));
    EXPECT_EQ(read_bytes(m_at.record()), before);
}

TEST_F(Manage, LatestOnlyClearsPlayTarget) {
    Library start = activated({m_old, m_new});
    start.play_target = m_old.build;
    m_at.save(start);
    ASSERT_EQ(select_latest(m_at.record()), Result<void>());
    Library expected = start;
    expected.play_target.reset();
    EXPECT_EQ(library(), expected);
}

// Each case first passes its own checks; "chosen" exists so that the location case does too. The
// FileFaults object is made inside the loop, so only that case's first rename fails with EACCES.
// The reply is the case's sentence followed by the system's text, and the record's bytes stay as
// they were.
TEST_F(Manage, SaveFailuresCarryTheirSentencesAndKeepTheRecord) {
    m_at.save(activated({m_old, m_new}));
    const std::string before = read_bytes(m_at.record());
    fs::create_directories(m_at.base() / "chosen");
    struct Case {
        std::string name;
        std::function<Result<void>()> action;
        std::string_view sentence;
    };
    const std::vector<Case> cases = {
        {"select", [&] { return select_installation(m_at.record(), m_old.build); }, ACTIVATE_FAILED},
        {"latest", [&] { return select_latest(m_at.record()); }, SELECT_LATEST_FAILED},
        {"location", [&] { return set_install_location(m_at.record(), m_at.base() / "chosen"); },
         LOCATION_SAVE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FileFaults faults;
        faults.fail(platform::FileOp::Rename, 1, EACCES);
        EXPECT_EQ(c.action(), fail(std::string(c.sentence) + platform::os_error_text(EACCES)));
        EXPECT_EQ(read_bytes(m_at.record()), before);
    }
}

// Worked example: base/link/Inner/../. resolves the link first, giving base/Chosen/Inner/.., which
// is base/Chosen. That folder is what is stored, and nothing new is created in it.
TEST_F(Manage, LocationStoresTheCanonicalFolder) {
    fs::create_directories(m_at.base() / "Chosen" / "Inner");
    fs::create_directory_symlink(m_at.base() / "Chosen", m_at.base() / "link");
    Library start = activated({m_old});
    m_at.save(start);
    ASSERT_EQ(set_install_location(m_at.record(), m_at.base() / "link" / "Inner" / ".." / "."),
              Result<void>());
    Library expected = start;
    expected.preferred_parent = m_at.base() / "Chosen";
    EXPECT_EQ(library(), expected);
    EXPECT_EQ(names_in(m_at.base() / "Chosen"), std::vector<std::string>{"Inner"});
}

// The managed folder and anything below it are refused because a valid marker sits at or above
// them. An empty marker, one ending in CR LF, or a folder with the marker's name do not count as
// markers, so their folders are accepted.
TEST_F(Manage, LocationRefusesManagedFoldersAndWhatIsInsideThem) {
    write_bytes(m_at.base() / "a-file", "file");
    fs::create_directories(m_at.managed() / "1.0.0" / "data");
    fs::create_directories(m_at.base() / "Other" / "Ulvenard");
    write_bytes(m_at.base() / "Other" / "Ulvenard" / ".ulvenard-launcher", "");
    fs::create_directories(m_at.base() / "Crlf" / "Ulvenard");
    write_bytes(m_at.base() / "Crlf" / "Ulvenard" / ".ulvenard-launcher", "ulvenard-launcher/v1\r\n");
    fs::create_directories(m_at.base() / "Folder" / ".ulvenard-launcher");

    const std::string parent_text(CHOOSE_PARENT_FOLDER);
    struct Case {
        std::string name;
        fs::path path;
        Result<void> expected;
    };
    const std::vector<Case> cases = {
        {"the managed folder", m_at.managed(), fail(parent_text)},
        {"a build inside it", m_at.managed() / "1.0.0", fail(parent_text)},
        {"a folder deeper down", m_at.managed() / "1.0.0" / "data", fail(parent_text)},
        {"a file", m_at.base() / "a-file", fail(parent_text)},
        {"a missing folder", m_at.base() / "gone",
         fail(std::string(LOCATION_OPEN_FAILED) + "No such file or directory")},
        {"the folder holding the managed folder", m_at.location(), {}},
        {"an empty marker", m_at.base() / "Other" / "Ulvenard", {}},
        {"a marker ending in CR LF", m_at.base() / "Crlf" / "Ulvenard", {}},
        {"a folder named like the marker", m_at.base() / "Folder", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, so preferred_parent is empty unless the case saved one.
        m_at.save(Library{});
        EXPECT_EQ(set_install_location(m_at.record(), c.path), c.expected);
        // Compares against c.path itself. The accepted paths here must already be in canonical
        // form.
        EXPECT_EQ(library().preferred_parent, c.expected ? std::optional(c.path) : std::nullopt);
    }
}

// Drives the dispatching overload. m_record_path and m_butler can be set to failures before a run,
// and m_record_asked counts how often the record path was requested.
class ManageInstallation : public Manage {
protected:
    ManageContext context() {
        return ManageContext{[this]() -> Result<fs::path> {
                                 ++m_record_asked;
                                 return m_record_path;
                             },
                             [this]() -> Result<fs::path> { return m_butler; }, Downloader(),
                             [](const std::optional<fs::path>&, const core::Version&) -> Result<Package> {
                                 return fail("That release is missing from the download catalog.");
                             },
                             [](const DownloadProgress&) {}};
    }
    Result<void> run(InstallationAction action, std::optional<fs::path> path) {
        return manage_installation(m_game, context(), action, path);
    }

    Game m_game;
    int m_record_asked = 0;
    Result<fs::path> m_record_path = m_at.record();
    Result<fs::path> m_butler = m_at.base() / "butler";
};

TEST_F(ManageInstallation, DispatchesEveryAction) {
    Library start = activated({m_old, m_new});
    start.play_target = m_new.build;
    m_at.save(start);

    // Latest ignores the path it is given.
    ASSERT_EQ(run(InstallationAction::Latest, m_old.build), Result<void>());
    EXPECT_EQ(library().play_target, std::nullopt);

    ASSERT_EQ(run(InstallationAction::Select, m_old.build), Result<void>());
    EXPECT_EQ(library().current, m_old);

    fs::create_directories(m_at.base() / "Elsewhere");
    ASSERT_EQ(run(InstallationAction::Location, m_at.base() / "Elsewhere"), Result<void>());
    EXPECT_EQ(library().preferred_parent, m_at.base() / "Elsewhere");

    // Uninstall removes the entry and the build's folder.
    ASSERT_EQ(run(InstallationAction::Uninstall, m_new.build), Result<void>());
    EXPECT_EQ(library().versions, std::vector<Installed>{m_old});
    EXPECT_FALSE(fs::exists(m_new.build));

    // The export is gone, so this repair gets as far as checking it.
    EXPECT_EQ(run(InstallationAction::Repair, m_old.build),
              fail(std::string("Select the folder containing the Windows "
                               "executable and its matching PCK.")));
    // After five actions the lock can still be taken, so each action released it on return.
    EXPECT_TRUE(m_game.take_operation(LockMode::Try));
}

// Every action except Latest refuses a missing path with the same sentence and leaves the record's
// bytes untouched.
TEST_F(ManageInstallation, EveryActionButLatestNeedsAPath) {
    m_at.save(activated({m_old}));
    const std::string before = read_bytes(m_at.record());
    for (InstallationAction action : {InstallationAction::Location, InstallationAction::Select,
                                      InstallationAction::Repair, InstallationAction::Uninstall}) {
        SCOPED_TRACE(installation_action_text(action));
        EXPECT_EQ(run(action, std::nullopt), fail(std::string(CHOOSE_INSTALLATION_OR_FOLDER)));
    }
    EXPECT_EQ(read_bytes(m_at.record()), before);
}

// A running game refuses even with no path. A held lock refuses even Latest. Neither refusal asks
// for the record path.
TEST_F(ManageInstallation, RefusalsComeBeforeTheActionAndItsPath) {
    {
        RunningGame running(m_game);
        EXPECT_EQ(run(InstallationAction::Select, std::nullopt), fail(std::string(CLOSE_BEFORE_MANAGING)));
    }
    {
        Result<Game::Operation> held = m_game.take_operation(LockMode::Try);
        ASSERT_TRUE(held);
        EXPECT_EQ(run(InstallationAction::Latest, std::nullopt), fail(std::string(OPERATION_ACTIVE)));
    }
    EXPECT_EQ(m_record_asked, 0);

    // Once the lock is held, a failing record-path lookup is returned as it is.
    m_record_path = fail("unknown path");
    EXPECT_EQ(run(InstallationAction::Latest, std::nullopt), fail("unknown path"));
}

// A butler lookup failure is the whole reply, with no prefix. The record and the managed folder's
// contents stay as they were.
TEST_F(ManageInstallation, RepairWithoutTheExecutablePathRepliesItsTextAlone) {
    m_at.save(activated({m_old}));
    const std::string before = read_bytes(m_at.record());
    m_butler = fail("No such file or directory");
    EXPECT_EQ(run(InstallationAction::Repair, m_old.build), fail("No such file or directory"));
    EXPECT_EQ(read_bytes(m_at.record()), before);
    EXPECT_EQ(names_in(m_at.managed()),
              (std::vector<std::string>{".ulvenard-launcher", "1.0.0", "1.1.0", "2.0.0"}));
}

} // namespace
} // namespace ulvenard::install
