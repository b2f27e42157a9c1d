// Two launchers of one user installing at once while the single-instance guard is tampered with in the
// ways a user account alone can: a file or link of the user's own where the guard's folder goes, a
// runtime folder others may write in, and one launcher with a runtime folder and the other without.

#include "two_launchers.hpp"

#include <cstdlib>
#include <fstream>

namespace ulvenard::testing {
namespace {

using namespace two_launchers;

class TwoLaunchers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display"; }
};

TEST_F(TwoLaunchers, AFileOrLinkOfTheUsersOwnWhereTheGuardGoesIsReplaced) {
    const std::vector<Case> cases = {
        {"a file",
         [](const TestHome& home) { std::ofstream(home.runtime_folder() / APP_FOLDER) << "not a folder"; },
         unchanged, unchanged, true},
        {"a link to a folder elsewhere",
         [](const TestHome& home) {
             fs::create_directories(home.path() / "elsewhere");
             fs::create_directory_symlink(home.path() / "elsewhere", home.runtime_folder() / APP_FOLDER);
         },
         unchanged, unchanged, true},
        {"a dangling link",
         [](const TestHome& home) {
             fs::create_symlink(home.path() / "missing", home.runtime_folder() / APP_FOLDER);
         },
         unchanged, unchanged, true},
    };
    for (const Case& c : cases)
        run_case(c);
}

TEST_F(TwoLaunchers, ARuntimeFolderOthersMayWriteInIsLeftForTheStateFolder) {
    auto shared = [](const TestHome& home) {
        return with_variable(home.environment(), "XDG_RUNTIME_DIR", (home.path() / "shared").string());
    };
    run_case({"a runtime folder anyone may write in",
              [](const TestHome& home) {
                  fs::create_directories(home.path() / "shared");
                  fs::permissions(home.path() / "shared", fs::perms::all);
              },
              shared, shared, true});
}

TEST_F(TwoLaunchers, OneWithARuntimeFolderAndOneWithoutKeepEachOthersInstallsWhole) {
    run_case({"the second without XDG_RUNTIME_DIR",
              {},
              unchanged,
              [](const TestHome& home) { return with_variable(home.environment(), "XDG_RUNTIME_DIR", {}); },
              false});
    run_case({"the first without XDG_RUNTIME_DIR",
              {},
              [](const TestHome& home) { return with_variable(home.environment(), "XDG_RUNTIME_DIR", {}); },
              unchanged,
              false});
}

} // namespace
} // namespace ulvenard::testing
