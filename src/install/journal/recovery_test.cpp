#include "install/journal/recovery.hpp"

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "install/butler.hpp"
#include "install/export_install.hpp"
#include "install/game.hpp"
#include "install/journal/journal.hpp"
#include "install/journal/sweep.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "support/install_exports.hpp"
#include "support/root.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::BuildLocation;
using testing::names_in;
using testing::read_bytes;
using testing::write_bytes;

const std::vector<std::string> ONLY_MARKER = {std::string(MARKER_FILE_NAME)};

// The record of a BuildLocation whose install location `managed` lies in, one of its base folder's.
fs::path record_of(const fs::path& managed) {
    return managed.parent_path().parent_path() / "data" / "com.ulvenard.launcher" / INSTALL_RECORD_FILE;
}

// A working folder as a launcher killed at work leaves it: made with its note, filled, and its owner gone.
fs::path left_by_a_dead_launcher(const fs::path& managed, std::string_view prefix,
                                 const JournalNote& note = {}) {
    TempFolder folder = create_working_folder(record_of(managed), managed, prefix, note).value();
    write_bytes(folder.path() / "data" / "f", "x");
    return folder.abandon();
}

// A sweep of one marked folder: `make` sets the folder up, and the sweep removes every working folder in
// it or leaves the whole tree as it was.
struct SweepCase {
    std::string name;
    std::function<void(const fs::path& managed, Library& library)> make;
    bool removed;
};

void expect_sweeps(const std::vector<SweepCase>& cases) {
    for (const SweepCase& c : cases) {
        SCOPED_TRACE(c.name);
        BuildLocation at;
        Library library;
        c.make(at.managed(), library);
        const std::map<std::string, std::string> before = testing::tree_of(at.managed());

        remove_leftovers(at.record(), at.managed(), library);
        if (c.removed) {
            EXPECT_EQ(names_in(at.managed()), ONLY_MARKER);
        } else {
            EXPECT_EQ(testing::tree_of(at.managed()), before);
        }
        if (fs::exists(at.base() / "elsewhere")) {
            EXPECT_TRUE(fs::exists(at.base() / "elsewhere" / "keep"));
        }
    }
}

TEST(Leftovers, OnlyNotedWorkingFoldersGo) {
    const auto noted = [](std::string_view prefix) {
        return [prefix](const fs::path& managed, Library&) { left_by_a_dead_launcher(managed, prefix); };
    };
    const auto players = [](const std::string& name) {
        return
            [name](const fs::path& managed, Library&) { write_bytes(managed / name / "photo.png", "mine"); };
    };
    expect_sweeps({
        {"download folder", noted(DOWNLOAD_FOLDER_PREFIX), true},
        {"staging folder", noted(STAGING_PREFIX), true},
        {"moved-aside folder", noted(UNINSTALL_PREFIX), true},
        // Name-shaped, but made by the player: no note, so never the launcher's.
        {"the player's build-backup", players("build-backup"), false},
        {"the player's uninstall-photos", players("uninstall-photos"), false},
        {"the player's .tmpsaves1", players(".tmpsaves1"), false},
        {"a staging name without a note", players("build-Ab3xY9"), false},
        {"a build", players("1.0.0"), false},
        {"a noted staging folder a record names as its build",
         [](const fs::path& m, Library& library) {
             Installed entry;
             entry.build = left_by_a_dead_launcher(m, STAGING_PREFIX);
             library.versions.push_back(entry);
         },
         false},
        {"a link with a moved-aside name",
         [](const fs::path& m, Library&) {
             write_bytes(m.parent_path() / "elsewhere" / "keep", "kept");
             fs::create_directory_symlink(m.parent_path() / "elsewhere", m / "uninstall-Ab3xY9");
         },
         false},
        {"a moved-aside folder a reply named",
         [](const fs::path& m, Library&) {
             Installed entry;
             entry.build = m / "1.0.0";
             entry.version = testing::version("1.0.0");
             write_bytes(entry.build / "Ulvenard.exe", "game");
             entry.files.push_back(game_file(entry.build, "Ulvenard.exe").value());
             auto moved =
                 move_aside_installation(entry, m, m.parent_path() / "data" / "install.json").value();
             (void)moved.keep_for_player();
         },
         false},
    });
}

