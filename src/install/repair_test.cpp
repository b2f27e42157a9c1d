/*
 * Exercises repair_installation and uninstall_installation against a fresh temporary build
 * location per fixture, checking after each call the exact bytes of install.json, the tree of the
 * affected build and the leftover folders in the managed folder. Failures are forced with
 * platform::FileFaults, which makes the nth rename, write, removal or fsync under a chosen folder
 * fail with a given errno; the tests count those operations in the order the actions perform them.
 * The Repair fixture installs real exports and supplies sources whose catalog lookup records each
 * request and always fails. The final test follows every folder an error message names through
 * later sweeps and actions.
 */
#include "install/repair.hpp"

#include "install/journal/journal.hpp"

#include "install/activate.hpp"
#include "install/export_install.hpp"
#include "install/journal/recovery.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"
#include "support/install_exports.hpp"
#include "support/root.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::activated;
using testing::BuildLocation;
using testing::make_export;
using testing::names_in;
using testing::read_bytes;
using testing::relatives_of;
using testing::tree_of;
using testing::version;
using testing::write_bytes;

// The expected contents of override.cfg in a rebuilt export, held as a std::string so it fits the
// map of file contents that tree_of returns.
const std::string SHARED_SAVE_LINES(SHARED_SAVE_SETTINGS);

// Expected messages end with the platform's own text for an errno, so the tests build them from
// that text rather than a fixed English phrase.
std::string error_text(int code) {
    return platform::os_error_text(code);
}

// The folders an action may leave in the managed folder besides the builds.
std::vector<std::string> leftovers(const fs::path& managed) {
    // Builds are named after their version or label, such as "1.0.0", and the launcher marker
    // starts with ".ulvenard", so neither is counted; an empty result means no staging, backup or
    // temporary folder survived.
    std::vector<std::string> found;
    for (const std::string& name : names_in(managed)) {
        if (name.starts_with("build-") || name.starts_with("uninstall-") || name.starts_with(".tmp"))
            found.push_back(name);
    }
    return found;
}

// Each test gets a fresh BuildLocation; m_asked collects every catalog lookup that repairs of
// catalog downloads make.
class Repair : public ::testing::Test {
protected:
    // Installs the export at exports/<name> and returns its entry as recorded.
    Installed install(const std::string& name, std::optional<core::Version> recorded = std::nullopt) {
        const fs::path source = make_export(m_at.base() / "exports" / name);
        // Gives every export a file whose contents name its version, so builds of different
        // exports have different trees.
        write_bytes(source / "data" / "music.ogg", "music of " + name);
        auto installed =
            install_from_export(source, m_at.location(), m_at.record(), recorded, std::nullopt, Reuse::No);
        // A helper that returns a value cannot use gtest's fatal assertions, so a failed install
        // throws and ends the test instead.
        if (!installed)
            throw std::runtime_error(installed.error());
        return installed->entry;
    }
    Result<void> repair(const fs::path& path) { return repair_installation(m_at.record(), path, sources()); }
    // The butler and curl paths point at files that are never created, and the catalog lookup
    // always fails with a fixed sentence, so a repair of a catalog download stops at the lookup
    // and never downloads.
    RepairSources sources() {
        return RepairSources{
            m_at.base() / "butler", Downloader(m_at.base() / "no-curl"),
            [this](const std::optional<fs::path>& catalog, const core::Version& wanted) -> Result<Package> {
                m_asked.emplace_back(catalog, wanted);
                return fail("That release is missing from the download catalog.");
            },
            [](const DownloadProgress&) {}};
    }
    // Reads install.json as saved, so each check sees what the action actually wrote rather than
    // what the test passed in.
    Library library() const { return read_library(m_at.record()).value(); }

    BuildLocation m_at;
    std::vector<std::pair<std::optional<fs::path>, core::Version>> m_asked;
};

