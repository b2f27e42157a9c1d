// The real launcher window under the test display, driven through its test build: the window's size
// limits, the page served from memory under its policy, the bridge to the command dispatcher, events,
// refused navigation, the origin check of every call, the window's first frames and the folder picker.

#include "core/temp.hpp"
#include "launcher_driver.hpp"
#include "support/files.hpp"
#include "support/first_frames.hpp"
#include "support/loopback_relay.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace ulvenard::testing {
namespace {

using Json = nlohmann::json;

const std::string POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; connect-src ipc: http://ipc.invalid";

// Each test here drives a real window, so SetUp asserts that DISPLAY is set. A run without a
// display then stops at once with that message, before any launcher is started.
class LauncherWindow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display"; }
};

// The window opens with a 990 by 740 page and its title. When asked for 300 by 300 it keeps its
// smallest size of 600 by 525. When asked for 1800 by 1000 it takes that size exactly, so it has
// no largest size. It also has focus and a 256 by 256 icon.
TEST_F(LauncherWindow, OpensAtItsSizeFocusedWithItsIconAndOnlyASmallestSize) {
    LauncherDriver launcher;
    ASSERT_TRUE(launcher.ready());
    // The driver answers with JSON text, so arrays compare as their exact text with no spaces.
    EXPECT_EQ(launcher.run("return [innerWidth, innerHeight]").text, "[990,740]");
    EXPECT_EQ(launcher.run("return document.title").text, "\"Ulvenard Launcher\"");

    // The window is found among the visible windows of the launcher's own process, by its exact
    // name; the anchors keep out names that merely contain the title.
    std::optional<std::string> found =
        run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(launcher.pid()),
                                      "--name", "^Ulvenard Launcher$"});
    ASSERT_TRUE(found);
    // xdotool prints one window id per line; the first id is taken, and an empty id means nothing
    // usable was found.
    std::string window = found->substr(0, found->find('\n'));
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(run_tool("/usr/bin/xdotool", {"getwindowname", window}), "Ulvenard Launcher\n");

    // The promise is armed before the resize is requested, so the resize event cannot fire unseen
    // between the request and the await. It fires once and then removes its listener.
    Answer armed = launcher.run("window.resized = new Promise((r) => addEventListener('resize', () => r(), { "
                                "once: true })); return true");
    ASSERT_TRUE(armed.ok) << armed.text;
    // Asking for 300 by 300, below the smallest size, leaves the page at 600 by 525. That is the
    // clamped size the next line expects.
    ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"windowsize", window, "300", "300"}));
    EXPECT_EQ(launcher.run("await window.resized; return [innerWidth, innerHeight]").text, "[600,525]");

    // No largest size, and the page has the keyboard focus.
    armed = launcher.run("window.resized = new Promise((r) => addEventListener('resize', () => r(), { once: "
                         "true })); return true");
    ASSERT_TRUE(armed.ok) << armed.text;
    // A size larger than the opening 990 by 740 is granted exactly. This shows that no largest
    // size is set.
    ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"windowsize", window, "1800", "1000"}));
    EXPECT_EQ(launcher.run("await window.resized; return [innerWidth, innerHeight]").text, "[1800,1000]");
    EXPECT_EQ(launcher.run("return document.hasFocus()").text, "true");

    // The icon from icons/ is the window's own.
    std::optional<std::string> icon =
        run_tool("/usr/bin/xprop", {"-id", window, "-len", "8", "_NET_WM_ICON"});
    ASSERT_TRUE(icon);
    EXPECT_NE(icon->find("Icon (256 x 256)"), std::string::npos) << *icon;
    // finish ends the launcher and returns its exit status, which must be 0 for a clean run.
    EXPECT_EQ(launcher.finish(), 0);
}

