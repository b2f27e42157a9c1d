/*
 * Tests the end of an install against a real temporary location: the append to "override.cfg",
 * finish_install's rename and rollback, activate_build's save, and activate_rolling_build's
 * replacement of the previous rolling build. The Activation fixture prepares a managed folder and
 * makes entries whose four files are written and recorded with sizes and hashes.
 * platform::FileFaults makes a chosen system call fail, so each failure path can be reached and
 * its reply text, library and install.json compared with the state before. RollingActivation
 * starts from a library holding a rolling 1.0.0 and a pinned 0.9.0.
 */
#include "install/activate.hpp"

#include "install/journal/journal.hpp"
#include "install/journal/recovery.hpp"

#include "core/sha256.hpp"
#include "install/move_aside.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_bytes;
using testing::write_bytes;

// Spelled out byte by byte instead of taken from SHARED_SAVE_SETTINGS, so the test checks the text
// itself rather than the constant against itself.
const std::string SHARED_SAVE_LINES =
    "\n[application]\nconfig/use_custom_user_dir=true\nconfig/custom_user_dir_name=\"Ulvenard\"\n";

class Activation : public ::testing::Test {
protected:
    // Each test starts with the managed folder in place under a fresh temporary location.
    void SetUp() override { ASSERT_TRUE(ensure_managed_folder(m_managed)); }

    // An entry whose build folder (staged or final) holds the four files every build lists.
    Installed make_entry(const fs::path& build, const std::string& version, bool rolling = false) {
        Installed entry;
        entry.source = "/exports/" + version;
        entry.parent = m_location;
        entry.build = build;
        entry.version = core::Version::parse(version).value();
        entry.rolling = rolling;
        for (const char* relative :
             {"Ulvenard.exe", "Ulvenard.pck", "ulvenard_eos.dll", "EOSSDK-Win64-Shipping.dll"}) {
            // Each file's content names the file and the version, so builds of different versions
            // never match by hash.
            write_bytes(build / relative, std::string(relative) + " of " + version);
            entry.files.push_back(game_file(build, relative).value());
        }
        return entry;
    }

    StagingFolder staged(Installed& entry, const std::string& version, bool rolling = false) {
        // The entry is made inside the staging folder, so its `build` points at the staged path
        // until finish_install renames it.
        StagingFolder staging = create_staging_folder(m_record, m_managed).value();
        entry = make_entry(staging.path(), version, rolling);
        return staging;
    }

    TempFolder m_root = TempFolder::create(platform::temp_folder(), "activate-test-").value();
    // Members initialise in declaration order, so m_root exists before its path is resolved; the
    // canonical path makes these paths match the resolved ones the code records.
    fs::path m_location = fs::canonical(m_root.path());
    fs::path m_managed = managed_folder_of(m_location);
    fs::path m_record = m_location / "data" / "install.json";
};