// The build is damaged in two ways (a changed pack and a deleted file) and the export gains a file
// afterwards; a repair that re-copies the export must undo both and pick up the new file.
TEST_F(Repair, RebuildsTheExportInPlaceAndRecordsItsFilesAfresh) {
    Installed damaged = install("1.0.0", version("1.0.0"));
    Installed other = install("1.1.0");
    Library start = read_library(m_at.record()).value();
    // Make the damaged entry current again without moving it in the list, and point Play elsewhere.
    start.current = damaged;
    start.play_target = other.build;
    m_at.save(start);
    write_bytes(damaged.build / "Ulvenard.pck", "PACK");
    fs::remove(damaged.build / "data" / "music.ogg");
    // Added after the install, so it is in neither the build nor the recorded file list; it shows
    // that the repair copies the export as it is now and records its files afresh.
    write_bytes(damaged.source / "data" / "new.ogg", "new in the export");

    ASSERT_EQ(repair(damaged.build), Result<void>());

    EXPECT_EQ(tree_of(damaged.build),
              (std::map<std::string, std::string>{{"Ulvenard.exe", "game"},
                                                  {"Ulvenard.pck", "pack"},
                                                  {"ulvenard_eos.dll", "eos"},
                                                  {"EOSSDK-Win64-Shipping.dll", "sdk"},
                                                  {"data", "/"},
                                                  {"data/music.ogg", "music of 1.0.0"},
                                                  {"data/new.ogg", "new in the export"},
                                                  {"override.cfg", SHARED_SAVE_LINES}}));
    // The build in place is readable by everyone and its executable stays executable.
    struct stat status;
    ASSERT_EQ(::stat(damaged.build.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, BUILD_FOLDER_MODE);
    EXPECT_EQ(::access((damaged.build / "Ulvenard.exe").c_str(), X_OK), 0);
    const Library saved = library();
    ASSERT_EQ(saved.versions.size(), 2u);
    // The repaired entry is still first in versions, as the repair keeps its place in the list.
    const Installed& repaired = saved.versions[0];
    EXPECT_EQ(repaired.build, damaged.build);
    EXPECT_EQ(repaired.source, damaged.source);
    EXPECT_EQ(repaired.version, damaged.version);
    EXPECT_EQ(repaired.archive, damaged.archive);
    EXPECT_EQ(std::ranges::count(relatives_of(repaired.files), "data/new.ogg"), 1);
    // override.cfg is the last recorded file, after every file copied from the export.
    EXPECT_EQ(repaired.files.back().relative, "override.cfg");
    // A full check with hashes proves the new file list matches the files on disk.
    EXPECT_EQ(verify_installation(repaired, WithHashes::Yes), Result<void>());
    EXPECT_EQ(saved.versions[1], other);
    // The current entry was the damaged one, so it is replaced by the repaired entry with its new
    // file list, while play_target, which named the other build, is untouched.
    EXPECT_EQ(saved.current, repaired);
    EXPECT_EQ(saved.play_target, other.build);
    EXPECT_EQ(saved.preferred_parent, start.preferred_parent);
    EXPECT_EQ(leftovers(m_at.managed()), std::vector<std::string>{});
}

// The first install is no longer current once the second is installed; marking it rolling checks
// that the repair keeps the flag and does not make the repaired entry current.
TEST_F(Repair, KeepsEverythingButTheFilesOfARollingOrNonCurrentEntry) {
    Installed entry = install("1.0.0");
    Installed current = install("1.1.0");
    Library start = read_library(m_at.record()).value();
    start.versions[0].rolling = true;
    m_at.save(start);
    ASSERT_EQ(repair(entry.build), Result<void>());
    const Library saved = library();
    EXPECT_TRUE(saved.versions[0].rolling);
    EXPECT_EQ(saved.versions[0].build, entry.build);
    EXPECT_EQ(saved.current, current);
}

// With no old build there is nothing to move aside, yet the repair still rebuilds the folder and
// leaves no backup behind.
TEST_F(Repair, RecreatesABuildFolderThatIsGone) {
    Installed entry = install("1.0.0");
    fs::remove_all(entry.build);
    ASSERT_EQ(repair(entry.build), Result<void>());
    EXPECT_EQ(verify_installation(library().current.value(), WithHashes::Yes), Result<void>());
    EXPECT_EQ(leftovers(m_at.managed()), std::vector<std::string>{});
}

// Removing the whole managed folder also removes its marker file; the repair recreates both.
TEST_F(Repair, RecreatesAManagedFolderThatIsGone) {
    Installed entry = install("1.0.0");
    fs::remove_all(m_at.managed());
    ASSERT_EQ(repair(entry.build), Result<void>());
    EXPECT_EQ(read_bytes(m_at.managed() / ".ulvenard-launcher"), MARKER_CONTENT);
    EXPECT_EQ(verify_installation(library().current.value(), WithHashes::Yes), Result<void>());
}

// All cases run against the same state, so a refusal that moved, wrote or deleted anything would
// also show in the checks of later cases.
TEST_F(Repair, RefusesAndChangesNothing) {
    Installed entry = install("1.0.0");
    write_bytes(entry.build / "saves" / "slot1.sav", "a save written into the game folder");
    Installed gone_export = install("1.1.0");
    fs::remove_all(gone_export.source);
    const std::string record = read_bytes(m_at.record());
    const auto tree = tree_of(entry.build);

    struct Case {
        std::string name;
        fs::path path;
        std::string expected;
    };
    // A save file in the build counts as an unlisted file; a path spelled through ".." is not
    // matched to the registered build even though it names the same folder.
    const std::vector<Case> cases = {
        {"an unlisted file in the build", entry.build, std::string(EXTRA_FILES_FOUND)},
        {"an unregistered build", m_at.managed() / "9.9.9", std::string(NOT_REGISTERED)},
        {"an export that is gone", gone_export.build, std::string(EXECUTABLE_PAIR_MISSING)},
        {"a spelling through a parent folder", m_at.managed() / "1.0.0" / ".." / "1.0.0",
         std::string(NOT_REGISTERED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repair(c.path), fail(c.expected));
        EXPECT_EQ(read_bytes(m_at.record()), record);
        EXPECT_EQ(tree_of(entry.build), tree);
        EXPECT_EQ(leftovers(m_at.managed()), std::vector<std::string>{});
    }
}

// The pack is changed so the old build differs from a fresh copy; after each failure the tree must
// still show "PACK", proving the old build itself came back.
TEST_F(Repair, FailuresBeforeTheSaveBringTheOldBuildBack) {
    Installed entry = install("1.0.0");
    write_bytes(entry.build / "Ulvenard.pck", "PACK");
    const std::string record = read_bytes(m_at.record());
    const auto damaged_tree = tree_of(entry.build);

    struct Case {
        std::string name;
        std::vector<std::pair<platform::FileOp, std::size_t>> faults;
        std::string expected;
    };
    // Renames in order: the placing mark, the old build aside, the fresh one into place, the record's
    // save.
    const std::vector<Case> cases = {
        {"the fresh build cannot be moved into place",
         {{platform::FileOp::Rename, 3}},
         std::string(REPLACE_FAILED) + error_text(EIO)},
        {"the record cannot be saved",
         {{platform::FileOp::Rename, 4}},
         std::string(REPAIR_SAVE_FAILED) + error_text(EIO)},
        {"the copy cannot be written", {{platform::FileOp::Write, 1}}, "Could not copy "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets up its own FileFaults, so its counts begin with that case's repair.
        platform::FileFaults faults;
        faults.limit_to(m_at.base());
        // The journal and work locations are left out of the counts, so the nth rename or write is
        // one of the repair's own steps.
        faults.ignore(m_at.record().parent_path() / RECORD_JOURNAL_NAME);
        faults.ignore(m_at.record().parent_path() / WORK_LOCATIONS_FOLDER);
        for (auto [op, nth] : c.faults)
            faults.fail(op, nth, EIO);
        Result<void> repaired = repair(entry.build);
        ASSERT_FALSE(repaired);
        // Only the start is compared because the copy failure adds details after "Could not copy
        // ".
        EXPECT_TRUE(repaired.error().starts_with(c.expected)) << repaired.error();
        EXPECT_EQ(read_bytes(m_at.record()), record);
        EXPECT_EQ(tree_of(entry.build), damaged_tree);
        EXPECT_EQ(leftovers(m_at.managed()), std::vector<std::string>{});
    }
}

// The save fails, then the fresh build cannot be moved back out of place, so the old build is
// stranded in its backup and the message must say where.
TEST_F(Repair, ASaveFailureWhoseBuildCannotGoBackNamesTheBackup) {
    Installed entry = install("1.0.0");
    write_bytes(entry.build / "Ulvenard.pck", "PACK");
    const std::string record = read_bytes(m_at.record());
    platform::FileFaults faults;
    faults.limit_to(m_at.base());
    faults.ignore(m_at.record().parent_path() / RECORD_JOURNAL_NAME);
    faults.ignore(m_at.record().parent_path() / WORK_LOCATIONS_FOLDER);
    // Renames: the placing mark, aside, into place, the save, the fresh build back.
    faults.fail(platform::FileOp::Rename, 4, EIO);
    faults.fail(platform::FileOp::Rename, 5, EXDEV);
    Result<void> repaired = repair(entry.build);
    ASSERT_FALSE(repaired);

    std::vector<std::string> left = leftovers(m_at.managed());
    // Exactly one folder is left, the "uninstall-" backup holding the old build.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("uninstall-"));
    const fs::path backup = m_at.managed() / left[0];
    EXPECT_EQ(repaired.error(), std::string(REPAIR_BACKUP_AT) + backup.string() + ". " + error_text(EIO) +
                                    " " + error_text(EXDEV));
    // The fresh build stays in place, the old one in the backup; the record still lists the old files.
    EXPECT_EQ(read_bytes(entry.build / "Ulvenard.pck"), "pack");
    EXPECT_EQ(read_bytes(backup / "game" / "Ulvenard.pck"), "PACK");
    // The record still lists the old files while the build path holds the fresh ones, which is why
    // the message points to the backup.
    EXPECT_EQ(read_bytes(m_at.record()), record);
}

// Without an old build the aside rename is skipped, so rename 3 is the save and rename 4 the move
// of the fresh build back.
TEST_F(Repair, ASaveFailureWithoutAnOldBuildHasNoBackupToName) {
    Installed entry = install("1.0.0");
    fs::remove_all(entry.build);
    platform::FileFaults faults;
    faults.limit_to(m_at.base());
    faults.ignore(m_at.record().parent_path() / RECORD_JOURNAL_NAME);
    faults.ignore(m_at.record().parent_path() / WORK_LOCATIONS_FOLDER);
    // Renames: the placing mark, the fresh build into place, the save, the fresh build back.
    faults.fail(platform::FileOp::Rename, 3, EIO);
    faults.fail(platform::FileOp::Rename, 4, EXDEV);
    EXPECT_EQ(repair(entry.build),
              fail(std::string(REPAIR_NO_BACKUP) + error_text(EIO) + " " + error_text(EXDEV)));
    EXPECT_TRUE(fs::exists(entry.build / "Ulvenard.exe"));
    // Nothing was moved aside, so no backup folder exists, and the fresh build stays at the build
    // path.
    EXPECT_EQ(leftovers(m_at.managed()), std::vector<std::string>{});
}

TEST_F(Repair, ARelativeLocationIsNeverUsedAsAFolder) {
    // A record written by hand may name its install location relative to nothing in particular. Neither
    // from an empty working folder, where a repair would make its own Ulvenard folder, nor from the one
    // where it happens to name the real build, is anything made, moved or deleted.
    Installed entry = install("1.0.0");
    // Taken relative to the base folder, so from the base as working folder it resolves to the
    // real build, while from the empty folder it resolves to nothing.
    const fs::path relative_location = m_at.location().lexically_relative(m_at.base());
    Installed relative = entry;
    relative.parent = relative_location;
    relative.build = relative_location / "Ulvenard" / "1.0.0";
    m_at.save(activated({relative}));
    const std::string record = read_bytes(m_at.record());
    const auto tree = tree_of(entry.build);
    const fs::path empty = m_at.base() / "empty-working-folder";
    fs::create_directories(empty);
    const fs::path before = fs::current_path();
    for (const fs::path& working : {empty, m_at.base()}) {
        SCOPED_TRACE(working.string());
        fs::current_path(working);
        // Repair and uninstall refuse with different sentences for the same relative entry.
        EXPECT_EQ(repair(relative.build), fail(std::string(NOT_A_REGULAR_MANAGED_FOLDER)));
        EXPECT_EQ(uninstall_installation(m_at.record(), relative.build),
                  fail(std::string(OUTSIDE_MANAGED_FOLDER)));
        // The working folder is restored before the checks, so the following checks and later
        // tests resolve paths as before.
        fs::current_path(before);
        EXPECT_EQ(read_bytes(m_at.record()), record);
        EXPECT_EQ(tree_of(entry.build), tree);
        EXPECT_EQ(leftovers(m_at.managed()), std::vector<std::string>{});
        // Nothing was created in the empty working folder, such as an Ulvenard folder.
        EXPECT_TRUE(fs::is_empty(empty));
    }
}

TEST_F(Repair, OldFilesThatCannotBeClearedAfterTheSaveAreReported) {
    Installed entry = install("1.0.0");
    write_bytes(entry.build / "Ulvenard.pck", "PACK");
    // The faults are confined to the lambda, which holds the only FileFaults, so the checks after
    // it read files without injected failures.
    Result<void> repaired = [&] {
        platform::FileFaults faults;
        faults.limit_to(m_at.managed());
        faults.ignore(m_at.record().parent_path() / RECORD_JOURNAL_NAME);
        faults.ignore(m_at.record().parent_path() / WORK_LOCATIONS_FOLDER);
        // The first removal is the placing mark's, once the save landed; the next is the old build's.
        faults.fail(platform::FileOp::Remove, 2, EBUSY);
        return repair(entry.build);
    }();
    ASSERT_FALSE(repaired);
    // The message names the failure before the leftover folder's path, which begins with the
    // managed folder and "uninstall-".
    EXPECT_TRUE(repaired.error().starts_with(std::string(REPAIR_LEFTOVER) + error_text(EBUSY) +
                                             " at path \"" + m_at.managed().string() + "/uninstall-"))
        << repaired.error();
    std::vector<std::string> left = leftovers(m_at.managed());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("uninstall-"));
    // The repair itself stands.
    EXPECT_EQ(verify_installation(library().current.value(), WithHashes::Yes), Result<void>());
    EXPECT_EQ(read_bytes(entry.build / "Ulvenard.pck"), "pack");
}

// Three catalog downloads: one from the official catalog, one from a private catalog file, and one
// without a version.
TEST_F(Repair, ACatalogDownloadIsLookedUpByItsVersionInItsOwnCatalog) {
    Installed official = m_at.make_build("1.0.0", version("1.0.0"), OFFICIAL_SOURCE);
    official.download_id = std::string(64, 'a');
    Installed preview = m_at.make_build("1.1.0", version("1.1.0"), m_at.base() / "preview.json");
    preview.download_id = std::string(64, 'b');
    Installed unversioned = m_at.make_build("Local build", std::nullopt, OFFICIAL_SOURCE);
    unversioned.download_id = std::string(64, 'c');
    m_at.save(activated({official, preview, unversioned}));
    const std::string record = read_bytes(m_at.record());

    EXPECT_EQ(repair(official.build), fail("That release is missing from the download catalog."));
    EXPECT_EQ(repair(preview.build), fail("That release is missing from the download catalog."));
    // The entry without a version fails before any lookup, which is why only two requests are
    // recorded.
    EXPECT_EQ(repair(unversioned.build), fail(std::string(RELEASE_WITHOUT_VERSION)));
    ASSERT_EQ(m_asked.size(), 2u);
    // The official catalog is requested as none and the private one by its file path, each with
    // the recorded version.
    EXPECT_EQ(m_asked[0], std::pair(std::optional<fs::path>(), version("1.0.0")));
    EXPECT_EQ(m_asked[1], std::pair(std::optional<fs::path>(m_at.base() / "preview.json"), version("1.1.0")));
    EXPECT_EQ(read_bytes(m_at.record()), record);
    EXPECT_EQ(leftovers(m_at.managed()), std::vector<std::string>{});
}

// Three builds with export sources are made up front; each test saves a library of its choice
// before acting.
class Uninstall : public ::testing::Test {
protected:
    Result<void> uninstall(const fs::path& path) { return uninstall_installation(m_at.record(), path); }
    Library library() const { return read_library(m_at.record()).value(); }

    // After `arrange`, the deletion that follows the save of the record without the build 1.0.0 fails
    // with `error`: the uninstall names the folder it left behind, and a later sweep leaves what another
    // user owns.
    void expect_uncleared_files_reported(const std::function<void()>& arrange, int error) {
        // Build 1.0.0 is the one uninstalled; 1.1.0 stays and is expected to be the only entry
        // recorded afterwards.
        m_at.save(activated({m_a, m_b}));
        arrange();
        Result<void> removed = [&] {
            platform::FileFaults faults;
            faults.limit_to(m_at.managed());
            faults.ignore(m_at.record().parent_path() / RECORD_JOURNAL_NAME);
            faults.ignore(m_at.record().parent_path() / WORK_LOCATIONS_FOLDER);
            // Only EBUSY needs an injected fault; EPERM comes from real file ownership that
            // `arrange` sets up.
            if (error == EBUSY)
                faults.fail(platform::FileOp::Remove, 1, EBUSY);
            return uninstall(m_a.build);
        }();
        ASSERT_FALSE(removed);
        std::vector<std::string> left = leftovers(m_at.managed());
        ASSERT_EQ(left.size(), 1u);
        const fs::path folder = m_at.managed() / left[0];
        EXPECT_TRUE(removed.error().starts_with(std::string(UNINSTALL_LEFTOVER) + folder.string() + ". " +
                                                error_text(error) + " at path \""))
            << removed.error();
        // The record already dropped 1.0.0, because the deletion runs only after the save.
        EXPECT_EQ(library().versions, std::vector<Installed>{m_b});
        if (error == EPERM) {
            // The sweep of a later start also leaves the file owned by another user, so the
            // build's pack is still there.
            remove_leftovers(m_at.record());
            EXPECT_EQ(read_bytes(folder / "game" / "Ulvenard.pck"), "pack");
        }
    }

    BuildLocation m_at;
    Installed m_a = m_at.make_build("1.0.0", version("1.0.0"), m_at.base() / "exports" / "1.0.0");
    Installed m_b = m_at.make_build("1.1.0", version("1.1.0"), m_at.base() / "exports" / "1.1.0");
    Installed m_c = m_at.make_build("1.2.0", version("1.2.0"), m_at.base() / "exports" / "1.2.0");
};

// Build 1.1.0 is Play's target, so removing it clears play_target, while preferred_parent, which
// names another folder, is kept.
TEST_F(Uninstall, RemovesTheEntryAndItsFolder) {
    Library start = activated({m_a, m_b, m_c});
    start.play_target = m_b.build;
    start.preferred_parent = m_at.base() / "Elsewhere";
    m_at.save(start);
    ASSERT_EQ(uninstall(m_b.build), Result<void>());
    const Library saved = library();
    EXPECT_EQ(saved.versions, (std::vector<Installed>{m_a, m_c}));
    EXPECT_EQ(saved.current, m_c);
    EXPECT_EQ(saved.play_target, std::nullopt);
    EXPECT_EQ(saved.preferred_parent, m_at.base() / "Elsewhere");
    // The removed build's folder is gone and no staging or aside folder is left.
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{".ulvenard-launcher", "1.0.0", "1.2.0"}));
}

