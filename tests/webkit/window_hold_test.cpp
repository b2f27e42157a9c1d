// The window and page holding up whatever the desktop does: a larger text setting at the smallest window,
// text copied with the pointer and the keys, and a web process that ends under the page. The launcher's
// test build in the real window under the test display, driven with real pointer and key events; every
// screenshot stays in the build folder as a record.

#include "launcher_page_fixture.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ulvenard::testing {
namespace {

using Json = nlohmann::ordered_json;

const std::string BUILD = "/home/player/Games/Ulvenard/latest";

Json value(Json reply) {
    return Json{{"value", std::move(reply)}};
}

// One installed build of the newest release, ready to play, and a signed-in player with one friend.
Json usual_replies() {
    Json build{{"id", BUILD},     {"path", BUILD},     {"version", "0.8.0-alpha"},     {"bytes", 700000000},
               {"active", false}, {"source", nullptr}, {"download_id", "release-080"}, {"rolling", true},
               {"problem", false}};
    Json status{{"source", nullptr},
                {"archive", nullptr},
                {"download_catalog", nullptr},
                {"official_downloads", true},
                {"launcher_version", "0.4.3-alpha"},
                {"launch_at_startup", true},
                {"parent", "/home/player/Games"},
                {"installed_versions", Json::array({build})},
                {"play_target", nullptr},
                {"running", false}};
    Json self{{"id", std::string(32, 'a')}, {"code", "ABCD2345"}, {"name", "Skylar"},
              {"avatar", "moon"},           {"online", true},     {"activity", "Exploring Mars"}};
    Json friend_row{{"id", std::string(32, 'b')},
                    {"code", "PLAYBBBB"},
                    {"name", "Player b"},
                    {"avatar", "grass"},
                    {"online", false}};
    return Json{
        {"launcher_status", value(status)},
        {"list_downloads", value(Json::array({Json{{"version", "0.8.0-alpha"}, {"id", "release-080"}}}))},
        {"install_launcher_update", value(nullptr)},
        {"manage_installation", value(nullptr)},
        {"play_game", value(nullptr)},
        {"friends notifications", value(Json{{"unread", Json::object()}, {"incoming", 0}})},
        {"friends snapshot", value(Json{{"social",
                                         {{"self", self},
                                          {"friends", Json::array({friend_row})},
                                          {"requests", Json::array()},
                                          {"catalog", Json::object()}}}})}};
}

// An environment variable set for the launchers a test starts, and put back afterwards.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() { m_old ? (void)::setenv(m_name, m_old->c_str(), 1) : (void)::unsetenv(m_name); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class WindowHold : public LauncherPageTest {
protected:
    void start(const Json& replies) { start_with(replies); }

    void activate() { ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"windowactivate", "--sync", m_window})); }

    // A pointer action at a point of the page, whose CSS pixels are the window's own at the plain text
    // setting.
    void pointer(const char* action, double x, double y) {
        std::vector<std::string> arguments = {"mousemove", "--window", m_window,
                                              std::to_string(static_cast<int>(x)),
                                              std::to_string(static_cast<int>(y))};
        if (std::string(action) != "move") {
            arguments.insert(arguments.end(), {action, "1"});
        }
        ASSERT_TRUE(run_tool("/usr/bin/xdotool", arguments));
    }

    // The window's inner size in logical pixels, as the window system has it.
    std::pair<int, int> window_size() {
        std::optional<std::string> shown = run_tool("/usr/bin/xdotool", {"getwindowgeometry", m_window});
        std::pair<int, int> size{0, 0};
        if (shown) {
            std::size_t at = shown->find("Geometry: ");
            if (at != std::string::npos) {
                std::sscanf(shown->c_str() + at, "Geometry: %dx%d", &size.first, &size.second);
            }
        }
        return size;
    }

    void screenshot(const std::string& name) {
        std::filesystem::create_directories(SCREENSHOTS);
        EXPECT_TRUE(
            run_tool("/usr/bin/import",
                     {"-window", "root", (std::filesystem::path(SCREENSHOTS) / (name + ".png")).string()}));
    }

    // The launcher's web process: the one child of the launcher that runs the page.
    pid_t web_process() {
        std::ifstream children("/proc/" + std::to_string(m_launcher->pid()) + "/task/" +
                               std::to_string(m_launcher->pid()) + "/children");
        pid_t child = 0;
        while (children >> child) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name.starts_with("WebKitWebProces")) {
                return child;
            }
        }
        return 0;
    }
};