TEST_F(Activation, OverrideCfgGetsTheSharedSaveLinesAndOneFreshRecord) {
    struct Case {
        std::string name;
        std::optional<std::string> existing;
        // How many stale records of override.cfg the list holds before the call.
        int listed_before; // how often the list names override.cfg beforehand
    };
    const Case cases[] = {
        {"no file yet", std::nullopt, 0},
        {"a file whose last line has no line feed", "[display]\nwindow/size=2", 1},
        {"a file ending in a line feed", "a=1\n", 1},
        {"listed twice", "b=2", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path build = m_managed / "build-test";
        // Each case starts from a fresh build folder.
        fs::remove_all(build);
        Installed entry = make_entry(build, "1.0.0");
        if (c.existing)
            write_bytes(build / "override.cfg", *c.existing);
        for (int i = 0; i < c.listed_before; ++i)
            entry.files.insert(entry.files.begin() + 1, GameFile{"override.cfg", 1, "stale"});
        const std::vector<GameFile> others(entry.files.begin(), entry.files.end());

        ASSERT_TRUE(write_override_cfg(entry));
        const std::string content = read_bytes(build / "override.cfg");
        // The leading line feed of the appended text ends an unterminated last line:
        // "[display]\nwindow/size=2" gets a line break after "2", while "a=1\n" gains an empty
        // line.
        EXPECT_EQ(content, c.existing.value_or("") + SHARED_SAVE_LINES);
        EXPECT_EQ(SHARED_SAVE_LINES.size(), 86u);

        std::vector<GameFile> expected;
        std::ranges::copy_if(others, std::back_inserter(expected),
                             [](const GameFile& f) { return f.relative != "override.cfg"; });
        // One fresh record goes last, sized and hashed from what is now on disk; with no earlier
        // file that is 86 bytes.
        expected.push_back(GameFile{"override.cfg", content.size(), sha256_hex(content)});
        EXPECT_EQ(entry.files, expected);
    }
}

TEST_F(Activation, OverrideCfgThatIsNoPlainFileIsRefused) {
    const fs::path build = m_managed / "build-test";
    Installed entry = make_entry(build, "1.0.0");
    // A file outside the build stands in for what a link could point at; it must keep its content.
    const fs::path outside = m_location / "settings.cfg";
    write_bytes(outside, "user's own\n");

    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string error;
    };
    // A symbolic link is refused with ELOOP before anything is opened; a FIFO and a folder are
    // refused as not regular files.
    const Case cases[] = {
        {"a link to a file elsewhere", [&] { fs::create_symlink(outside, build / "override.cfg"); },
         std::string(CONFIGURE_SAVES_FAILED) + platform::os_error_text(ELOOP)},
        {"a FIFO, which would block the append",
         [&] { ASSERT_EQ(::mkfifo((build / "override.cfg").c_str(), 0600), 0); },
         std::string(CONFIGURE_SAVES_FAILED) + "Not a regular file"},
        {"a folder", [&] { fs::create_directory(build / "override.cfg"); },
         std::string(CONFIGURE_SAVES_FAILED) + "Not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(build / "override.cfg");
        c.setup();
        const auto files = entry.files;
        auto written = write_override_cfg(entry);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.error);
        // A refused file leaves the entry's list of files unchanged.
        EXPECT_EQ(entry.files, files);
    }
    EXPECT_EQ(read_bytes(outside), "user's own\n");
}

TEST_F(Activation, OverrideCfgFailuresAreReported) {
    const fs::path build = m_managed / "build-test";
    Installed entry = make_entry(build, "1.0.0");
    struct Case {
        std::string name;
        platform::FileOp op;
        int error;
        std::string text;
    };
    const Case cases[] = {
        {"open", platform::FileOp::Open, EACCES,
         std::string(CONFIGURE_SAVES_FAILED) + platform::os_error_text(EACCES)},
        {"write", platform::FileOp::Write, ENOSPC, platform::os_error_text(ENOSPC)},
        {"close", platform::FileOp::Close, EIO, platform::os_error_text(EIO)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FileFaults faults;
        // Makes the first call of the given kind fail with the given error; only the failed open
        // carries CONFIGURE_SAVES_FAILED, while write and close failures are the system's text
        // alone.
        faults.fail(c.op, 1, c.error);
        auto written = write_override_cfg(entry);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.text);
    }

    // A build folder that is gone fails at the open.
    fs::remove_all(build);
    auto gone = write_override_cfg(entry);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), std::string(CONFIGURE_SAVES_FAILED) + platform::os_error_text(ENOENT));
}

TEST_F(Activation, FinishInstallMovesTheBuildIntoPlaceAndRecordsIt) {
    Library library;
    // finish_install does not touch play_target.
    library.play_target = "/somewhere/else";
    // "1.2.0" is taken by a file and "1.2.0 (2)" by a folder, so the collision counter reaches
    // "1.2.0 (3)".
    write_bytes(m_managed / "1.2.0", "a file in the way");
    fs::create_directory(m_managed / "1.2.0 (2)");

    Installed entry;
    StagingFolder staging = staged(entry, "1.2.0");
    const fs::path staging_path = staging.path();
    ASSERT_TRUE(finish_install(m_record, entry, library, std::move(staging)));

    const fs::path final_folder = m_managed / "1.2.0 (3)";
    EXPECT_EQ(entry.build, final_folder);
    EXPECT_FALSE(fs::exists(staging_path));
    // Staged as 0700, the build in place is readable by everyone.
    struct stat status;
    ASSERT_EQ(::stat(final_folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, BUILD_FOLDER_MODE);
    EXPECT_TRUE(verify_installation(entry, WithHashes::Yes));
    ASSERT_EQ(library.versions.size(), 1u);
    EXPECT_EQ(library.versions[0], entry);
    EXPECT_EQ(library.current, entry);
    // preferred_parent was unset, so it is filled with the entry's parent.
    EXPECT_EQ(library.preferred_parent, m_location);
    EXPECT_EQ(library.play_target, fs::path("/somewhere/else"));
    // The saved install.json reads back equal to the library in memory.
    EXPECT_EQ(read_library(m_record).value(), library);
}

TEST_F(Activation, FailedSaveTakesTheBuildBackOut) {
    Library library;
    Installed previous = make_entry(m_managed / "1.0.0", "1.0.0");
    // Activates an earlier build first, so there is an install.json to compare with after the
    // failure.
    ASSERT_TRUE(activate_build(m_record, previous, library));
    const Library before = library;
    const std::string record_before = read_bytes(m_record);

    // The first rename lands the placing mark in the staging folder, the second its journal note, the
    // third moves the staged build into place, the fourth would replace install.json.
    Installed entry;
    StagingFolder staging = staged(entry, "1.2.0");
    platform::FileFaults faults;
    // The fourth rename is the save's, so the activation fails after the build is already in place
    // and it must be moved back.
    faults.fail(platform::FileOp::Rename, 4, EIO);
    auto finished = finish_install(m_record, entry, library, std::move(staging));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), std::string(ACTIVATE_FAILED) + platform::os_error_text(EIO));
    EXPECT_EQ(library, before);
    EXPECT_EQ(read_bytes(m_record), record_before);
    // Only the earlier build remains: the new build went back into the staging folder and was
    // deleted with it.
    EXPECT_EQ(names_in(m_managed), (std::vector<std::string>{".ulvenard-launcher", "1.0.0"}));
}