// Build 1.1.0 loses its pack, so it fails the quick check and cannot become current.
TEST_F(Uninstall, TheNextCurrentIsTheLatestThatPassesTheQuickCheck) {
    Library start = activated({m_a, m_b, m_c});
    start.play_target = m_a.build;
    m_at.save(start);
    fs::remove(m_b.build / "Ulvenard.pck");
    // Removing 1.2.0 skips 1.1.0 and makes 1.0.0 current; play_target still names a remaining
    // build and is kept.
    ASSERT_EQ(uninstall(m_c.build), Result<void>());
    Library saved = library();
    EXPECT_EQ(saved.current, m_a);
    EXPECT_EQ(saved.play_target, m_a.build);
    EXPECT_EQ(saved.preferred_parent, m_at.location());

    // Now 1.0.0 lacks its executable, so after 1.1.0 goes no remaining entry passes the quick
    // check and nothing is current, yet 1.0.0 stays in the record.
    fs::remove(m_a.build / "Ulvenard.exe");
    m_at.save(activated({m_a, m_b}));
    ASSERT_EQ(uninstall(m_b.build), Result<void>());
    saved = library();
    EXPECT_EQ(saved.current, std::nullopt);
    EXPECT_EQ(saved.versions, std::vector<Installed>{m_a});
}

