// Two launchers of one user installing at once while the single-instance guard is tampered with in the
// ways a user account alone can: a file or link of the user's own where the guard's folder goes, a
// runtime folder others may write in, one launcher with a runtime folder and the other without, a umask
// that lets the group write, and two sessions whose state folders differ.

#include "two_launchers.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace ulvenard::testing {
namespace {

using namespace two_launchers;

class TwoLaunchers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display"; }
};

// The guard's folder inside the launcher's own state folder, with that folder made as a user would.
fs::path guard_folder(const TestHome& home) {
    const fs::path program = home.path() / "state" / APP_FOLDER;
    fs::create_directories(program);
    fs::permissions(program, fs::perms::owner_all);
    return program / "instance";
}

TEST_F(TwoLaunchers, AFileOrLinkOfTheUsersOwnWhereTheGuardGoesIsReplaced) {
    const std::vector<Case> cases = {
        {"a file", [](const TestHome& home) { std::ofstream(guard_folder(home)) << "not a folder"; },
         unchanged, unchanged, true},
        {"a link to a folder elsewhere",
         [](const TestHome& home) {
             fs::create_directories(home.path() / "elsewhere");
             fs::create_directory_symlink(home.path() / "elsewhere", guard_folder(home));
         },
         unchanged, unchanged, true},
        {"a dangling link",
         [](const TestHome& home) { fs::create_symlink(home.path() / "missing", guard_folder(home)); },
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

// Sessions of one user differ in what they are given: one has a runtime folder and one has none, in
// either order, and under umask 002 the folders the guard makes for itself would be group-writable. Every
// such start meets the first.
TEST_F(TwoLaunchers, StartsWithAndWithoutARuntimeFolderAndUnderUmask002Meet) {
    auto without_runtime = [](const TestHome& home) {
        return with_variable(home.environment(), "XDG_RUNTIME_DIR", {});
    };
    struct Session {
        Case c;
        mode_t umask;
    };
    const std::vector<Session> sessions = {
        {{"the second without XDG_RUNTIME_DIR", {}, unchanged, without_runtime, true}, 022},
        {{"the first without XDG_RUNTIME_DIR", {}, without_runtime, unchanged, true}, 022},
        {{"umask 002, neither with XDG_RUNTIME_DIR", {}, without_runtime, without_runtime, true}, 002},
        {{"umask 002, the first without XDG_RUNTIME_DIR", {}, without_runtime, unchanged, true}, 002},
    };
    for (const Session& session : sessions) {
        // Both launchers inherit it, as every program of one session does.
        const mode_t old = ::umask(session.umask);
        run_case(session.c);
        ::umask(old);
    }
}

// Two sessions whose state folders differ share no place for the guard, so both launchers run: their
// library operations still keep each other out, and install.json keeps both installs.
TEST_F(TwoLaunchers, StartsThatMissEachOtherKeepEachOthersInstallsWhole) {
    run_case({"the second with a state folder of its own",
              {},
              unchanged,
              [](const TestHome& home) {
                  return with_variable(home.environment(), "XDG_STATE_HOME",
                                       (home.path() / "other-state").string());
              },
              false});
}

} // namespace
} // namespace ulvenard::testing
