// The page as players see it: the launcher's test build in the real window under the test display, with
// fixture replies for the native side, at the window's first size (990x740) and its smallest (600x525).
// What the engine draws is read back as pixels of a screenshot where computed styles cannot show it (the
// engine may draw a form control with the desktop theme while reporting the page's colours), and focus is
// checked after each rebuild of a list. Every screenshot stays in the build folder as a record.

#include "launcher_page_fixture.hpp"

#include "install/export_install.hpp"
#include "support/install_exports.hpp"
#include "support/stopped.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace ulvenard::testing {
namespace {

using Json = nlohmann::ordered_json;

struct Size {
    int width;
    int height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};

const Size FIRST_SIZE{990, 740};
const Size SMALLEST_SIZE{600, 525};
const std::vector<Size> SIZES = {FIRST_SIZE, SMALLEST_SIZE};

const std::string PARENT = "/home/player/Games";

Json installation(const std::string& version, const std::string& folder, bool rolling = false,
                  bool problem = false) {
    std::string path = PARENT + "/Ulvenard/" + folder;
    return Json{{"id", path},        {"path", path},      {"version", version},     {"bytes", 700000000},
                {"active", false},   {"source", nullptr}, {"download_id", nullptr}, {"rolling", rolling},
                {"problem", problem}};
}

Json status(Json installed, Json play_target = nullptr) {
    return Json{{"source", nullptr},
                {"archive", nullptr},
                {"download_catalog", nullptr},
                {"official_downloads", true},
                {"launcher_version", "0.4.3-alpha"},
                {"launch_at_startup", true},
                {"parent", PARENT},
                {"installed_versions", std::move(installed)},
                {"play_target", std::move(play_target)},
                {"running", false}};
}

Json releases() {
    return Json::array({Json{{"version", "0.8.0-alpha"}, {"id", "release-080"}},
                        Json{{"version", "0.7.3-alpha"}, {"id", "release-073"}},
                        Json{{"version", "0.7.2-alpha"}, {"id", "release-072"}}});
}

Json value(Json reply) {
    return Json{{"value", std::move(reply)}};
}

Json player(const std::string& digit, bool online) {
    return Json{{"id", std::string(32, digit[0])},
                {"code", "PLAY" + std::string(4, static_cast<char>(std::toupper(digit[0])))},
                {"name", "Player " + digit},
                {"avatar", "grass"},
                {"online", online}};
}

Json snapshot(Json friends) {
    Json self{{"id", std::string(32, 'a')},
              {"code", "ABCD2345"},
              {"name", "Skylar"},
              {"avatar", "moon"},
              {"online", true},
              {"activity", "Exploring Mars"},
              {"state", ""}};
    Json catalog{{"title-pilot", {{"type", "title"}, {"name", "Pilot"}, {"unlocked", true}}},
                 {"badge-star", {{"type", "badge"}, {"name", "Star"}, {"unlocked", true}}},
                 {"navy", {{"type", "border"}, {"name", "Navy"}, {"unlocked", true}}}};
    return Json{{"social",
                 {{"self", self},
                  {"friends", std::move(friends)},
                  {"requests", Json::array()},
                  {"catalog", catalog}}}};
}

// Replies for a launcher with two installed builds, the release list and three friends; the notes are
// the launcher's own.
Json usual_replies() {
    Json installed =
        Json::array({installation("0.8.0-alpha", "latest", true), installation("0.7.3-alpha", "0.7.3-alpha"),
                     installation("0.7.2-alpha", "0.7.2-alpha"), installation("", "local-build")});
    installed[0]["download_id"] = "release-080";
    return Json{{"launcher_status", value(status(installed))},
                {"list_downloads", value(releases())},
                {"install_launcher_update", value(nullptr)},
                {"manage_installation", value(nullptr)},
                {"friends notifications", value(Json{{"unread", Json::object()}, {"incoming", 0}})},
                {"friends snapshot",
                 value(snapshot(Json::array({player("b", false), player("c", false), player("d", false)})))}};
}

// A screenshot as 8-bit RGB.
struct Picture {
    int width = 0;
    int height = 0;
    std::string rgb;

    // A point outside the picture reads as the impossible colour -1.
    std::array<int, 3> at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) {
            return {-1, -1, -1};
        }
        std::size_t offset = (static_cast<std::size_t>(y) * width + x) * 3;
        return {static_cast<unsigned char>(rgb[offset]), static_cast<unsigned char>(rgb[offset + 1]),
                static_cast<unsigned char>(rgb[offset + 2])};
    }
};

std::string hex(const std::array<int, 3>& colour) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour[0], colour[1], colour[2]);
    return text;
}

std::optional<Picture> read_ppm(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string magic;
    int maximum = 0;
    Picture picture;
    if (!(file >> magic >> picture.width >> picture.height >> maximum) || magic != "P6" || maximum != 255) {
        return std::nullopt;
    }
    file.get();
    picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    if (!file.read(picture.rgb.data(), static_cast<std::streamsize>(picture.rgb.size()))) {
        return std::nullopt;
    }
    return picture;
}

// The line every test's page gets besides the fixture's own: a wait until the page's controls are free.
const std::string PAGE_IDLE =
    " window.idle = () => until(() => !document.getElementById('open-settings').disabled &&"
    " !document.getElementById('refresh-versions').disabled && "
    "!document.getElementById('primary').disabled);";

class PageLook : public LauncherPageTest {
protected:
    // Starts the launcher with these replies at this size. With StartWait::Loaded the test goes on while the
    // start-up sequence may still wait for a held reply. A command without a reply reaches the launcher's
    // own, in a home that `setup` prepared.
    void start(const Json& replies, Size size, StartWait wait = StartWait::Ready,
               const HomeSetup& setup = {}) {
        start_with(replies, wait, setup, PAGE_IDLE);
        if (HasFatalFailure()) {
            return;
        }
        resize(size);
    }

    void resize(Size size) {
        Json now = Json::parse(js("return [innerWidth, innerHeight]"));
        if (now == Json::array({size.width, size.height})) {
            return;
        }
        ASSERT_EQ(
            js("window.resized = new Promise((r) => addEventListener('resize', () => r(), { once: true }));"
               " return true"),
            "true");
        ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"windowsize", m_window, std::to_string(size.width),
                                                  std::to_string(size.height)}));
        ASSERT_EQ(js("await window.resized; await drawn(); return [innerWidth, innerHeight]"),
                  Json::array({size.width, size.height}).dump());
    }

    // Real pointer clicks at a point of the page (its CSS pixels are the window's own): `count` clicks of the
    // first button, `gap_ms` apart.
    void click_at(const Json& point, int count = 1, int gap_ms = 0) {
        ASSERT_TRUE(point.is_array() && point.size() == 2) << point;
        ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"windowactivate", "--sync", m_window}));
        ASSERT_TRUE(run_tool("/usr/bin/xdotool",
                             {"mousemove", "--window", m_window, std::to_string(point[0].get<int>()),
                              std::to_string(point[1].get<int>()), "click", "--repeat", std::to_string(count),
                              "--delay", std::to_string(gap_ms), "1"}));
    }

    // The centre of the element that `selector` finds, as a point for click_at.
    Json centre(const std::string& selector) {
        return json("const b = box(document.querySelector(" + Json(selector).dump() +
                    ")); return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)]");
    }

    // Waits until the launcher printed `line` after line `from` of its output; false when the limit passed.
    bool wait_for_line_since(std::size_t from, const std::string& line) {
        const auto limit = std::chrono::steady_clock::now() + SAFETY_LIMIT;
        while (std::chrono::steady_clock::now() < limit) {
            std::vector<std::string> lines = m_launcher->lines();
            if (std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())),
                          lines.end(), line) != lines.end()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Whether the launcher's own command `name` was called since line `from` of its output.
    bool dispatched_since(std::size_t from, const std::string& name) {
        // Calls travel in order: once this echo has come back, every call sent before it has arrived.
        js("await window.ulvenardBridge.invoke('driver_echo', { value: 1 }); return true");
        std::vector<std::string> lines = m_launcher->lines();
        const std::string wanted = "DISPATCH " + Json(name).dump();
        return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())),
                           lines.end(), [&](const std::string& line) { return line == wanted; });
    }

    // A screenshot of the window, kept under the build folder as NAME.png, and its pixels.
    Picture screenshot(const std::string& name) {
        js("await drawn(); return true");
        std::filesystem::create_directories(SCREENSHOTS);
        std::filesystem::path png = std::filesystem::path(SCREENSHOTS) / (name + ".png");
        std::filesystem::path ppm = m_folder->path() / "screenshot.ppm";
        EXPECT_TRUE(run_tool("/usr/bin/import", {"-window", m_window, png.string()})) << name;
        EXPECT_TRUE(run_tool("/usr/bin/convert", {png.string(), "-depth", "8", ppm.string()})) << name;
        std::optional<Picture> picture = read_ppm(ppm);
        EXPECT_TRUE(picture) << name;
        return picture.value_or(Picture{});
    }

    void open_friends() {
        js("document.getElementById('tab-friends').click();"
           " await until(() => document.querySelector('#friends-list .friend-row')); return true");
    }
};

// The colour of every pixel of a control's inner fill, sampled away from its text and border.
std::string sampled_fill(const Picture& picture, const Json& box) {
    int x = static_cast<int>(box["x"].get<double>()) + 4;
    int y = static_cast<int>(box["y"].get<double>() + box["height"].get<double>() / 2);
    return hex(picture.at(x, y));
}

// How many pixels of a box, cut to `width` from its left, are strongly coloured: the page's navy surfaces
// and light text stay far below the threshold, where a colour emoji's greens and blues pass it.
int coloured_pixels(const Picture& picture, const Json& box, double width) {
    int count = 0;
    int left = static_cast<int>(box["x"].get<double>());
    int top = static_cast<int>(box["y"].get<double>());
    int bottom = top + static_cast<int>(box["height"].get<double>());
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < left + static_cast<int>(width); ++x) {
            auto [red, green, blue] = picture.at(x, y);
            if (red >= 0 && std::max({red, green, blue}) - std::min({red, green, blue}) > 60) {
                ++count;
            }
        }
    }
    return count;
}

TEST_F(PageLook, ProfileFormControlsAreDrawnByThePageStyle) {
    for (const Size& size : SIZES) {
        SCOPED_TRACE(size.name());
        start(usual_replies(), size);
        open_friends();
        js("document.querySelector('#friends-self button.small-primary').click();"
           " await until(() => document.querySelector('.friend-profile-form')); return true");
        Json controls =
            json("return [...document.querySelectorAll('.friend-profile-form input,"
                 " .friend-profile-form select')].map((node) => ({ name: node.name, box: box(node),"
                 " fill: getComputedStyle(node).backgroundColor }))");
        ASSERT_EQ(controls.size(), 8u);
        Picture picture = screenshot("edit-profile-" + size.name());
        double field_height = controls[0]["box"]["height"].get<double>();
        for (const Json& control : controls) {
            SCOPED_TRACE(control["name"].get<std::string>());
            EXPECT_EQ(control["fill"], "rgb(35, 52, 83)");
            EXPECT_EQ(sampled_fill(picture, control["box"]), "#233453");
            EXPECT_EQ(control["box"]["height"].get<double>(), field_height);
        }
        m_launcher.reset();
    }
}

