// The window side with real windows under the test display: the order of the setup hook and the exit
// event, answers posted from worker threads, calls dropped without an answer, events to every window and
// framework commands refused for a window without a grant.

#include "framework/gtk/desktop.hpp"

#include "framework/errors.hpp"
#include "framework/gtk/main_thread.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace ulvenard::framework::gtk {
namespace {

// The only page the test server answers with; the first test reads its title back through a
// script.
constexpr std::string_view PAGE =
    "<!doctype html><html><head><title>test page</title></head><body></body></html>";

// Every test window opens the served page at 400 by 300, the inner size the first test expects
// back as innerWidth and innerHeight.
WindowSpec window_named(const std::string& label) {
    WindowSpec window_spec;
    window_spec.label = label;
    window_spec.title = "test " + label;
    window_spec.first_page = "app://localhost/index.html";
    window_spec.width = 400;
    window_spec.height = 300;
    return window_spec;
}

// Access is granted per command and per window: "events:listen" to both windows, "events:unlisten"
// to "main" only, and "events:emit" to neither, so the events test sees each of those refusals.
DesktopSettings test_settings(std::vector<std::string> labels) {
    DesktopSettings settings;
    settings.program_name = "com.ulvenard.launcher.test";
    for (const std::string& label : labels) {
        settings.windows.push_back(window_named(label));
    }
    // Any path other than "/index.html" gets nullopt, so only the one page can load.
    settings.serve_page = [](std::string_view path) -> std::optional<ServedFile> {
        if (path != "/index.html") {
            return std::nullopt;
        }
        return ServedFile{std::string(PAGE), "text/html", {}};
    };
    // Both windows may subscribe; only "main" may unsubscribe.
    settings.access.allows = [](std::string_view command, std::string_view window) {
        return (command == "events:listen" && (window == "main" || window == "second")) ||
               (command == "events:unlisten" && window == "main");
    };
    // The refusal text is what a refused invoke rejects with in the page, e.g. "events:unlisten
    // refused in second".
    settings.access.refusal = [](std::string_view command, std::string_view window) {
        return std::string(command) + " refused in " + std::string(window);
    };
    return settings;
}

AppHandle test_app() {
    return AppHandle::create(AppInfo{"com.ulvenard.launcher.test", "1.0.0"}, main_thread_poster());
}

// Runs steps one after another once every window has loaded; each step gets the desktop and a function
// that starts the next. A safety limit closes everything if a step never finishes.
class Scenario {
public:
    using Step = std::function<void(Desktop&, std::function<void()> next)>;

    explicit Scenario(std::vector<Step> steps) : m_steps(std::move(steps)) {}

    // The returned hook keeps `this`, so the Scenario has to outlive the desktop's run. It counts
    // how many of "main" and "second" exist and starts step 0 when the last of them has loaded. A
    // later reload only takes the count below zero, so the steps never start twice.
    std::function<void(Desktop&)> on_running() {
        return [this](Desktop& desktop) {
            m_desktop = &desktop;
            // After 120 seconds without finishing, the test fails and every window is closed,
            // which ends run() like a normal finish.
            m_safety = g_timeout_add_seconds(
                120,
                [](gpointer self) -> gboolean {
                    auto* scenario = static_cast<Scenario*>(self);
                    ADD_FAILURE() << "the scenario did not finish";
                    // Zeroed so that next() at the end does not remove a source that has already
                    // gone.
                    scenario->m_safety = 0;
                    scenario->close_all();
                    return G_SOURCE_REMOVE;
                },
                this);
            // window() is null for a label the settings did not create, so a one-window desktop
            // waits for just one load.
            for (const std::string label : {"main", "second"}) {
                if (WebWindow* window = desktop.window(label)) {
                    ++m_waiting;
                    window->on_load_finished([this] {
                        if (--m_waiting == 0) {
                            next(0);
                        }
                    });
                }
            }
        };
    }