// With a text setting of 125% or 150% the engine draws every page pixel larger; the smallest window grows
// with it, so the page still gets the 600x525 of its own pixels that its narrowest layout is made for.
TEST_F(WindowHold, ALargerTextSettingKeepsThePageLayoutAtTheSmallestWindow) {
    for (const char* scale : {"1.25", "1.5"}) {
        SCOPED_TRACE(scale);
        ScopedVariable dpi("GDK_DPI_SCALE", scale);
        start(usual_replies());
        // Far below the smallest size, as a player drags the corner.
        js("window.resized = new Promise((r) => addEventListener('resize', () => r(), { once: true }));"
           " return true");
        ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"windowsize", m_window, "300", "200"}));
        Json size = json("await window.resized; await drawn(); return [innerWidth, innerHeight]");
        // The engine's zoom is the setting, and the window is as much larger as that.
        auto [width, height] = window_size();
        EXPECT_NEAR(width / size[0].get<double>(), std::stod(scale), 0.01) << width << " " << size;
        EXPECT_NEAR(height / size[1].get<double>(), std::stod(scale), 0.01) << height << " " << size;
        EXPECT_GE(size[0].get<int>(), 600) << size;
        EXPECT_LE(size[0].get<int>(), 601) << size;
        EXPECT_GE(size[1].get<int>(), 525) << size;
        EXPECT_LE(size[1].get<int>(), 526) << size;
        for (const char* tab : {"tab-play", "tab-installations", "tab-patch-notes", "tab-friends"}) {
            SCOPED_TRACE(tab);
            js("document.getElementById('" + std::string(tab) + "').click(); await drawn(); return true");
            EXPECT_EQ(json("return document.documentElement.scrollWidth <= innerWidth"), true);
            EXPECT_EQ(json("return [...document.querySelectorAll('[role=tab]')].every((tab) => {"
                           " const b = tab.getBoundingClientRect(); return b.width > 0 && b.left >= 0 &&"
                           " b.right <= innerWidth && b.bottom <= innerHeight; })"),
                      true);
        }
        js("document.getElementById('tab-play').click(); scrollTo(0, 0); await drawn(); return true");
        // Play lies whole in the view, above the footer that sticks to the window's bottom edge.
        EXPECT_EQ(json("const play = document.getElementById('primary').getBoundingClientRect();"
                       " const footer = document.querySelector('.footer').getBoundingClientRect();"
                       " return play.width > 0 && play.top >= 0 && play.right <= innerWidth &&"
                       " play.bottom <= footer.top"),
                  true);
        screenshot(std::string("text-setting-") + scale + "-smallest");
        m_launcher.reset();
    }
}

// At a text setting so large that the smallest window in the page's pixels would not fit on the screen, the
// smallest window is as large as the screen's work area allows and no larger, so it can still be seen whole.
TEST_F(WindowHold, TheSmallestWindowNeverOutgrowsTheScreen) {
    ScopedVariable dpi("GDK_DPI_SCALE", "3");
    start(usual_replies());
    GdkRectangle area{};
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
    gdk_monitor_get_workarea(
        monitor != nullptr ? monitor : gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    ASSERT_LT(area.height, 525 * 3) << "the test display is too tall to show the limit";
    // The window opened at its smallest already, its first size being below it; a drag of its corner
    // changes nothing.
    ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"windowsize", m_window, "300", "200"}));
    js("await drawn(); return true");
    auto [width, height] = window_size();
    EXPECT_EQ(width, 600 * 3);
    EXPECT_LE(height, area.height);
    EXPECT_GE(height, 525);
    screenshot("text-setting-3-smallest");
}

// The text the clipboard holds once it holds `expected`, read by a program of its own as any other program
// would: the web process copies through the launcher's UI process, so the copy lands a moment after the keys.
std::optional<std::string> clipboard_text(const std::string& expected) {
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::nullopt;
    }
    std::optional<std::string> copied;
    auto end = std::chrono::steady_clock::now() + SAFETY_LIMIT;
    while (copied != expected && std::chrono::steady_clock::now() < end) {
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        copied = text != nullptr ? std::optional<std::string>(text) : std::nullopt;
        g_free(text);
        if (copied != expected) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return copied;
}