// A screenshot of the whole display: the open list of a select is a window of its own, outside the
// launcher's.
Picture screen_picture(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::create_directories(SCREENSHOTS);
    std::filesystem::path png = std::filesystem::path(SCREENSHOTS) / (name + ".png");
    std::filesystem::path ppm = folder / "screen.ppm";
    EXPECT_TRUE(run_tool("/usr/bin/import", {"-window", "root", png.string()})) << name;
    EXPECT_TRUE(run_tool("/usr/bin/convert", {png.string(), "-depth", "8", ppm.string()})) << name;
    std::optional<Picture> picture = read_ppm(ppm);
    EXPECT_TRUE(picture) << name;
    return picture.value_or(Picture{});
}

int lightness(const std::array<int, 3>& colour) {
    return (std::max({colour[0], colour[1], colour[2]}) + std::min({colour[0], colour[1], colour[2]})) / 2;
}

// The web view draws a select's open list with GTK, in a window of its own; the launcher prefers the dark
// variant of the theme, so the list is dark with light text like the page that declares a dark scheme,
// not the light theme's white with dark text.
TEST_F(PageLook, AnOpenProfileSelectListIsDrawnDark) {
    start(usual_replies(), FIRST_SIZE);
    open_friends();
    js("document.querySelector('#friends-self button.small-primary').click();"
       " await until(() => document.querySelector('.friend-profile-form select')); await drawn(); return "
       "true");
    Picture closed = screen_picture(m_folder->path(), "profile-select-closed");
    Json select = json("return box(document.querySelector('.friend-profile-form select'))");
    // Opened with a click, as a player opens it.
    int click_x = static_cast<int>(select["x"].get<double>() + select["width"].get<double>() / 2);
    int click_y = static_cast<int>(select["y"].get<double>() + select["height"].get<double>() / 2);
    ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"windowactivate", "--sync", m_window}));
    ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"mousemove", "--window", m_window, std::to_string(click_x),
                                              std::to_string(click_y), "click", "1"}));
    // The list is open once the screen has changed by more than the select's own look, seen in screenshots
    // taken one after another.
    std::optional<Picture> open;
    struct Region {
        int left = 0;
        int top = 0;
        int right = -1;
        int bottom = -1;
    } changed;
    auto end = std::chrono::steady_clock::now() + SAFETY_LIMIT;
    while (std::chrono::steady_clock::now() < end) {
        Picture now = screen_picture(m_folder->path(), "profile-select-open");
        Region found{now.width, now.height, -1, -1};
        std::size_t differing = 0;
        for (int y = 0; y < now.height; ++y) {
            for (int x = 0; x < now.width; ++x) {
                if (now.at(x, y) != closed.at(x, y)) {
                    ++differing;
                    found.left = std::min(found.left, x);
                    found.top = std::min(found.top, y);
                    found.right = std::max(found.right, x);
                    found.bottom = std::max(found.bottom, y);
                }
            }
        }
        // More than the select's own focus ring: a list as wide as the select and a few rows high.
        if (static_cast<double>(differing) >
            select["width"].get<double>() * select["height"].get<double>() * 2) {
            open = std::move(now);
            changed = found;
            break;
        }
    }
    ASSERT_TRUE(open) << "the select's list never opened";
    // The list's fill is its most common colour; its text the pixels far lighter than the fill.
    std::map<std::array<int, 3>, int> counts;
    for (int y = changed.top; y <= changed.bottom; ++y) {
        for (int x = changed.left; x <= changed.right; ++x) {
            if (open->at(x, y) != closed.at(x, y)) {
                ++counts[open->at(x, y)];
            }
        }
    }
    auto fill = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                    return a.second < b.second;
                })->first;
    int light_text = 0;
    for (const auto& [colour, count] : counts) {
        light_text += lightness(colour) >= lightness(fill) + 110 ? count : 0;
    }
    SCOPED_TRACE("the list's fill " + hex(fill));
    // The light theme fills the list with white (lightness 255); the dark one with a dark grey.
    EXPECT_LT(lightness(fill), 0x50);
    EXPECT_GT(light_text, 20) << "no light text on the list";
    keys({"Escape"});
}

// Two copies of one version give the long label "0.7.3-alpha · <folder>"; with the catalog unreachable
// the detail line shows too.
Json long_label_replies() {
    Json installed = Json::array(
        {installation("0.7.3-alpha", "copies/a-rather-long-folder-name-for-the-first-copy/0.7.3-alpha"),
         installation("0.7.3-alpha", "copies/another-long-folder-name-for-the-second-copy/0.7.3-alpha")});
    Json replies = usual_replies();
    replies["launcher_status"] = value(status(installed, installed[0]["id"]));
    replies["list_downloads"] = Json{{"error", "Could not reach the release catalog."}};
    return replies;
}

TEST_F(PageLook, PlayBarKeepsItsColumnsForBothPickerFormsAndCutsTheLabel) {
    struct Case {
        Size size;
        std::vector<double> columns;
    };
    // 600: 540 inside the padding, less two 9px gaps, shared 1.1 : 0.8 : 0.8. 990: the middle column at
    // its largest, 190, and the rest shared equally.
    const std::vector<Case> cases = {{FIRST_SIZE, {332.5, 190, 332.5}},
                                     {SMALLEST_SIZE, {212.67, 154.67, 154.67}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size.name());
        start(long_label_replies(), c.size);
        js("await idle(); return true");
        const std::string columns =
            "const bar = document.querySelector('.play-bar');"
            " return [...bar.children].filter((n) => !n.hidden).map((n) => box(n).width)";
        screenshot("play-long-label-" + c.size.name());
        Json fallback = json(columns);
        ASSERT_EQ(fallback.size(), 3u) << fallback;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(fallback[i].get<double>(), c.columns[i], 1.0) << "fallback picker, column " << i;
        }
        Json label =
            json("const label = document.querySelector('#play-target-summary .version-label');"
                 " const summary = document.getElementById('play-target-summary');"
                 " return [label.scrollWidth > label.clientWidth, getComputedStyle(label).textOverflow,"
                 " box(label).x + box(label).width <= box(summary).x + box(summary).width]");
        // Cut, with an ellipsis, inside the summary.
        EXPECT_EQ(label, Json::parse(R"([true, "ellipsis", true])"));

        // The select form, as this engine draws a select, holds the same columns.
        js("document.getElementById('play-target-fallback').hidden = true;"
           " document.getElementById('play-target').hidden = false; await drawn(); return true");
        screenshot("play-long-label-select-" + c.size.name());
        Json select = json(columns);
        ASSERT_EQ(select.size(), 3u) << select;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(select[i].get<double>(), c.columns[i], 1.0) << "select, column " << i;
        }
        EXPECT_EQ(json("return document.documentElement.scrollWidth <= innerWidth"), true) << js(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth, innerWidth,"
            " [...document.querySelectorAll('*')].filter((n) => n.scrollWidth > n.clientWidth && "
            "n.clientWidth > 0).map((n) => n.tagName + '#' + n.id + '.' + n.className + ' ' + n.scrollWidth "
            "+ '/' + n.clientWidth)]");
        m_launcher.reset();
    }
}

// A word of 200 characters without a break point, as the Friends service or the release catalog may send
// one.
std::string long_word(const std::string& stem) {
    std::string word;
    while (word.size() < 200) {
        word += stem;
    }
    return word.substr(0, 200);
}

// A friend whose name, activity, title and badge are long words, an ordinary friend beside them, a
// search match with a long name and code, a conversation with a long message, and, on the Installations
// page, a release and an installed build whose versions are long words.
Json long_text_replies() {
    Json replies = usual_replies();
    Json wide = player("b", true);
    wide["name"] = long_word("Farwanderer");
    wide["activity"] = long_word("Charting");
    wide["cosmetics"] = {{"title", {{"id", "title-long"}, {"name", long_word("Starfarer")}}},
                         {"badge", {{"id", "badge-long"}, {"name", long_word("Comet")}}}};
    Json friends = snapshot(Json::array({wide, player("c", false)}));
    friends["social"]["self"]["activity"] = long_word("Exploring");
    friends["social"]["self"]["selected"] = {{"title", "title-long"}};
    friends["social"]["catalog"]["title-long"] = {
        {"type", "title"}, {"name", long_word("Starfarer")}, {"unlocked", true}};
    replies["friends snapshot"] = value(friends);
    Json detail = wide;
    detail["state"] = "friend";
    replies["friends profile"] = value(Json{{"detail", detail}});
    Json match = player("e", false);
    match["name"] = long_word("Seeker");
    match["code"] = long_word("CODE");
    replies["friends search"] = value(Json{{"matches", Json::array({match})}});
    replies["friends messages"] = value(Json{
        {"messages", Json::array({Json{
                         {"id", 1}, {"sender", wide["id"]}, {"body", long_word("Hello")}, {"sent_at", 0}}})},
        {"more", false}});
    replies["friends read"] = value(nullptr);

    Json listed = releases();
    listed.push_back(Json{{"version", long_word("Nightly")}, {"id", "release-long"}});
    replies["list_downloads"] = value(listed);
    Json installed =
        Json::array({installation("0.8.0-alpha", "latest", true), installation(long_word("Build"), "build")});
    installed[0]["download_id"] = "release-080";
    replies["launcher_status"] = value(status(installed));
    return replies;
}

// What runs out of its place, as a list of texts (empty when all fits): the page or an open dialog
// scrolling sideways, and in every row shown, a button outside the row or the window, or the row's text
// reaching under a button or out of the row. The last entry is the number of rows checked.
const std::string OUT_OF_PLACE =
    "const problems = []; const root = document.documentElement;"
    " if (root.scrollWidth > root.clientWidth) problems.push('page ' + root.scrollWidth);"
    " const dialog = document.querySelector('dialog[open]');"
    " if (dialog && dialog.scrollWidth > dialog.clientWidth)"
    " problems.push(dialog.id + ' ' + dialog.scrollWidth + '/' + dialog.clientWidth);"
    " const rows = [...(dialog ?? document).querySelectorAll('.friend-row, .installation-row')]"
    ".filter((row) => row.getClientRects().length > 0);"
    " for (const row of rows) { const r = row.getBoundingClientRect(); const range = document.createRange();"
    " range.selectNodeContents(row.querySelector('.friend-labels, .setting-text strong'));"
    " const text = range.getBoundingClientRect(); const name = row.textContent.slice(0, 24);"
    " if (text.right > r.right + 0.5) problems.push(name + ': text out of the row');"
    " for (const button of row.querySelectorAll('.friend-actions button, .row-actions button')) {"
    " const b = button.getBoundingClientRect();"
    " if (b.width === 0 || b.left < r.left - 0.5 || b.right > r.right + 0.5 || b.right > innerWidth)"
    " problems.push(name + ': ' + button.textContent + ' out of view');"
    " if (text.right > b.left + 0.5) problems.push(name + ': text under ' + button.textContent); } }"
    " problems.push(rows.length); return problems";