    // Closing every window is what makes Desktop::run return, since it runs until the last window
    // has closed.
    void close_all() {
        for (const std::string label : {"main", "second"}) {
            if (WebWindow* window = m_desktop->window(label)) {
                window->close();
            }
        }
    }

private:
    // An index equal to the step count ends the scenario by removing the safety timer and closing
    // the windows. For example, with one step, next(0) runs it, its continuation calls next(1),
    // and 1 == size ends everything.
    void next(std::size_t index) {
        if (index == m_steps.size()) {
            if (m_safety != 0) {
                g_source_remove(m_safety);
                m_safety = 0;
            }
            close_all();
            return;
        }
        m_steps[index](*m_desktop, [this, index] { next(index + 1); });
    }

    std::vector<Step> m_steps;
    Desktop* m_desktop = nullptr;
    int m_waiting = 0;
    guint m_safety = 0;
};

// A step that runs `body` in window `label` and checks its answer.
Scenario::Step expect_script(std::string label, std::string body, std::string expected) {
    // The strings are captured by value because the step runs later, from inside the main loop.
    return [label, body, expected](Desktop& desktop, std::function<void()> next) {
        WebWindow* window = desktop.window(label);
        // A failed ASSERT returns from this lambda without calling next, so the scenario stalls
        // until the safety limit closes the windows.
        ASSERT_NE(window, nullptr);
        window->run_script(body, [expected, body, next](Result<std::string> result) {
            // next() runs whether or not the check passed, so one wrong answer does not hold up
            // the later steps.
            EXPECT_TRUE(result) << body << ": " << (result ? "" : result.error());
            if (result) {
                EXPECT_EQ(*result, expected) << body;
            }
            next();
        });
    };
}

class DesktopTest : public ::testing::Test {
protected:
    // Every test here opens real windows, so without DISPLAY the test fails at once instead of
    // failing inside GTK.
    void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display"; }
};

TEST_F(DesktopTest, SetupRunsOnceTheWindowExistsAndExitComesAfterTheLoop) {
    std::vector<std::string> order;
    // Filled in only after build() returns; the setup hook dereferences it from inside run(), by
    // which time it is set.
    std::unique_ptr<Desktop>* running = nullptr;
    DesktopSettings settings = test_settings({"main"});
    settings.setup = [&](const AppHandle&) {
        order.push_back((*running)->window("main") != nullptr ? "setup with the window" : "setup without it");
    };
    settings.on_run_event = [&](const AppHandle&, RunEvent event) {
        if (event == RunEvent::Ready) {
            order.push_back("ready");
        } else {
            // A main level of zero means gtk_main has already returned when Exit is delivered.
            order.push_back(gtk_main_level() == 0 ? "exit after the loop" : "exit inside the loop");
        }
    };
    Result<std::unique_ptr<Desktop>> desktop = Desktop::build(test_app(), std::move(settings));
    ASSERT_TRUE(desktop) << desktop.error();
    running = &*desktop;
    Scenario scenario({expect_script("main", "return [document.title, innerWidth, innerHeight]",
                                     "[\"test page\",400,300]")});
    // The expected order puts "running" between setup and Ready, because run() calls the hook
    // given to it after setup and before the Ready event.
    auto start = scenario.on_running();
    (*desktop)->run([&](Desktop& d) {
        order.push_back("running");
        start(d);
    });
    EXPECT_EQ(order,
              (std::vector<std::string>{"setup with the window", "running", "ready", "exit after the loop"}));
}

TEST_F(DesktopTest, AnswersFromWorkersReachThePageOnceEachAndDroppedCallsStillAnswer) {
    DesktopSettings settings = test_settings({"main"});
    std::atomic<int> dispatched = 0;
    // Returning true claims the call. "missing" falls through to false, and the page then gets
    // command_not_found_error.
    settings.commands = [&](const AppHandle& app, CommandCall& call) {
        ++dispatched;
        if (call.name() == "echo") {
            Json args = call.args();
            // The call moves to the worker, and the worker's result answers the page. Each of the
            // 64 echoes must come back under its own n.
            app.runtime().spawn(std::move(call),
                                [args]() -> Result<Json> { return args.value("n", Json()); });
            return true;
        }
        if (call.name() == "refuse") {
            app.runtime().spawn(std::move(call),
                                []() -> Result<Json> { return fail("Refused on a worker."); });
            return true;
        }
        if (call.name() == "drop") {
            // Dropped on a thread of its own without an answer.
            std::thread([dropped = std::make_shared<CommandCall>(std::move(call))]() mutable {
                dropped.reset();
            }).detach();
            return true;
        }
        if (call.name() == "now") {
            call.resolve("on the main thread");
            return true;
        }
        return false;
    };
    Result<std::unique_ptr<Desktop>> desktop = Desktop::build(test_app(), std::move(settings));
    ASSERT_TRUE(desktop) << desktop.error();
    // Turns either outcome of a promise into a two-element array, so a rejection can be compared
    // as JSON like a value.
    const std::string settle = "const settle = (p) => p.then((v) => ['value', v], (e) => ['error', e]);";
    Scenario scenario({
        expect_script(
            "main",
            "const all = []; for (let n = 0; n < 64; ++n) all.push(ulvenardBridge.invoke('echo', { n }));"
            "const got = await Promise.all(all); return got.every((v, n) => v === n) && got.length",
            "64"),
        expect_script("main", settle + "return await settle(ulvenardBridge.invoke('refuse'))",
                      "[\"error\",\"Refused on a worker.\"]"),
        expect_script("main", settle + "return await settle(ulvenardBridge.invoke('drop'))",
                      "[\"error\"," + Json(unanswered_error("drop")).dump() + "]"),
        expect_script("main", settle + "return await settle(ulvenardBridge.invoke('now'))",
                      "[\"value\",\"on the main thread\"]"),
        expect_script("main", settle + "return await settle(ulvenardBridge.invoke('missing', { a: 1 }))",
                      "[\"error\"," + Json(command_not_found_error("missing")).dump() + "]"),
    });
    (*desktop)->run(scenario.on_running());
    // 64 echoes plus refuse, drop, now and missing; the unknown command still reaches the handler
    // before it is refused.
    EXPECT_EQ(dispatched.load(), 64 + 4);
}

TEST_F(DesktopTest, EventsReachEveryWindowAndGrantsGoByWindow) {
    Result<std::unique_ptr<Desktop>> desktop = Desktop::build(test_app(), test_settings({"main", "second"}));
    ASSERT_TRUE(desktop) << desktop.error();
    AppHandle app = (*desktop)->app();
    // window.both resolves only once two payloads have arrived, so a later step can await both
    // events in each window.
    const std::string subscribe =
        "window.got = []; let done; window.both = new Promise((r) => { done = r; });"
        "await ulvenardBridge.listen('progress', (e) => { window.got.push(e.payload);"
        " if (window.got.length === 2) done(window.got); });"
        "return true";
    // The page's answer is either the command's result (null in "main") or the refusal text caught
    // from the rejection.
    const std::string unsubscribe =
        "try { return await ulvenardBridge.invoke('events:unlisten', { event: 'x' }); }"
        " catch (e) { return e; }";
    Scenario scenario({
        expect_script("main", subscribe, "true"),
        expect_script("second", subscribe, "true"),
        expect_script("main", unsubscribe, "null"),
        expect_script("second", unsubscribe, "\"events:unlisten refused in second\""),
        expect_script("second",
                      "try { return await ulvenardBridge.invoke('events:emit', { event: 'x' }); }"
                      " catch (e) { return e; }",
                      "\"events:emit refused in second\""),
        [app](Desktop&, std::function<void()> next) {
            // Sent from threads of their own, as the launcher's bodies send them.
            std::thread([app] { app.emit("progress", Json{{"label", "first"}, {"bytes", 1}}); }).join();
            // Each thread is joined before the next starts, so "first" is emitted before "second",
            // the order both windows are expected to report.
            std::thread([app] { app.emit("progress", Json{{"label", "second"}, {"bytes", 2}}); }).join();
            next();
        },
        expect_script("main", "return (await window.both).map((p) => [p.label, p.bytes])",
                      "[[\"first\",1],[\"second\",2]]"),
        expect_script("second", "return (await window.both).map((p) => [p.label, p.bytes])",
                      "[[\"first\",1],[\"second\",2]]"),
    });
    (*desktop)->run(scenario.on_running());
}

} // namespace
} // namespace ulvenard::framework::gtk
