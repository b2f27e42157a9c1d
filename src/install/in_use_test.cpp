/*
 * Tests process_using_folder against real processes: copies of sleep started with a chosen
 * executable and working folder, forked children that hold a file or folder open or mapped, a
 * child working 400 levels below the build, and a build removed and recreated under its process.
 * Most cases start one process, check what the search returns for the build, then end it and check
 * the build is free again. Sibling folders whose names only begin like the build's prove that a
 * match needs whole components, not a shared prefix.
 */
#include "install/in_use.hpp"

#include "core/temp.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ulvenard::install {
namespace {

namespace fs = std::filesystem;

// A real program of its own: a copy of sleep, so that the process's executable is this file.
fs::path copy_of_sleep(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path program = folder / "Ulvenard.exe";
    fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
    return program;
}

platform::Child start(const fs::path& program, const fs::path& working_folder) {
    platform::SpawnOptions options;
    options.program = program;
    // The argument keeps sleep running far longer than a case lasts; each case kills it itself.
    options.arguments = {"1000"};
    options.working_folder = working_folder;
    options.stdin_mode = platform::Stdio::Null;
    return platform::Child::spawn(options).value();
}

TEST(ProcessUsingFolder, FindsAProcessRunningFromTheFolderOrWorkingInIt) {
    TempFolder root = TempFolder::create(platform::temp_folder(), "in-use-test-").value();
    const fs::path base = fs::canonical(root.path());
    const fs::path build = base / "Ulvenard" / "1.0.0";
    fs::create_directories(build / "data" / "levels");
    // Both names start with the build's text ".../1.0.0", so they pass the starts_with test in
    // Folder::holds and only the component comparison turns them away.
    fs::create_directories(base / "Ulvenard" / "1.0.0 (2)");
    fs::create_directories(base / "Ulvenard" / "1.0.00");
    fs::create_directories(base / "elsewhere");
    const fs::path inside = copy_of_sleep(build);
    const fs::path outside = copy_of_sleep(base / "elsewhere");

    struct Case {
        std::string name;
        fs::path program;
        fs::path working_folder;
        bool in_use;
    };
    const std::vector<Case> cases = {
        {"executable in the build", inside, base / "elsewhere", true},
        {"working in the build", outside, build, true},
        {"working in a folder deep in the build", outside, build / "data" / "levels", true},
        // Names that merely begin like the build's are other folders.
        {"working in a numbered twin", outside, base / "Ulvenard" / "1.0.0 (2)", false},
        {"working in a longer name", outside, base / "Ulvenard" / "1.0.00", false},
        {"working above the build", outside, base / "Ulvenard", false},
        {"neither", outside, base / "elsewhere", false},
    };
    // With no child started yet nothing may match; this process's own open and mapped files are
    // left out of the search.
    ASSERT_EQ(process_using_folder(build), std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Child child = start(c.program, c.working_folder);
        const std::optional<pid_t> found = process_using_folder(build);
        if (c.in_use)
            EXPECT_EQ(found, child.pid());
        else
            EXPECT_EQ(found, std::nullopt);
        // Waiting after the kill lets the child end before the next check expects the build to be
        // free.
        ASSERT_TRUE(child.kill());
        ASSERT_TRUE(child.wait());
        // Once it has ended, nothing uses the build any more.
        EXPECT_EQ(process_using_folder(build), std::nullopt);
    }
}

// A child of its own that opens `file`, or maps it and closes it again, says so and waits to be killed.
pid_t hold(const fs::path& file, bool map) {
    // The parent blocks on this pipe until the child holds the file, so the search never runs
    // before the file is open or mapped.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // Only calls that are safe after a fork.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status;
        if (fd < 0 || ::fstat(fd, &status) != 0)
            ::_exit(1);
        // Mapping and then closing leaves the file only in the child's maps table, so the case is
        // found by maps_from and not by the fd links.
        if (map) {
            if (::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
                ::_exit(1);
            ::close(fd);
        }
        // One byte, sent only once the hold is in place, is the signal of readiness.
        if (::write(ready[1], "k", 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    const bool holding = child > 0 && ::read(ready[0], &got, 1) == 1;
    ::close(ready[0]);
    // A child that failed to hold the file is killed and reaped, and -1 makes the ASSERT_GT below
    // fail the case.
    if (child > 0 && !holding) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

TEST(ProcessUsingFolder, FindsAProcessHoldingAFileOfTheFolderOpenOrMapped) {
    TempFolder root = TempFolder::create(platform::temp_folder(), "in-use-test-").value();
    const fs::path base = fs::canonical(root.path());
    const fs::path build = base / "Ulvenard" / "1.0.0";
    const fs::path twin = base / "Ulvenard" / "1.0.0 (2)";
    // Each folder gets its own level.pck, so the twin and elsewhere cases hold a real file with
    // the same name outside the build.
    for (const fs::path& folder : {build / "data", twin, base / "elsewhere"}) {
        fs::create_directories(folder);
        std::ofstream(folder / "level.pck") << "level";
    }
    struct Case {
        std::string name;
        fs::path held;
        bool map;
        bool in_use;
    };
    const std::vector<Case> cases = {
        {"a file of the build held open", build / "data" / "level.pck", false, true},
        {"a file of the build mapped and closed", build / "data" / "level.pck", true, true},
        {"a folder of the build held open", build / "data", false, true},
        {"a file of a numbered twin held open", twin / "level.pck", false, false},
        {"a file elsewhere mapped", base / "elsewhere" / "level.pck", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = hold(c.held, c.map);
        ASSERT_GT(child, 0);
        const std::optional<pid_t> found = process_using_folder(build);
        if (c.in_use)
            EXPECT_EQ(found, child);
        else
            EXPECT_EQ(found, std::nullopt);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(process_using_folder(build), std::nullopt);
    }

    // What the launcher itself holds is let go before it moves anything.
    platform::UniqueFd own(::open((build / "data" / "level.pck").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(own);
    EXPECT_EQ(process_using_folder(build), std::nullopt);
}

TEST(ProcessUsingFolder, FindsAProcessWorkingDeeperThanAPathCanName) {
    // 400 folders of 20 characters: the working folder's path is past what the kernel writes out for the
    // process's link, so only the folders' identities tell where it works.
    TempFolder root = TempFolder::create(platform::temp_folder(), "in-use-test-").value();
    const fs::path base = fs::canonical(root.path());
    const fs::path build = base / "1.0.0";
    fs::create_directories(build);
    fs::create_directories(base / "elsewhere");
    // Each level adds 21 characters (name and slash), so 400 levels add 8400, past the 4096-byte
    // buffer link_target reads into; the cwd link then reads as too long and works_within must
    // walk up by device and inode.
    const std::string name(20, 'd');
    // Every folder is made and opened relative to the previous one's descriptor, since no call
    // could take the full path.
    int at = ::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < 400 && at >= 0; ++level) {
        ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
        int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    ASSERT_GE(at, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls that are safe after a fork: into the deep folder, then wait to be killed.
        if (::fchdir(at) != 0)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(at);
    std::optional<pid_t> found;
    // Up to 500 tries 10 ms apart, about five seconds, because the child's fchdir may not have run
    // when the parent first looks.
    for (int attempt = 0; attempt < 500 && found != child; ++attempt) {
        found = process_using_folder(build);
        if (found != child)
            ::usleep(10'000);
    }
    EXPECT_EQ(found, child);
    // Walking up from the deep folder passes the build and its parents but never elsewhere, so
    // that folder is not in use.
    EXPECT_EQ(process_using_folder(base / "elsewhere"), std::nullopt);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(platform::remove_tree(build));
}

TEST(ProcessUsingFolder, AFolderRemovedUnderItsProcessIsNoLongerInUse) {
    TempFolder root = TempFolder::create(platform::temp_folder(), "in-use-test-").value();
    const fs::path base = fs::canonical(root.path());
    const fs::path build = base / "1.0.0";
    const fs::path program = copy_of_sleep(build);
    platform::Child child = start(program, build);
    // Asserting the match first shows that the later empty result comes from the removal and
    // nothing else.
    ASSERT_EQ(process_using_folder(build), child.pid());

    // The process keeps the deleted files; a new folder of the same name is not the one it uses.
    fs::remove_all(build);
    fs::create_directories(build);
    EXPECT_EQ(process_using_folder(build), std::nullopt);
    ASSERT_TRUE(child.kill());
}

} // namespace
} // namespace ulvenard::install