// The twin shares 1.1.0's build path but has another source; both entries go in one uninstall.
TEST_F(Uninstall, AGoneFolderOnlyLeavesTheRecordAndEveryTwinGoes) {
    Installed twin = m_b;
    twin.source = m_at.base() / "exports" / "twin";
    m_at.save(activated({m_b, m_a, twin}));
    fs::remove_all(m_b.build);
    // The path has a trailing slash and still matches the recorded build; the folder is already
    // gone, so only the record changes.
    ASSERT_EQ(uninstall(m_b.build.string() + "/"), Result<void>());
    const Library saved = library();
    EXPECT_EQ(saved.versions, std::vector<Installed>{m_a});
    EXPECT_EQ(saved.current, m_a);
    EXPECT_EQ(leftovers(m_at.managed()), std::vector<std::string>{});
}

TEST_F(Uninstall, RefusalsChangeNothing) {
    m_at.save(activated({m_a, m_b}));
    write_bytes(m_a.build / "log.txt", "the game wrote this");
    const std::string record = read_bytes(m_at.record());
    // A file the game wrote into the build is unlisted, so the uninstall refuses rather than
    // delete it.
    EXPECT_EQ(uninstall(m_a.build), fail(std::string(EXTRA_FILES_FOUND)));
    // Build 1.2.0 was never saved to the record, so it is not registered.
    EXPECT_EQ(uninstall(m_c.build), fail(std::string(NOT_REGISTERED)));
    EXPECT_EQ(read_bytes(m_at.record()), record);
    EXPECT_TRUE(fs::exists(m_a.build / "log.txt"));
    EXPECT_EQ(leftovers(m_at.managed()), std::vector<std::string>{});
}

