/*
 * Tests listing and switching against temporary archive and install locations. The Archive fixture
 * writes exports under base/archive through make_export. SwitchRelease adds a Game and a
 * SwitchContext whose record lambda counts how often it is asked and whose butler lambda returns a
 * settable m_butler. The tests check filtering and ordering, JSON shape, canonical roots and error
 * texts. They also check the full, cached, repaired and patch-free install paths and the order of
 * the lock check against the folder read.
 */
#include "install/archive.hpp"

#include "install/export_install.hpp"
#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::BuildLocation;
using testing::complete_files;
using testing::make_export;
using testing::names_in;
using testing::read_bytes;
using testing::RunningGame;
using testing::version;
using testing::write_bytes;

class Archive : public ::testing::Test {
protected:
    // The default file list makes a complete export; passing a shorter list makes an export that
    // validate_export rejects.
    fs::path add_build(const std::string& name, std::vector<testing::FileSpec> files = complete_files()) {
        return make_export(m_archive / name, files);
    }

    BuildLocation m_at;
    // Depends on m_at being declared first, because member initializers run in declaration order.
    fs::path m_archive = m_at.base() / "archive";
};

TEST_F(Archive, ListsCompleteVersionNamedBuildsNewestFirst) {
    for (const char* name : {"1.0.0", "1.2.0-beta", "1.2.0", "1.2.0+win.5", "0.6.0"})
        add_build(name);
    // Below 0.7 the online-services libraries may be missing.
    add_build("0.5.0", {{"ZodeZIV.exe", "old"}, {"ZodeZIV.pck", "old pack"}});
    // Neither "notes" nor "v1.3.0" parses as a version, so both are skipped.
    add_build("notes");
    add_build("v1.3.0");
    // Builds 1.4.0 and 1.5.0 lack files a complete export of their version needs, so they are left
    // out.
    add_build("1.4.0", {{"Ulvenard.exe", "game"}, {"Ulvenard.pck", "pack"}});
    add_build("1.5.0", {{"Ulvenard.exe", "game"}});
    // A plain file named like a version fails the directory check.
    write_bytes(m_archive / "1.6.0", "a file named like a version");
    // A directory symlink fails the lstat directory check even though its target is a valid build.
    fs::create_directory_symlink(m_archive / "1.2.0", m_archive / "1.7.0");

    auto builds = list_archive_builds(m_archive);
    ASSERT_TRUE(builds) << builds.error();
    std::vector<std::string> versions;
    for (const ArchiveBuild& build : *builds) {
        versions.push_back(build.version.text());
        EXPECT_EQ(build.folder, m_archive / build.version.text());
    }
    // 0.5.0 is kept with its older file set. The three 1.2.0 variants are ordered by version
    // comparison, not by folder name.
    EXPECT_EQ(versions,
              (std::vector<std::string>{"1.2.0+win.5", "1.2.0", "1.2.0-beta", "1.0.0", "0.6.0", "0.5.0"}));

    auto releases = list_releases(m_archive);
    ASSERT_TRUE(releases) << releases.error();
    ASSERT_EQ(releases->size(), 6u);
    // Index 1 is 1.2.0, and ordered_json keeps "version" before "source".
    EXPECT_EQ(archive_releases_json(*releases)[1].dump(),
              R"({"version":"1.2.0","source":")" + (m_archive / "1.2.0").string() + R"("})");
}

TEST_F(Archive, TheArchiveFolderIsMadeCanonicalFirst) {
    add_build("1.0.0");
    fs::create_directory_symlink(m_archive, m_at.base() / "archive-link");
    // A symlinked root with "." and a trailing separator still yields source paths under the real
    // archive folder.
    auto releases = list_releases(m_at.base() / "archive-link" / "." / "");
    ASSERT_TRUE(releases) << releases.error();
    EXPECT_EQ(*releases, (std::vector<ArchiveRelease>{{"1.0.0", (m_archive / "1.0.0").string()}}));
}

TEST_F(Archive, EmptyAndMissingArchives) {
    fs::create_directories(m_archive);
    auto empty = list_releases(m_archive);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(archive_releases_json(*empty).dump(), "[]");

    // A missing root fails at canonicalisation and gets the prefix. A file root canonicalises but
    // fails when listed, so its text has no prefix.
    EXPECT_EQ(list_releases(m_at.base() / "gone"),
              fail(std::string(ARCHIVE_OPEN_FAILED) + "No such file or directory"));
    write_bytes(m_at.base() / "a-file", "file");
    EXPECT_EQ(list_releases(m_at.base() / "a-file"), fail("Not a directory"));
}

class SwitchRelease : public Archive {
protected:
    // A fresh context is built on each run. The record lambda bumps m_record_asked so tests can
    // prove the record path was never needed.
    Result<InstallOutcome> run(const std::string& wanted, bool repair, const fs::path& root) {
        SwitchContext context{[this]() -> Result<fs::path> {
                                  ++m_record_asked;
                                  return m_at.record();
                              },
                              [this]() -> Result<fs::path> { return m_butler; }};
        return switch_release(m_game, context, root, version(wanted), m_at.location(), repair);
    }
    Result<InstallOutcome> run(const std::string& wanted, bool repair = false) {
        return run(wanted, repair, m_archive);
    }
    // value() throws if the record cannot be read, which fails the test.
    Library library() const { return read_library(m_at.record()).value(); }