TEST_F(Activation, BuildThatCannotGoBackIsNamedAndStays) {
    Library library;
    Installed entry;
    StagingFolder staging = staged(entry, "1.2.0");
    platform::FileFaults faults;
    faults.fail(platform::FileOp::Rename, 4, EIO);   // install.json
    // The fifth rename is the move back into the staging folder, so the build stays in its final
    // folder.
    faults.fail(platform::FileOp::Rename, 5, EBUSY); // the build back into the staging folder
    auto finished = finish_install(m_record, entry, library, std::move(staging));
    ASSERT_FALSE(finished);
    const fs::path final_folder = m_managed / "1.2.0";
    // The reply joins the activation's text, the build's final folder and the error of the failed
    // move back.
    EXPECT_EQ(finished.error(), std::string(ACTIVATE_FAILED) + platform::os_error_text(EIO) +
                                    " The staged installation is at " + final_folder.string() + ". " +
                                    platform::os_error_text(EBUSY));
    EXPECT_TRUE(verify_installation(entry, WithHashes::Yes));
    // A build a reply names is the player's to keep as it is: nothing of the step stays inside it.
    EXPECT_FALSE(fs::exists(final_folder / PLACING_MARK_NAME));
    EXPECT_EQ(library, Library{});
    // No save ever completed, so no install.json exists.
    EXPECT_FALSE(fs::exists(m_record));
}

TEST_F(Activation, FinishInstallFailuresBeforeActivation) {
    {
        SCOPED_TRACE("the staged build cannot be moved");
        Library library;
        Installed entry;
        StagingFolder staging = staged(entry, "1.2.0");
        const fs::path staging_path = staging.path();
        platform::FileFaults faults;
        // The first rename fails, so finish_install stops before any activation; the staging
        // folder is still deleted.
        faults.fail(platform::FileOp::Rename, 1, EXDEV);
        auto finished = finish_install(m_record, entry, library, std::move(staging));
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(), std::string(FINISH_INSTALL_FAILED) + platform::os_error_text(EXDEV));
        EXPECT_FALSE(fs::exists(staging_path));
        EXPECT_EQ(names_in(m_managed), std::vector<std::string>{".ulvenard-launcher"});
    }
    {
        SCOPED_TRACE("the final folder cannot be chosen");
        Library library;
        Installed entry;
        StagingFolder staging = staged(entry, "1.2.0");
        // A file named "Ulvenard" stands where the parent's managed folder would be, so choosing a
        // final folder fails with ENOTDIR, and that error is returned unchanged.
        write_bytes(m_location / "Blocked" / "Ulvenard", "a file, not a folder");
        entry.parent = m_location / "Blocked";
        auto finished = finish_install(m_record, entry, library, std::move(staging));
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(),
                  "Could not check the install folder. " + platform::os_error_text(ENOTDIR));
        EXPECT_EQ(names_in(m_managed), std::vector<std::string>{".ulvenard-launcher"});
    }
}

