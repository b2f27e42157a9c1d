#pragma once
// The running application on GTK 3 and WebKitGTK: its windows with their web views, the page served from
// memory, the bridge from the page to the command handler and the framework's own commands, events to
// every window, the setup hook once the windows exist and the exit event once the loop has ended.

#include "core/result.hpp"
#include "framework/app.hpp"
#include "framework/gtk/page_scheme.hpp"
#include "framework/gtk/single_instance.hpp"
#include "framework/gtk/window_state.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ulvenard::framework::gtk {

// One window as the configuration describes it. Sizes are logical pixels of the inner (page) area; the
// smallest size grows with the engine's zoom for the desktop's text setting, so the page itself always gets
// at least that many of its own pixels.
struct WindowSpec {
    std::string label;
    std::string title;
    std::string first_page; // the URI the window opens
    int width = 800;
    int height = 600;
    std::optional<int> min_width;
    std::optional<int> min_height;
    std::optional<int> max_width;
    std::optional<int> max_height;
    bool resizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool maximized = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool centered = false;
};

enum class RunEvent {
    Ready, // the windows exist and the setup hook has run
    Exit,  // the loop has ended; delivered once
};

// Who may run the framework's own commands: asked with the command and the calling window's label for
// every such call from an app-origin page. A refused call is answered with `refusal`'s text.
struct FrameworkAccess {
    std::function<bool(std::string_view command, std::string_view window)> allows;
    std::function<std::string(std::string_view command, std::string_view window)> refusal;
};

class Desktop;

struct DesktopSettings {
    std::string program_name;     // the application identifier
    std::string application_name; // the product name
    std::vector<WindowSpec> windows;
    PageServer serve_page;
    FrameworkAccess access;
    std::span<const unsigned char> icon_png; // empty: the windows have no icon of their own
    // Where the web view keeps its storage; without both nothing is written to disk.
    std::optional<std::filesystem::path> data_folder;
    std::optional<std::filesystem::path> cache_folder;
    CommandHandler commands;
    // The single-instance guard, claimed by build() for `program_name` before anything else: a start that
    // finds another instance running hands itself over and gets no desktop. In the running instance this
    // runs on the main thread for each later start.
    std::function<void(Desktop&, const SecondStart&)> on_second_start;
    // The window-state keeper's selection, kept in its default file; absent, no window state is kept.
    std::optional<StateFlags> window_state;
    std::function<void(const AppHandle&)> setup;
    std::function<void(const AppHandle&, RunEvent)> on_run_event;
    // The dark variant of the GTK theme, for a page that declares a dark colour scheme: the web view's own
    // parts (a select's open list, its menus) are GTK's, drawn in the theme's dark form then.
    bool prefer_dark_theme = false;
    // A CSS colour ("#0a1021") that fills each window and its web view from the first frame, before the
    // page has drawn; absent, the theme's own window fill and the web view's white show until then.
    std::optional<std::string> background;
};

// One window with its web view. Lives on the main thread only, as long as its Desktop; the GTK window
// itself goes away when it closes.
class WebWindow {
public:
    WebWindow(Desktop& desktop, WindowSpec window_spec);
    ~WebWindow();
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    const std::string& label() const { return m_spec.label; }
    bool is_open() const { return m_window != nullptr; }
    GtkWindow* gtk_window() const { return m_window; }
    WebKitWebView* web_view() const { return m_view; }
    // The URI the page shows now; empty once closed.
    std::string uri() const;