TEST_F(Uninstall, ASaveFailureMovesTheBuildBack) {
    m_at.save(activated({m_a, m_b}));
    const std::string record = read_bytes(m_at.record());
    {
        platform::FileFaults faults;
        faults.limit_to(m_at.base());
        faults.ignore(m_at.record().parent_path() / RECORD_JOURNAL_NAME);
        faults.ignore(m_at.record().parent_path() / WORK_LOCATIONS_FOLDER);
        // Rename 1 moves the build aside and rename 2 is the save, so the save fails and the build
        // is moved back.
        faults.fail(platform::FileOp::Rename, 2, EIO);
        EXPECT_EQ(uninstall(m_a.build), fail(std::string(UNINSTALL_SAVE_FAILED) + error_text(EIO)));
    }
    EXPECT_EQ(read_bytes(m_at.record()), record);
    EXPECT_EQ(verify_installation(m_a, WithHashes::Yes), Result<void>());
    EXPECT_EQ(leftovers(m_at.managed()), std::vector<std::string>{});

    // With nothing to move back, the same sentence.
    fs::remove_all(m_a.build);
    platform::FileFaults faults;
    faults.limit_to(m_at.base());
    faults.ignore(m_at.record().parent_path() / RECORD_JOURNAL_NAME);
    faults.ignore(m_at.record().parent_path() / WORK_LOCATIONS_FOLDER);
    // With the folder gone nothing is moved aside, so rename 1 is the save.
    faults.fail(platform::FileOp::Rename, 1, EIO);
    EXPECT_EQ(uninstall(m_a.build), fail(std::string(UNINSTALL_SAVE_FAILED) + error_text(EIO)));
}

