// The launcher's fatal start-up paths, each taken in a child process through its seam: the Friends HTTPS
// client, the context thread that cannot start, a fault inside the context build, and the application
// build without a display. Each ends with exit code 101, one line on standard error, and no window.

#include "shell_driver.hpp"

#include <gtest/gtest.h>

namespace ulvenard::testing {
namespace {

TEST(FatalStart, EachFailureEndsWith101AndOneLineBeforeAnyWindow) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"Friends HTTPS client",
         {"--startup-fault", "friends-https"},
         "Initialize Friends HTTPS: the TLS back end could not be started"},
        {"context thread",
         {"--startup-fault", "context-thread"},
         "unable to create thread with 8MiB stack: Resource temporarily unavailable"},
        {"context build",
         {"--startup-fault", "context-build"},
         "Could not build the application context: a fault while the context was built"},
        {"application build", {}, "Could not build Ulvenard Launcher: cannot open the display"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome home;
        // Without a display the application build is the first step that would need one, so every
        // earlier failure shows that it ended the start before a window could be made.
        Finished finished = run_to_end(home, c.arguments, Display::Removed);
        ASSERT_TRUE(finished.status) << "the launcher did not end";
        EXPECT_EQ(finished.status->code, 101);
        EXPECT_EQ(finished.err, c.message + "\n");
        EXPECT_EQ(finished.out.find("PAGE_READY"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(home.state_file()));
    }
}

// The HTTPS library loads while the application is built; one that cannot serve still ends the start before
// any window, and its failure comes ahead of the build's own (here, no display).
TEST(FatalStart, AnHttpsLibraryThatCannotServeEndsTheStartBeforeTheBuildsOwnFailure) {
    TestHome home;
    std::vector<std::string> environment = home.environment(Display::Removed);
    environment.push_back(std::string("LD_LIBRARY_PATH=") + NOT_CURL_FOLDER);
    Finished finished = run_to_end(std::move(environment));
    ASSERT_TRUE(finished.status) << "the launcher did not end";
    EXPECT_EQ(finished.status->code, 101);
    EXPECT_EQ(finished.err, "Initialize Friends HTTPS: libcurl.so.4 lacks curl_global_init\n");
    EXPECT_EQ(finished.out.find("PAGE_READY"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.state_file()));
}

} // namespace
} // namespace ulvenard::testing
