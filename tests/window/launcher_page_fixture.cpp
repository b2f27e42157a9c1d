/*
 * Starts the launcher's test build with a replies file in a fresh temporary folder, loads shared
 * page helpers, and finds its visible window so keys can be sent to it. start_with must come
 * first: js, json, set_reply and keys all use the launcher and window it sets.
 */
#include "launcher_page_fixture.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ulvenard::testing {
namespace {

// Lines that every test's page gets once: a wait on a condition, a wait for the engine to have drawn, and
// an element's box.
const std::string PAGE_HELPERS =
    "window.until = async (test, limit = 20000) => { const end = Date.now() + limit;"
    " while (!(await test())) { if (Date.now() > end) throw new Error('timed out: ' + test);"
    " await new Promise((r) => setTimeout(r, 20)); } return true; };"
    " window.drawn = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() =>"
    " setTimeout(r, 150))));"
    " window.box = (node) => { const r = node.getBoundingClientRect();"
    " return { x: r.x, y: r.y, width: r.width, height: r.height }; };";

} // namespace

void LauncherPageTest::SetUp() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "these tests need a display";
}

void LauncherPageTest::start_with(const Json& replies, StartWait wait, const HomeSetup& setup,
                                  const std::string& page_helpers) {
    Result<TempFolder> folder = TempFolder::create(std::filesystem::temp_directory_path(), "launcher-page-");
    ASSERT_TRUE(folder) << folder.error();
    // Kept in m_folder so the replies file lives as long as the fixture, past the launcher that
    // reads it.
    m_folder.emplace(std::move(*folder));
    std::filesystem::path file = m_folder->path() / "replies.json";
    std::ofstream(file) << replies.dump();
    m_launcher.emplace(setup, std::vector<std::string>{"--replies", file.string()}, wait);
    ASSERT_TRUE(m_launcher->ready());
    // Kept so that helpers() can be called again later and resend both the shared lines and these.
    m_page_helpers = page_helpers;
    helpers();

    // Only visible windows of this process whose title matches the pattern exactly are searched
    // for.
    std::optional<std::string> found =
        run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(m_launcher->pid()),
                                      "--name", "^Ulvenard Launcher$"});
    ASSERT_TRUE(found);
    // xdotool prints one window id per line; only the first is kept.
    m_window = found->substr(0, found->find('\n'));
    ASSERT_FALSE(m_window.empty());
}

void LauncherPageTest::helpers() {
    // The trailing return makes the answer "true" only when every helper line ran without
    // throwing.
    ASSERT_EQ(js(PAGE_HELPERS + m_page_helpers + " return true"), "true");
}

std::string LauncherPageTest::js(const std::string& body) {
    Answer answer = m_launcher->run(body);
    EXPECT_TRUE(answer.ok) << body << "\n" << answer.text;
    return answer.text;
}

LauncherPageTest::Json LauncherPageTest::json(const std::string& body) {
    std::string text = js(body);
    // Parsed without exceptions: unreadable text gives a discarded value and a non-fatal failure.
    Json parsed = Json::parse(text, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << text;
    return parsed;
}

void LauncherPageTest::set_reply(const std::string& key, const Json& reply) {
    // Sends, for example, {"key":"list_releases","reply":{"hold":true}} to driver_reply, which
    // changes that command's fixture reply.
    js("await window.ulvenardBridge.invoke('driver_reply', " + Json{{"key", key}, {"reply", reply}}.dump() +
       "); return true");
}

void LauncherPageTest::keys(const std::vector<std::string>& names) {
    // Sent to the focused window: events sent to a named window are marked as synthetic and GTK drops them.
    std::vector<std::string> arguments = {"windowactivate", "--sync", m_window, "key", "--delay", "60"};
    // The key names follow the key action in order, each pressed 60 ms apart once activation has
    // completed.
    arguments.insert(arguments.end(), names.begin(), names.end());
    ASSERT_TRUE(run_tool("/usr/bin/xdotool", arguments));
}

} // namespace ulvenard::testing