TEST_F(PageLook, TextWithoutBreakPointsNeverWidensItsRowOrThePage) {
    struct View {
        std::string name;
        std::string open;
        std::size_t rows;
    };
    const std::vector<View> views = {
        {"installations",
         "document.getElementById('tab-installations').click();"
         " document.querySelector('#installation-list').lastElementChild.scrollIntoView()",
         6},
        {"friends",
         "document.getElementById('tab-friends').click();"
         " await until(() => document.querySelectorAll('#friends-list .friend-row').length === 2)",
         3},
        {"friends-search",
         "document.getElementById('friends-query').value = 'Seeker';"
         " document.getElementById('friends-find').click();"
         " await until(() => document.querySelector('#friends-matches .friend-row'))",
         4},
        {"long-profile-dialog",
         "document.querySelector('#friends-list .friend-identity').click();"
         " await until(() => document.querySelector('.friend-facts'))",
         1},
        {"long-edit-profile-dialog",
         "document.getElementById('friend-profile').close();"
         " document.querySelector('#friends-self [data-focus-action=edit]').click();"
         " await until(() => document.querySelector('.friend-profile-form'))",
         0},
        {"long-messages-dialog",
         "document.getElementById('friend-profile').close();"
         " document.querySelector('#friends-list .friend-message-action').click();"
         " await until(() => document.querySelector('.friend-message'))",
         0},
    };
    for (const Size& size : SIZES) {
        SCOPED_TRACE(size.name());
        start(long_text_replies(), size);
        js("await idle(); return true");
        for (const View& view : views) {
            SCOPED_TRACE(view.name);
            js(view.open + "; await drawn(); return true");
            screenshot(view.name + "-" + size.name());
            Json expected = Json::array({view.rows});
            EXPECT_EQ(json(OUT_OF_PLACE), expected);
        }
        m_launcher.reset();
    }
}

TEST_F(PageLook, FocusStaysOnTheSameFriendWhenAPollRebuildsTheList) {
    start(usual_replies(), FIRST_SIZE);
    open_friends();
    js("document.querySelector('[aria-label=\"Message Player c\"]').focus(); return true");
    // Player c comes online, so the poll's rows come back in a new order.
    Json changed = snapshot(Json::array({player("b", false), player("c", true), player("d", false)}));
    set_reply("friends snapshot", value(changed));
    js("const before = document.querySelector('#friends-list').firstElementChild;"
       " document.dispatchEvent(new Event('visibilitychange'));"
       " await until(() => document.querySelector('#friends-list').firstElementChild !== before);"
       " await drawn(); return true");
    EXPECT_EQ(json("return document.activeElement.getAttribute('aria-label')"), "Message Player c");
    EXPECT_EQ(json("return document.querySelector('#friends-list .friend-name').textContent"), "Player c");
}

// The focused control as [row title, row description, button text], or [tag, id] outside the rows.
const std::string FOCUSED_ROW_CONTROL = "const node = document.activeElement;"
                                        " const row = node.closest('.installation-row');"
                                        " return row ? [row.querySelector('strong').textContent,"
                                        " row.querySelector('.path').textContent, node.textContent]"
                                        " : [node.tagName, node.id]";

// Focuses the button of the history row at `index` whose text is `text`.
std::string focus_row_button(int index, const std::string& text) {
    return "const row = document.querySelectorAll('#installation-list .installation-row')[" +
           std::to_string(index) +
           "]; [...row.querySelectorAll('button')].find((b) => b.textContent === " + Json(text).dump() +
           ").focus(); return true";
}

// A release's row stays where it is when its copy goes, as "Available to install": the focus stays in
// that row, on its Install, where the player can hear what the uninstall left. A row that goes away hands
// the focus to the same action of the nearest row left.
TEST_F(PageLook, FocusStaysInTheRowOfAnUninstallConfirmedFromTheKeyboard) {
    start(usual_replies(), FIRST_SIZE);
    js("await idle(); document.getElementById('tab-installations').click(); return true");
    const std::string rows = "return [...document.querySelectorAll('#installation-list .installation-row')]"
                             ".map((row) => row.querySelector('strong').textContent)";
    ASSERT_EQ(json(rows), Json::parse(R"(["0.8.0-alpha", "0.7.3-alpha", "0.7.2-alpha", "Local build"])"));

    // A repair rebuilds the rows; the focus stays on the same button.
    js(focus_row_button(1, "Repair"));
    keys({"Return"});
    js("await until(() => document.getElementById('feedback').textContent === 'Repair complete.');"
       " await idle(); await drawn(); return true");
    EXPECT_EQ(json(FOCUSED_ROW_CONTROL),
              Json::array({"0.7.3-alpha", PARENT + "/Ulvenard/0.7.3-alpha", "Repair"}));

    // Uninstall 0.7.3 from the keyboard: the dialog opens on Cancel, Tab reaches its Uninstall.
    Json left = Json::array({installation("0.8.0-alpha", "latest", true),
                             installation("0.7.2-alpha", "0.7.2-alpha"), installation("", "local-build")});
    left[0]["download_id"] = "release-080";
    set_reply("launcher_status", value(status(left)));
    js(focus_row_button(1, "Uninstall"));
    keys({"Return"});
    js("await until(() => document.getElementById('uninstall').open); await drawn(); return true");
    screenshot("uninstall-dialog-990x740");
    keys({"Tab", "Return"});
    js("await until(() => document.getElementById('feedback').textContent === 'Uninstalled 0.7.3-alpha.');"
       " await idle(); await drawn(); return true");
    EXPECT_EQ(json(rows), Json::parse(R"(["0.8.0-alpha", "0.7.3-alpha", "0.7.2-alpha", "Local build"])"));
    EXPECT_EQ(json(FOCUSED_ROW_CONTROL),
              Json::parse(R"(["0.7.3-alpha", "Available to install", "Install"])"));

    // The local build's row goes with it; none follows, so the focus moves up to 0.7.2's Uninstall.
    left.erase(2);
    set_reply("launcher_status", value(status(left)));
    js(focus_row_button(3, "Uninstall"));
    keys({"Return"});
    js("await until(() => document.getElementById('uninstall').open); return true");
    keys({"Tab", "Return"});
    js("await until(() => document.getElementById('feedback').textContent.startsWith('Uninstalled the'));"
       " await idle(); await drawn(); return true");
    EXPECT_EQ(json("return document.getElementById('feedback').textContent"), "Uninstalled the local build.");
    EXPECT_EQ(json(rows), Json::parse(R"(["0.8.0-alpha", "0.7.3-alpha", "0.7.2-alpha"])"));
    EXPECT_EQ(json(FOCUSED_ROW_CONTROL),
              Json::array({"0.7.2-alpha", PARENT + "/Ulvenard/0.7.2-alpha", "Uninstall"}));
}

// Keep version and Install turn a release's row into its installed copy in place: the focus stays in that
// row, on its Play, and never lands on the next release's Install, where one more Return would start a
// second download.
TEST_F(PageLook, FocusStaysInTheRowOfAReleaseInstalledFromTheKeyboard) {
    Json installed =
        Json::array({installation("0.8.0-alpha", "latest", true), installation("", "local-build")});
    installed[0]["download_id"] = "release-080";
    Json replies = usual_replies();
    replies["launcher_status"] = value(status(installed));
    replies["download_release"] = value(Json{{"method", "download"}, {"patch_bytes", 0}, {"full_bytes", 1}});
    start(replies, FIRST_SIZE);
    js("await idle(); document.getElementById('tab-installations').click(); return true");
    const std::string rows = "return [...document.querySelectorAll('#installation-list .installation-row')]"
                             ".map((row) => [row.querySelector('strong').textContent,"
                             " row.querySelector('.path').textContent])";
    ASSERT_EQ(json(rows), Json::parse(R"([["0.8.0-alpha", "Installed through Latest release"],
        ["0.7.3-alpha", "Available to install"], ["0.7.2-alpha", "Available to install"],
        ["Local build", "/home/player/Games/Ulvenard/local-build"]])"));

    struct Case {
        int row;
        std::string button;
        std::string version;
    };
    const std::vector<Case> cases = {{0, "Keep version", "0.8.0-alpha"}, {1, "Install", "0.7.3-alpha"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button + " " + c.version);
        installed.push_back(installation(c.version, c.version));
        set_reply("launcher_status", value(status(installed)));
        js(focus_row_button(c.row, c.button));
        keys({"Return"});
        js("await until(() => document.getElementById('feedback').textContent === " +
           Json(c.version + " is ready to play.").dump() + "); await idle(); await drawn(); return true");
        EXPECT_EQ(json(FOCUSED_ROW_CONTROL),
                  Json::array({c.version, PARENT + "/Ulvenard/" + c.version, "Play"}));
    }
    screenshot("installed-from-the-keyboard-990x740");
}

// A long history draws only the rows near the window. Real Tab and Shift+Tab still walk its rows one by one
// past the drawn part, each one scrolled clear of the header and footer; scrolled to its end, the last row
// is there, at its place in the whole list, and its button acts on it.
TEST_F(PageLook, ALongHistoryIsWalkedRowByRowAndItsLastRowActs) {
    Json long_list = Json::array();
    for (int n = 300; n > 0; --n) {
        long_list.push_back(
            Json{{"version", "0." + std::to_string(n / 10) + "." + std::to_string(n % 10) + "-alpha"},
                 {"id", "release-" + std::to_string(n)}});
    }
    Json replies = usual_replies();
    replies["list_downloads"] = value(long_list);
    replies["launcher_status"] = value(status(Json::array({installation("", "local-build")})));
    replies["play_game"] = value(nullptr);
    start(replies, FIRST_SIZE);
    js("await idle(); document.getElementById('tab-installations').click(); await drawn();"
       " document.getElementById('version-filter').focus(); return true");
    const std::string focused =
        "await drawn(); const control = document.activeElement;"
        " const row = control.closest('#installation-list .installation-row'); const b = "
        "control.getBoundingClientRect();"
        " const inView = b.top >= document.querySelector('.topbar').getBoundingClientRect().bottom &&"
        "   b.bottom <= document.querySelector('.footer').getBoundingClientRect().top;"
        " return [row?.querySelector('strong').textContent ?? control.id, row?.getAttribute('aria-posinset'),"
        "   row?.getAttribute('aria-setsize'), control.textContent, inView]";
    const Json drawn_rows =
        json("return document.querySelectorAll('#installation-list .installation-row').length");
    ASSERT_LT(drawn_rows.get<int>(), 100) << "the history draws every row";

    struct Case {
        std::vector<std::string> keys;
        int place;
    };
    const std::vector<Case> cases = {
        {std::vector<std::string>(1, "Tab"), 1},
        {std::vector<std::string>(44, "Tab"), 45},
        {std::vector<std::string>(3, "shift+Tab"), 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.place);
        keys(c.keys);
        const std::string& version = long_list[c.place - 1]["version"].get_ref<const std::string&>();
        EXPECT_EQ(json(focused), Json::array({version, std::to_string(c.place), "301", "Install", true}));
    }

    // The stand-ins for the rows not drawn give the page its whole height, so the end is where the last
    // row is.
    Json last =
        json("scrollTo(0, document.documentElement.scrollHeight); await drawn();"
             " const row = [...document.querySelectorAll('#installation-list .installation-row')].at(-1);"
             " const button = row.querySelector('button'); const b = button.getBoundingClientRect();"
             " return [row.querySelector('strong').textContent, row.getAttribute('aria-posinset'),"
             "   scrollY > 301 * 50, Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)]");
    ASSERT_EQ(last.size(), 5u);
    EXPECT_EQ(last[0], "Local build");
    EXPECT_EQ(last[1], "301");
    EXPECT_EQ(last[2], true);
    // The local build's Play, by a real click.
    click_at(Json::array({last[3], last[4]}));
    js("await until(() => document.getElementById('feedback').textContent === 'Ulvenard launched.' ||"
       " document.getElementById('feedback').dataset.kind === 'error'); return true");
    // The only Play of the history is the local build's.
    EXPECT_EQ(json("return document.getElementById('feedback').textContent"), "Ulvenard launched.");
}