TEST_F(Uninstall, ASaveFailureWhoseBuildCannotGoBackNamesWhereItIs) {
    m_at.save(activated({m_a, m_b}));
    platform::FileFaults faults;
    faults.limit_to(m_at.base());
    faults.ignore(m_at.record().parent_path() / RECORD_JOURNAL_NAME);
    faults.ignore(m_at.record().parent_path() / WORK_LOCATIONS_FOLDER);
    // The save fails, then rename 3, the move back, fails too, leaving the build under the
    // "uninstall-" folder's "game" subfolder, which the message names.
    faults.fail(platform::FileOp::Rename, 2, EIO);
    faults.fail(platform::FileOp::Rename, 3, EXDEV);
    Result<void> removed = uninstall(m_a.build);
    ASSERT_FALSE(removed);
    std::vector<std::string> left = leftovers(m_at.managed());
    ASSERT_EQ(left.size(), 1u);
    const fs::path game = m_at.managed() / left[0] / "game";
    EXPECT_EQ(removed.error(), std::string(UNINSTALL_RESTORE_FAILED) + game.string() + ". " +
                                   error_text(EIO) + " " + error_text(EXDEV));
    EXPECT_EQ(read_bytes(game / "Ulvenard.pck"), "pack");
}

TEST_F(Uninstall, FilesThatCannotBeClearedAfterTheSaveAreReported) {
    // No arrangement is needed; the injected EBUSY on the first removal is the failure.
    expect_uncleared_files_reported([] {}, EBUSY);
}