// Another user's working folder, or a working folder holding another user's file, stays whole.
TEST(Leftovers, AsRootEntriesOfAnotherUserStay) {
    ULVENARD_SKIP_UNLESS_ROOT();
    expect_sweeps({
        {"a noted download folder of another user",
         [](const fs::path& m, Library&) {
             ulvenard::testing::give_to_nobody(left_by_a_dead_launcher(m, DOWNLOAD_FOLDER_PREFIX));
         },
         false},
        {"a noted staging folder holding another user's file",
         [](const fs::path& m, Library&) {
             const fs::path staging = left_by_a_dead_launcher(m, STAGING_PREFIX);
             fs::remove(staging / "data" / "f");
             write_bytes(staging / "data" / "theirs", "x");
             ulvenard::testing::give_to_nobody(staging / "data" / "theirs");
         },
         false},
    });
}

// Runs `step` in a child process as the account `uid` whose only group is `group`, with the umask of a
// machine a family shares; gives whether the step returned true there.
bool as_account(uid_t uid, gid_t group, const std::function<bool()>& step) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::umask(002);
        if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        ::_exit(step() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A location of mode 2775 that a family's accounts share: a second account plants notes in the player's
// journal, one naming the player's installed build (its device and inode are there for anyone who can
// list the folder) and one naming a folder of the player's with a staging name; root puts notes of its
// own there too. After the player's next start the build is there and whole, and the folder too.
TEST(Leftovers, AsRootNotesOfAnotherAccountOrOfRootInASharedLocationSteerNothing) {
    ULVENARD_SKIP_UNLESS_ROOT();
    // Each look-up reuses one buffer, so every value is taken before the next.
    const passwd* player = ::getpwnam("ulvenard-tests");
    ASSERT_NE(player, nullptr);
    const uid_t player_uid = player->pw_uid;
    const gid_t player_gid = player->pw_gid;
    const passwd* second = ::getpwnam("nobody");
    ASSERT_NE(second, nullptr);
    const uid_t second_uid = second->pw_uid;
    const group* users = ::getgrnam("users");
    const gid_t family = users != nullptr ? users->gr_gid : player_gid;

    TempFolder root = TempFolder::create(platform::temp_folder(), "shared-location-").value();
    const fs::path base = fs::canonical(root.path());
    fs::permissions(base, fs::perms(0755));
    const fs::path location = base / "Games";
    const fs::path managed = managed_folder_of(location);
    const fs::path data = base / "player-data";
    const fs::path record = data / "install.json";
    for (const fs::path& folder : {location, data}) {
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), player_uid, family), 0);
    }
    ASSERT_EQ(::chmod(location.c_str(), 02775), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    const fs::path source = testing::make_export(base / "exports" / "1.0.0", testing::complete_files());

    ASSERT_TRUE(as_account(player_uid, family, [&] {
        auto installed =
            install_from_export(source, location, record, testing::version("1.0.0"), std::nullopt, Reuse::No);
        write_bytes(managed / "build-Ab3xY9" / "photo.png", "mine");
        // A launcher of the player's at work there, or killed there: the journal stands.
        auto working = create_working_folder(record, managed, DOWNLOAD_FOLDER_PREFIX);
        if (working)
            (void)working->abandon();
        return installed && working;
    }));
    const Installed entry = read_library(record).value().versions.at(0);
    const fs::path journal = journal_of(record, managed);

    struct stat build_status;
    ASSERT_EQ(::lstat(entry.build.c_str(), &build_status), 0);
    JournalNote placing;
    placing.step = JournalStep::Placing;
    placing.name = "build-Zz9Zz9";
    placing.record = record_identity(record).value();
    placing.managed = managed;
    placing.build = entry.build;
    placing.device = build_status.st_dev;
    placing.inode = build_status.st_ino;
    placing.files = std::string(64, 'a');
    placing.mark = "planted";
    JournalNote work;
    work.name = "build-Ab3xY9";
    work.managed = managed;
    const auto plant = [&] {
        for (const JournalNote& note : {placing, work}) {
            const std::string text = journal_note_text(note);
            const int fd = ::open((journal / note.name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                (void)!::write(fd, text.data(), text.size());
                ::close(fd);
            }
        }
        return true;
    };
    ASSERT_TRUE(as_account(second_uid, family, plant));
    // What the second account could not put there, root can.
    plant();

    ASSERT_TRUE(as_account(player_uid, family, [&] {
        remove_leftovers(record);
        return true;
    }));
    // Checked as the player: only the owner's own build passes the check.
    EXPECT_TRUE(as_account(player_uid, family,
                           [&] { return verify_installation(entry, WithHashes::Yes).has_value(); }));
    EXPECT_EQ(read_bytes(managed / "build-Ab3xY9" / "photo.png"), "mine");
}

// A player's folders of look-alike names go through a launcher start and an install untouched, contents
// and all.
TEST(Leftovers, ThePlayersLookAlikeFoldersSurviveAStartAndAnInstall) {
    BuildLocation at;
    const std::vector<std::string> names = {"build-backup", "uninstall-photos", ".tmpsaves1"};
    for (const std::string& name : names)
        write_bytes(at.managed() / name / "inside" / "keep.txt", name);
    Library library;
    library.preferred_parent = at.location();
    at.save(library);

    remove_leftovers(at.record());
    const fs::path source = testing::make_export(at.base() / "exports" / "1.0.0", testing::complete_files());
    auto installed = install_from_export(source, at.location(), at.record(), testing::version("1.0.0"),
                                         std::nullopt, Reuse::No);
    ASSERT_TRUE(installed) << installed.error();

    for (const std::string& name : names)
        EXPECT_EQ(read_bytes(at.managed() / name / "inside" / "keep.txt"), name);
}

TEST(Leftovers, AFolderWithoutItsOwnMarkerIsLeftAlone) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& managed)> unmark;
    };
    const std::vector<Case> cases = {
        {"no marker", [](const fs::path& m) { fs::remove(m / MARKER_FILE_NAME); }},
        {"another marker",
         [](const fs::path& m) { write_bytes(m / MARKER_FILE_NAME, "ulvenard-launcher/v2\n"); }},
        {"marker is a link",
         [](const fs::path& m) {
             fs::rename(m / MARKER_FILE_NAME, m.parent_path() / "real-marker");
             fs::create_symlink(m.parent_path() / "real-marker", m / MARKER_FILE_NAME);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildLocation at;
        const fs::path folder = left_by_a_dead_launcher(at.managed(), STAGING_PREFIX);
        c.unmark(at.managed());
        remove_leftovers(at.record(), at.managed(), Library{});
        EXPECT_TRUE(fs::exists(folder / "data" / "f"));
    }
}

// A process of its own holds the folder's lock as a launcher at work in it does; the sweep leaves the
// folder while that process lives and takes it once the system has let go of the lock with the process.
TEST(Leftovers, AFolderALiveProcessHoldsStaysUntilItsOwnerDies) {
    BuildLocation at;
    const fs::path folder = left_by_a_dead_launcher(at.managed(), STAGING_PREFIX);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "k", 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);

    remove_leftovers(at.record(), at.managed(), Library{});
    EXPECT_EQ(read_bytes(folder / "data" / "f"), "x");

    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    remove_leftovers(at.record(), at.managed(), Library{});
    EXPECT_EQ(names_in(at.managed()), ONLY_MARKER);
}