TEST_F(PageLook, ProfileDialogKeepsTheFocusWhenSavingRefillsIt) {
    start(usual_replies(), FIRST_SIZE);
    open_friends();
    Json saved = snapshot(Json::array({player("b", false)}));
    saved["social"]["self"]["name"] = "Skylar Saved";
    set_reply("friends settings", value(saved));
    js("document.querySelector('#friends-self button.small-primary').click();"
       " await until(() => document.querySelector('.friend-profile-form'));"
       " document.querySelector('.friend-profile-form button[type=submit]').focus(); return true");
    keys({"Return"});
    js("await until(() => document.getElementById('friend-profile-status').textContent === 'Profile saved.');"
       " await drawn(); return true");
    screenshot("profile-saved-990x740");
    EXPECT_EQ(json("const node = document.activeElement; return [node.closest('dialog')?.id ?? null,"
                   " node.textContent]"),
              Json::parse(R"(["friend-profile", "Edit profile"])"));

    // Editing again puts the focus into the refilled form; a refill with the same form keeps the field.
    keys({"Return"});
    js("await until(() => document.querySelector('.friend-profile-form')); await drawn(); return true");
    EXPECT_EQ(json("return document.activeElement.name ?? document.activeElement.textContent"), "name");
}

// Closing a Friends dialog gives the focus back to the control that opened it; when a reply rebuilt that
// control while the dialog was open, to the same action in the same row. Saving the profile rebuilds the
// player's own card; reading a conversation rebuilds the friend rows. The conversation opened from a
// profile goes back to the row's identity button, which opened that profile.
TEST_F(PageLook, ClosingAFriendsDialogReturnsTheFocusToItsRebuiltOpener) {
    Json replies = usual_replies();
    Json saved = snapshot(Json::array({player("b", false), player("c", false), player("d", false)}));
    saved["social"]["self"]["name"] = "Skylar Saved";
    replies["friends settings"] = value(saved);
    Json detail = player("b", false);
    detail["state"] = "friend";
    replies["friends profile"] = value(Json{{"detail", detail}});
    replies["friends messages"] = value(Json{
        {"messages",
         Json::array(
             {Json{{"id", 1}, {"sender", detail["id"]}, {"body", "See you on the moon"}, {"sent_at", 0}}})},
        {"more", false}});
    replies["friends read"] = value(nullptr);
    start(replies, FIRST_SIZE);
    open_friends();
    // [region, row, action, mark] of the focused control; the mark shows an element from before a rebuild.
    const std::string focused =
        "const node = document.activeElement; const row = node.closest('[data-focus-row]');"
        " return [node.closest('[data-focus-region]')?.id ?? node.tagName,"
        " row?.dataset.focusRow ?? null, node.dataset.focusAction ?? null,"
        " node.dataset.mark ?? null]";
    const std::string mark =
        "for (const node of document.querySelectorAll('#friends-self button, #friends-list"
        " button')) node.dataset.mark = 'before'; return true";
    const std::string closed = "await until(() => !document.querySelector('dialog[open]')); await drawn();"
                               " return true";

    js(mark);
    js("document.querySelector('#friends-self [data-focus-action=edit]').focus(); return true");
    keys({"Return"});
    js("await until(() => document.querySelector('.friend-profile-form'));"
       " document.querySelector('.friend-profile-form button[type=submit]').focus(); return true");
    keys({"Return"});
    js("await until(() => document.getElementById('friend-profile-status').textContent === 'Profile saved.');"
       " await drawn(); return true");
    ASSERT_EQ(
        json("return document.querySelector('#friends-self [data-focus-action=edit]').dataset.mark ?? null"),
        nullptr);
    keys({"Escape"});
    js(closed);
    EXPECT_EQ(json(focused), Json::array({"friends-self", std::string(32, 'a'), "edit", nullptr}));

    js(mark);
    js("document.querySelector('#friends-list [data-focus-row=\"" + std::string(32, 'b') +
       "\"] .friend-identity').focus(); return true");
    keys({"Return"});
    js("await until(() => document.querySelector('#friend-profile-content .friend-message-action'));"
       " document.querySelector('#friend-profile-content .friend-message-action').focus(); return true");
    keys({"Return"});
    js("await until(() => document.getElementById('friend-messages').open &&"
       " document.querySelector('.friend-message') && !document.querySelector('#friends-list [data-mark]'));"
       " await drawn(); return true");
    screenshot("messages-from-profile-990x740");
    keys({"Escape"});
    js(closed);
    EXPECT_EQ(json(focused), Json::array({"friends-list", std::string(32, 'b'), "profile", nullptr}));
}

// A player without a pointer reads back through a conversation: Tab from the dialog's Close button reaches
// the log, which then shows the gold ring of every control and scrolls with the arrow keys and Page Up/Down.
TEST_F(PageLook, TheConversationLogScrollsFromTheKeyboard) {
    const std::string friend_id(32, 'b');
    Json messages = Json::array();
    for (int id = 1; id <= 40; ++id) {
        messages.push_back(Json{{"id", id},
                                {"sender", id % 3 == 0 ? std::string(32, 'a') : friend_id},
                                {"body", "Message " + std::to_string(id) + " about the crater"},
                                {"sent_at", 0}});
    }
    Json replies = usual_replies();
    replies["friends messages"] = value(Json{{"messages", messages}, {"more", false}});
    replies["friends read"] = value(nullptr);
    start(replies, FIRST_SIZE);
    open_friends();
    js("document.querySelector('#friends-list [data-focus-row=\"" + friend_id +
       "\"] .friend-message-action').focus(); return true");
    keys({"Return"});
    js("await until(() => document.querySelectorAll('.friend-message').length === 40); await drawn();"
       " return true");
    ASSERT_EQ(json("return document.activeElement.id"), "friend-messages-close");
    keys({"Tab"});
    ASSERT_EQ(json("return document.activeElement.id"), "friend-messages-log");

    Picture picture = screenshot("messages-log-focused-990x740");
    Json log = json("return box(document.getElementById('friend-messages-log'))");
    // The ring lies 3px to 5px outside the log's edge.
    EXPECT_EQ(hex(picture.at(static_cast<int>(log["x"].get<double>()) - 4,
                             static_cast<int>(log["y"].get<double>() + log["height"].get<double>() / 2))),
              "#f6d978");

    // [scrollTop, clientHeight] of the log once it has come to rest after a key.
    const std::string resting = "const log = document.getElementById('friend-messages-log');"
                                " await until(async () => { const before = log.scrollTop; await drawn(); "
                                "return log.scrollTop === before; });"
                                " return [log.scrollTop, log.clientHeight]";
    struct Case {
        std::string key;
        int direction; // -1 up, 1 down
        bool page;     // a page's height at a time rather than a line's
    };
    // From the newest messages at the bottom, up a line and a page, then down a line and a page.
    const std::vector<Case> cases = {
        {"Up", -1, false}, {"Page_Up", -1, true}, {"Down", 1, false}, {"Page_Down", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Json before = json(resting);
        keys({c.key});
        Json after = json(resting);
        const double moved = (after[0].get<double>() - before[0].get<double>()) * c.direction;
        const double half = before[1].get<double>() / 2;
        EXPECT_GT(moved, 0) << before << " " << after;
        if (c.page) {
            EXPECT_GE(moved, half) << before << " " << after;
        } else {
            EXPECT_LT(moved, half) << before << " " << after;
        }
        EXPECT_EQ(json("return document.activeElement.id"), "friend-messages-log");
    }
}

TEST_F(PageLook, FallbackPickerClosesWhenTheFocusLeavesIt) {
    start(usual_replies(), FIRST_SIZE);
    js("await idle(); document.getElementById('play-target-summary').focus(); return true");
    keys({"Return"});
    js("await until(() => document.getElementById('play-target-fallback').open); return true");
    screenshot("play-picker-open-990x740");
    // Tab through its four items and on to the play button.
    keys({"Tab", "Tab", "Tab", "Tab"});
    EXPECT_EQ(json("return [document.getElementById('play-target-fallback').open,"
                   " document.activeElement.classList.contains('version-picker-item')]"),
              Json::parse("[true, true]"));
    keys({"Tab"});
    js("await drawn(); return true");
    EXPECT_EQ(
        json("return [document.getElementById('play-target-fallback').open, document.activeElement.id]"),
        Json::parse(R"([false, "primary"])"));
}

// With the patch notes unavailable the start-up action ends before the release list has come; when it
// comes, the play bar is drawn again while the player may be in the open picker. The keyboard stays on the
// version it was on, whether the list leaves the picker's options as they were (the items then stay) or
// changes them (the items are made anew).
TEST_F(PageLook, FallbackPickerKeepsTheKeyboardPositionWhenTheReleaseListComesLate) {
    struct Case {
        std::string name;
        Json releases;
        bool rebuilt;
        std::string latest;
    };
    Json newer = releases();
    newer.insert(newer.begin(), Json{{"version", "0.9.0-beta"}, {"id", "release-090"}});
    const std::vector<Case> cases = {{"the same options", releases(), false, "Latest release · 0.8.0-alpha"},
                                     {"a newer release", newer, true, "Latest release · 0.9.0-beta"}};
    const std::string state = "const picker = document.getElementById('play-target-fallback');"
                              " const node = document.activeElement;"
                              " return [picker.open, node.classList.contains('version-picker-item') ?"
                              " node.textContent : node.id, node.dataset.mark ?? null,"
                              " document.querySelector('#play-target-versions button').textContent]";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json replies = usual_replies();
        replies["patch_notes"] = Json{{"error", "The patch notes are unavailable."}};
        replies["list_downloads"] = Json{{"hold", true}};
        start(replies, FIRST_SIZE, StartWait::Loaded);
        js("await idle(); await until(() => document.getElementById('feedback').textContent !== '');"
           " document.getElementById('play-target-summary').focus(); return true");
        keys({"Return"});
        js("await until(() => document.getElementById('play-target-fallback').open); return true");
        // Down the list to its third item, 0.7.2-alpha.
        keys({"Tab", "Tab", "Tab"});
        js("for (const item of document.querySelectorAll('#play-target-versions button'))"
           " item.dataset.mark = 'before'; return true");
        ASSERT_EQ(json(state), Json::array({true, "0.7.2-alpha", "before", "Latest release · 0.8.0-alpha"}));
        ASSERT_EQ(json("return document.documentElement.dataset.startUp ?? null"), nullptr);

        set_reply("list_downloads", value(c.releases));
        js("await until(() => document.documentElement.dataset.startUp === 'finished'); await drawn();"
           " return true");
        screenshot("play-picker-late-list-" + std::string(c.rebuilt ? "rebuilt" : "kept") + "-990x740");
        EXPECT_EQ(json(state),
                  Json::array({true, "0.7.2-alpha", c.rebuilt ? Json() : Json("before"), c.latest}));
        // The next Tab goes on from there, to the last item.
        keys({"Tab"});
        EXPECT_EQ(json(state)[1], Json("Local build"));
        m_launcher.reset();
    }
}