// Listed in the record, so the move aside takes it; the deletion leaves it, as it leaves every entry of
// another user's, and the launcher's own sweeps do too.
TEST_F(Uninstall, AsRootAFileOfAnotherUserIsLeftAndReported) {
    // Giving a file to another user needs root, so the test is skipped otherwise.
    ULVENARD_SKIP_UNLESS_ROOT();
    expect_uncleared_files_reported([&] { ulvenard::testing::give_to_nobody(m_a.build / "Ulvenard.pck"); },
                                    EPERM);
}

} // namespace
} // namespace ulvenard::install

namespace ulvenard::install {
namespace {

// Every reply that names a folder as holding a build: the build is there, install.json is as it was,
// and it stays there through the sweep of the next start and the next install, repair and uninstall in
// the same location, each of which sweeps first.
TEST_F(Repair, AFolderAReplyNamesKeepsItsBuildThroughLaterSweepsAndOperations) {
    struct Case {
        std::string name;
        std::string_view prefix;
        // The renames that fail, counted among all renames under the base folder.
        std::vector<std::pair<std::size_t, int>> renames;
        // A rolling activation whose save fails at its flush, instead of a repair or an uninstall.
        bool rolling = false;
        // Where in the named folder the build is.
        std::string inside;
    };
    // RESTORE_FAILED names the folder holding the build itself, REPAIR_BACKUP_AT the backup whose
    // "game" subfolder holds it, and UNINSTALL_RESTORE_FAILED the "game" folder directly.
    const std::vector<Case> cases = {
        // Renames of a repair: the placing mark, aside, into place, the save, back to staging, the
        // restore.
        {"repair: the fresh build cannot go in, the old one not back",
         RESTORE_FAILED,
         {{3, EXDEV}, {4, EIO}},
         false,
         ""},
        {"repair: the save fails, the fresh build cannot be taken back",
         REPAIR_BACKUP_AT,
         {{4, EIO}, {5, EXDEV}},
         false,
         "game"},
        // Renames of an uninstall: aside, the save, back.
        {"uninstall: the save fails, the build cannot go back",
         UNINSTALL_RESTORE_FAILED,
         {{2, EIO}, {3, EXDEV}},
         false,
         ""},
        // Renames of a rolling activation: the old rolling build aside, then (its save failing at the
        // flush) the move back.
        {"rolling activation: the old rolling build cannot go back", RESTORE_FAILED, {{2, EBUSY}}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh location per case, so no folder or record from an earlier case affects the next.
        m_at = testing::BuildLocation();
        Installed target = install("1.0.0", version("1.0.0"));
        Installed other = install("1.1.0", version("1.1.0"));
        // The target is marked rolling so that activating another rolling build moves it aside.
        if (c.rolling) {
            Library rolling = library();
            rolling.versions[0].rolling = true;
            m_at.save(rolling);
            target = rolling.versions[0];
        }
        // The old build differs from a fresh one, so the tree shows which one a folder holds.
        write_bytes(target.build / "Ulvenard.pck", "PACK");
        const auto build = tree_of(target.build);
        const std::string record = read_bytes(m_at.record());

        Result<void> failed = [&]() -> Result<void> {
            platform::FileFaults faults;
            faults.limit_to(m_at.base());
            faults.ignore(m_at.record().parent_path() / RECORD_JOURNAL_NAME);
            faults.ignore(m_at.record().parent_path() / WORK_LOCATIONS_FOLDER);
            for (const auto& [nth, error] : c.renames)
                faults.fail(platform::FileOp::Rename, nth, error);
            if (c.rolling) {
                // The first fsync in the record's folder fails, so the activation's save fails at
                // its flush and it must move the old rolling build back, which rename 2 prevents.
                faults.fail_in(platform::FileOp::Fsync, 1, m_at.record().parent_path(), EIO);
                Library now = library();
                Installed next =
                    m_at.make_build("2.0.0", version("2.0.0"), m_at.base() / "exports" / "2.0.0");
                next.rolling = true;
                return activate_rolling_build(m_at.record(), next, now);
            }
            // The expected prefix picks the action for the cases that are not rolling: the
            // uninstall case by its prefix, every other case a repair.
            return c.prefix == UNINSTALL_RESTORE_FAILED ? uninstall_installation(m_at.record(), target.build)
                                                        : repair(target.build);
        }();
        ASSERT_FALSE(failed);
        ASSERT_TRUE(failed.error().starts_with(c.prefix)) << failed.error();
        // The named folder is the text between the prefix and the first ". " after it; for
        // REPAIR_BACKUP_AT that is the backup folder, and "game" is appended.
        const std::size_t end = failed.error().find(". ", c.prefix.size());
        fs::path named = failed.error().substr(c.prefix.size(), end - c.prefix.size());
        if (!c.inside.empty())
            named /= c.inside;
        // In every case the record is byte for byte as before, so the named folder is the only
        // place the build is reported.
        EXPECT_EQ(read_bytes(m_at.record()), record);

        const std::vector<std::pair<std::string, std::function<void()>>> later = {
            {"the sweep of the next start", [&] { remove_leftovers(m_at.record()); }},
            {"the next install", [&] { (void)install("3.0.0", version("3.0.0")); }},
            {"the next repair", [&] { EXPECT_EQ(repair(other.build), Result<void>()); }},
            {"the next uninstall",
             [&] { EXPECT_EQ(uninstall_installation(m_at.record(), other.build), Result<void>()); }},
        };
        // The build is checked before any later step, then again after each one, so a step that
        // swept it away is pinned down by its trace.
        EXPECT_EQ(tree_of(named), build);
        for (const auto& [step, run] : later) {
            SCOPED_TRACE(step);
            run();
            EXPECT_EQ(tree_of(named), build);
        }
    }
}

} // namespace
} // namespace ulvenard::install