// The same holds within one process: a working folder this launcher owns is left by its own sweeps.
TEST(Leftovers, AWorkingFolderOfThisProcessIsNotItsSweepsToTake) {
    BuildLocation at;
    auto staging = create_staging_folder(at.record(), at.managed());
    ASSERT_TRUE(staging) << staging.error();
    write_bytes(staging->path() / "f", "x");
    remove_leftovers(at.record(), at.managed(), Library{});
    EXPECT_TRUE(fs::exists(staging->path() / "f"));
}

// What a launcher killed in the middle of a step left is finished or undone as the step's note says:
// afterwards every build the record lists has its files, and no build it does not list holds a name.
class SettlingTheJournal : public ::testing::Test {
protected:
    Installed installed(const std::string& name, const std::string& content) {
        return m_at.make_build(name, testing::version("1.0.0"), "/exports/1.0.0",
                               testing::complete_files(content));
    }

    // A fresh build staged and renamed to `into` under its note, as finish_install and repair do it.
    fs::path placed(const fs::path& into, const std::string& content, std::vector<GameFile>& files) {
        TempFolder staging = create_staging_folder(m_at.record(), m_at.managed()).value();
        for (const testing::FileSpec& file : testing::complete_files(content)) {
            write_bytes(staging.path() / file.relative, file.content);
            files.push_back(game_file(staging.path(), file.relative).value());
        }
        EXPECT_TRUE(note_placing(staging, m_at.record(), into, files));
        // As repair renames it: "1.0.0/." names the folder, but no rename takes it as a target.
        EXPECT_TRUE(move_build_into_place(staging.path(), plain_form(into)));
        return staging.abandon();
    }

    // A build moved aside under its note, its owner then gone.
    fs::path moved_aside(const Installed& entry) {
        auto moved = move_aside_installation(entry, m_at.managed(), m_at.record());
        EXPECT_TRUE(moved && moved->moved());
        return moved->leave_on_disk();
    }

    BuildLocation m_at;
};