TEST_F(PageLook, NoteCardsAlignTheirTextAndDrawEmojiInColour) {
    for (const Size& size : SIZES) {
        SCOPED_TRACE(size.name());
        start(usual_replies(), size);
        js("await idle(); return true");
        // Titles of one or two lines: the meta lines and the titles start at the same height in a row.
        Json tops =
            json("return [...document.querySelectorAll('#recent-notes .note-card')].filter((card) =>"
                 " card.getClientRects().length > 0).map((card) => [box(card.querySelector('.tag')).y,"
                 " box(card.querySelector('strong')).y])");
        ASSERT_EQ(tops.size(), 3u);
        for (const Json& card : tops) {
            EXPECT_EQ(card, tops[0]);
        }
        screenshot("play-" + size.name());

        // The 0.6.0 note's title begins with the globe emoji: its box, taken from a range over that one
        // character of the card on the patch notes page, holds coloured pixels in the screenshot, where
        // the same width of the title's letters beside it holds none.
        Json title =
            json("document.getElementById('tab-patch-notes').click();"
                 " const card = [...document.querySelectorAll('#all-patch-notes .note-card')].find((each) =>"
                 " each.textContent.includes('0.6.0-alpha')); card.scrollIntoView({ block: 'center' });"
                 " await drawn(); const text = card.querySelector('.note-copy strong').firstChild;"
                 " const range = document.createRange(); range.setStart(text, 0); range.setEnd(text, 2);"
                 " const emoji = box(range); range.setStart(text, 3); range.setEnd(text, 9);"
                 " return [text.data.slice(0, 9), emoji, box(range),"
                 " getComputedStyle(document.documentElement).fontFamily.includes('Noto Color Emoji')]");
        ASSERT_EQ(title[0], "🌎 Update");
        EXPECT_EQ(title[3], true);
        Picture picture = screenshot("patch-notes-emoji-" + size.name());
        double width = title[1]["width"].get<double>();
        ASSERT_GE(width, 8) << title[1];
        EXPECT_GT(coloured_pixels(picture, title[1], width), 20) << title[1];
        EXPECT_EQ(coloured_pixels(picture, title[2], std::min(width, title[2]["width"].get<double>())), 0)
            << title[2];
        m_launcher.reset();
    }
}

// The text of a note card gets more room from a window width of 1,180px.
TEST_F(PageLook, NoteCardTextGetsMoreRoomInWiderWindows) {
    struct Case {
        Size size;
        Json padding; // top, right, bottom, left
    };
    const std::vector<Case> cases = {{FIRST_SIZE, Json::array({8, 10, 11, 10})},
                                     {Size{1280, 800}, Json::array({12, 13, 15, 13})}};
    start(usual_replies(), FIRST_SIZE);
    js("await idle(); return true");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size.name());
        resize(c.size);
        screenshot("note-cards-" + c.size.name());
        // As computed, and as laid out: the meta line's distance from the text block's edges.
        Json shown = json(
            "const copy = document.querySelector('#recent-notes .note-copy'); const style = "
            "getComputedStyle(copy);"
            " const outer = box(copy); const meta = box(copy.querySelector('.note-meta'));"
            " return [['Top', 'Right', 'Bottom', 'Left'].map((side) => parseFloat(style['padding' + side])),"
            " [meta.y - outer.y, outer.x + outer.width - meta.x - meta.width, meta.x - outer.x]]");
        EXPECT_EQ(shown[0], c.padding);
        EXPECT_EQ(shown[1], Json::array({c.padding[0], c.padding[1], c.padding[3]}));
    }
}

// One look at every page and dialog in its usual state: no horizontal scroll, the style's sizes and colours
// as the engine computed them, and a screenshot each.
TEST_F(PageLook, EveryPageAndDialogHoldsTheStyleWithoutScrollingSideways) {
    struct View {
        std::string name;
        std::string open;  // page lines that show it
        std::string close; // page lines that leave it again
    };
    const std::vector<View> views = {
        {"play", "document.getElementById('tab-play').click()", ""},
        {"installations", "document.getElementById('tab-installations').click()", ""},
        {"patch-notes", "document.getElementById('tab-patch-notes').click()", ""},
        {"friends",
         "document.getElementById('tab-friends').click(); await until(() => "
         "document.querySelector('#friends-list "
         ".friend-row'))",
         ""},
        {"settings-dialog", "document.getElementById('open-settings').click()",
         "document.getElementById('settings').close()"},
        {"uninstall-dialog",
         "document.getElementById('tab-installations').click(); document.querySelector('#installation-list "
         "[data-focus-action=uninstall]').click()",
         "document.getElementById('uninstall').close()"},
        {"note-dialog",
         "document.getElementById('tab-patch-notes').click(); "
         "[...document.querySelectorAll('#all-patch-notes "
         ".note-card')].find((card) => card.textContent.includes('0.6.0-alpha')).click()",
         "document.getElementById('note').close()"},
        {"profile-dialog",
         "document.getElementById('tab-friends').click(); await until(() => "
         "document.querySelector('#friends-list "
         ".friend-row')); document.querySelector('#friends-list .friend-identity').click();"
         " await until(() => document.querySelector('.friend-facts'))",
         "document.getElementById('friend-profile').close()"},
        {"messages-dialog",
         "document.getElementById('tab-friends').click(); await until(() => "
         "document.querySelector('#friends-list "
         ".friend-row')); document.querySelector('#friends-list .friend-message-action').click();"
         " await until(() => document.querySelector('.friend-message'))",
         "document.getElementById('friend-messages').close()"},
    };
    struct Rule {
        std::string selector;
        std::string property;
        std::string expected;
    };
    const std::vector<Rule> rules = {
        {".topbar", "background-color", "rgb(16, 26, 49)"},
        {".topbar", "border-bottom-color", "rgb(53, 68, 104)"},
        {"[role=tab][aria-selected=true]", "background-color", "rgb(26, 42, 71)"},
        {"[role=tab][aria-selected=true]", "color", "rgb(246, 217, 120)"},
        {".footer", "background-color", "rgb(16, 26, 49)"},
        {".footer", "border-top-color", "rgb(52, 67, 101)"},
        {"#open-settings", "background-color", "rgb(35, 52, 83)"},
        {"#open-settings", "border-top-color", "rgb(83, 104, 142)"},
        {"#open-settings", "border-top-left-radius", "5px"},
        {"body", "background-color", "rgba(0, 0, 0, 0)"},
        {":root", "background-color", "rgb(10, 16, 33)"},
        {":root", "color", "rgb(237, 241, 255)"},
        {":root", "font-size", "14px"},
    };
    Json messages = value(Json{{"messages", Json::array({Json{{"id", 1},
                                                              {"sender", std::string(32, 'b')},
                                                              {"body", "Meet at the crater 🌋"},
                                                              {"sent_at", 0}}})},
                               {"more", false}});
    Json profile =
        value(Json{{"detail", Json{{"id", std::string(32, 'b')},
                                   {"code", "PLAYBBBB"},
                                   {"name", "Player b"},
                                   {"avatar", "grass"},
                                   {"state", "friend"},
                                   {"online", false},
                                   {"created_at", 1764547200},
                                   {"stats", Json{{"seconds", 7260},
                                                  {"mined", 1200},
                                                  {"placed", 800},
                                                  {"distance", 52000},
                                                  {"achievements", 7},
                                                  {"planets", Json::array({"earth", "moon"})}}}}}});
    for (const Size& size : SIZES) {
        SCOPED_TRACE(size.name());
        Json replies = usual_replies();
        replies["friends messages"] = messages;
        replies["friends read"] = value(nullptr);
        replies["friends profile"] = profile;
        start(replies, size);
        js("await idle(); return true");
        for (const Rule& rule : rules) {
            SCOPED_TRACE(rule.selector + " " + rule.property);
            EXPECT_EQ(json("return getComputedStyle(document.querySelector(" + Json(rule.selector).dump() +
                           ")).getPropertyValue(" + Json(rule.property).dump() + ")"),
                      rule.expected);
        }
        EXPECT_GE(json("return box(document.querySelector('.topbar')).height").get<double>(), 63);
        EXPECT_GE(json("return box(document.querySelector('.footer')).height").get<double>(), 56);
        for (const View& view : views) {
            SCOPED_TRACE(view.name);
            js(view.open + "; await drawn(); return true");
            EXPECT_EQ(json("return document.documentElement.scrollWidth <= innerWidth"), true);
            Picture picture = screenshot(view.name + "-" + size.name());
            EXPECT_EQ(picture.width, size.width);
            if (!view.close.empty()) {
                // A dialog's panel in its own fill, inside the window with 16px or more at each side.
                Json panel = json(
                    "const dialog = document.querySelector('dialog[open]'); return [box(dialog),"
                    " getComputedStyle(dialog).backgroundColor, getComputedStyle(dialog).borderTopColor]");
                EXPECT_EQ(panel[1], "rgb(23, 37, 66)");
                EXPECT_EQ(panel[2], "rgb(179, 154, 84)");
                EXPECT_GE(panel[0]["x"].get<double>(), 16);
                EXPECT_LE(panel[0]["x"].get<double>() + panel[0]["width"].get<double>(), size.width - 16);
                EXPECT_EQ(hex(picture.at(static_cast<int>(panel[0]["x"].get<double>()) + 4,
                                         static_cast<int>(panel[0]["y"].get<double>()) + 40)),
                          "#172542");
                js(view.close + "; await drawn(); return true");
            }
        }
        m_launcher.reset();
    }
}

// A build whose files fail their check before the start: Play is refused with the native side's sentence,
// and the page, reading the status again, offers Repair at once on the same button.
TEST_F(PageLook, APlayRefusedForADamagedFileOffersRepair) {
    const std::string damaged = "Ulvenard.pck is missing or damaged. Choose Repair.";
    Json replies = usual_replies();
    replies["play_game"] = Json{{"error", damaged}};
    start(replies, FIRST_SIZE);
    js("await idle(); return true");
    Json broken = replies["launcher_status"]["value"];
    broken["problem"] = damaged;
    broken["installed_versions"][0]["problem"] = true;
    set_reply("launcher_status", value(broken));
    js("document.getElementById('primary').focus(); return true");
    keys({"Return"});
    js("await until(() => document.getElementById('feedback').dataset.kind === 'error'); await idle(); "
       "return true");
    screenshot("play-refused-damaged-990x740");
    EXPECT_EQ(json("return [document.getElementById('primary').textContent,"
                   " document.getElementById('play-detail').textContent,"
                   " document.getElementById('feedback').textContent]"),
              Json::array({"Repair", "Installation needs repair", damaged}));
}

// A refused install location names a path with one long word in it: the settings dialog's message line
// breaks it rather than pushing the dialog sideways.
TEST_F(PageLook, ALongPathWordInTheSettingsMessageBreaksInsteadOfScrollingSideways) {
    std::string word;
    while (word.size() < 150) {
        word += "Ulvenard_game_installs_";
    }
    word.resize(150);
    const std::string path = "/home/player/" + word;
    const std::string refusal = "Could not use " + path + " for new installations: Permission denied";
    for (const Size& size : SIZES) {
        SCOPED_TRACE(size.name());
        Json replies = usual_replies();
        replies["choose_folder"] = value(path);
        replies["manage_installation"] = Json{{"error", refusal}};
        start(replies, size);
        js("await idle(); document.getElementById('open-settings').click();"
           " document.getElementById('choose-destination').focus(); return true");
        keys({"Return"});
        js("await until(() => document.getElementById('settings-feedback').dataset.kind === 'error');"
           " await drawn(); return true");
        screenshot("settings-long-path-" + size.name());
        Json shown = json("const dialog = document.getElementById('settings');"
                          " const line = document.getElementById('settings-feedback');"
                          " return [line.textContent, dialog.scrollWidth <= dialog.clientWidth,"
                          " box(line).x + box(line).width <= box(dialog).x + box(dialog).width,"
                          " document.documentElement.scrollWidth <= innerWidth]");
        EXPECT_EQ(shown, Json::array({refusal, true, true, true}));
        m_launcher.reset();
    }
}

