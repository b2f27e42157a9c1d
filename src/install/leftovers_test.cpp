#include "install/leftovers.hpp"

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
#include <functional>
#include <string>
#include <vector>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;
using testing::BuildLocation;
using testing::names_in;
using testing::write_bytes;

// A sweep of one marked folder: `make` sets the folder up, and the sweep removes every working folder in
// it or leaves everything as it was.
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
        const std::vector<std::string> before = names_in(at.managed());

        remove_leftovers(at.managed(), library);
        std::vector<std::string> after = names_in(at.managed());
        if (c.removed) {
            EXPECT_EQ(after, std::vector<std::string>{std::string(MARKER_FILE_NAME)});
        } else {
            EXPECT_EQ(after, before);
        }
        if (fs::exists(at.managed() / "build-Ab3xY9" / "data" / "theirs")) {
            EXPECT_EQ(testing::read_bytes(at.managed() / "build-Ab3xY9" / "data" / "theirs"), "x");
        }
        if (fs::exists(at.base() / "elsewhere")) {
            EXPECT_TRUE(fs::exists(at.base() / "elsewhere" / "keep"));
        }
    }
}

TEST(Leftovers, OnlyUnrecordedWorkingFoldersOfAMarkedFolderGo) {
    using Case = SweepCase;
    const auto folder = [](const std::string& name) {
        return [name](const fs::path& managed, Library&) { write_bytes(managed / name / "data" / "f", "x"); };
    };
    const std::vector<Case> cases = {
        {"download folder", folder(".tmpAb3xY9"), true},
        {"staging folder", folder("build-Ab3xY9"), true},
        {"moved-aside build", folder("uninstall-Zz0000"), true},
        {"empty staging folder",
         [](const fs::path& m, Library&) { fs::create_directory(m / "build-000000"); }, true},
        {"staging name a record names as its build",
         [](const fs::path& m, Library& library) {
             write_bytes(m / "build-Ab3xY9" / "Ulvenard.exe", "game");
             Installed entry;
             entry.build = m / "build-Ab3xY9";
             library.versions.push_back(entry);
         },
         false},
        {"five random characters", folder("build-Ab3xY"), false},
        {"seven random characters", folder("uninstall-Ab3xY9z"), false},
        {"not a letter or digit", folder(".tmpAb-xY9"), false},
        {"prefix in another case", folder("Build-Ab3xY9"), false},
        {"a build", folder("1.0.0"), false},
        {"a file with a staging name",
         [](const fs::path& m, Library&) { write_bytes(m / "build-Ab3xY9", "f"); }, false},
        {"moved-aside build a reply named",
         [](const fs::path& m, Library&) {
             write_bytes(m / "uninstall-Zz0000" / "game" / "f", "x");
             write_bytes(m / "uninstall-Zz0000" / KEPT_MARK_NAME, "");
         },
         false},
        {"a link with a moved-aside name",
         [](const fs::path& m, Library&) {
             write_bytes(m.parent_path() / "elsewhere" / "keep", "kept");
             fs::create_directory_symlink(m.parent_path() / "elsewhere", m / "uninstall-Ab3xY9");
         },
         false},
    };
    expect_sweeps(cases);
}

// Another user's working folder, or a working folder holding another user's file, stays whole.
TEST(Leftovers, AsRootEntriesOfAnotherUserStay) {
    ULVENARD_SKIP_UNLESS_ROOT();
    expect_sweeps({
        {"download folder of another user",
         [](const fs::path& m, Library&) {
             write_bytes(m / ".tmpAb3xY9" / "f", "x");
             ulvenard::testing::give_to_nobody(m / ".tmpAb3xY9");
         },
         false},
        {"staging folder holding another user's file",
         [](const fs::path& m, Library&) {
             write_bytes(m / "build-Ab3xY9" / "data" / "theirs", "x");
             ulvenard::testing::give_to_nobody(m / "build-Ab3xY9" / "data" / "theirs");
         },
         false},
    });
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
        write_bytes(at.managed() / "build-Ab3xY9" / "f", "x");
        c.unmark(at.managed());
        remove_leftovers(at.managed(), Library{});
        EXPECT_TRUE(fs::exists(at.managed() / "build-Ab3xY9" / "f"));
    }
}

// A process of its own holds the folder's lock as a launcher at work in it does; the sweep leaves the
// folder while that process lives and takes it once the system has let go of the lock with the process.
TEST(Leftovers, AFolderALiveProcessHoldsStaysUntilItsOwnerDies) {
    BuildLocation at;
    const fs::path folder = at.managed() / "build-Ab3xY9";
    write_bytes(folder / "Ulvenard.pck", "half copied");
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
    EXPECT_EQ(testing::read_bytes(folder / "Ulvenard.pck"), "half copied");

    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    remove_leftovers(at.managed(), Library{});
    EXPECT_EQ(names_in(at.managed()), std::vector<std::string>{std::string(MARKER_FILE_NAME)});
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

// A first install into a location install.json does not name yet is remembered before it starts, so
// the next start finds what a launcher killed during it left.
TEST(Leftovers, ARememberedLocationIsSweptToo) {
    BuildLocation at;
    const fs::path fresh = at.base() / "Fresh";
    fs::create_directories(fresh);
    ASSERT_TRUE(ensure_managed_folder(managed_folder_of(fresh)));
    write_bytes(managed_folder_of(fresh) / "build-Ab3xY9" / "f", "x");
    ASSERT_TRUE(remember_location(at.record(), Library{}, fresh));
    ASSERT_TRUE(remember_location(at.record(), Library{}, fresh));
    EXPECT_EQ(names_in(at.record().parent_path() / WORK_LOCATIONS_FOLDER).size(), 1u);
    // Without install.json at all.
    EXPECT_FALSE(fs::exists(at.record()));

    remove_leftovers(at.record());
    EXPECT_EQ(names_in(managed_folder_of(fresh)), std::vector<std::string>{std::string(MARKER_FILE_NAME)});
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
        write_bytes(managed_folder_of(location) / "uninstall-Ab3xY9" / "game" / "f", "x");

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
        EXPECT_FALSE(fs::exists(managed_folder_of(location) / "uninstall-Ab3xY9"));
    }
    EXPECT_TRUE(fs::exists(entry.build / "Ulvenard.exe"));
}

} // namespace
} // namespace ulvenard::install