// The player's own friend code is there to be given to others: a drag over it selects it (and opens no
// profile from the card around it), Ctrl+C puts it on the clipboard. A drag over a tab or a button still
// selects nothing.
TEST_F(WindowHold, ADragOverTheOwnCodeSelectsItAndCtrlCCopiesIt) {
    start(usual_replies());
    js("document.getElementById('tab-friends').click();"
       " await until(() => document.querySelector('#friends-self .friend-code')); await drawn(); return "
       "true");
    Json code = json("return box(document.querySelector('#friends-self .friend-code'))");
    double y = code["y"].get<double>() + code["height"].get<double>() / 2;
    activate();
    pointer("mousedown", code["x"].get<double>() + 1, y);
    pointer("move", code["x"].get<double>() + code["width"].get<double>() / 2, y);
    pointer("mouseup", code["x"].get<double>() + code["width"].get<double>() + 2, y);
    EXPECT_EQ(json("await drawn(); return getSelection().toString()"), "ABCD-2345");
    EXPECT_EQ(json("return document.querySelector('dialog[open]') === null"), true);
    screenshot("own-code-selected");
    // The window takes the keyboard a moment after it is activated, and a key sent before then is lost: a
    // Shift, which changes nothing, goes first until the page has seen one.
    js("window.keysSeen = 0; addEventListener('keydown', () => { keysSeen += 1; }, true); return true");
    for (int attempt = 0; attempt < 50 && json("return keysSeen").get<int>() == 0; ++attempt) {
        keys({"shift"});
        js("await drawn(); return true");
    }
    ASSERT_GT(json("return keysSeen").get<int>(), 0);
    keys({"ctrl+c"});
    EXPECT_EQ(clipboard_text("ABCD-2345"), std::optional<std::string>("ABCD-2345"));

    js("getSelection().removeAllRanges(); return true");
    for (const char* selector : {"#tab-installations", "#friends-refresh"}) {
        SCOPED_TRACE(selector);
        Json control = json("return box(document.querySelector('" + std::string(selector) + "'))");
        double middle = control["y"].get<double>() + control["height"].get<double>() / 2;
        pointer("mousedown", control["x"].get<double>() + 2, middle);
        pointer("mouseup", control["x"].get<double>() + control["width"].get<double>() - 2, middle);
        EXPECT_EQ(json("await drawn(); return getSelection().toString()"), "");
        js("document.getElementById('tab-friends').click(); return true");
    }
}

// The page's web process ends (a fault in the engine, the out-of-memory killer): the window loads the page
// again, whose start-up asks for everything again, and the launcher goes on; a call the old page left
// waiting is still answered, to nobody, without harm. Ended again at once, the window shows a line of its
// own in place of the page.
TEST_F(WindowHold, APageWhoseWebProcessEndsComesBackAndPlays) {
    start(usual_replies());
    set_reply("manage_installation", Json{{"hold", true}});
    js("window.ulvenardBridge.invoke('manage_installation', { id: 'latest' }); return true");

    pid_t first = web_process();
    ASSERT_GT(first, 0);
    std::size_t before = m_launcher->lines().size();
    auto killed = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(m_launcher->client().wait_for_line("WEB_PROCESS_ENDED \"\"", before));
    ASSERT_TRUE(m_launcher->client().wait_for_line("PAGE_READY_AGAIN", before));
    // A record, not a limit: how long the player waited for the page to be back.
    RecordProperty("page_back_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::steady_clock::now() - killed)
                                                        .count()));
    helpers();
    EXPECT_NE(web_process(), first);
    // The start-up asked the native side for the status again.
    std::vector<std::string> lines = m_launcher->lines();
    EXPECT_NE(std::find(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                        "DISPATCH \"launcher_status\""),
              lines.end());

    // The old page's call is answered once its work ends, to a process that is gone; the launcher and the
    // new page go on.
    set_reply("manage_installation", value(nullptr));
    EXPECT_EQ(json("return await window.ulvenardBridge.invoke('driver_echo', { value: 7 })"), 7);
    EXPECT_EQ(::kill(m_launcher->pid(), 0), 0);

    // Play through the page's own button, with the pointer.
    js("await until(() => !document.getElementById('primary').disabled); return true");
    Json play = json("const b = box(document.getElementById('primary'));"
                     " return [b.x + b.width / 2, b.y + b.height / 2]");
    std::size_t clicked = m_launcher->lines().size();
    activate();
    pointer("click", play[0].get<double>(), play[1].get<double>());
    ASSERT_TRUE(m_launcher->client().wait_for_line("DISPATCH \"play_game\"", clicked));
    screenshot("page-back-after-process-end");

    pid_t second = web_process();
    ASSERT_GT(second, 0);
    std::size_t again = m_launcher->lines().size();
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    const std::string lost = "The launcher's page stopped twice in a row, so it was not loaded again. Close "
                             "the launcher and start it again.";
    ASSERT_TRUE(m_launcher->client().wait_for_line("WEB_PROCESS_ENDED " + Json(lost).dump(), again));
    screenshot("page-lost-after-second-end");
    // No third page: the window shows its line and still closes as a player closes it.
    pid_t third = web_process();
    EXPECT_TRUE(third == 0 || third == second) << third;
    EXPECT_EQ(m_launcher->finish(), std::optional<int>(0));
}

} // namespace
} // namespace ulvenard::testing