TEST_F(LauncherWindow, PageComesFromTheAppOriginAndThePolicyRefusesTheRest) {
    // The relay's request count is checked as zero after the cases, so every refusal below
    // happened before any network traffic.
    LoopbackRelay other; // another origin, which counts what reaches it
    LauncherDriver launcher;
    ASSERT_TRUE(launcher.ready());
    // The page is served under the app scheme from localhost, not from a file path or an http
    // server.
    EXPECT_EQ(launcher.run("return location.href").text, "\"app://localhost/index.html\"");
    // Exactly one script element exists, and it is external, which fits a policy that refuses
    // inline script.
    EXPECT_EQ(launcher.run("return [...document.scripts].map((s) => s.src)").text,
              "[\"app://localhost/launcher.js\"]");

    // Each line waits for the violation report of its own directive, so a refusal is seen, not assumed.
    const std::string violation =
        "const seen = new Promise((r) => document.addEventListener('securitypolicyviolation',"
        " (e) => r([e.effectiveDirective, e.blockedURI]), { once: true }));";
    // Each case holds a name for the trace, a page body that triggers one kind of load, and the
    // JSON text expected back: the violated directive, and sometimes a check that the blocked
    // content had no effect.
    struct Case {
        std::string name;
        std::string body;
        std::string expected;
    };
    // The listener from `violation` is attached before each load is triggered, and each body
    // awaits its own report. A case that the policy allowed would hang rather than pass.
    const std::vector<Case> cases = {
        {"inline script",
         violation + "const s = document.createElement('script'); s.textContent = 'window.ran = 1';"
                     "document.head.append(s); const [d] = await seen; return [d, window.ran === undefined]",
         "[\"script-src-elem\",true]"},
        {"style attribute",
         violation + "const p = document.createElement('p'); p.setAttribute('style', 'color: rgb(1, 2, 3)');"
                     "document.body.append(p); const [d] = await seen;"
                     "return [d, getComputedStyle(p).color !== 'rgb(1, 2, 3)']",
         "[\"style-src-attr\",true]"},
        {"inline style element",
         violation +
             "const s = document.createElement('style'); s.textContent = 'body { color: rgb(1, 2, 3) }';"
             "document.head.append(s); const [d] = await seen; return d",
         "\"style-src-elem\""},
        {"fetch to another origin",
         violation + "fetch(" + js_text(other.url("data")) +
             ").catch(() => {});"
             "const [d, u] = await seen; return [d, u]",
         "[\"connect-src\"," + js_text(other.url("data")) + "]"},
        {"picture from another origin",
         violation + "const i = new Image(); i.src = " + js_text(other.url("x.png")) +
             ";"
             "const [d, u] = await seen; return [d, u]",
         "[\"img-src\"," + js_text(other.url("x.png")) + "]"},
        {"script from another origin",
         violation + "import(" + js_text(other.url("x.js")) +
             ").catch(() => {});"
             "const [d] = await seen; return d",
         "\"script-src-elem\""},
    };
    // The cases share one page, and their listeners are registered with once, so a report from one
    // case does not settle the next case's promise.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused fetch or import rejects; the bodies catch it so the answer stays ok and
        // carries the report.
        Answer answer = launcher.run(c.body);
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, c.expected);
    }
    // Zero requests at the relay shows the refused fetch, picture and script never left the page.
    EXPECT_EQ(other.requests(), 0);

    // A data: URL picture is allowed by img-src, so this one must decode; its natural size is
    // compared with the assertion's numbers.
    Answer data_picture = launcher.run(
        "const i = new Image(); i.src = "
        "'data:image/"
        "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAYAAAC56t6BAAAAFklEQVQI12P8z8Dwn4GBgYGJAQrgDAAxOwIErjW+"
        "sAAAAABJRU5ErkJggg==';"
        "await i.decode(); return [i.naturalWidth, i.naturalHeight]");
    EXPECT_EQ(data_picture.text, "[2,3]");
    EXPECT_EQ(launcher.finish(), 0);
}

