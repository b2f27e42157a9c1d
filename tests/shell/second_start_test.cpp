// A second start of the launcher under the test display with its window manager: it ends with 0 without
// a window of its own and brings the running launcher's window back, but never shows a hidden one; a
// launcher that crashed leaves nothing that stops the next start.

#include "shell_driver.hpp"
#include "x11_windows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ulvenard::testing {
namespace {

constexpr long NORMAL_STATE = 1;
constexpr long ICONIC_STATE = 3;

class SecondStart : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display"; }
};

TEST_F(SecondStart, RestoresAndFocusesTheIconifiedWindowAndEndsWithoutOneOfItsOwn) {
    TestHome home;
    RunningLauncher first(home);
    ASSERT_TRUE(first.wait_ready());
    X11Windows display;
    std::optional<Window> window = display.wait_for_window(first.pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(display.wait_until([&] { return display.viewable(*window); }));
    Answer page = first.run("return location.href");
    ASSERT_TRUE(page.ok) << page.text;

    display.iconify(*window);
    ASSERT_TRUE(display.wait_until([&] { return display.wm_state(*window) == ICONIC_STATE; }));

    // Arguments and a working folder of its own change nothing in the running launcher.
    Finished second = run_to_end(home, {"/tmp/a file to open.txt", "--flag"});
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.status->code, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "");

    EXPECT_TRUE(display.wait_until([&] {
        return display.wm_state(*window) == NORMAL_STATE && display.active_window() == *window;
    })) << "the window was not brought back and focused";
    EXPECT_FALSE(display.has_net_state(*window, "_NET_WM_STATE_HIDDEN"));
    EXPECT_EQ(display.managed_windows(first.pid()).size(), 1u);
    EXPECT_EQ(first.run("return location.href").text, page.text);

    first.close_input();
    std::optional<platform::ExitStatus> ended = first.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
}

TEST_F(SecondStart, LeavesAHiddenWindowHidden) {
    TestHome home;
    RunningLauncher first(home);
    ASSERT_TRUE(first.wait_ready());
    X11Windows display;
    std::optional<Window> window = display.wait_for_window(first.pid());
    ASSERT_TRUE(window);
    Answer hidden = first.run("return await window.ulvenardBridge.invoke('shell_hide_window', {})");
    ASSERT_TRUE(hidden.ok) << hidden.text;
    ASSERT_TRUE(display.wait_until([&] { return !display.viewable(*window); }));

    Finished second = run_to_end(home, {});
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.status->code, 0);
    // The second start ends only once the running launcher has handled it on its main thread; one more
    // round trip through that thread and the page makes sure nothing is still on its way.
    EXPECT_TRUE(first.run("return document.visibilityState").ok);
    EXPECT_FALSE(display.viewable(*window));
    EXPECT_TRUE(display.managed_windows(first.pid()).empty());
}

TEST_F(SecondStart, ALauncherThatCrashedDoesNotStopTheNext) {
    TestHome home;
    {
        RunningLauncher crashed(home);
        ASSERT_TRUE(crashed.wait_ready());
        crashed.crash();
    }
    // What the crashed launcher left behind is still there; only its lock went with it.
    EXPECT_TRUE(std::filesystem::exists(home.path() / "state" / "com.ulvenard.launcher" / "instance" /
                                        "instance.sock"));

    RunningLauncher next(home);
    EXPECT_TRUE(next.wait_ready());
    X11Windows display;
    EXPECT_TRUE(display.wait_for_window(next.pid()));
    next.close_input();
    std::optional<platform::ExitStatus> ended = next.wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
}

} // namespace
} // namespace ulvenard::testing