// Each control that its own call disables or hides gets the keyboard back when the call ends (or hands it to
// the control that takes its place), never the page's body. Enter (Space for the checkbox) is pressed with
// the call's reply held; the reply is released once the control has dropped out of use.
TEST_F(PageLook, AControlThatItsOwnCallDisablesGetsTheFocusBack) {
    const std::string friend_id(32, 'b');
    Json message{{"id", 7}, {"sender", friend_id}, {"body", "See you on Mars"}, {"sent_at", 0}};
    Json older{{"id", 3}, {"sender", friend_id}, {"body", "Hello"}, {"sent_at", 0}};
    const std::string open_messages =
        "document.getElementById('tab-friends').click(); await until(() =>"
        " document.querySelector('#friends-list .friend-message-action'));"
        " document.querySelector('#friends-list .friend-message-action').click();"
        " await until(() => document.querySelector('.friend-message')); await drawn();";
    const std::string searched = "document.getElementById('tab-friends').click(); await until(() =>"
                                 " document.querySelector('#friends-list .friend-row'));"
                                 " document.getElementById('friends-query').value = 'Player';"
                                 " document.getElementById('friends-find').click();"
                                 " await until(() => !document.getElementById('friends-results').hidden);";
    struct Case {
        std::string name;
        std::string setup; // page lines that bring the control into view
        std::string control;
        std::string key;
        std::string reply_key; // empty: the control's action calls nothing
        Json reply;
        std::string focused; // where the focus is once the call has ended
    };
    const std::vector<Case> cases = {
        {"Play", "", "primary", "Return", "play_game", value(nullptr), "primary"},
        {"Refresh of the versions", "document.getElementById('tab-installations').click();",
         "refresh-versions", "Return", "list_downloads", value(releases()), "refresh-versions"},
        {"Change", "document.getElementById('open-settings').click();", "choose-destination", "Return",
         "choose_folder", value(nullptr), "choose-destination"},
        {"launch at sign-in", "document.getElementById('open-settings').click();", "launch-at-startup",
         "space", "set_launch_at_startup", value(false), "launch-at-startup"},
        {"Refresh of the friends",
         "document.getElementById('tab-friends').click(); await until(() =>"
         " document.querySelector('#friends-list .friend-row'));",
         "friends-refresh", "Return", "friends snapshot",
         value(snapshot(Json::array({player("b", false), player("c", false)}))), "friends-refresh"},
        {"Find player",
         "document.getElementById('tab-friends').click(); await until(() =>"
         " document.querySelector('#friends-list .friend-row'));"
         " document.getElementById('friends-query').value = 'Player';",
         "friends-find", "Return", "friends search",
         value(Json{{"matches", Json::array({player("e", false)})}}), "friends-find"},
        {"Clear", searched, "friends-clear", "Return", "", Json(), "friends-query"},
        {"Send", open_messages + " document.getElementById('friend-messages-body').value = 'On my way';",
         "friend-messages-send", "Return", "friends send", value(Json{{"message", message}}),
         "friend-messages-send"},
        {"Load earlier messages", open_messages, "friend-messages-older", "Return", "friends messages",
         value(Json{{"messages", Json::array({older})}, {"more", false}}), "friend-messages-body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json replies = usual_replies();
        replies["friends search"] = value(Json{{"matches", Json::array({player("e", false)})}});
        replies["friends messages"] = value(Json{{"messages", Json::array({message})}, {"more", true}});
        replies["friends read"] = value(nullptr);
        replies["friends send"] = value(Json{{"message", message}});
        start(replies, FIRST_SIZE);
        js("await idle(); " + c.setup + " await drawn(); return true");
        if (!c.reply_key.empty()) {
            set_reply(c.reply_key, Json{{"hold", true}});
        }
        js("document.getElementById(" + Json(c.control).dump() + ").focus(); return true");
        ASSERT_EQ(json("return document.activeElement.id"), c.control);
        keys({c.key});
        const std::string control = "document.getElementById(" + Json(c.control).dump() + ")";
        if (!c.reply_key.empty()) {
            // The key has reached the page and the engine has drawn the control out of use (Load earlier
            // messages stays usable while it loads and hides itself at the end).
            js("await drawn(); return true");
            set_reply(c.reply_key, c.reply);
        }
        js("await until(() => !" + control + ".disabled || " + control +
           ".getClientRects().length === 0);"
           " await drawn(); await drawn(); return true");
        EXPECT_EQ(json("return document.activeElement?.id ?? null"), c.focused)
            << js("return document.activeElement?.outerHTML.slice(0, 120) ?? null");
        m_launcher.reset();
    }
}

// A right-to-left override in the player's own activity stays inside the activity: the friend code after it
// on the player's card is drawn as written, its characters left to right.
TEST_F(PageLook, AnOverrideInTheActivityLeavesTheFriendCodeAsWritten) {
    Json replies = usual_replies();
    Json friends = snapshot(Json::array({player("b", false)}));
    friends["social"]["self"]["activity"] = "Exploring \u202Emars";
    replies["friends snapshot"] = value(friends);
    start(replies, FIRST_SIZE);
    js("await idle(); return true");
    open_friends();
    screenshot("friends-override-activity-990x740");
    // The left edge of each character of the code, wherever in the card's text nodes it lies.
    Json edges = json("const card = document.querySelector('#friends-self .friend-labels');"
                      " const walker = document.createTreeWalker(card, NodeFilter.SHOW_TEXT); let node;"
                      " while ((node = walker.nextNode()) && !node.data.includes('ABCD-2345')) {}"
                      " if (!node) return null; const at = node.data.indexOf('ABCD-2345'); const range = "
                      "document.createRange();"
                      " return [...'ABCD-2345'].map((_, i) => { range.setStart(node, at + i); "
                      "range.setEnd(node, at + i + 1);"
                      " return Math.round(range.getBoundingClientRect().x); })");
    ASSERT_TRUE(edges.is_array()) << edges;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        EXPECT_LT(edges[i - 1].get<int>(), edges[i].get<int>()) << "character " << i << " of " << edges;
    }
}

// A long error makes the footer tall; the page keeps room for it, so the page's last control can still be
// scrolled into view above the footer.
TEST_F(PageLook, ALongErrorLeavesTheEndOfThePageReachable) {
    std::string error;
    while (error.size() < 900) {
        error += "The game could not be started because a file it needs could not be opened. ";
    }
    Json replies = usual_replies();
    replies["play_game"] = Json{{"error", error}};
    start(replies, SMALLEST_SIZE);
    js("await idle(); document.getElementById('primary').focus(); return true");
    keys({"Return"});
    js("await until(() => document.getElementById('feedback').dataset.kind === 'error'); await idle();"
       " document.getElementById('tab-installations').click(); await drawn();"
       " scrollTo(0, document.documentElement.scrollHeight); await drawn(); return true");
    screenshot("long-error-end-of-page-600x525");
    Json shown = json("const controls = [...document.querySelectorAll('main button, main input')]"
                      ".filter((node) => node.getClientRects().length > 0);"
                      " const last = controls[controls.length - 1];"
                      " const footer = document.querySelector('.footer');"
                      " return [box(footer).height > 100, box(last).y + box(last).height <= box(footer).y,"
                      " box(footer).y + box(footer).height]");
    EXPECT_EQ(shown, Json::array({true, true, SMALLEST_SIZE.height}));
}

// Builds that install_game would have made from one export, put into the home before the launcher starts:
// the launcher's own commands then act on them on disk. The folders, in the order they were made.
std::vector<std::filesystem::path> install_builds(const TestHome& home, int count,
                                                  const std::vector<install::testing::FileSpec>& files) {
    const std::filesystem::path games = home.path() / "games";
    std::filesystem::create_directories(games);
    const std::filesystem::path source =
        install::testing::make_export(home.path() / "exports" / "build", files);
    std::vector<std::filesystem::path> builds;
    for (int i = 0; i < count; ++i) {
        Result<install::ExportInstall> made = install::install_from_export(
            source, games, home.install_record(), std::nullopt, std::nullopt, install::Reuse::No);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        if (made) {
            builds.push_back(made->entry.build);
        }
    }
    return builds;
}

// The replies that keep a launcher with real builds off the network: no release list, no update, quiet
// Friends. Every other command is the launcher's own.
Json offline_replies() {
    Json replies = usual_replies();
    for (const char* own : {"launcher_status", "manage_installation"}) {
        replies.erase(own);
    }
    replies["list_downloads"] = value(Json::array());
    return replies;
}

// Page lines that count the pointer's releases, keep each press's click count and the time after the
// uninstall dialog's opening at which the page handled each release (and so its click), and tell the native
// side (and so the test, which reads the launcher's output) at once when the dialog opens.
const std::string WATCH_CLICKS =
    "window.releases = 0; window.pressCounts = []; window.releaseTimes = []; window.shownAt = undefined;"
    " if (!window.watching) { window.watching = true;"
    " addEventListener('mousedown', (e) => pressCounts.push(e.detail), true);"
    " addEventListener('mouseup', () => { releases += 1; window.releasedAt = performance.now();"
    " releaseTimes.push(releasedAt - shownAt); },"
    " true); const dialog = document.getElementById('uninstall');"
    " new MutationObserver(() => { if (dialog.open && window.shownAt === undefined) { window.shownAt ="
    " performance.now(); window.ulvenardBridge.invoke('driver_echo', { value: 'dialog shown' }); } })"
    ".observe(dialog, { attributes: true, attributeFilter: ['open'] }); } return true";

// The launcher's web process: the child of the launcher that runs the page.
std::optional<pid_t> web_process(pid_t launcher) {
    std::optional<std::string> children =
        run_tool("/usr/bin/pgrep", {"-P", std::to_string(launcher), "WebKitWebProces"});
    if (!children || children->empty()) {
        return std::nullopt;
    }
    return static_cast<pid_t>(std::stoi(*children));
}

// Six processes that keep a processor busy each, as other programs do on a player's machine; killed when
// dropped.
std::vector<platform::Child> busy_loops() {
    std::vector<platform::Child> loops;
    for (int i = 0; i < 6; ++i) {
        platform::SpawnOptions options;
        options.program = "/bin/sh";
        options.arguments = {"-c", "while :; do :; done"};
        options.stdin_mode = platform::Stdio::Null;
        platform::OsResult<platform::Child> loop = platform::Child::spawn(options);
        EXPECT_TRUE(loop);
        if (loop) {
            loops.push_back(std::move(*loop));
        }
    }
    return loops;
}

