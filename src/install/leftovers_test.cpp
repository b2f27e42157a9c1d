#include "install/leftovers.hpp"

#include "core/sha256.hpp"
#include "install/butler.hpp"
#include "install/export_install.hpp"
#include "install/game.hpp"
#include "install/journal.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "support/install_exports.hpp"
#include "support/root.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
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

// A working folder as a launcher killed at work leaves it: made with its note, filled, and its owner gone.
fs::path left_by_a_dead_launcher(const fs::path& managed, std::string_view prefix,
                                 const JournalNote& note = {}) {
    TempFolder folder = create_working_folder(managed, prefix, note).value();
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

        remove_leftovers(at.managed(), library);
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
             auto moved = move_aside_installation(entry, m).value();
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
        remove_leftovers(at.managed(), Library{});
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

    remove_leftovers(at.managed(), Library{});
    EXPECT_EQ(read_bytes(folder / "data" / "f"), "x");

    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    remove_leftovers(at.managed(), Library{});
    EXPECT_EQ(names_in(at.managed()), ONLY_MARKER);
}

// The same holds within one process: a working folder this launcher owns is left by its own sweeps.
TEST(Leftovers, AWorkingFolderOfThisProcessIsNotItsSweepsToTake) {
    BuildLocation at;
    auto staging = create_staging_folder(at.managed());
    ASSERT_TRUE(staging) << staging.error();
    write_bytes(staging->path() / "f", "x");
    remove_leftovers(at.managed(), Library{});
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
        TempFolder staging = create_staging_folder(m_at.managed()).value();
        for (const testing::FileSpec& file : testing::complete_files(content)) {
            write_bytes(staging.path() / file.relative, file.content);
            files.push_back(game_file(staging.path(), file.relative).value());
        }
        EXPECT_TRUE(note_placing(staging, into, files));
        EXPECT_TRUE(move_build_into_place(staging.path(), into));
        return staging.abandon();
    }

    // A build moved aside under its note, its owner then gone.
    fs::path moved_aside(const Installed& entry) {
        auto moved = move_aside_installation(entry, m_at.managed());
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

    remove_leftovers(m_at.managed(), library);
    EXPECT_EQ(verify_installation(entry, WithHashes::Yes), Result<void>());
    EXPECT_EQ(names_in(m_at.managed()), (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.0.0"}));
}

TEST_F(SettlingTheJournal, AMovedAsideBuildTheSavedRecordDroppedGoes) {
    const Installed entry = installed("1.0.0", "old");
    moved_aside(entry);

    remove_leftovers(m_at.managed(), Library{});
    EXPECT_EQ(names_in(m_at.managed()), ONLY_MARKER);
}

TEST_F(SettlingTheJournal, ABuildPlacedWithoutItsSaveGivesUpItsName) {
    std::vector<GameFile> files;
    const fs::path build = m_at.managed() / "1.0.0";
    placed(build, "new", files);
    ASSERT_TRUE(fs::exists(build / "Ulvenard.exe"));

    remove_leftovers(m_at.managed(), Library{});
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

    remove_leftovers(m_at.managed(), testing::activated({entry}));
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
        remove_leftovers(m_at.managed(), testing::activated({expected}));
        EXPECT_EQ(verify_installation(expected, WithHashes::Yes), Result<void>());
        EXPECT_EQ(read_bytes(old.build / "Ulvenard.exe"), saved ? "fresh" : "old");
        EXPECT_EQ(names_in(m_at.managed()),
                  (std::vector<std::string>{std::string(MARKER_FILE_NAME), "1.0.0"}));
    }
}

// A note of another making, or a damaged one, is not the launcher's: its folder stays.
TEST_F(SettlingTheJournal, AFolderWhoseNoteIsNotOneStays) {
    const fs::path folder = left_by_a_dead_launcher(m_at.managed(), STAGING_PREFIX);
    const fs::path note = journal_folder_of(m_at.managed()) / folder.filename();
    for (const std::string& text : {std::string("ulvenard-journal/v2\nwork\n"), std::string("not a note"),
                                    std::string("ulvenard-journal/v1\nwork\n") + std::string(20000, 'x')}) {
        write_bytes(note, text);
        remove_leftovers(m_at.managed(), Library{});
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