    Game m_game;
    int m_record_asked = 0;
    // Starts as a failed lookup, so no local patch is tried unless a test sets a path.
    Result<fs::path> m_butler = fail("no executable path");
};

TEST_F(SwitchRelease, InstallsTheBuildThenReusesItUnlessRepairing) {
    // The "1.2.0+win" build exists so that the test can later switch away from 1.2.0 and back.
    const fs::path build = add_build("1.2.0");
    add_build("1.2.0+win");

    auto first = run("1.2.0");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->method, InstallMethod::Full);
    Library saved = library();
    ASSERT_TRUE(saved.current);
    EXPECT_EQ(saved.current->source, build);
    EXPECT_EQ(saved.current->archive, m_archive);
    EXPECT_EQ(saved.current->version, version("1.2.0"));
    EXPECT_FALSE(saved.current->rolling);
    EXPECT_EQ(saved.current->build, m_at.managed() / "1.2.0");

    // Installing the same build again activates the intact copy without touching files.
    ASSERT_TRUE(run("1.2.0+win"));
    // The file's bytes are saved so the cached switch can be shown to leave the installed copy
    // untouched.
    const std::string files_before = read_bytes(m_at.managed() / "1.2.0" / "override.cfg");
    auto cached = run("1.2.0");
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(cached->method, InstallMethod::Cached);
    // The cached outcome's full_bytes is asserted to exceed the first install's by exactly the
    // size of the installed override.cfg.
    EXPECT_EQ(cached->full_bytes,
              first->full_bytes + fs::file_size(m_at.managed() / "1.2.0" / "override.cfg"));
    EXPECT_EQ(read_bytes(m_at.managed() / "1.2.0" / "override.cfg"), files_before);
    EXPECT_EQ(library().current->build, m_at.managed() / "1.2.0");

    auto repaired = run("1.2.0", true);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(repaired->method, InstallMethod::Full);
    // Repair leaves the old "1.2.0" folder in place and installs into a new "1.2.0 (2)" folder,
    // which becomes current.
    EXPECT_EQ(names_in(m_at.managed()),
              (std::vector<std::string>{".ulvenard-launcher", "1.2.0", "1.2.0 (2)", "1.2.0+win"}));
    EXPECT_EQ(library().current->build, m_at.managed() / "1.2.0 (2)");
}

TEST_F(SwitchRelease, ABuildLeftOutOfTheListIsMissing) {
    add_build("1.0.0", {{"Ulvenard.exe", "game"}, {"Ulvenard.pck", "pack"}});
    add_build("1.1.0");
    // The first is an incomplete export, the second differs only in build metadata, and the third
    // does not exist; all give the same reply.
    for (const char* wanted : {"1.0.0", "1.1.0+other", "2.0.0"}) {
        SCOPED_TRACE(wanted);
        EXPECT_EQ(run(wanted), fail(std::string(RELEASE_MISSING_OR_INCOMPLETE)));
    }
    // A missing build fails before the record path is asked for, so no record file is created.
    EXPECT_EQ(m_record_asked, 0);
    EXPECT_FALSE(fs::exists(m_at.record()));
}

TEST_F(SwitchRelease, RefusesWhileTheGameRunsOrAnotherOperationIsActive) {
    {
        RunningGame running(m_game);
        // The refusal comes before the archive folder is read: this one does not even exist.
        EXPECT_EQ(run("1.0.0", false, m_at.base() / "gone"), fail(std::string(CLOSE_BEFORE_SWITCHING)));
    }
    // With an operation already held, the try lock fails with OPERATION_ACTIVE before the missing
    // folder is noticed.
    Result<Game::Operation> held = m_game.take_operation(LockMode::Try);
    ASSERT_TRUE(held);
    EXPECT_EQ(run("1.0.0", false, m_at.base() / "gone"), fail(std::string(OPERATION_ACTIVE)));
}

TEST_F(SwitchRelease, TheArchiveErrorsAndTheRecordPathErrorAreTheReply) {
    EXPECT_EQ(run("1.0.0", false, m_at.base() / "gone"),
              fail(std::string(ARCHIVE_OPEN_FAILED) + "No such file or directory"));
    add_build("1.0.0");
    SwitchContext context{[]() -> Result<fs::path> { return fail("unknown path"); },
                          []() -> Result<fs::path> { return fail("no executable path"); }};
    EXPECT_EQ(switch_release(m_game, context, m_archive, version("1.0.0"), m_at.location(), false),
              fail("unknown path"));
    // Succeeding here shows that the failed switch released its operation lock on return.
    EXPECT_TRUE(m_game.take_operation(LockMode::Try));
}

TEST_F(SwitchRelease, WithoutButlerTheOtherExportIsCopied) {
    add_build("1.0.0");
    add_build("1.1.0");
    ASSERT_TRUE(run("1.0.0"));
    // A butler path that names nothing makes no local patch either.
    m_butler = m_at.base() / "no-butler";
    auto second = run("1.1.0");
    ASSERT_TRUE(second) << second.error();
    // The butler path is not a plain file, so the whole export is copied and patch_bytes stays
    // zero.
    EXPECT_EQ(second->method, InstallMethod::Full);
    EXPECT_EQ(second->patch_bytes, 0u);
}

} // namespace
} // namespace ulvenard::install