// In windows 600 to 660 pixels wide the uninstall dialog's own Uninstall lies across the column of every
// row's Uninstall. A double click on a row's Uninstall that lies under it opens the dialog with its first
// click; the second click, on a button the player had not seen yet, removes nothing, also when the web
// process is held up between the two presses for longer than a double click takes, so that the page
// handles the second one well after the dialog opened. A deliberate click after that removes the build.
TEST_F(PageLook, ADoubleClickThatOpensTheUninstallDialogNeverConfirmsIt) {
    struct Case {
        Size size;
        int gap_ms;
        int stopped_ms; // how long the web process is stopped once the first click opened the dialog
    };
    const std::vector<Case> cases = {{SMALLEST_SIZE, 80, 0}, {SMALLEST_SIZE, 250, 0}, {{640, 600}, 80, 0},
                                     {{640, 600}, 250, 0},   {SMALLEST_SIZE, 0, 600}, {{640, 600}, 0, 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size.name() + " " + std::to_string(c.gap_ms) + " ms, stopped " +
                     std::to_string(c.stopped_ms) + " ms");
        std::vector<std::filesystem::path> builds;
        start(offline_replies(), c.size, StartWait::Ready, [&](const TestHome& home) {
            builds = install_builds(home, 5, install::testing::complete_files());
        });
        ASSERT_EQ(builds.size(), 5u);
        js("await idle(); document.getElementById('tab-installations').click(); await drawn(); return true");
        // Where the dialog puts its Uninstall, then the row whose Uninstall can be scrolled under it.
        Json aim = json(
            "const dialog = document.getElementById('uninstall'); const confirm ="
            " document.getElementById('confirm-uninstall');"
            " const uninstallOf = (row) => [...row.querySelectorAll('button')].find((b) => b.textContent ==="
            " 'Uninstall');"
            " const rows = [...document.querySelectorAll('#installation-list .installation-row')];"
            " uninstallOf(rows[0]).click(); await until(() => dialog.open); await drawn();"
            " const c = box(confirm); dialog.close(); await drawn();"
            " const limit = document.documentElement.scrollHeight - innerHeight;"
            " for (const row of rows) { const b = box(uninstallOf(row));"
            "   const left = Math.max(b.x, c.x); const right = Math.min(b.x + b.width, c.x + c.width);"
            "   const scroll = Math.round(scrollY + b.y + b.height / 2 - (c.y + c.height / 2));"
            "   if (right - left < 6 || scroll < 0 || scroll > limit) continue;"
            "   scrollTo(0, scroll); await drawn();"
            "   const point = [Math.round((left + right) / 2), Math.round(c.y + c.height / 2)];"
            "   if (document.elementFromPoint(...point) !== uninstallOf(row)) continue;"
            "   return [point, row.querySelector('.path').title]; }"
            " return null");
        ASSERT_TRUE(aim.is_array()) << "no row's Uninstall lies under the dialog's at this size";
        const Json point = aim[0];
        const std::filesystem::path build = aim[1].get<std::string>();
        ASSERT_NE(std::find(builds.begin(), builds.end(), build), builds.end()) << build;
        ASSERT_EQ(js(WATCH_CLICKS), "true");

        const std::size_t before = m_launcher->lines().size();
        if (c.stopped_ms == 0) {
            click_at(point, 2, c.gap_ms);
        } else {
            // The first press opens the dialog; the web process is stopped as soon as the page has said so,
            // and the second press comes while it is stopped.
            std::optional<pid_t> web = web_process(m_launcher->pid());
            ASSERT_TRUE(web);
            click_at(point);
            ASSERT_TRUE(wait_for_line_since(before, "DISPATCH \"driver_echo\""));
            ASSERT_TRUE(ulvenard::testing::stop_process(*web));
            const auto stopped = std::chrono::steady_clock::now();
            const bool pressed = run_tool("/usr/bin/xdotool", {"click", "1"}).has_value();
            std::this_thread::sleep_until(stopped + std::chrono::milliseconds(c.stopped_ms));
            ASSERT_EQ(::kill(*web, SIGCONT), 0);
            ASSERT_TRUE(pressed);
        }
        js("await until(() => window.releases >= 2); await drawn(); return true");
        screenshot("uninstall-double-click-" + c.size.name() + "-" + std::to_string(c.gap_ms) + "-" +
                   std::to_string(c.stopped_ms));
        // The engine counted the second press as the second of a double click, and with the web process
        // stopped the page handled it well after the double-click time from the dialog's opening.
        EXPECT_EQ(json("return pressCounts"), Json::array({1, 2}));
        if (c.stopped_ms > 0) {
            Json times = json("return releaseTimes");
            ASSERT_EQ(times.size(), 2u) << times;
            EXPECT_GT(times[1].get<double>(), 500) << times;
        }
        EXPECT_FALSE(dispatched_since(before, "manage_installation"));
        EXPECT_EQ(json("return document.getElementById('uninstall').open"), true);
        EXPECT_TRUE(std::filesystem::exists(build));

        // The player's own click removes the build.
        js("await until(() => performance.now() - window.shownAt > 600); return true");
        click_at(point);
        js("await until(() => document.getElementById('feedback').textContent === 'Uninstalled the local"
           " build.'); await idle(); return true");
        EXPECT_TRUE(dispatched_since(before, "manage_installation"));
        EXPECT_FALSE(std::filesystem::exists(build));
        for (const std::filesystem::path& other : builds) {
            EXPECT_EQ(std::filesystem::exists(other), other != build) << other;
        }
        m_launcher.reset();
    }
}

// A single click on Cancel soon after the uninstall dialog opened, whether a click or the keyboard opened
// it, closes the dialog: the click began inside the dialog the player sees.
TEST_F(PageLook, ASingleClickSoonAfterTheUninstallDialogOpenedActs) {
    for (const bool by_keyboard : {false, true}) {
        SCOPED_TRACE(by_keyboard ? "opened by the keyboard" : "opened by a click");
        start(usual_replies(), FIRST_SIZE);
        js("await idle(); document.getElementById('tab-installations').click(); await drawn(); return true");
        const std::string uninstall = "[...document.querySelectorAll('#installation-list .installation-row')]"
                                      ".map((row) => row.querySelector('[data-focus-action=\"uninstall\"]'))"
                                      ".find(Boolean)";
        // Where Cancel shows, and the row's Uninstall that opens the dialog.
        Json points = json("const dialog = document.getElementById('uninstall'); const centre = (b) =>"
                           " [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)]; " +
                           uninstall +
                           ".click(); await until(() => dialog.open); await drawn();"
                           " const b = box(document.getElementById('cancel-uninstall')); dialog.close();"
                           " await drawn(); return [centre(b), centre(box(" +
                           uninstall + "))]");
        ASSERT_TRUE(points.is_array() && points.size() == 2) << points;
        ASSERT_EQ(js(WATCH_CLICKS), "true");
        js("window.pressedAt = []; addEventListener('mousedown', (e) => pressedAt.push(performance.now() -"
           " window.shownAt), true); return true");
        const std::size_t before = m_launcher->lines().size();
        if (by_keyboard) {
            js(uninstall + ".focus(); return true");
            keys({"Return"});
        } else {
            click_at(points[1]);
        }
        ASSERT_TRUE(wait_for_line_since(before, "DISPATCH \"driver_echo\""));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        click_at(points[0]);
        EXPECT_EQ(json("await until(() => !document.getElementById('uninstall').open); return true"), true);
        RecordProperty(by_keyboard ? "press_after_keyboard_opening_ms" : "press_after_click_opening_ms",
                       js("return Math.round(pressedAt.at(-1))"));
        EXPECT_FALSE(dispatched_since(before, "manage_installation"));
        m_launcher.reset();
    }
}

// A file damaged in place keeps its size, so the status, which checks sizes, still calls the build sound;
// Play checks its hash and refuses. The Play page then offers Repair at once, and after the repair Play
// starts the game.
TEST_F(PageLook, ABuildDamagedWithoutAChangeOfSizeIsOfferedForRepairOnThePlayPage) {
    std::filesystem::path started;
    std::vector<std::filesystem::path> builds;
    start(offline_replies(), FIRST_SIZE, StartWait::Ready, [&](const TestHome& home) {
        started = home.path() / "game-started";
        // The stand-in game notes that it ran, then ends.
        std::vector<install::testing::FileSpec> files =
            install::testing::complete_files("#!/bin/sh\necho started >> '" + started.string() + "'\n");
        builds = install_builds(home, 1, files);
        ASSERT_EQ(builds.size(), 1u);
        const std::filesystem::path pack = builds[0] / "Ulvenard.pck";
        ASSERT_EQ(install::testing::read_bytes(pack), "pack");
        install::testing::write_bytes(pack, "kcap");
    });
    js("await idle(); return true");
    const std::string shown = "return [document.getElementById('primary').textContent,"
                              " document.getElementById('play-detail').textContent,"
                              " document.getElementById('feedback').textContent]";
    ASSERT_EQ(json(shown), Json::array({"Play", "", ""}));

    click_at(centre("#primary"));
    js("await until(() => document.getElementById('feedback').dataset.kind === 'error'); await idle();"
       " return true");
    screenshot("play-refused-same-size-damage-990x740");
    EXPECT_EQ(json(shown), Json::array({"Repair", "Installation needs repair",
                                        "Ulvenard.pck is missing or damaged. Choose Repair."}));
    EXPECT_FALSE(std::filesystem::exists(started));

    click_at(centre("#primary"));
    js("await until(() => document.getElementById('feedback').textContent === 'Repair complete.');"
       " await idle(); return true");
    EXPECT_EQ(install::testing::read_bytes(builds[0] / "Ulvenard.pck"), "pack");
    EXPECT_EQ(json(shown), Json::array({"Play", "", "Repair complete."}));

    click_at(centre("#primary"));
    js("await until(() => document.getElementById('feedback').textContent === 'Ulvenard launched.');"
       " return true");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(std::filesystem::exists(started));
}

// A double click on an item of the version picker, or on View all, acts once: its second click never opens
// the patch note that the closed list or the new page left under the pointer.
TEST_F(PageLook, ADoubleClickOnThePickerOrViewAllOpensNoPatchNote) {
    // Each finds the point to double-click, with a patch-note card under it once the first click has acted.
    struct Case {
        std::string name;
        std::string aim;
        std::string after; // page script: true once the first click has done its work
    };
    const std::vector<Case> cases = {
        {"picker item",
         "document.getElementById('play-target-summary').click(); await drawn();"
         " const cards = [...document.querySelectorAll('#recent-notes .note-card')];"
         " document.getElementById('play-target-fallback').open = true; await drawn();"
         " for (const item of document.querySelectorAll('.version-picker-item')) {"
         "   const b = box(item); const point = [Math.round(b.x + b.width / 2), Math.round(b.y + b.height /"
         " 2)];"
         "   if (document.elementFromPoint(...point) !== item && "
         "!item.contains(document.elementFromPoint(...point)))"
         " continue;"
         "   if (cards.some((card) => { const c = box(card); return point[0] > c.x && point[0] < c.x + "
         "c.width"
         " && point[1] > c.y && point[1] < c.y + c.height; })) return point; }"
         " return null",
         "!document.getElementById('play-target-fallback').open"},
        {"View all",
         "const b = box(document.getElementById('all-notes'));"
         " const point = [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)];"
         " document.getElementById('tab-patch-notes').click(); await drawn();"
         " const under = document.elementFromPoint(...point)?.closest('.note-card');"
         " document.getElementById('tab-play').click(); await drawn(); return under ? point : null",
         "!document.getElementById('patch-notes').hidden"},
    };
    for (const Size& size : SIZES) {
        for (const Case& c : cases) {
            for (int gap_ms : {80, 250}) {
                SCOPED_TRACE(c.name + " " + size.name() + " " + std::to_string(gap_ms) + " ms");
                start(usual_replies(), size);
                js("await idle(); return true");
                Json point = json(c.aim);
                ASSERT_TRUE(point.is_array()) << "no patch-note card under " << c.name;
                ASSERT_EQ(js(WATCH_CLICKS), "true");
                click_at(point, 2, gap_ms);
                js("await until(() => window.releases >= 2 && (" + c.after +
                   ")); await idle(); await drawn();"
                   " return true");
                EXPECT_EQ(json("return document.getElementById('note').open"), false);
                m_launcher.reset();
            }
        }
    }
}