    // Opens `uri`. Navigations go only to the app's own origin; this one URI is allowed besides, because
    // the native side asked for it.
    void load(std::string uri);
    // Runs each time a page has finished loading (its modules have run by then).
    void on_load_finished(std::function<void()> callback);
    // Runs with the target of each navigation or new window the policy refused.
    void on_navigation_refused(std::function<void(const std::string& uri)> callback);
    // Runs `body` as the body of an async function in the page; `done` gets the JSON of its value
    // ("null" for undefined) or the text of its failure.
    void run_script(const std::string& body, std::function<void(Result<std::string>)> done);
    // Hands an event to the page's listeners; pages of other origins get nothing.
    void deliver_event(std::string_view name, const Json& payload);
    // Closes the window as a user would (the close request can still be refused by a handler).
    void close();
    // The line the window shows in place of its page when the page's web process ended twice in a row; empty
    // while the page shows. The page is loaded again after an end that is not such a repeat.
    std::string page_lost_line() const;

private:
    friend class Desktop;
    void create(WebKitWebContext* context, std::span<const unsigned char> icon_png,
                const std::optional<std::string>& background);
    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void finished_loading();
    void apply_size_limits();
    void web_process_ended(WebKitWebProcessTerminationReason reason);
    void show_page_lost(WebKitWebProcessTerminationReason reason);
    void refused(WebKitPolicyDecision* decision, std::string_view uri);
    void destroyed();

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_text_setting_changed(GObject*, GParamSpec*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self);

    Desktop& m_desktop;
    WindowSpec m_spec;
    GtkWindow* m_window = nullptr; // owned by GTK as a toplevel; null once destroyed
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_page_lost = nullptr; // the line shown in place of a page whose process keeps ending
    std::string m_allowed_uri;
    // When the page's web process last ended, to tell a process that ends again at once from a rare fault.
    std::optional<std::chrono::steady_clock::time_point> m_last_process_end;
    // The screen and desktop settings whose text setting the smallest size follows; disconnected when the
    // window goes, as both outlive it.
    std::vector<std::pair<GObject*, gulong>> m_text_setting_watches;
    std::vector<std::function<void()>> m_load_finished;
    std::vector<std::function<void(const std::string&)>> m_navigation_refused;
};

// The application. Built, run and dropped on the main thread.
class Desktop {
public:
    // Opens the display and prepares the web context; fails with GTK's reason when there is no display.
    // Null, with nothing opened, when the start was handed to an instance already running.
    static Result<std::unique_ptr<Desktop>> build(AppHandle app, DesktopSettings settings);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Once the loop runs: creates the windows, runs the setup hook, `on_running` (for the test build's
    // driver) and the Ready event; then runs until the last window has closed, and delivers Exit. SIGTERM,
    // SIGHUP and SIGINT close every window meanwhile, and so end it the same way.
    void run(std::function<void(Desktop&)> on_running = {});

    const AppHandle& app() const { return m_app; }
    WebWindow* window(std::string_view label) const;
    // Null when the settings asked for none.
    WindowStateKeeper* window_state() const { return m_window_state.get(); }
    // Every event goes to every open window, on the main thread.
    void emit(std::string_view name, const Json& payload);
    // A function that, called on the main thread, calls its argument there once every open window has drawn
    // a frame of its page after everything sent to it before the call (at once when none is open). It may be
    // kept past the desktop's end: it then drops its argument unrun.
    std::function<void(std::function<void()> drawn)> frame_waiter() const;

private:
    friend class WebWindow;
    Desktop(AppHandle app, DesktopSettings settings);
    void start(const std::function<void(Desktop&)>& on_running);
    void window_closed();
    void watch_ending_signals();
    void end_by_signal();

    AppHandle m_app;
    DesktopSettings m_settings;
    WebKitWebContext* m_context = nullptr; // owned
    std::unique_ptr<SingleInstanceGuard> m_instance;
    // Outlives the windows, which save their state through it as they are destroyed.
    std::unique_ptr<WindowStateKeeper> m_window_state;
    // What posted work holds to find the desktop; cleared when it goes. Read on the main thread only.
    std::shared_ptr<Desktop*> m_self = std::make_shared<Desktop*>(this);
    std::vector<std::unique_ptr<WebWindow>> m_windows;
    bool m_started = false;
    std::vector<guint> m_signal_sources; // SIGTERM, SIGHUP and SIGINT, watched while the loop runs
};

} // namespace ulvenard::framework::gtk