TEST_F(LauncherWindow, ServesExactlyTheBuiltInFilesWithTheirKinds) {
    // The manifest path is fixed at build time; it lists each built-in file's path, type and
    // headers.
    std::ifstream manifest_file(ULVENARD_PAGE_MANIFEST);
    Json manifest = Json::parse(manifest_file);
    // The count is exact, so adding or removing a page file needs this number changed to match.
    ASSERT_EQ(manifest["files"].size(), 32u);

    LauncherDriver launcher;
    ASSERT_TRUE(launcher.ready());
    // Each file is loaded in the way its type is used, so a wrong path and a wrong type both fail
    // the load.
    for (const Json& file : manifest["files"]) {
        std::string path = file["path"];
        std::string type = file["type"];
        SCOPED_TRACE(path);
        std::string body;
        // Pictures must decode with a width above zero, which fails both when the file is missing
        // and when its bytes do not match its type.
        if (type == "image/png" || type == "image/svg+xml") {
            body = "const i = new Image(); i.src = " + js_text(path) +
                   "; await i.decode(); return i.naturalWidth > 0";
        } else if (type == "text/css") {
            // A stylesheet link settles to true on load and false on error, so a refused or
            // missing sheet answers false rather than hanging.
            body =
                "const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = " + js_text(path) +
                ";"
                "const loaded = new Promise((r) => { l.onload = () => r(true); l.onerror = () => r(false); "
                "});"
                "document.head.append(l); return await loaded";
        } else if (type == "text/javascript") {
            // A script is checked by importing it as a module; a rejected import makes the answer
            // fail instead of returning true.
            body = "await import(" + js_text(path) + "); return true";
        } else {
            // Any other type is checked against the loaded page's own path, so only the page
            // document itself can pass this branch.
            body = "return location.pathname === " + js_text(path);
        }
        Answer answer = launcher.run(body);
        EXPECT_EQ(answer.text, "true");
    }
    // The first manifest entry must carry exactly the policy above as its header.
    EXPECT_EQ(manifest["files"][0]["headers"]["Content-Security-Policy"], POLICY);

    // Paths outside the set answer nothing, even where a file of that name is in the page folder.
    for (std::string path : {"/Earth.png", "/earth.png/", "/ui/earth.png", "/note-icons/",
                             "/notes/0.1.0-alpha.md", "/icon.png", "/missing.png"}) {
        // These paths vary the served names by letter case, a trailing slash, a subfolder, a bare
        // folder and files that exist on disk but are not listed.
        SCOPED_TRACE(path);
        // Each path is loaded in an iframe, and its body text is read, or the empty string when
        // there is no body. An unserved path must answer with the empty JSON string.
        Answer answer = launcher.run("const f = document.createElement('iframe'); f.src = " + js_text(path) +
                                     ";"
                                     "const loaded = new Promise((r) => { f.onload = () => r(); }); "
                                     "document.body.append(f); await loaded;"
                                     "const text = f.contentDocument.body ? "
                                     "f.contentDocument.body.textContent : ''; f.remove(); return text");
        EXPECT_EQ(answer.text, "\"\"");
    }
    // A file inside the set answers its bytes the same way, so the empty answers above mean "not served".
    Answer served = launcher.run(
        "const f = document.createElement('iframe'); f.src = '/launcher.css';"
        "const loaded = new Promise((r) => { f.onload = () => r(); }); document.body.append(f); await loaded;"
        "const n = f.contentDocument.body.textContent.length; f.remove(); return n > 0");
    // The same iframe probe on a listed file yields non-empty text, so the empty answers above are
    // not an artefact of the probe.
    EXPECT_EQ(served.text, "true");

    // Both sun pictures decode to the same pixels.
    Answer suns = launcher.run(
        "const pixels = async (path) => { const i = new Image(); i.src = path; await i.decode();"
        "const c = document.createElement('canvas'); c.width = i.naturalWidth; c.height = i.naturalHeight;"
        "const g = c.getContext('2d'); g.drawImage(i, 0, 0); return [...g.getImageData(0, 0, c.width, "
        "c.height).data]; };"
        "const a = await pixels('/note-icons/sun.png'); const b = await pixels('/friends-icons/sun.png');"
        "return [a.length, a.length === b.length && a.every((x, k) => x === b[k])]");
    // getImageData gives 4 bytes per pixel, so 4096 bytes is 1024 pixels. Both files must match
    // byte for byte.
    EXPECT_EQ(suns.text, "[4096,true]");
    EXPECT_EQ(launcher.finish(), 0);
}