TEST_F(SettlingTheJournal, AMovedAsideBuildTheRecordStillListsComesBack) {
    const Installed entry = installed("1.0.0", "old");
    const Library library = testing::activated({entry});
    moved_aside(entry);
    ASSERT_FALSE(fs::exists(entry.build));

    remove_leftovers(m_at.record(), m_at.managed(), library);
    EXPECT_EQ(verify_installation(entry, WithHashes::Yes), Result<void>());
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.0.0"}));
}

TEST_F(SettlingTheJournal, AMovedAsideBuildTheSavedRecordDroppedGoes) {
    const Installed entry = installed("1.0.0", "old");
    moved_aside(entry);

    remove_leftovers(m_at.record(), m_at.managed(), Library{});
    EXPECT_EQ(names_in(m_at.managed()), ONLY_MARKER);
}

TEST_F(SettlingTheJournal, ABuildPlacedWithoutItsSaveGivesUpItsName) {
    std::vector<GameFile> files;
    const fs::path build = m_at.managed() / "1.0.0";
    placed(build, "new", files);
    ASSERT_TRUE(fs::exists(build / "Ulvenard.exe"));

    remove_leftovers(m_at.record(), m_at.managed(), Library{});
    EXPECT_EQ(names_in(m_at.managed()), ONLY_MARKER);
    // The next install of the version takes the plain name again.
    EXPECT_EQ(choose_build_folder(m_at.managed(), "1.0.0"), Result<fs::path>(build));
}

TEST_F(SettlingTheJournal, ABuildPlacedAndSavedStays) {
    std::vector<GameFile> files;
    Installed entry;
    entry.parent = m_at.location();
    entry.build = m_at.managed() / "1.0.0";
    placed(entry.build, "new", files);
    entry.files = files;

    remove_leftovers(m_at.record(), m_at.managed(), testing::activated({entry}));
    EXPECT_EQ(verify_installation(entry, WithHashes::Yes), Result<void>());
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.0.0"}));
}

// A repair killed between putting the fresh build in place and its save: the old build returns to its
// folder, for the record still lists its files; once the save landed, the fresh one stays.
TEST_F(SettlingTheJournal, ARepairIsUndoneOrFinishedByItsSave) {
    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "saved" : "not saved");
        BuildLocation at;
        m_at = std::move(at);
        const Installed old = installed("1.0.0", "old");
        moved_aside(old);
        Installed fresh = old;
        fresh.files.clear();
        placed(old.build, "fresh", fresh.files);

        const Installed& expected = saved ? fresh : old;
        remove_leftovers(m_at.record(), m_at.managed(), testing::activated({expected}));
        EXPECT_EQ(verify_installation(expected, WithHashes::Yes), Result<void>());
        EXPECT_EQ(read_bytes(old.build / "Ulvenard.exe"), saved ? "fresh" : "old");
        EXPECT_EQ(names_in(m_at.managed()),
                  (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.0.0"}));
    }
}