TEST_F(Activation, ActivateBuildKeepsOneEntryPerBuildAtTheEnd) {
    Installed a = make_entry(m_managed / "1.0.0", "1.0.0");
    Installed b = make_entry(m_managed / "1.1.0", "1.1.0");
    // Same version as `a` but a different build folder, so it is not the same build and stays.
    Installed other_location = a;
    other_location.parent = "/mnt/other";
    other_location.build = "/mnt/other/Ulvenard/1.0.0";

    Library library;
    // `a` is listed twice to show that every entry with the same build is removed.
    library.versions = {a, b, a, other_location};
    library.preferred_parent = "/mnt/chosen";
    library.play_target = b.build;

    Installed again = a;
    // The trailing slash does not stop paths_equal from matching; both `a` entries go and `again`
    // is appended last.
    again.build = m_managed / "1.0.0/"; // the same build by path equality
    ASSERT_TRUE(activate_build(m_record, again, library));
    EXPECT_EQ(library.versions, (std::vector<Installed>{b, other_location, again}));
    EXPECT_EQ(library.current, again);
    // An already set preferred_parent is kept.
    EXPECT_EQ(library.preferred_parent, fs::path("/mnt/chosen"));
    EXPECT_EQ(library.play_target, b.build);
    EXPECT_EQ(read_library(m_record).value(), library);
}

TEST_F(Activation, FailedActivationChangesNothing) {
    Library library;
    Installed a = make_entry(m_managed / "1.0.0", "1.0.0");
    ASSERT_TRUE(activate_build(m_record, a, library));
    const Library before = library;
    const std::string record_before = read_bytes(m_record);

    Installed b = make_entry(m_managed / "1.1.0", "1.1.0");
    platform::FileFaults faults;
    // The first fsync belongs to the save, so the activation fails before install.json is
    // replaced.
    faults.fail(platform::FileOp::Fsync, 1, EIO);
    auto activated = activate_build(m_record, b, library);
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error(), std::string(ACTIVATE_FAILED) + platform::os_error_text(EIO));
    EXPECT_EQ(library, before);
    EXPECT_EQ(read_bytes(m_record), record_before);
}

class RollingActivation : public Activation {
protected:
    void SetUp() override {
        Activation::SetUp();
        m_old = make_entry(m_managed / "1.0.0", "1.0.0", true);
        m_pinned = make_entry(m_managed / "0.9.0", "0.9.0");
        // m_old is rolling and m_pinned is not; after both activations the pinned build is
        // current.
        ASSERT_TRUE(activate_build(m_record, m_old, m_library));
        ASSERT_TRUE(activate_build(m_record, m_pinned, m_library));
    }

    Installed m_old;
    Installed m_pinned;
    Library m_library;
};

TEST_F(RollingActivation, ReplacesThePreviousRollingBuildAfterTheSave) {
    Installed entry;
    StagingFolder staging = staged(entry, "1.1.0", true);
    platform::FileFaults faults;
    faults.limit_to(m_location);
    ASSERT_TRUE(finish_install(m_record, entry, m_library, std::move(staging)));

    // The old rolling entry is gone, the pinned one stays, and the new entry is last.
    EXPECT_EQ(m_library.versions, (std::vector<Installed>{m_pinned, entry}));
    EXPECT_EQ(m_library.current, entry);
    EXPECT_EQ(read_library(m_record).value(), m_library);
    // The new build sits in "1.1.0" and the old "1.0.0" folder is gone.
    EXPECT_EQ(names_in(m_managed), (std::vector<std::string>{".ulvenard-launcher", "0.9.0", "1.1.0"}));

    // The old build's files are deleted only after install.json was replaced.
    const auto calls = faults.calls();
    // The replacement of install.json is the first rename inside the record's folder.
    auto record_replaced = std::ranges::find_if(calls, [&](const platform::FileCall& call) {
        return call.op == platform::FileOp::Rename &&
               fs::path(call.path).parent_path() == m_record.parent_path();
    });
    ASSERT_NE(record_replaced, calls.end());
    // The moved-aside build's files lie under a "game" folder, as the restore message in a later
    // test also shows.
    auto first_old_removal = std::ranges::find_if(calls, [](const platform::FileCall& call) {
        return call.op == platform::FileOp::Remove && call.path.find("/game/") != std::string::npos;
    });
    ASSERT_NE(first_old_removal, calls.end());
    // The old files are removed only after the rename that replaced install.json.
    EXPECT_LT(record_replaced - calls.begin(), first_old_removal - calls.begin());
}

