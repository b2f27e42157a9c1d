// Two launchers of one user installing at once where another account has tampered with the places of the
// single-instance guard, and where the runtime folder has no room left. Making another user's folders
// and mounting a small file system need root; without it each test skips itself.

#include "two_launchers.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace ulvenard::testing {
namespace {

using namespace two_launchers;

// The account that stands for another local user.
constexpr uid_t OTHER_USER = 65534;

class TwoLaunchersAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to make folders of another user and to mount a file system";
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display";
    }
};

void make_folder_of_another_user(const fs::path& folder, fs::perms permissions) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), OTHER_USER, OTHER_USER), 0) << std::strerror(errno);
    fs::permissions(folder, permissions);
}

// Both launchers then meet in the runtime folder instead.
TEST_F(TwoLaunchersAsRoot, AsRootAFolderOfAnotherUserWhereTheGuardGoesIsNotUsed) {
    run_case({"another user's folder in the launcher's state folder",
              [](const TestHome& home) {
                  const fs::path program = home.path() / "state" / APP_FOLDER;
                  fs::create_directories(program);
                  fs::permissions(program, fs::perms::owner_all);
                  make_folder_of_another_user(program / "instance", fs::perms::all);
              },
              unchanged, unchanged, true});
}

TEST_F(TwoLaunchersAsRoot, AsRootWithoutARuntimeFolderAnotherUsersFolderInTheTemporaryFolderIsNotUsed) {
    auto without_runtime = [](const TestHome& home) {
        return with_variable(with_variable(home.environment(), "XDG_RUNTIME_DIR", {}), "TMPDIR",
                             (home.path() / "tmp").string());
    };
    run_case({"the temporary folder's guard folder made first by another user",
              [](const TestHome& home) {
                  fs::create_directories(home.path() / "tmp");
                  fs::permissions(home.path() / "tmp", fs::perms::all | fs::perms::sticky_bit);
                  const fs::path taken =
                      home.path() / "tmp" / (std::string(APP_FOLDER) + "-" + std::to_string(::geteuid()));
                  make_folder_of_another_user(taken, fs::perms::all);
              },
              without_runtime, without_runtime, true});
}

// A runtime folder without a free inode: the guard's folder, lock and socket cannot be made there.
TEST_F(TwoLaunchersAsRoot, AsRootARuntimeFolderWithNoRoomLeftIsLeftForTheStateFolder) {
    TestHome probe;
    if (::mount("tmpfs", probe.runtime_folder().c_str(), "tmpfs", 0, "size=64k,nr_inodes=8,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    ::umount2(probe.runtime_folder().c_str(), MNT_DETACH);

    std::vector<fs::path> mounted;
    run_case({"a full runtime folder",
              [&](const TestHome& home) {
                  ASSERT_EQ(::mount("tmpfs", home.runtime_folder().c_str(), "tmpfs", 0,
                                    "size=64k,nr_inodes=8,mode=0700"),
                            0)
                      << std::strerror(errno);
                  mounted.push_back(home.runtime_folder());
                  for (int i = 0; i < 64; ++i) {
                      std::ofstream file(home.runtime_folder() / ("filler-" + std::to_string(i)));
                      if (!file)
                          break;
                  }
                  std::ofstream file(home.runtime_folder() / "one-more");
                  ASSERT_FALSE(file) << "the runtime folder still has room";
              },
              unchanged, unchanged, true});
    for (const fs::path& at : mounted)
        ::umount2(at.c_str(), MNT_DETACH);
}

} // namespace
} // namespace ulvenard::testing