// A launcher killed after a build was moved aside, or after a repair put its fresh build in place: every
// spelling the record may hold for the build ("1.0.0/", "1.0.0/.", "1.0.0/./") names the same folder, so
// the recorded build comes back whole for each.
TEST_F(SettlingTheJournal, EverySpellingOfARecordedBuildIsSettledAlike) {
    for (const std::string spelling : {"", "/", "/.", "/./"}) {
        for (const bool repaired : {false, true}) {
            SCOPED_TRACE("\"1.0.0" + spelling + "\"" + (repaired ? ", repair" : ", uninstall"));
            m_at = BuildLocation();
            Installed old = installed("1.0.0", "old");
            old.build = old.build.native() + spelling;
            moved_aside(old);
            if (repaired) {
                std::vector<GameFile> files;
                placed(old.build, "fresh", files);
            }

            remove_leftovers(m_at.record(), m_at.managed(), testing::activated({old}));
            EXPECT_EQ(verify_installation(old, WithHashes::Yes), Result<void>());
            EXPECT_EQ(read_bytes(old.build / "Ulvenard.exe"), "old");
            EXPECT_EQ(names_in(m_at.managed()),
                      (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.0.0"}));
        }
    }
}

// Two data folders of one user (two install.json) share a location: each start settles only the steps
// of its own record, so neither takes a build the other lists.
TEST_F(SettlingTheJournal, TwoRecordsInOneLocationSettleOnlyTheirOwnSteps) {
    const Installed old = installed("1.0.0", "old");
    const fs::path aside = moved_aside(old);
    std::vector<GameFile> files;
    const fs::path unlisted = m_at.managed() / "1.1.0";
    placed(unlisted, "new", files);
    const fs::path other_record = m_at.base() / "other-data" / "install.json";
    fs::create_directories(other_record.parent_path());
    const auto before = testing::tree_of(m_at.managed());

    remove_leftovers(other_record, m_at.managed(), Library{});
    EXPECT_EQ(testing::tree_of(m_at.managed()), before);
    EXPECT_EQ(read_bytes(aside / MOVED_BUILD_NAME / "Ulvenard.exe"), "old");

    remove_leftovers(m_at.record(), m_at.managed(), testing::activated({old}));
    EXPECT_EQ(verify_installation(old, WithHashes::Yes), Result<void>());
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.0.0"}));
}

// A location copied to another disk, or restored from a backup, gives every folder a new device and inode
// number: the build placed without its save is still known by the mark inside it.
TEST_F(SettlingTheJournal, ABuildPlacedWithoutItsSaveIsKnownByItsMarkInACopiedLocation) {
    std::vector<GameFile> files;
    placed(m_at.managed() / "1.0.0", "new", files);
    const fs::path copy = m_at.location().string() + ".copy";
    ASSERT_EQ(std::system(("cp -a '" + m_at.location().string() + "' '" + copy.string() + "'").c_str()), 0);
    fs::remove_all(m_at.location());
    fs::rename(copy, m_at.location());

    remove_leftovers(m_at.record(), m_at.managed(), Library{});
    EXPECT_EQ(names_in(m_at.managed()), ONLY_MARKER);
}

// Notes an earlier launcher wrote named neither their folder nor their record: they settle only in ways
// that take nothing from any record that may share the location.
TEST_F(SettlingTheJournal, NotesOfTheFirstFormTakeNothingFromAnyRecord) {
    const auto hex = [](const std::string& bytes) {
        std::string text;
        for (unsigned char c : bytes) {
            static constexpr char DIGITS[] = "0123456789abcdef";
            text += DIGITS[c >> 4];
            text += DIGITS[c & 0xF];
        }
        return text;
    };
    // Rewrites the note of `folder` as the earlier launcher wrote it.
    const auto first_form = [&](const fs::path& folder, const std::string& step, const fs::path& build,
                                const std::string& placing = "") {
        fs::remove(journal_of(m_at.record(), m_at.managed()) / folder.filename());
        write_bytes(earlier_journal_of(m_at.managed()) / folder.filename(),
                    "ulvenard-journal/v1\n" + step + "\n" + hex(build.native()) + "\n" + placing);
    };
    struct Case {
        std::string name;
        // Leaves what the earlier launcher left; gives the record of this start.
        std::function<Library(const Installed& entry)> leave;
        std::vector<std::string> names_after;
        bool build_whole;
    };
    const std::vector<Case> cases = {
        {"a moved-aside build this record lists comes back",
         [&](const Installed& entry) {
             first_form(moved_aside(entry), "aside", entry.build);
             return testing::activated({entry});
         },
         {"1.0.0"},
         true},
        {"a moved-aside build this record does not list stays whole, for another record may",
         [&](const Installed& entry) {
             first_form(moved_aside(entry), "aside", entry.build);
             return Library{};
         },
         {"uninstall-"},
         false},
        {"a placed build this record does not list stays, for another record may",
         [&](const Installed& entry) {
             fs::remove_all(entry.build);
             std::vector<GameFile> files;
             const fs::path staging = placed(entry.build, "new", files);
             struct stat status;
             ::lstat(entry.build.c_str(), &status);
             first_form(staging, "placing", entry.build,
                        std::to_string(status.st_dev) + "\n" + std::to_string(status.st_ino) + "\n" +
                            files_digest(files) + "\n");
             (void)remove_placing_mark(entry.build);
             return Library{};
         },
         {"1.0.0"},
         false},
        {"a working folder goes",
         [&](const Installed& entry) {
             const fs::path folder = left_by_a_dead_launcher(m_at.managed(), DOWNLOAD_FOLDER_PREFIX);
             fs::remove(journal_of(m_at.record(), m_at.managed()) / folder.filename());
             write_bytes(earlier_journal_of(m_at.managed()) / folder.filename(),
                         "ulvenard-journal/v1\nwork\n");
             return testing::activated({entry});
         },
         {"1.0.0"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_at = BuildLocation();
        const Installed entry = installed("1.0.0", "old");
        const Library library = c.leave(entry);

        remove_leftovers(m_at.record(), m_at.managed(), library);
        std::vector<std::string> names;
        for (const std::string& name : names_in(m_at.managed())) {
            if (name != MARKER_FILE_NAME && name != JOURNAL_FOLDER_NAME)
                names.push_back(name.starts_with(UNINSTALL_PREFIX) ? std::string(UNINSTALL_PREFIX) : name);
        }
        EXPECT_EQ(names, c.names_after);
        EXPECT_EQ(verify_installation(entry, WithHashes::Yes) == Result<void>(), c.build_whole);
    }
}

// What steers a recovery counts only from a journal that is a private folder of the user's own, in which
// nobody else could have put, removed or renamed a note; anything else is left as it is.
TEST_F(SettlingTheJournal, NotesOutsideAPrivateJournalOrNotOfTheirFolderSteerNothing) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& journal)> spoil;
    };
    const std::vector<Case> cases = {
        {"a journal others may write in",
         [](const fs::path& journal) { fs::permissions(journal, fs::perms(0770)); }},
        {"a journal that is a link",
         [](const fs::path& journal) {
             const fs::path elsewhere = journal.parent_path().parent_path() / "elsewhere";
             fs::rename(journal, elsewhere);
             fs::create_directory_symlink(elsewhere, journal);
         }},
        {"a note renamed onto the player's folder of a staging name",
         [](const fs::path& journal) {
             for (const auto& note : fs::directory_iterator(journal))
                 fs::rename(note.path(), journal / "build-Ab3xY9");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_at = BuildLocation();
        std::vector<GameFile> files;
        placed(m_at.managed() / "1.0.0", "new", files);
        write_bytes(m_at.managed() / "build-Ab3xY9" / "photo.png", "mine");
        c.spoil(journal_of(m_at.record(), m_at.managed()));
        const auto before = testing::tree_of(m_at.managed());

        remove_leftovers(m_at.record(), m_at.managed(), Library{});
        EXPECT_EQ(testing::tree_of(m_at.managed()), before);
    }
}

// The journal and the location notes are private folders whatever the umask, one an earlier launcher
// left open included; where a link stands in their place, nothing is written through it.
TEST(Journal, NotesFoldersArePrivateWhateverTheUmaskAndNeverALink) {
    struct Case {
        std::string name;
        std::function<fs::path(const BuildLocation& at)> folder;
        std::function<void(const BuildLocation& at)> note;
    };
    const auto working_folder = [](const BuildLocation& at) {
        auto made = create_working_folder(at.record(), at.managed(), STAGING_PREFIX);
        if (made)
            (void)made->abandon();
    };
    const auto location_note = [](const BuildLocation& at) { remember_location(at.record(), at.location()); };
    const auto journal = [](const BuildLocation& at) { return journal_of(at.record(), at.managed()); };
    const auto locations = [](const BuildLocation& at) {
        return at.record().parent_path() / WORK_LOCATIONS_FOLDER;
    };
    const std::vector<Case> cases = {{"the journal", journal, working_folder},
                                     {"the location notes", locations, location_note}};
    // A family's shared machine: files of the group's, open to it.
    struct GroupUmask {
        mode_t before = ::umask(002);
        ~GroupUmask() { ::umask(before); }
    } group_umask;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string how : {"new", "left open", "a link"}) {
            SCOPED_TRACE(how);
            BuildLocation at;
            const fs::path folder = c.folder(at);
            const fs::path elsewhere = at.base() / "elsewhere";
            fs::create_directories(elsewhere);
            fs::create_directories(folder.parent_path());
            if (how == "left open") {
                fs::create_directory(folder);
                fs::permissions(folder, fs::perms(0775));
            } else if (how == "a link") {
                fs::create_directory_symlink(elsewhere, folder);
            }
            c.note(at);
            struct stat status;
            ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
            if (how == "a link") {
                EXPECT_TRUE(S_ISLNK(status.st_mode));
                EXPECT_TRUE(names_in(elsewhere).empty());
            } else {
                EXPECT_EQ(status.st_mode & 07777, 0700u);
                EXPECT_EQ(names_in(folder).size(), 1u);
            }
        }
    }
}

// A note of another making, or a damaged one, is not the launcher's: its folder stays.
TEST_F(SettlingTheJournal, AFolderWhoseNoteIsNotOneStays) {
    const fs::path folder = left_by_a_dead_launcher(m_at.managed(), STAGING_PREFIX);
    const fs::path note = journal_of(m_at.record(), m_at.managed()) / folder.filename();
    for (const std::string& text : {std::string("ulvenard-journal/v2\nwork\n"), std::string("not a note"),
                                    std::string("ulvenard-journal/v1\nwork\n") + std::string(20000, 'x')}) {
        write_bytes(note, text);
        remove_leftovers(m_at.record(), m_at.managed(), Library{});
        EXPECT_TRUE(fs::exists(folder / "data" / "f"));
    }
}

// A first install into a location install.json does not name yet is remembered before it starts, so
// the next start finds what a launcher killed during it left.
TEST(Leftovers, ARememberedLocationIsSweptToo) {
    BuildLocation at;
    const fs::path fresh = at.base() / "Fresh";
    fs::create_directories(fresh);
    ASSERT_TRUE(ensure_managed_folder(managed_folder_of(fresh)));
    left_by_a_dead_launcher(managed_folder_of(fresh), STAGING_PREFIX);
    remember_location(at.record(), fresh);
    remember_location(at.record(), fresh);
    EXPECT_EQ(names_in(at.record().parent_path() / WORK_LOCATIONS_FOLDER).size(), 1u);
    // Without install.json at all.
    EXPECT_FALSE(fs::exists(at.record()));

    remove_leftovers(at.record());
    EXPECT_EQ(names_in(managed_folder_of(fresh)), ONLY_MARKER);
    // Nothing is left to clean there, so the next start forgets the place.
    remove_leftovers(at.record());
    EXPECT_TRUE(names_in(at.record().parent_path() / WORK_LOCATIONS_FOLDER).empty());
}

TEST(Leftovers, TheRecordNamesEveryManagedFolderToSweep) {
    BuildLocation at;
    const fs::path other = at.base() / "Other";
    fs::create_directories(other);
    ASSERT_TRUE(ensure_managed_folder(managed_folder_of(other)));
    const fs::path preferred = at.base() / "Preferred";
    fs::create_directories(preferred);
    ASSERT_TRUE(ensure_managed_folder(managed_folder_of(preferred)));
    for (const fs::path& location : {at.location(), other, preferred})
        left_by_a_dead_launcher(managed_folder_of(location), UNINSTALL_PREFIX);

    Installed entry = at.make_build("1.0.0", std::nullopt, "/exports/1.0.0");
    Installed elsewhere = entry;
    elsewhere.parent = other;
    elsewhere.build = managed_folder_of(other) / "1.0.0";
    Library library = testing::activated({entry, elsewhere});
    library.preferred_parent = preferred;
    at.save(library);

    remove_leftovers(at.record());
    for (const fs::path& location : {at.location(), other, preferred}) {
        SCOPED_TRACE(location.string());
        EXPECT_EQ(names_in(managed_folder_of(location)).size(), location == at.location() ? 2u : 1u);
    }
    EXPECT_TRUE(fs::exists(entry.build / "Ulvenard.exe"));
}

// The notes of remembered locations: whatever stands in their way, an install goes on; many notes are
// read in one pass, and a note far larger than a path is not read past the limit.
TEST(LocationNotes, ANoteThatCannotBeWrittenNeverStopsAnInstall) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& notes)> obstruct;
        std::optional<platform::FileOp> failing;
    };
    const std::vector<Case> cases = {
        {"a file in the notes folder's place", [](const fs::path& notes) { write_bytes(notes, "mine"); }, {}},
        {"the note's write fails", [](const fs::path&) {}, platform::FileOp::Write},
        {"the note's rename fails", [](const fs::path&) {}, platform::FileOp::Rename},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildLocation at;
        const fs::path notes = at.record().parent_path() / WORK_LOCATIONS_FOLDER;
        fs::create_directories(notes.parent_path());
        c.obstruct(notes);
        const fs::path source =
            testing::make_export(at.base() / "exports" / "1.0.0", testing::complete_files());
        std::optional<platform::FileFaults> faults;
        if (c.failing) {
            faults.emplace();
            faults->limit_to(notes);
            faults->fail(*c.failing, 1, ENOSPC);
        }
        auto installed = install_from_export(source, at.location(), at.record(), testing::version("1.0.0"),
                                             std::nullopt, Reuse::No);
        ASSERT_TRUE(installed) << installed.error();
        if (faults) {
            EXPECT_EQ(faults->fired(), 1u);
        }
        EXPECT_EQ(verify_installation(installed->entry, WithHashes::Yes), Result<void>());
    }
}