TEST_F(LauncherWindow, BridgeCarriesCommandsToTheDispatcherAndErrorsAsPlainText) {
    LauncherDriver launcher;
    ASSERT_TRUE(launcher.ready());
    // The engine is expected not to support the base-select appearance, and the test asserts that.
    EXPECT_EQ(
        launcher.run("return typeof CSS.supports === 'function' && CSS.supports('appearance', 'base-select')")
            .text,
        "false");

    // This template turns either outcome of a bridge call into an array. A value becomes ['value',
    // v], and a rejection becomes ['error', its typeof, the error itself], so a plain-text error
    // shows as 'string'.
    const std::string outcome =
        "try { const v = await ulvenardBridge.invoke(NAME, ARGS); return ['value', v]; }"
        " catch (e) { return ['error', typeof e, e]; }";
    // Each placeholder appears once, so replacing the first find is enough. The name is quoted as
    // a script string, and the arguments are pasted as a raw object literal.
    auto call = [&](const std::string& name, const std::string& args) {
        std::string body = outcome;
        body.replace(body.find("NAME"), 4, js_text(name));
        body.replace(body.find("ARGS"), 4, args);
        Answer answer = launcher.run(body);
        EXPECT_TRUE(answer.ok) << answer.text;
        // Parsing without exceptions returns a discarded value on bad text instead of throwing, so
        // the following assertions report the failure with the raw answer.
        return std::make_pair(answer, Json::parse(answer.text, nullptr, false));
    };

    // The launcher's own commands reach the dispatcher; their answer comes back after it saw them.
    for (std::string name : {"patch_notes", "launcher_status"}) {
        SCOPED_TRACE(name);
        auto [answer, reply] = call(name, "{}");
        // The DISPATCH line's position must come before the answer's position in the output. This
        // proves the dispatcher received the command before the page got its result.
        std::optional<std::size_t> dispatched = launcher.wait_for_line("DISPATCH " + js_text(name));
        ASSERT_TRUE(dispatched);
        EXPECT_LT(*dispatched, answer.at);
        ASSERT_TRUE(reply.is_array());
        // Either outcome is accepted here, but an error must be a string, not an Error object.
        if (reply[0] == "error") {
            EXPECT_EQ(reply[1], "string");
        }
    }
    // An unknown argument key is ignored. patch_notes then answers a non-empty array of notes,
    // each with exactly a version and a text.
    auto [notes_answer, notes] = call("patch_notes", "{\"ignored\": 1}");
    ASSERT_EQ(notes[0], "value") << notes_answer.text;
    ASSERT_TRUE(notes[1].is_array());
    ASSERT_FALSE(notes[1].empty());
    EXPECT_EQ(notes[1][0].size(), 2u);
    EXPECT_TRUE(notes[1][0].contains("version") && notes[1][0].contains("text"));

    struct Case {
        std::string name;
        std::string args;
        std::string error;
    };
    // Command names match exactly: no case folding and no trimming. Missing or wrongly typed
    // arguments name the argument. Commands not granted to the page are refused per window, and
    // event names are limited to the listed characters.
    const std::vector<Case> cases = {
        {"nope", "{}", "Command `nope` not found."},
        {"Launcher_status", "{}", "Command `Launcher_status` not found."},
        {"patch_notes ", "{}", "Command `patch_notes ` not found."},
        {"set_launch_at_startup", "{}",
         "invalid args `enabled` for command `set_launch_at_startup`: command set_launch_at_startup missing "
         "required key enabled"},
        {"set_launch_at_startup", "{\"enabled\": \"yes\"}",
         "invalid args `enabled` for command `set_launch_at_startup`: invalid type: string \"yes\", expected "
         "a "
         "boolean"},
        {"dialog:open", "{}",
         "Command dialog:open not allowed on window \"main\": it is not granted to the launcher's page."},
        {"updater:check", "{}",
         "Command updater:check not allowed on window \"main\": it is not granted to the launcher's page."},
        {"window-state:save_window_state", "{}",
         "Command window-state:save_window_state not allowed on window \"main\": it is not granted to the "
         "launcher's page."},
        {"events:listen", "{\"event\": \"no spaces\"}",
         "invalid args `event` for command `events:listen`: invalid value: string \"no spaces\", expected an "
         "event name of letters, digits, -, /, : and _"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        auto [answer, reply] = call(c.name, c.args);
        // The whole rejection must equal the expected array, so the message text is compared word
        // for word.
        EXPECT_EQ(reply, Json::array({"error", "string", c.error})) << answer.text;
    }
    EXPECT_EQ(launcher.finish(), 0);
}

TEST_F(LauncherWindow, EventFromTheNativeSideReachesTheListenerUnchanged) {
    LauncherDriver launcher;
    ASSERT_TRUE(launcher.ready());
    // The label holds a quote, a script end tag and U+2028, characters that break text pasted into
    // a script. total is null. All of them must arrive unchanged.
    Json payload = {{"label", "\"); alert(1); //</script>\u2028"}, {"bytes", 5}, {"total", nullptr}};
    // listen is awaited before driver_emit is invoked, so the listener is in place when the event
    // is sent. The outer promise settles with the first event's name and payload.
    Answer answer =
        launcher.run("return await new Promise(async (r) => {"
                     " await ulvenardBridge.listen('download-progress', (e) => r([e.event, e.payload]));"
                     " await ulvenardBridge.invoke('driver_emit', { event: 'download-progress', payload: " +
                     payload.dump() + " }); })");
    ASSERT_TRUE(answer.ok) << answer.text;
    // The answer is compared as parsed JSON, so key order and escaping in the text do not matter,
    // only the values.
    EXPECT_EQ(Json::parse(answer.text), Json::array({"download-progress", payload}));
    EXPECT_EQ(launcher.finish(), 0);
}

TEST_F(LauncherWindow, NavigationToAnotherOriginAndNewWindowsAreRefused) {
    LoopbackRelay other; // another origin, which counts what reaches it
    LauncherDriver launcher;
    ASSERT_TRUE(launcher.ready());
    // Setting location starts a navigation away. The driver prints NAVIGATION_REFUSED with the
    // target URL when the launcher turns it down.
    ASSERT_TRUE(launcher.run("location.href = " + js_text(other.url("away")) + "; return true").ok);
    EXPECT_TRUE(launcher.wait_for_line("NAVIGATION_REFUSED " + js_text(other.url("away"))));
    // Clicking a link with target _blank asks for a new window, which must be refused in the same
    // way and logged with its own URL.
    ASSERT_TRUE(launcher
                    .run("const a = document.createElement('a'); a.href = " + js_text(other.url("new")) +
                         "; a.target = '_blank'; document.body.append(a); a.click(); return true")
                    .ok);
    EXPECT_TRUE(launcher.wait_for_line("NAVIGATION_REFUSED " + js_text(other.url("new"))));
    // After both refusals the page is still the app page, and the relay saw no request.
    EXPECT_EQ(launcher.run("return location.href").text, "\"app://localhost/index.html\"");
    EXPECT_EQ(other.requests(), 0);
    EXPECT_EQ(launcher.finish(), 0);
}

TEST_F(LauncherWindow, PageOfAnotherOriginIsNeverDispatchedNorAnswered) {
    LoopbackRelay other;
    const std::string page = other.serve_as(
        "page.html", "<!doctype html><title>elsewhere</title><p>another origin</p>", "text/html");
    // --foreign-page loads the relay's page into the launcher window, so the handler is reached
    // from another origin.
    LauncherDriver launcher({"--foreign-page", page});
    ASSERT_TRUE(launcher.ready());
    // The bridge object is not defined on that page.
    EXPECT_EQ(launcher.run("return [location.href, typeof window.ulvenardBridge]").text,
              "[" + js_text(page) + ",\"undefined\"]");
    // The page posts straight to the native message handler, bypassing the bridge. typeof the
    // result is "undefined" when no reply comes back.
    Answer posted = launcher.run("const r = await window.webkit.messageHandlers.ulvenard.postMessage("
                                 "JSON.stringify({ cmd: 'patch_notes', args: {} })); return typeof r");
    ASSERT_TRUE(posted.ok) << posted.text;
    EXPECT_EQ(posted.text, "\"undefined\"");
    Answer emitted =
        launcher.run("const r = await window.webkit.messageHandlers.ulvenard.postMessage("
                     "JSON.stringify({ cmd: 'driver_emit', args: { event: 'x' } })); return typeof r");
    EXPECT_EQ(emitted.text, "\"undefined\"");
    // The handler runs before the post is settled, so a dispatch would have been printed by now.
    for (const std::string& line : launcher.lines()) {
        EXPECT_FALSE(line.starts_with("DISPATCH")) << line;
    }
    EXPECT_EQ(launcher.finish(), 0);
}

// A package upgrade renames a new launcher over the running one, so the running file has no name any more.
// Launch at sign-in still reads the entry the launcher wrote as its own, and writes one that names the
// installed program, which is there.
TEST_F(LauncherWindow, LaunchAtSignInKeepsTheInstalledPathWhenTheRunningFileIsReplaced) {
    namespace fs = std::filesystem;
    // The launcher is copied to a folder of its own inside a test home, so the test can replace
    // the file the process runs from.
    TestHome home;
    const fs::path folder = home.path() / "installed";
    const fs::path installed = folder / "ulvenard-launcher";
    fs::create_directory(folder);
    fs::copy_file(ULVENARD_LAUNCHER_TEST_PATH, installed);
    // This client is started from the copied program, with the test home's environment, so the
    // autostart entry is written under that home.
    PageDriverClient launcher(DriverStart{installed, {}, home.environment()});
    ASSERT_TRUE(launcher.wait_ready());

    auto set = [&](bool enabled) {
        return launcher.run(
            std::string("return await ulvenardBridge.invoke('set_launch_at_startup', {enabled: ") +
            (enabled ? "true" : "false") + "})");
    };
    auto status = [&] {
        Answer answer =
            launcher.run("return (await ulvenardBridge.invoke('launcher_status', {})).launch_at_startup");
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.text;
    };
    // The sign-in entry is read from the config folder inside the test home.
    const fs::path entry = home.path() / "config" / "autostart" / "com.ulvenard.launcher.desktop";
    // Only Exec= lines are collected, so the check is on the command the entry runs; a missing
    // entry gives an empty list.
    auto exec_lines = [&] {
        std::vector<std::string> lines;
        std::ifstream file(entry);
        for (std::string line; std::getline(file, line);)
            if (line.starts_with("Exec="))
                lines.push_back(line);
        return lines;
    };
    // Exactly one Exec line is expected, naming the installed path in double quotes.
    const std::vector<std::string> names_installed = {"Exec=\"" + installed.string() + "\""};

    ASSERT_EQ(set(true).text, "true");
    EXPECT_EQ(exec_lines(), names_installed);
    EXPECT_EQ(status(), "true");

    // Copying to a new name and renaming it over the installed file replaces its directory entry.
    // The running process keeps the old file, which now has no name.
    fs::copy_file(ULVENARD_LAUNCHER_TEST_PATH, folder / "ulvenard-launcher.new");
    fs::rename(folder / "ulvenard-launcher.new", installed);
    const std::string link = fs::read_symlink("/proc/" + std::to_string(launcher.pid()) + "/exe").string();
    // The kernel marks a running file whose name is gone with " (deleted)" in /proc; the assertion
    // confirms the replacement took effect before the checks below.
    ASSERT_EQ(link, installed.string() + " (deleted)") << "the running file still has its name";

    // Status still reads the existing entry as the launcher's own, though its running file has
    // lost its name.
    EXPECT_EQ(status(), "true");
    // Turning it off removes the entry file entirely, and turning it on again writes the installed
    // path, not the deleted-file path.
    ASSERT_EQ(set(false).text, "false");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(status(), "false");
    ASSERT_EQ(set(true).text, "true");
    EXPECT_EQ(exec_lines(), names_installed);
    EXPECT_TRUE(fs::is_regular_file(installed));
    EXPECT_EQ(status(), "true");
    EXPECT_EQ(launcher.finish(), 0);
}

TEST_F(LauncherWindow, TerminationClosesTheWindowAsAUserWould) {
    LauncherDriver launcher;
    ASSERT_TRUE(launcher.ready());
    ASSERT_TRUE(launcher.run("return true").ok);
    // terminate stops the launcher and returns its exit status, which must be 0, as when a user
    // closes the window.
    EXPECT_EQ(launcher.terminate(), 0);
}

// The web view's own white and the light theme's window fill: what showed before the page had drawn.
const std::vector<Rgb> LIGHT_FILLS = {0xffffff, 0xf6f5f4};

TEST_F(LauncherWindow, NoLightFrameShowsBeforeThePage) {
    // Watching starts before the launcher, so the window's earliest frames are captured; the two
    // fills listed above are what counts as a light frame.
    FirstFrames frames("Ulvenard Launcher", LIGHT_FILLS);
    // With StartWait::Loaded the driver returns earlier than with Ready, so watching stops soon
    // after start-up; ready is awaited only afterwards.
    LauncherDriver launcher({}, StartWait::Loaded);
    FramesSeen seen = frames.stop();
    ASSERT_TRUE(launcher.ready());
    // Zero frames seen would make the light-frame count meaningless, so at least one frame is
    // required.
    EXPECT_GT(seen.frames, 0u) << "the window was never seen";
    EXPECT_EQ(seen.frames_with_colour, 0u) << describe(seen);
    EXPECT_EQ(launcher.finish(), 0);
}

// The picker is the system's own, answered the way a user would with keys: the location field, a typed
// folder and Enter, without first moving to another folder.
TEST_F(LauncherWindow, TheFolderPickerOpensInTheHomeFolderAndTakesATypedFolder) {
    // The title is passed to the picker and matched exactly to find its window.
    const std::string title = "Choose a folder for the test";
    LauncherDriver launcher;
    ASSERT_TRUE(launcher.ready());
    // The games folder must exist in the launcher's home before the first case types it.
    std::filesystem::create_directories(launcher.home() / "games");
    // This folder lies under the system temp folder, outside the home folder, for the whole-path
    // case.
    Result<TempFolder> elsewhere = TempFolder::create(std::filesystem::temp_directory_path(), "picker-");
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    struct Case {
        const char* name;
        std::string typed;
        std::filesystem::path chosen;
    };
    const std::vector<Case> cases = {
        // A name alone is read in the folder the picker shows, so this one is chosen only from the home
        // folder.
        {"a folder of the home folder, by its name", "games/", launcher.home() / "games"},
        {"a folder elsewhere, by its whole path", elsewhere->path().string() + "/", elsewhere->path()},
    };
    // Both cases run against one launcher; each opens a new picker.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // send returns at once with the request's output line, so the test can drive the picker
        // while the call waits. answer(line) later collects the result.
        int line = launcher.send(
            "return await ulvenardBridge.invoke('choose_folder', { title: " + js_text(title) + " })");
        std::optional<std::string> found;
        // The picker is polled every 100 ms until it shows; the test fails if SAFETY_LIMIT passes
        // first.
        auto end = std::chrono::steady_clock::now() + SAFETY_LIMIT;
        while (!(
            found = run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}))) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the picker never opened";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::string dialog = found->substr(0, found->find('\n'));
        // Keys go to the focused window: GTK ignores keys sent with XSendEvent.
        ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"windowactivate", "--sync", dialog}));
        // Ctrl+L opens the picker's location field, where the typed folder is read.
        ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"key", "--clearmodifiers", "ctrl+l"}));
        ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"type", "--delay", "5", c.typed}));
        ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"key", "Return"}));
        Answer answer = launcher.answer(line);
        ASSERT_TRUE(answer.ok) << answer.text;
        // The result is the chosen folder's path as a quoted string.
        EXPECT_EQ(answer.text, js_text(c.chosen.string()));
    }
    EXPECT_EQ(launcher.finish(), 0);
}