// The picker's double click on a machine whose processors are all busy: the page gets to the second click
// late, long after the first closed the list, and still opens no patch note, trial after trial.
TEST_F(PageLook, ADoubleClickOnThePickerOpensNoPatchNoteOnABusyMachine) {
    start(usual_replies(), FIRST_SIZE);
    js("await idle(); return true");
    std::vector<platform::Child> loops = busy_loops();
    for (int trial = 1; trial <= 10; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // A player's next double click comes well after the one before: the engine would count it on.
        js("await until(() => !window.releasedAt || performance.now() - releasedAt > 1000); return true");
        Json point = json("document.getElementById('play-target-fallback').open = true; await drawn();"
                          " const cards = [...document.querySelectorAll('#recent-notes .note-card')];"
                          " for (const item of document.querySelectorAll('.version-picker-item')) {"
                          "   const b = box(item); const point = [Math.round(b.x + b.width / 2), "
                          "Math.round(b.y + b.height / 2)];"
                          "   if (!item.contains(document.elementFromPoint(...point))) continue;"
                          "   if (cards.some((card) => { const c = box(card); return point[0] > c.x && "
                          "point[0] < c.x + c.width"
                          "     && point[1] > c.y && point[1] < c.y + c.height; })) return point; }"
                          " return null");
        ASSERT_TRUE(point.is_array()) << "no patch-note card under the picker's items";
        ASSERT_EQ(js(WATCH_CLICKS), "true");
        click_at(point, 2, 80);
        js("await until(() => window.releases >= 2 && !document.getElementById('play-target-fallback').open);"
           " await idle(); await drawn(); return true");
        // The engine counted a double click (its count may go on from the trial before).
        Json counts = json("return pressCounts");
        ASSERT_EQ(counts.size(), 2u) << counts;
        EXPECT_EQ(counts[1].get<int>(), counts[0].get<int>() + 1) << counts;
        EXPECT_EQ(json("return document.getElementById('note').open"), false);
        js("document.getElementById('note').close(); return true");
    }
}

// Play refuses a damaged build and the page offers Repair for it; the build is then uninstalled and the
// same version installed again, in the same folder: the new build is offered Play, and the Play page, on
// which it is the chosen version, says nothing of repair.
TEST_F(PageLook, ABuildInstalledAgainAfterADamagedPlayIsOfferedPlay) {
    Json fixed = installation("0.7.3-alpha", "0.7.3-alpha");
    fixed["download_id"] = "release-073";
    Json latest = installation("0.8.0-alpha", "latest", true);
    latest["download_id"] = "release-080";
    const Json with_build = status(Json::array({latest, fixed}), fixed["id"]);
    const Json without_build = status(Json::array({latest}));
    Json replies = usual_replies();
    replies["launcher_status"] = value(with_build);
    replies["play_game"] = Json{{"error", "Ulvenard.pck is missing or damaged. Choose Repair."}};
    replies["download_release"] = value(Json{{"method", "full"}, {"patch_bytes", 0}, {"full_bytes", 1}});
    start(replies, FIRST_SIZE);
    js("await idle(); document.getElementById('tab-installations').click(); await drawn(); return true");
    // The buttons of the 0.7.3-alpha row, and a click on one of them as a player makes it.
    const std::string row =
        "[...document.querySelectorAll('#installation-list .installation-row')].find((row) =>"
        " row.querySelector('strong').textContent === '0.7.3-alpha')";
    const std::string buttons =
        "return [..." + row + ".querySelectorAll('button')].map((b) => b.textContent)";
    auto press = [&](const std::string& text) {
        click_at(json("const b = box([..." + row +
                      ".querySelectorAll('button')].find((b) => b.textContent === " + Json(text).dump() +
                      ")); return [Math.round(b.x + b.width / 2), Math.round(b.y + b.height / 2)]"));
    };
    const std::string play_page = "return [document.getElementById('primary').textContent,"
                                  " document.getElementById('play-detail').hidden ? '' :"
                                  " document.getElementById('play-detail').textContent]";

    press("Play");
    js("await until(() => document.getElementById('feedback').dataset.kind === 'error'); await idle();"
       " return true");
    EXPECT_EQ(json(buttons), Json::array({"Repair", "Uninstall"}));
    EXPECT_EQ(json(play_page), Json::array({"Repair", "Installation needs repair"}));

    set_reply("launcher_status", value(without_build));
    press("Uninstall");
    // The player reads the question before confirming.
    js("await until(() => document.getElementById('uninstall').open); await drawn();"
       " await new Promise((r) => setTimeout(r, 600)); return true");
    click_at(centre("#confirm-uninstall"));
    js("await until(() => document.getElementById('feedback').textContent === 'Uninstalled 0.7.3-alpha.');"
       " await idle(); return true");
    EXPECT_EQ(json(buttons), Json::array({"Install"}));

    set_reply("launcher_status", value(with_build));
    press("Install");
    js("await until(() => document.getElementById('feedback').textContent === '0.7.3-alpha is ready to "
       "play.');"
       " await idle(); return true");
    EXPECT_EQ(json(buttons), Json::array({"Play", "Repair", "Uninstall"}));
    js("document.getElementById('tab-play').click(); await drawn(); return true");
    screenshot("installed-again-after-damaged-play-990x740");
    EXPECT_EQ(json(play_page), Json::array({"Play", ""}));
}

// An error of some 3,000 characters in the smallest window: the footer keeps to a share of the window, so
// the tabs and Settings stay in view and take the player's clicks.
TEST_F(PageLook, AVeryLongErrorLeavesTheTabsAndSettingsInReach) {
    std::string error;
    while (error.size() < 3000) {
        error += "The game could not be started because a file it needs could not be opened. ";
    }
    error.resize(3000);
    Json replies = usual_replies();
    replies["play_game"] = Json{{"error", error}};
    start(replies, SMALLEST_SIZE);
    js("await idle(); return true");
    click_at(centre("#primary"));
    js("await until(() => document.getElementById('feedback').dataset.kind === 'error'); await idle();"
       " return true");
    screenshot("very-long-error-600x525");
    EXPECT_LE(json("return box(document.querySelector('.footer')).height").get<double>(),
              SMALLEST_SIZE.height / 3.0 + 1);
    for (const std::string id :
         {"tab-play", "tab-installations", "tab-patch-notes", "tab-friends", "open-settings"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(json("const b = box(document.getElementById('" + id +
                       "')); return document.elementFromPoint(b.x + b.width / 2, b.y + b.height / "
                       "2)?.closest('button')?.id"),
                  id);
    }
    click_at(centre("#tab-installations"));
    js("await until(() => !document.getElementById('installations').hidden); return true");
    click_at(centre("#open-settings"));
    js("await until(() => document.getElementById('settings').open); return true");
    EXPECT_EQ(json("return document.getElementById('settings-feedback').textContent.length"), 3000);
}

// Tab and Shift+Tab through a page in the smallest window: in every frame drawn, the focused control lies
// whole between the sticky header and the footer.
TEST_F(PageLook, EveryControlTheKeyboardFocusesIsClearOfTheHeaderAndFooter) {
    struct Case {
        std::string page;
        int presses;
    };
    const std::vector<Case> cases = {{"installations", 24}, {"patch-notes", 24}, {"friends", 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        start(usual_replies(), SMALLEST_SIZE);
        js("await idle(); document.getElementById('tab-" + c.page + "').click();" +
           (c.page == "friends" ? " await until(() => document.querySelector('#friends-list .friend-row'));"
                                : "") +
           " document.getElementById('tab-" + c.page + "').focus(); await drawn(); return true");
        // Every frame, before it is drawn: the focused control and whether it lay clear.
        ASSERT_EQ(js("window.frames = []; const header = document.querySelector('.topbar');"
                     " const footer = document.querySelector('.footer');"
                     " const watch = () => { const node = document.activeElement;"
                     "   if (node && node !== document.body && !node.closest('.topbar, .footer, dialog')) {"
                     "     const b = node.getBoundingClientRect();"
                     "     window.frames.push([node.id || node.textContent.slice(0, 30),"
                     "       b.top >= header.getBoundingClientRect().bottom &&"
                     "       b.bottom <= footer.getBoundingClientRect().top]); }"
                     "   if (!window.stopWatching) requestAnimationFrame(watch); };"
                     " requestAnimationFrame(watch); return true"),
                  "true");
        std::vector<std::string> presses(static_cast<std::size_t>(c.presses), "Tab");
        keys(presses);
        presses.assign(static_cast<std::size_t>(c.presses), "shift+Tab");
        keys(presses);
        Json frames = json("await drawn(); window.stopWatching = true; return window.frames");
        EXPECT_GT(frames.size(), 10u);
        for (const Json& frame : frames) {
            EXPECT_TRUE(frame[1].get<bool>()) << frame[0];
        }
        m_launcher.reset();
    }
}

// Whatever takes the focus draws the page's gold ring, never the engine's own, also a heading that the page
// moves the focus to after a key press; outside a text field nothing is selected, not even by Ctrl+A; and
// the select that the page's picker replaces is never drawn.
TEST_F(PageLook, NoRingSelectionOrDropDownOfTheEngineShows) {
    start(usual_replies(), FIRST_SIZE);
    js("await idle(); return true");
    // This engine has no customisable select; its own select stays undrawn by the style sheet alone, from
    // before the page's script shows the picker in its place.
    ASSERT_EQ(json("return CSS.supports('appearance', 'base-select')"), Json(false));
    EXPECT_EQ(json("const select = document.getElementById('play-target'); select.hidden = false;"
                   " const shown = getComputedStyle(select).display; select.hidden = true; return shown"),
              "none");

    open_friends();
    keys({"Tab"});
    // Where the page puts the focus when the control that held it goes away in a rebuild.
    Json ring =
        json("const heading = document.getElementById('friends-title'); heading.focus(); await drawn();"
             " const s = getComputedStyle(heading); return [document.activeElement.id, s.outlineStyle,"
             " s.outlineColor, s.outlineWidth]");
    screenshot("friends-heading-focused-990x740");
    EXPECT_EQ(ring, Json::array({"friends-title", "solid", "rgb(246, 217, 120)", "2px"}));

    click_at(centre("#friends-title"));
    js("await until(() => document.activeElement?.id === 'friends-title'); await drawn(); return true");
    keys({"ctrl+a"});
    EXPECT_EQ(json("await drawn(); return getSelection().toString()"), "");
    js("const field = document.getElementById('friends-query'); field.value = 'Player'; field.focus();"
       " return true");
    keys({"ctrl+a"});
    EXPECT_EQ(json("await drawn(); const field = document.getElementById('friends-query');"
                   " return field.value.slice(field.selectionStart, field.selectionEnd)"),
              "Player");
}

} // namespace
} // namespace ulvenard::testing