TEST(LocationNotes, ManyNotesAreReadOnceEachAndAHugeOneIsIgnored) {
    BuildLocation at;
    constexpr int COUNT = 5000;
    const fs::path notes = at.record().parent_path() / WORK_LOCATIONS_FOLDER;
    for (int i = 0; i < COUNT; ++i) {
        const std::string location = (at.base() / ("place-" + std::to_string(i))).string();
        write_bytes(notes / sha256_hex(location), location);
    }
    // The same place noted twice counts once; a note of 16 MiB is no path.
    write_bytes(notes / "again", (at.base() / "place-7").string());
    const fs::path huge = notes / "huge";
    write_bytes(huge, "/" + std::string(16 << 20, 'a'));

    platform::FileFaults faults;
    faults.limit_to(notes);
    const std::vector<fs::path> locations = remembered_locations(at.record());
    EXPECT_EQ(locations.size(), static_cast<std::size_t>(COUNT));
    std::size_t huge_reads = 0;
    for (const platform::FileCall& call : faults.calls())
        huge_reads += call.op == platform::FileOp::Read && call.path == huge.string();
    EXPECT_EQ(huge_reads, 1u);
    // One open and at most two reads per note: nothing is read twice.
    EXPECT_LE(faults.count(platform::FileOp::Open), static_cast<std::size_t>(COUNT + 2));
    EXPECT_LE(faults.count(platform::FileOp::Read), static_cast<std::size_t>(2 * (COUNT + 2)));

    // The sweep of all of them forgets every place with nothing to clean, the notes folder then empty.
    remove_leftovers(at.record());
    EXPECT_EQ(names_in(notes), (std::vector<std::string>{"huge"}));
}