// Every window of the launcher's process that the display shows: the main window and its parts, and any
// menu, inspector or other window the engine opens.
std::set<std::string> shown_windows(pid_t pid) {
    // The empty name pattern matches every name, so all visible windows of the process are listed.
    // A failed search leaves the set empty.
    std::set<std::string> windows;
    std::optional<std::string> found =
        run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid), ""});
    std::istringstream ids(found.value_or(""));
    for (std::string id; ids >> id;) {
        windows.insert(id);
    }
    return windows;
}

// What a player can do to the window with the pointer and the keys while a download runs: the engine's own
// menu shows nowhere but in a text field, and there with cut, copy and paste alone; no key, button or menu
// reloads the page, walks its history or opens another window. The page stays the one that started the
// download: its marker stays, its start-up runs once, and the download is asked for once.
TEST_F(LauncherWindow, NoEngineMenuAndNothingThePlayerDoesReloadsThePageDuringADownload) {
    // The replies file is written to a temp folder before start-up. install_launcher_update
    // answers null, list_downloads answers one download with a 64-character id, and
    // download_release is held, so the download stays running for the whole test.
    Result<TempFolder> folder = TempFolder::create(std::filesystem::temp_directory_path(), "no-menus-");
    ASSERT_TRUE(folder) << folder.error();
    const std::filesystem::path replies = folder->path() / "replies.json";
    write_bytes(replies,
                Json{{"install_launcher_update", {{"value", nullptr}}},
                     {"list_downloads",
                      {{"value", Json::array({{{"version", "0.8.0-alpha"}, {"id", std::string(64, 'a')}}})}}},
                     {"download_release", {{"hold", true}}}}
                    .dump());
    LauncherDriver launcher({"--replies", replies.string()});
    ASSERT_TRUE(launcher.ready());
    std::optional<std::string> found =
        run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(launcher.pid()),
                                      "--name", "^Ulvenard Launcher$"});
    ASSERT_TRUE(found);
    const std::string window = found->substr(0, found->find('\n'));
    // This snapshot holds the windows shown before any action; a later window not in it was opened
    // by an action.
    const std::set<std::string> before = shown_windows(launcher.pid());

    // The centre of an element is given in page coordinates, rounded to whole pixels. A bad answer
    // fails the expectation and falls back to 0, 0, so the click still happens harmlessly.
    auto centre = [&](const std::string& selector) -> std::pair<std::string, std::string> {
        Answer answer = launcher.run("const r = document.querySelector(" + js_text(selector) +
                                     ").getBoundingClientRect(); return [Math.round(r.x + r.width / 2), "
                                     "Math.round(r.y + r.height / 2)]");
        Json xy = Json::parse(answer.text, nullptr, false);
        EXPECT_TRUE(xy.is_array() && xy.size() == 2) << answer.text;
        return xy.is_array() && xy.size() == 2 ? std::pair{xy[0].dump(), xy[1].dump()} : std::pair{"0", "0"};
    };
    // The window is activated and synced before each command, because keys go to the focused
    // window.
    auto xdotool = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"windowactivate", "--sync", window});
        EXPECT_TRUE(run_tool("/usr/bin/xdotool", arguments));
    };
    auto menus_printed = [&] {
        std::vector<std::string> menus;
        for (const std::string& line : launcher.lines()) {
            if (line.starts_with("CONTEXT_MENU ")) {
                // 13 is the length of "CONTEXT_MENU ", so only the printed menu items remain.
                menus.push_back(line.substr(13));
            }
        }
        return menus;
    };
    auto count_of = [&](const std::string& line) {
        std::vector<std::string> lines = launcher.lines();
        return std::count(lines.begin(), lines.end(), line);
    };

    // The player starts the download with the page's own button; the launcher holds it.
    auto [x, y] = centre("#primary");
    // A real click at the button's centre starts the download, the way a player would.
    xdotool({"mousemove", "--window", window, x, y, "click", "1"});
    ASSERT_TRUE(launcher.wait_for_line("DISPATCH \"download_release\""));
    // The button stays disabled while its download runs.
    ASSERT_EQ(
        launcher.run("window.startedTheDownload = true; return document.querySelector('#primary').disabled")
            .text,
        "true");

    // A case may combine a right click, key presses and a pointer button. They run in that order,
    // and each is skipped when its field is empty.
    struct Case {
        std::string name;
        std::string selector; // right-clicked when set
        std::string keys;     // pressed when set, after the right click if there is one
        std::string button;   // clicked in the page's middle when set
        bool field_menu;      // the engine's menu shows, with the text field's editing items
    };
    // Only the text field case expects a menu; every other action must open nothing and leave the
    // page in place.
    const std::vector<Case> cases = {
        {"right click on the page", "main", "", "", false},
        {"right click on a picture", ".brand img", "", "", false},
        {"right click on a button", "#open-settings", "", "", false},
        {"right click on a tab", "#tab-patch-notes", "", "", false},
        {"right click in a text field", "#friends-query", "", "", true},
        // The page's own menu ended with Reload.
        {"a right click on the page, then its menu's last item", "main", "Up Return", "", false},
        {"Shift+F10", "", "shift+F10", "", false},
        {"the menu key", "", "Menu", "", false},
        {"F5", "", "F5", "", false},
        {"Ctrl+R", "", "ctrl+r", "", false},
        {"Ctrl+Shift+R", "", "ctrl+shift+r", "", false},
        {"Ctrl+F5", "", "ctrl+F5", "", false},
        {"Alt+Left", "", "alt+Left", "", false},
        {"Alt+Right", "", "alt+Right", "", false},
        {"BackSpace", "", "BackSpace", "", false},
        {"the keyboard's back, forward and reload keys", "", "XF86Back XF86Forward XF86Reload", "", false},
        {"the inspector's keys", "", "ctrl+shift+i F12 ctrl+shift+c", "", false},
        {"the pointer's back button", "", "", "8", false},
        {"the pointer's forward button", "", "", "9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The menu count is taken before each action, so each case checks only the menus its own
        // action printed.
        const std::size_t menus = menus_printed().size();
        // The text field is on the Friends page; the keys go to the page itself, not to a field.
        ASSERT_TRUE(launcher
                        .run(std::string("document.querySelector(") +
                             (c.field_menu ? "'#tab-friends'" : "'#tab-play'") +
                             ").click(); document.activeElement.blur(); return true")
                        .ok);
        // Button 3 is the right click.
        if (!c.selector.empty()) {
            auto [cx, cy] = centre(c.selector);
            xdotool({"mousemove", "--window", window, cx, cy, "click", "3"});
        }
        if (!c.keys.empty()) {
            // Space-separated key names are sent in one xdotool key command. --clearmodifiers
            // keeps held modifiers from changing them.
            std::vector<std::string> arguments = {"key", "--clearmodifiers"};
            std::istringstream keys(c.keys);
            for (std::string key; keys >> key;) {
                arguments.push_back(key);
            }
            xdotool(arguments);
        }
        if (!c.button.empty()) {
            // Buttons 8 and 9 are the pointer's back and forward buttons, clicked at the page's
            // middle.
            xdotool({"mousemove", "--window", window, "500", "400", "click", c.button});
        }
        // A menu or window takes a moment to show, a reload to drop the page.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // The marker was set after the download started; it survives only if the page was never
        // reloaded or replaced.
        EXPECT_EQ(launcher.run("return window.startedTheDownload === true").text, "true");
        std::set<std::string> now = shown_windows(launcher.pid());
        std::vector<std::string> opened;
        // set_difference needs sorted ranges, which std::set provides; what remains are the
        // windows the action opened.
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(opened));
        std::vector<std::string> printed = menus_printed();
        // The field case needs exactly one new menu, holding cut, copy and paste alone, and a
        // visible window for it. Escape then closes it so the next case starts with the same
        // windows.
        if (c.field_menu) {
            ASSERT_EQ(printed.size(), menus + 1);
            EXPECT_EQ(printed.back(), R"(["cut","copy","paste"])");
            EXPECT_FALSE(opened.empty()) << "the text field's menu did not show";
            xdotool({"key", "Escape"});
        } else {
            // Escape is sent only when something opened, so a stray window does not spoil the
            // following cases.
            EXPECT_EQ(printed.size(), menus) << (printed.empty() ? "" : printed.back());
            EXPECT_TRUE(opened.empty()) << opened.size() << " windows opened";
            if (!opened.empty()) {
                xdotool({"key", "Escape"});
            }
        }
    }
    // A page loaded anew would have asked for the status and the update again.
    EXPECT_EQ(count_of("DISPATCH \"launcher_status\""), 1);
    // Each command dispatched once means the start-up sequence ran once and the download was asked
    // for once.
    EXPECT_EQ(count_of("DISPATCH \"install_launcher_update\""), 1);
    EXPECT_EQ(count_of("DISPATCH \"download_release\""), 1);
    // The page is still the app's index page after every action.
    EXPECT_EQ(launcher.run("return location.href").text, "\"app://localhost/index.html\"");
    EXPECT_EQ(launcher.finish(), 0);
}

} // namespace
} // namespace ulvenard::testing
