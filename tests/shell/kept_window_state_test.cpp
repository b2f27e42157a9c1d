// The window's size, position, maximized and fullscreen state survive a restart: changed through the
// window manager under the test display, the window closed as a user closes it, and the launcher started
// again in the same home. Visibility and decorations always come from the configuration.

#include "shell_driver.hpp"
#include "x11_windows.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace ulvenard::testing {
namespace {

// Each test runs the launcher as a child on the test display and inspects its window through
// X11Windows; SetUp stops a test at once when DISPLAY is unset.
class KeptWindowState : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display"; }

    // Writes the state file before any launcher starts, creating its folder first, so a launcher
    // in the same home reads exactly this text.
    static void write_state(const TestHome& home, const std::string& text) {
        std::filesystem::create_directories(home.state_file().parent_path());
        std::ofstream(home.state_file()) << text;
    }

    // Closes the launcher's window through the window manager and waits for the launcher's end.
    static void close_through_window_manager(X11Windows& display, Window window, RunningLauncher& launcher) {
        display.close(window);
        // A close through the window manager is a normal end, so the code must be 0; an empty
        // result fails the test.
        std::optional<platform::ExitStatus> ended = launcher.wait_exit();
        ASSERT_TRUE(ended) << "the launcher did not end after its window closed";
        EXPECT_EQ(ended->code, 0);
    }
};

TEST_F(KeptWindowState, SizeAndPositionSurviveARestart) {
    TestHome home;
    X11Windows display;
    // Taken from the frame just before the window closes, and compared with the reopened window's
    // frame.
    FrameGeometry left;
    {
        RunningLauncher launcher(home);
        ASSERT_TRUE(launcher.wait_ready());
        std::optional<Window> window = display.wait_for_window(launcher.pid());
        ASSERT_TRUE(window);
        ASSERT_TRUE(display.wait_until([&] { return display.viewable(*window); }));
        FrameGeometry opened = display.geometry(*window);
        display.move_resize(*window, 120, 90, 1100, 820);
        ASSERT_TRUE(display.wait_until([&] {
            FrameGeometry now = display.geometry(*window);
            // Both coordinates must differ from the opened ones as well as the size matching, so
            // the check cannot pass before the window manager has moved the window.
            return now.width == 1100 && now.height == 820 && now.x != opened.x && now.y != opened.y;
        })) << describe(display.geometry(*window));
        left = display.geometry(*window);
        close_through_window_manager(display, *window, launcher);
    }
    RunningLauncher again(home);
    ASSERT_TRUE(again.wait_ready());
    std::optional<Window> window = display.wait_for_window(again.pid());
    ASSERT_TRUE(window);
    // Not asserted: on a timeout the EXPECT below still runs and prints both frames.
    display.wait_until([&] { return display.viewable(*window) && display.geometry(*window) == left; });
    EXPECT_EQ(describe(display.geometry(*window)), describe(left));
    // The page's viewport equals the size set through the window manager, 1100 by 820.
    EXPECT_EQ(again.run("return [innerWidth, innerHeight]").text, "[1100,820]");
}

TEST_F(KeptWindowState, MaximizedAndFullscreenSurviveARestartAndLeaveToTheSizeBefore) {
    struct Case {
        const char* name;
        std::string first;
        std::string second;
    };
    // Maximizing takes both the vertical and horizontal atoms; fullscreen takes one, so its second
    // is empty.
    const std::vector<Case> cases = {
        {"maximized", "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"},
        {"fullscreen", "_NET_WM_STATE_FULLSCREEN", ""},
    };
    X11Windows display;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home per case, so the state saved by the maximized case is never read by the
        // fullscreen one.
        TestHome home;
        FrameGeometry before;
        {
            RunningLauncher launcher(home);
            ASSERT_TRUE(launcher.wait_ready());
            std::optional<Window> window = display.wait_for_window(launcher.pid());
            ASSERT_TRUE(window);
            ASSERT_TRUE(display.wait_until([&] { return display.viewable(*window); }));
            before = display.geometry(*window);
            display.change_state(*window, true, c.first, c.second);
            // Waiting for a wider frame as well as the state atom shows the window manager applied
            // the change, not only listed it.
            ASSERT_TRUE(display.wait_until([&] {
                return display.has_net_state(*window, c.first) &&
                       display.geometry(*window).width > before.width;
            }));
            close_through_window_manager(display, *window, launcher);
        }
        RunningLauncher again(home);
        ASSERT_TRUE(again.wait_ready());
        std::optional<Window> window = display.wait_for_window(again.pid());
        ASSERT_TRUE(window);
        // Only an EXPECT, so a window that did not reopen in the state still goes through the
        // leave step below.
        EXPECT_TRUE(display.wait_until([&] { return display.has_net_state(*window, c.first); }))
            << "the window did not open " << c.name;
        display.change_state(*window, false, c.first, c.second);
        // Leaving the state must bring back the width and height recorded before the state was
        // first entered, in the earlier run.
        ASSERT_TRUE(display.wait_until([&] {
            FrameGeometry now = display.geometry(*window);
            return !display.has_net_state(*window, c.first) && now.width == before.width &&
                   now.height == before.height;
        })) << describe(display.geometry(*window))
            << " after leaving, " << describe(before) << " before";
    }
}

TEST_F(KeptWindowState, SavedVisibilityAndDecorationsAreNotApplied) {
    TestHome home;
    // The file asks for a hidden, frameless window; both must be ignored while the size in the
    // same object is used.
    write_state(home, R"({"main": {"visible": false, "decorations": false, "width": 1000, "height": 760}})");
    RunningLauncher launcher(home);
    ASSERT_TRUE(launcher.wait_ready());
    X11Windows display;
    std::optional<Window> window = display.wait_for_window(launcher.pid());
    ASSERT_TRUE(window);
    EXPECT_TRUE(display.wait_until([&] { return display.viewable(*window); })) << "the window stayed hidden";
    // The size in the same file is kept, so the file was read.
    EXPECT_EQ(launcher.run("return [innerWidth, innerHeight]").text, "[1000,760]");
    // A decorated window gets a title bar from the window manager.
    EXPECT_TRUE(display.wait_until([&] { return display.frame_top(*window) > 0; }))
        << "the window has no frame";
}

TEST_F(KeptWindowState, APositionOnNoMonitorIsNotRestored) {
    TestHome home;
    // The check below accepts only a frame lying wholly inside the screen, so the saved position
    // 5000,4000 must not be used as it stands.
    write_state(home, R"({"main": {"x": 5000, "y": 4000, "width": 990, "height": 740}})");
    RunningLauncher launcher(home);
    ASSERT_TRUE(launcher.wait_ready());
    X11Windows display;
    std::optional<Window> window = display.wait_for_window(launcher.pid());
    ASSERT_TRUE(window);
    ASSERT_TRUE(display.wait_until([&] { return display.viewable(*window); }));
    FrameGeometry frame = display.geometry(*window);
    auto [width, height] = display.screen_size();
    // A frame that starts left of or above the origin, or runs past the right or bottom edge,
    // fails.
    EXPECT_TRUE(frame.x >= 0 && frame.x + frame.width <= width && frame.y >= 0 &&
                frame.y + frame.height <= height)
        << describe(frame) << " on a screen of " << width << "x" << height;
}

} // namespace
} // namespace ulvenard::testing