// Places noted by the launcher, none of which has anything left to settle, and one whose journal still
// holds a note; their note files by place.
struct NotedPlaces {
    explicit NotedPlaces(const BuildLocation& at, int count)
        : notes(at.record().parent_path() / WORK_LOCATIONS_FOLDER) {
        for (int i = 0; i < count; ++i) {
            const std::string location = (at.base() / ("place-" + std::to_string(i))).string();
            write_bytes(notes / sha256_hex(location), location);
        }
        remember_location(at.record(), at.location());
        left_by_a_dead_launcher(at.managed(), STAGING_PREFIX);
    }
    std::size_t left() const { return names_in(notes).size(); }

    fs::path notes;
};

// Forgetting places takes no lock: it stops while an operation runs, and puts back a note it took just
// as one began, which may have found it in place.
TEST(LocationNotes, ForgettingStopsForAnOperationAndPutsBackWhatItMayHaveFound) {
    constexpr int COUNT = 20;
    struct Case {
        std::string name;
        // Whether an operation runs, by what is left of the notes.
        std::function<bool(const NotedPlaces&)> running;
        std::size_t left;
    };
    const std::vector<Case> cases = {
        {"no operation", [](const NotedPlaces&) { return false; }, 1},
        {"one from the start", [](const NotedPlaces&) { return true; }, COUNT + 1},
        // It comes back, and the rest wait for the next start.
        {"one begins as the first note goes", [](const NotedPlaces& p) { return p.left() <= COUNT; },
         COUNT + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildLocation at;
        NotedPlaces places(at, COUNT);
        forget_settled_locations(at.record(), [&] { return c.running(places); });
        EXPECT_EQ(places.left(), c.left);
        // The place with work left to settle is never forgotten.
        const std::vector<fs::path> remembered = remembered_locations(at.record());
        EXPECT_NE(std::ranges::find(remembered, at.location()), remembered.end());
    }
}

// The sweep of a start with thousands of places to forget: a command that comes while it forgets them is
// not refused, for no lock is held for that; the places it has not come to yet are forgotten next time.
TEST(StartUpSweep, ACommandWhileManyPlacesAreForgottenIsNotRefused) {
    BuildLocation at;
    constexpr int COUNT = 5000;
    NotedPlaces places(at, COUNT);
    Game game(operation_lock_path(at.record()));
    std::atomic<bool> swept = false;
    std::thread sweep([&] {
        sweep_leftovers(at.record(), &game);
        swept.store(true);
    });
    // The forgetting has begun once the first note is gone.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!swept.load() && places.left() == COUNT + 1 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool came_meanwhile = !swept.load();
    Result<Game::Operation> command = game.begin_operation(LockMode::Try, CLOSE_BEFORE_MANAGING);
    EXPECT_TRUE(command) << command.error();
    command = fail("released");
    sweep.join();
    EXPECT_TRUE(came_meanwhile) << "the sweep ended before the command came";
    EXPECT_EQ(names_in(at.managed()), ONLY_MARKER);

    sweep_leftovers(at.record(), &game);
    EXPECT_EQ(places.left(), 0u);
}

} // namespace
} // namespace ulvenard::install