TEST_F(RollingActivation, FailedSaveMovesThePreviousRollingBuildBack) {
    const Library before = m_library;
    const std::string record_before = read_bytes(m_record);
    Installed entry;
    StagingFolder staging = staged(entry, "1.1.0", true);
    platform::FileFaults faults;
    // Calls for the journal and the work locations are not counted, so the first fsync in the
    // record's folder is the save's own.
    faults.ignore(m_record.parent_path() / WORK_LOCATIONS_FOLDER);
    faults.ignore(m_record.parent_path() / RECORD_JOURNAL_NAME);
    faults.fail_in(platform::FileOp::Fsync, 1, m_record.parent_path(), EIO);
    auto finished = finish_install(m_record, entry, m_library, std::move(staging));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), std::string(ACTIVATE_FAILED) + platform::os_error_text(EIO));
    EXPECT_EQ(m_library, before);
    EXPECT_EQ(read_bytes(m_record), record_before);
    // The previous rolling build was moved back whole after the failed save.
    EXPECT_TRUE(verify_installation(m_old, WithHashes::Yes));
    // 1.0.0 is back in place and the staged 1.1.0 was deleted.
    EXPECT_EQ(names_in(m_managed), (std::vector<std::string>{".ulvenard-launcher", "0.9.0", "1.0.0"}));
}

TEST_F(RollingActivation, PreviousRollingBuildThatCannotGoBackIsNamed) {
    // The entry is made directly in a final folder and activated without staging.
    Installed entry = make_entry(m_managed / "1.1.0", "1.1.0", true);
    // The record's journal stands, as after any earlier operation, so the first flush beside the record
    // is the save's.
    fs::create_directories(m_record.parent_path() / RECORD_JOURNAL_NAME);
    platform::FileFaults faults;
    // Counted without the notes' own bookkeeping: the first rename moves the old build aside; the save
    // fails before its rename; the next is the move back.
    faults.ignore(m_record.parent_path() / RECORD_JOURNAL_NAME);
    faults.ignore(m_record.parent_path() / WORK_LOCATIONS_FOLDER);
    faults.fail_in(platform::FileOp::Fsync, 1, m_record.parent_path(), EIO);
    // The second counted rename is the move back, which fails, so the old build stays where it was
    // moved aside.
    faults.fail(platform::FileOp::Rename, 2, EBUSY);
    auto activated = activate_rolling_build(m_record, entry, m_library);
    ASSERT_FALSE(activated);
    const std::string prefix = "Could not restore the original installation. Its files are at ";
    ASSERT_TRUE(activated.error().starts_with(prefix)) << activated.error();
    EXPECT_TRUE(activated.error().ends_with("/game. " + platform::os_error_text(EBUSY))) << activated.error();
    // The path lies between the prefix and the last ". ", which comes before the system text.
    const fs::path game =
        activated.error().substr(prefix.size(), activated.error().rfind(". ") - prefix.size());
    // The old build's files are still at the named place.
    EXPECT_TRUE(fs::exists(game / "Ulvenard.exe"));
}

TEST_F(RollingActivation, PreviousRollingBuildWithForeignFilesStopsTheActivation) {
    // A file the old build never recorded makes the move aside refuse, before any save.
    write_bytes(m_old.build / "screenshot.png", "the player's");
    const Library before = m_library;
    const std::string record_before = read_bytes(m_record);
    Installed entry = make_entry(m_managed / "1.1.0", "1.1.0", true);
    auto activated = activate_rolling_build(m_record, entry, m_library);
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error(), std::string(EXTRA_FILES_FOUND));
    EXPECT_EQ(m_library, before);
    EXPECT_EQ(read_bytes(m_record), record_before);
    // The player's file stays in the old build.
    EXPECT_TRUE(fs::exists(m_old.build / "screenshot.png"));
}

TEST_F(RollingActivation, PreviousRollingEntryWhoseBuildIsGoneIsDropped) {
    // With the old build's folder gone, its entry is dropped and the activation still succeeds.
    fs::remove_all(m_old.build);
    Installed entry = make_entry(m_managed / "1.1.0", "1.1.0", true);
    ASSERT_TRUE(activate_rolling_build(m_record, entry, m_library));
    EXPECT_EQ(m_library.versions, (std::vector<Installed>{m_pinned, entry}));

    // Re-activating the rolling entry itself finds no other rolling build to replace.
    ASSERT_TRUE(activate_rolling_build(m_record, entry, m_library));
    EXPECT_EQ(m_library.versions, (std::vector<Installed>{m_pinned, entry}));
    EXPECT_TRUE(verify_installation(entry, WithHashes::Yes));
}

} // namespace
} // namespace ulvenard::install
