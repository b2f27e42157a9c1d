/*
 * Tests for moving a build folder aside and back. The fixture makes a fresh temporary root with a
 * marked managed folder, and `make_build` lays out a build folder with listed files. Each test
 * runs `move_aside_installation`, `restore_installation` or `check_installed_files` on it.
 * `tree_of` snapshots taken before and after show that a refusal left the disk as it was.
 * `platform::FileFaults` makes a chosen file operation fail with a chosen errno to reach the
 * failure paths. Table tests run each case under `SCOPED_TRACE` and clear what a case left, so the
 * next starts from the same layout.
 */
#include "install/move_aside.hpp"

#include "core/paths.hpp"
#include "install/journal/journal.hpp"
#include "install/managed_folder.hpp"
#include "install/repair.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

#include "support/install_exports.hpp"
#include "support/root.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::write_bytes;

// Every path below `folder`, relative and sorted, to show that a refusal changed nothing.
std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> paths;
    // `recursive_directory_iterator` does not follow links to folders by default, so a test's link
    // pointing above the build is listed as one entry rather than looping.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        paths.push_back(entry.path().lexically_relative(folder).string());
    // The iterator's order is unspecified, so the paths are sorted to make two snapshots of the
    // same tree compare equal.
    std::ranges::sort(paths);
    return paths;
}

// Copied into strings so `EXPECT_EQ` against an error's text compares contents, not a
// `string_view` with a `string`.
const std::string OUTSIDE(OUTSIDE_MANAGED_FOLDER);
const std::string EXTRA(EXTRA_FILES_FOUND);
const std::string LINKED(LINKED_ENTRY_FOUND);

class MoveAside : public ::testing::Test {
protected:
    // An `ASSERT` failing in `SetUp` skips the test body, so no test runs without a marked managed
    // folder.
    void SetUp() override { ASSERT_TRUE(ensure_managed_folder(m_managed)); }

    // An entry of version 1.2.0 whose build folder `name` holds the listed files.
    Installed make_build(const std::string& name,
                         const std::vector<std::string>& files = {"Ulvenard.exe", "data/music.ogg"}) {
        // The version 1.2.0 makes "1.2.0" the build's plain folder name, as the name tests rely
        // on.
        Installed entry;
        entry.source = "/exports/1.2.0";
        entry.parent = m_location;
        entry.build = m_managed / name;
        entry.version = core::Version::parse("1.2.0").value();
        fs::create_directories(entry.build);
        for (const std::string& relative : files) {
            // Each file's content differs by its path, so a snapshot or a moved file can be told
            // apart from another.
            write_bytes(entry.build / relative, "content of " + relative);
            // `value()` throws if the file cannot be recorded, so an entry never lists a file that
            // was not written.
            entry.files.push_back(game_file(entry.build, relative).value());
        }
        return entry;
    }

    // Members initialise in declaration order: the root exists before its canonical path is taken
    // and the other paths are derived from it.
    TempFolder m_root = TempFolder::create(platform::temp_folder(), "move-aside-test-").value();
    // Canonical, so that the `is_canonical` checks in `move_aside_installation` pass even where
    // the temporary folder is reached through a link.
    fs::path m_location = fs::canonical(m_root.path());
    fs::path m_managed = managed_folder_of(m_location);
    // The record path lies outside the managed folder and is only named here; most tests never
    // write it.
    fs::path m_record = m_location / "data" / "install.json";
};

TEST_F(MoveAside, MovesTheBuildIntoAnUninstallFolderAndBack) {
    Installed entry = make_build("1.2.0");
    const auto before = tree_of(entry.build);

    auto moved = move_aside_installation(entry, m_managed, m_record);
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_TRUE(moved->moved());
    EXPECT_FALSE(fs::exists(entry.build));
    EXPECT_TRUE(paths_equal(moved->folder().parent_path(), m_managed));
    const std::string name = moved->folder().filename().string();
    EXPECT_TRUE(name.starts_with("uninstall-")) << name;
    // "uninstall-" has 10 characters, so a 16-character name means 6 more are added after the
    // prefix.
    EXPECT_EQ(name.size(), 16u);
    // The uninstall folder holds exactly the kept mark and the moved build, nothing else.
    EXPECT_EQ(names_in(moved->folder()), (std::vector<std::string>{std::string(KEPT_MARK_NAME), "game"}));
    // The journal note is named after the uninstall folder it belongs to.
    EXPECT_TRUE(fs::exists(journal_of(m_record, m_managed) / name));
    EXPECT_EQ(tree_of(moved->game_path()), before);

    const fs::path folder = moved->folder();
    // `restore_installation` takes the moved build by value; after a successful rename it drops
    // it, deleting the now empty uninstall folder.
    ASSERT_TRUE(restore_installation(std::move(*moved), entry.build));
    EXPECT_EQ(tree_of(entry.build), before);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(MoveAside, MovedBuildEndsDroppedClosedOrLeftOnDisk) {
    struct Case {
        std::string name;
        std::function<void(MovedAsideBuild&)> end;
        bool stays;
    };
    // `stays` tells whether the uninstall folder with the build should still exist after the
    // case's ending.
    const Case cases[] = {
        {"dropped", [](MovedAsideBuild& m) { m.drop(); }, false},
        {"closed", [](MovedAsideBuild& m) { ASSERT_TRUE(m.close()); }, false},
        {"left on disk", [](MovedAsideBuild& m) { (void)m.leave_on_disk(); }, true},
        {"kept for the player", [](MovedAsideBuild& m) { (void)m.keep_for_player(); }, true},
        {"going out of scope", [](MovedAsideBuild&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed entry = make_build("1.2.0");
        fs::path folder;
        {
            auto moved = move_aside_installation(entry, m_managed, m_record);
            ASSERT_TRUE(moved) << moved.error();
            folder = moved->folder();
            // Called inside the block, so the destructor runs at its end and, for "going out of
            // scope", is the only ending.
            c.end(*moved);
        }
        EXPECT_EQ(fs::exists(folder / "game" / "Ulvenard.exe"), c.stays);
        // What stays keeps its journal note, so a later clean-up takes it, unless a reply named it.
        EXPECT_EQ(fs::exists(journal_of(m_record, m_managed) / folder.filename()),
                  c.stays && c.name != "kept for the player");
        EXPECT_FALSE(fs::exists(entry.build));
        // Cleared here because the next case moves a build into a new uninstall folder and each
        // check looks only at its own folder.
        fs::remove_all(folder);
    }
}

// Nothing of another user's is deleted, and the close says that not everything went.
TEST_F(MoveAside, AsRootACloseLeavesAnotherUsersFileAndSaysSo) {
    // Only root can hand a file to another user, so the test is skipped otherwise.
    ULVENARD_SKIP_UNLESS_ROOT();
    Installed entry = make_build("1.2.0");
    fs::path folder;
    {
        auto moved = move_aside_installation(entry, m_managed, m_record);
        ASSERT_TRUE(moved) << moved.error();
        folder = moved->folder();
        ulvenard::testing::give_to_nobody(moved->game_path() / "Ulvenard.exe");
        auto closed = moved->close();
        // The close refuses to delete the other user's file and reports it instead of succeeding.
        ASSERT_FALSE(closed);
        // The text is the system's error, " at path " and the uninstall folder's path in double
        // quotes.
        EXPECT_EQ(closed.error(), platform::os_error_text(EPERM) + " at path \"" + folder.string() + "\"");
        (void)moved->leave_on_disk();
    }
    EXPECT_TRUE(fs::exists(folder / "game" / "Ulvenard.exe"));
    // Left on disk, not named by a reply: its journal note stays, so a later clean-up tries again.
    EXPECT_TRUE(fs::exists(journal_of(m_record, m_managed) / folder.filename()));
    EXPECT_FALSE(fs::exists(entry.build));
    fs::remove_all(folder);
}

// The journal note and the kept mark are written before the build moves, so either failing refuses the
// step with nothing moved and nothing left behind; an uninstall then leaves install.json as it was.
TEST_F(MoveAside, ANoteOrKeptMarkThatCannotBeWrittenRefusesBeforeAnythingMoves) {
    struct Case {
        std::string name;
        // The file whose call fails; empty: the journal note's first write.
        std::string failing_name;
        platform::FileOp op;
    };
    const std::vector<Case> cases = {
        {"the kept mark cannot be made", std::string(KEPT_MARK_NAME), platform::FileOp::Open},
        {"the kept mark cannot be flushed", std::string(KEPT_MARK_NAME), platform::FileOp::Fsync},
        {"the kept mark cannot be closed", std::string(KEPT_MARK_NAME), platform::FileOp::Close},
        {"the journal note cannot be written", "", platform::FileOp::Write},
    };
    for (const Case& c : cases) {
        // Each failure runs once through a direct move aside and once through a whole uninstall,
        // which must fail the same way.
        for (const bool whole_uninstall : {false, true}) {
            SCOPED_TRACE(c.name + (whole_uninstall ? ", uninstall" : ", move aside"));
            Installed entry = make_build("1.2.0");
            const fs::path record = m_location / "data" / "install.json";
            // The whole uninstall reads this record, and its bytes are kept to show later that the
            // refusal did not rewrite it.
            ASSERT_TRUE(save_library(record, testing::activated({entry})));
            const std::string old_record = testing::read_bytes(record);
            const auto before = tree_of(entry.build);

            Result<void> outcome;
            {
                // The faults are set up inside this block, so the checks after it run once
                // `faults` is gone.
                platform::FileFaults faults;
                if (c.failing_name.empty()) {
                    // With no file named, the first write under the journal folder fails, which is
                    // the journal note's first write.
                    faults.limit_to(journal_of(m_record, m_managed));
                    faults.fail(c.op, 1, ENOSPC);
                } else {
                    faults.fail_named(c.op, c.failing_name, ENOSPC);
                }
                if (whole_uninstall) {
                    outcome = uninstall_installation(record, entry.build);
                } else {
                    auto moved = move_aside_installation(entry, m_managed, m_record);
                    outcome = moved ? Result<void>() : Result<void>(std::unexpected(moved.error()));
                }
                // Exactly one injected failure fired, proving the run reached the failing call and
                // did not stop earlier.
                EXPECT_EQ(faults.fired(), 1u);
            }
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(),
                      std::string(PREPARE_UNINSTALL_FAILED) + platform::os_error_text(ENOSPC));
            EXPECT_EQ(tree_of(entry.build), before);
            // Only the marker and the build are in the managed folder: no uninstall folder was
            // left behind.
            EXPECT_EQ(names_in(m_managed),
                      (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.2.0"}));
            EXPECT_EQ(testing::read_bytes(record), old_record);
            // Removed so the next iteration's `make_build` creates the build folder afresh.
            fs::remove_all(entry.build);
        }
    }
}

TEST_F(MoveAside, FailedCloseIsReportedWithTheFolderPath) {
    Installed entry = make_build("1.2.0");
    auto moved = move_aside_installation(entry, m_managed, m_record);
    ASSERT_TRUE(moved) << moved.error();
    const fs::path folder = moved->folder();
    {
        platform::FileFaults faults;
        // Only the first remove fails; the second `close` below runs without faults.
        faults.fail(platform::FileOp::Remove, 1, EBUSY);
        auto closed = moved->close();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error(), platform::os_error_text(EBUSY) + " at path \"" + folder.string() + "\"");
    }
    // On failure `close` keeps its folder, so it can be called again, as the next lines do.
    EXPECT_TRUE(fs::exists(folder));
    ASSERT_TRUE(moved->close());
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(MoveAside, OnlyNamesTheLauncherGivesAreAccepted) {
    struct Case {
        std::string folder;
        bool accepted;
    };
    // Counters follow `parse_counter`: "+002" is 2, and 4294967295 is the largest unsigned 32-bit
    // value. 4294967296 overflows, and counters below 2 are refused. "-2", "+" alone and "2 " do
    // not parse as whole numbers.
    const Case cases[] = {
        {"1.2.0", true},
        {"1.2.0 (2)", true},
        {"1.2.0 (+002)", true},
        {"1.2.0 (4294967295)", true},
        {"build-", true},
        {"build-Ab3xY9", true},
        // A recorded path spelled with a trailing separator or "." names the same folder.
        {"1.2.0/", true},
        {"1.2.0 (2)/.", true},
        {"build-Ab3xY9//", true},
        {"1.2.0 (1)", false},
        {"1.2.0 (0)", false},
        {"1.2.0 ()", false},
        {"1.2.0 (x)", false},
        {"1.2.0 (+)", false},
        {"1.2.0 (-2)", false},
        {"1.2.0 (2 )", false},
        {"1.2.0 (4294967296)", false},
        {"1.2.0(2)", false},
        {"1.2.0 (2", false},
        {"1.2.1", false},
        {"Local build", false},
        {"build", false},
        {"Saves", false},
        {std::string("1.2.0\xff"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        Installed entry = make_build(c.folder);
        // An accepted build ends up in an uninstall folder that is deleted when `moved` goes out
        // of scope at the end of the iteration.
        auto moved = move_aside_installation(entry, m_managed, m_record);
        if (c.accepted) {
            ASSERT_TRUE(moved) << moved.error();
            EXPECT_TRUE(moved->moved());
            EXPECT_FALSE(fs::exists(entry.build));
        } else {
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error(), OUTSIDE);
            EXPECT_TRUE(fs::exists(entry.build / "Ulvenard.exe"));
            // A refused build is still in place and must go before the next case makes its own
            // folder.
            fs::remove_all(entry.build);
        }
    }

    // Without a version of its own or in its source's name, a build is a "Local build".
    for (const std::string folder : {"Local build", "Local build (3)"}) {
        SCOPED_TRACE(folder);
        Installed entry = make_build(folder);
        // With no version and a source name without one, the build is named "Local build"; its
        // collision form with a counter is accepted too.
        entry.version.reset();
        entry.source = "/exports/nightly";
        auto moved = move_aside_installation(entry, m_managed, m_record);
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_TRUE(moved->moved());
    }
}

TEST_F(MoveAside, RefusesFoldersItDoesNotOwn) {
    using Setup = std::function<void(Installed&)>;
    const fs::path marker = m_managed / MARKER_FILE_NAME;
    struct Case {
        std::string name;
        Setup setup;
    };
    // Each setup breaks one condition: the build's parent, the recorded parent, the marker's
    // presence, content, kind or realness, the build's kind or realness, or a link in the path.
    const Case cases[] = {
        {"build in another folder",
         [&](Installed& e) {
             fs::path other = m_location / "Other" / "1.2.0";
             fs::create_directories(other.parent_path());
             fs::rename(e.build, other);
             e.build = other;
         }},
        {"recorded parent is another location", [&](Installed& e) { e.parent = m_location / "Elsewhere"; }},
        {"managed folder without marker", [&](Installed&) { fs::remove(marker); }},
        {"marker with a carriage return",
         [&](Installed&) { write_bytes(marker, "ulvenard-launcher/v1\r\n"); }},
        {"marker of another format", [&](Installed&) { write_bytes(marker, "ulvenard-launcher/v2\n"); }},
        {"marker is a folder",
         [&](Installed&) {
             fs::remove(marker);
             fs::create_directory(marker);
         }},
        {"marker is a link to a valid marker",
         [&](Installed&) {
             fs::rename(marker, m_location / "real-marker");
             fs::create_symlink(m_location / "real-marker", marker);
         }},
        {"build folder is a link",
         [&](Installed& e) {
             fs::rename(e.build, m_location / "real-build");
             fs::create_directory_symlink(m_location / "real-build", e.build);
         }},
        {"build is a file",
         [&](Installed& e) {
             fs::remove_all(e.build);
             write_bytes(e.build, "not a folder");
         }},
        {"managed folder reached through a link",
         [&](Installed& e) {
             fs::create_directory_symlink(m_location, m_location / "link");
             e.parent = m_location / "link";
             e.build = m_location / "link" / "Ulvenard" / "1.2.0";
         }},
        {"build is the managed folder's parent", [&](Installed& e) { e.build = m_managed / ".."; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Setups remove the marker, move folders or add links, so every case rebuilds the whole
        // root before making its build.
        fs::remove_all(m_root.path());
        fs::create_directories(m_location);
        ASSERT_TRUE(ensure_managed_folder(m_managed));
        Installed entry = make_build("1.2.0");
        c.setup(entry);
        const auto before = tree_of(m_location);

        // The managed folder is derived from the entry's recorded parent, so changing that parent
        // makes it differ from the build's actual parent.
        auto moved = move_aside_installation(entry, managed_folder_of(entry.parent), m_record);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), OUTSIDE);
        // A refusal changes nothing anywhere under the location, links and moved files included.
        EXPECT_EQ(tree_of(m_location), before);
    }
}

TEST_F(MoveAside, ForeignFilesAndLinksInsideTheBuildRefuse) {
    using Setup = std::function<void(const fs::path& build, Installed&)>;
    struct Case {
        std::string name;
        Setup setup;
        std::string error; // empty: moved
    };
    const Case cases[] = {
        {"only listed files", [](const fs::path&, Installed&) {}, ""},
        {"listed files partly missing",
         [](const fs::path& b, Installed&) { fs::remove(b / "data/music.ogg"); }, ""},
        {"empty subfolders", [](const fs::path& b, Installed&) { fs::create_directories(b / "logs/old"); },
         ""},
        {"listed path spelled with extra separators",
         [](const fs::path&, Installed& e) { e.files[1].relative = "data//music.ogg"; }, ""},
        {"a save written into the build",
         [](const fs::path& b, Installed&) { write_bytes(b / "save.dat", "s"); }, EXTRA},
        {"an unlisted file in a subfolder",
         [](const fs::path& b, Installed&) { write_bytes(b / "data/extra.ogg", "x"); }, EXTRA},
        {"listed name in the wrong folder",
         [](const fs::path& b, Installed&) { write_bytes(b / "data/Ulvenard.exe", "x"); }, EXTRA},
        {"listed name in another letter case",
         [](const fs::path& b, Installed&) { write_bytes(b / "ulvenard.exe", "x"); }, EXTRA},
        {"a FIFO", [](const fs::path& b, Installed&) { ASSERT_EQ(::mkfifo((b / "pipe").c_str(), 0600), 0); },
         EXTRA},
        {"a listed file replaced by a link",
         [](const fs::path& b, Installed&) {
             // `b/../..` is the location above the managed folder, so the listed file now lives
             // outside the build and the build holds only a link to it.
             fs::rename(b / "Ulvenard.exe", b / ".." / ".." / "outside.exe");
             fs::create_symlink(b / ".." / ".." / "outside.exe", b / "Ulvenard.exe");
         },
         LINKED},
        {"a link to a folder",
         [](const fs::path& b, Installed&) { fs::create_directory_symlink(b / ".." / "..", b / "data/up"); },
         LINKED},
        {"a dangling link",
         [](const fs::path& b, Installed&) { fs::create_symlink(b / "nowhere", b / "gone"); }, LINKED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole managed folder is recreated, since setups leave files, pipes and links in the
        // build.
        fs::remove_all(m_managed);
        ASSERT_TRUE(ensure_managed_folder(m_managed));
        Installed entry = make_build("1.2.0");
        c.setup(entry.build, entry);
        // The snapshot covers the whole managed folder, so a refusal is shown to create no
        // uninstall folder either.
        const auto before = tree_of(m_managed);

        auto moved = move_aside_installation(entry, m_managed, m_record);
        if (c.error.empty()) {
            ASSERT_TRUE(moved) << moved.error();
            EXPECT_TRUE(moved->moved());
        } else {
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error(), c.error);
            EXPECT_EQ(tree_of(m_managed), before);
        }
    }
}

TEST_F(MoveAside, EntryWithoutFilesMovesOnlyAFolderWithoutFiles) {
    // With no listed files, `AllowedFiles` is empty and every file found is refused, while folders
    // alone pass.
    Installed entry = make_build("1.2.0", {});
    fs::create_directories(entry.build / "a" / "b");
    auto moved = move_aside_installation(entry, m_managed, m_record);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_TRUE(moved->moved());

    // A second name is needed because the first build was moved aside only while `moved` is alive,
    // and "1.2.0 (2)" is an accepted collision name.
    Installed second = make_build("1.2.0 (2)", {});
    write_bytes(second.build / "a" / "log.txt", "x");
    auto refused = move_aside_installation(second, m_managed, m_record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EXTRA);
}

TEST_F(MoveAside, MissingBuildIsNothingMoved) {
    Installed entry = make_build("1.2.0");
    // Removing the build makes `link_status` report not found, which `move_aside_installation`
    // returns as nothing moved.
    fs::remove_all(entry.build);
    const auto before = names_in(m_managed);

    auto moved = move_aside_installation(entry, m_managed, m_record);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_FALSE(moved->moved());
    EXPECT_EQ(names_in(m_managed), before);
    // Restoring nothing moved succeeds and creates nothing at the target.
    EXPECT_TRUE(restore_installation(std::move(*moved), entry.build));
    EXPECT_FALSE(fs::exists(entry.build));

    // Even a managed folder that is gone as well counts as nothing to move.
    fs::remove_all(m_managed);
    // With the managed folder gone, `belongs_to_another_user` finds nothing to stat and answers
    // false. The build's status is then not found, so this is nothing moved too, not a refusal.
    auto none = move_aside_installation(entry, m_managed, m_record);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->moved());
}

TEST_F(MoveAside, FailuresOfTheMoveLeaveTheBuildInPlace) {
    struct Case {
        std::string name;
        platform::FileOp op;
        std::size_t nth;
        int error;
        std::string text;
    };
    // The journal folder is the first folder made, the note's own rename the first rename.
    const Case cases[] = {
        {"journal folder cannot be made", platform::FileOp::Mkdir, 1, EACCES,
         std::string(PREPARE_UNINSTALL_FAILED) + platform::os_error_text(EACCES)},
        {"uninstall folder cannot be made", platform::FileOp::Mkdir, 2, EACCES,
         std::string(PREPARE_UNINSTALL_FAILED) + platform::os_error_text(EACCES)},
        {"build in use", platform::FileOp::Rename, 2, EBUSY,
         std::string(MOVE_ASIDE_FAILED) + platform::os_error_text(EBUSY)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed entry = make_build("1.2.0");
        const auto before = tree_of(m_managed);
        platform::FileFaults faults;
        faults.fail(c.op, c.nth, c.error);
        auto moved = move_aside_installation(entry, m_managed, m_record);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), c.text);
        EXPECT_EQ(faults.fired(), 1u);
        // Even after the uninstall folder was made, `drop` deletes it on failure, so the managed
        // folder's tree is as before.
        EXPECT_EQ(tree_of(m_managed), before);
    }
}

TEST_F(MoveAside, FailedRestoreLeavesTheFilesWhereTheTextSays) {
    Installed entry = make_build("1.2.0");
    auto moved = move_aside_installation(entry, m_managed, m_record);
    ASSERT_TRUE(moved) << moved.error();
    const fs::path game = moved->game_path();

    platform::FileFaults faults;
    // The first rename in the restore is the move back, so the restore fails and the uninstall
    // folder is kept for good.
    faults.fail(platform::FileOp::Rename, 1, EBUSY);
    auto restored = restore_installation(std::move(*moved), entry.build);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), "Could not restore the original installation. Its files are at " +
                                    game.string() + ". " + platform::os_error_text(EBUSY));
    EXPECT_TRUE(fs::exists(game / "Ulvenard.exe"));
    EXPECT_FALSE(fs::exists(entry.build));
}

TEST(CheckInstalledFiles, UnlistableFolderIsReported) {
    auto root = TempFolder::create(platform::temp_folder(), "check-files-test-").value();
    const fs::path missing = fs::canonical(root.path()) / "missing";
    // Opening the missing folder fails with ENOENT, not ELOOP or ENOTDIR, so it is reported as an
    // unlistable folder rather than as a link.
    auto checked = check_installed_files(missing, missing, AllowedFiles({}));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "Could not check the installed files. " + platform::os_error_text(ENOENT));
}

} // namespace
} // namespace ulvenard::install
