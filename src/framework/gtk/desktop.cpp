#include "framework/gtk/desktop.hpp"

#include "framework/errors.hpp"
#include "framework/gtk/bridge.hpp"
#include "framework/gtk/dialogs.hpp"
#include "framework/gtk/gobject_ptr.hpp"
#include "framework/gtk/main_thread.hpp"

#include <glib-unix.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cmath>
#include <csignal>
#include <iostream>
#include <vector>

namespace ulvenard::framework::gtk {
namespace {

// A reply the page waits for. WebKit objects are released on the main thread only, wherever the last owner
// lets go.
class PendingReply {
public:
    explicit PendingReply(WebKitScriptMessageReply* reply)
        : m_reply(webkit_script_message_reply_ref(reply)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        WebKitScriptMessageReply* reply = m_reply;
        auto release = [reply] { webkit_script_message_reply_unref(reply); };
        if (on_main_thread()) {
            release();
        } else {
            main_thread_poster()(release);
        }
    }

    // The envelope goes as JSON text, parsed by the bridge in the page: a value built here would reach the
    // page with its object keys reordered and a "__proto__" member turned into the prototype. It travels as
    // the text of the engine's error reply, the one reply made of plain text: a script value would have to
    // belong to the script context the engine reads replies in when this one is sent, and the engine drops
    // that context after some idle seconds and makes a new one, so a value made in the message's context
    // for an answer that comes late is read in another one (and its memory freed by the wrong owner).
    void complete(const Reply& reply) const {
        std::string text = envelope_text(reply);
        webkit_script_message_reply_return_error_message(m_reply, text.c_str());
    }

private:
    WebKitScriptMessageReply* m_reply;
};

// Answers on the main thread: at once when the answer is given there, else posted to it.
ReplyCallback reply_on_main_thread(std::shared_ptr<PendingReply> pending) {
    return [pending = std::move(pending)](Reply reply) mutable {
        std::shared_ptr<PendingReply> owned = std::move(pending);
        if (!owned) {
            return;
        }
        if (on_main_thread()) {
            owned->complete(reply);
            return;
        }
        main_thread_poster()([owned = std::move(owned), reply = std::move(reply)]() mutable {
            owned->complete(reply);
            owned.reset();
        });
    };
}

struct ScriptDone {
    std::function<void(Result<std::string>)> done;
};

void on_script_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptDone> script(static_cast<ScriptDone*>(data));
    GErrorPtr error;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out());
    if (value == nullptr) {
        script->done(fail(error ? std::string(error.message()) : std::string("The script failed.")));
        return;
    }
    auto owned = GObjectPtr<JSCValue>::adopt(value);
    if (jsc_value_is_undefined(value)) {
        script->done(std::string("null"));
        return;
    }
    GText json(jsc_value_to_json(value, 0));
    script->done(std::string(json ? json.get() : "null"));
}

// Calls `painted` once `widget`'s window has painted a frame after now: what the page has drawn reaches the
// screen only with a paint of the window that shows it, and on a busy machine that paint can come seconds
// later. Dropped unrun when the window goes first, or when it is not realized and so paints nothing.
void after_window_paint(GtkWidget* widget, std::function<void()> painted) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    if (clock == nullptr) {
        return;
    }
    struct Paint {
        gulong handler = 0;
        std::function<void()> painted;
    };
    auto* paint = new Paint{0, std::move(painted)};
    auto on_after_paint = +[](GdkFrameClock* source, gpointer data) {
        auto* pending = static_cast<Paint*>(data);
        std::function<void()> painted = std::move(pending->painted);
        // Frees `pending` through the destroy notice.
        g_signal_handler_disconnect(source, pending->handler);
        painted();
    };
    // The clock's end, with the window's, frees the notice unrun.
    paint->handler = g_signal_connect_data(
        clock, "after-paint", G_CALLBACK(on_after_paint), paint,
        [](gpointer data, GClosure*) { delete static_cast<Paint*>(data); }, GConnectFlags(0));
    gtk_widget_queue_draw(widget);
}

// The editing items a text field keeps in its menu; everything else the engine offers (navigation, saving,
// opening in a new window, spelling, input methods, selecting all) is the browser's, not the launcher's.
bool is_kept_editing_item(WebKitContextMenuItem* item) {
    switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        return true;
    default:
        return false;
    }
}

// The engine's own menu shows only in a text field, and there with nothing but cut, copy and paste, or
// over selected text, and there with copy alone; a right click, Shift+F10 or the menu key anywhere else
// opens nothing.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer) {
    bool editable = webkit_hit_test_result_context_is_editable(hit);
    if (!editable && !webkit_hit_test_result_context_is_selection(hit)) {
        return TRUE;
    }
    std::vector<WebKitContextMenuItem*> dropped;
    for (GList* entry = webkit_context_menu_get_items(menu); entry != nullptr; entry = entry->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
        bool kept = editable
                        ? is_kept_editing_item(item)
                        : webkit_context_menu_item_get_stock_action(item) == WEBKIT_CONTEXT_MENU_ACTION_COPY;
        if (!kept) {
            dropped.push_back(item);
        }
    }
    for (WebKitContextMenuItem* item : dropped) {
        webkit_context_menu_remove(menu, item);
    }
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// The pointer's back and forward buttons would walk the web view's history; the page has none to walk.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
    constexpr guint BACK_BUTTON = 8;
    constexpr guint FORWARD_BUTTON = 9;
    return event->button == BACK_BUTTON || event->button == FORWARD_BUTTON ? TRUE : FALSE;
}

// The launcher never saves anything through its web view: a download the page or the engine starts is
// cancelled before it writes a byte.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

void set_icon(GtkWindow* window, std::span<const unsigned char> png) {
    if (png.empty()) {
        return;
    }
    auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new());
    // An icon that cannot be read is no error: the window then has no icon of its own.
    bool read = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    if (read && closed) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
        if (pixbuf != nullptr) {
            gtk_window_set_icon(window, pixbuf);
        }
    }
}

// Asks for the dark variant of the theme before GTK has read any. GTK reads its theme when it makes its
// settings and reads it again whenever this preference changes, so setting it on made settings would
// parse the light theme and then the whole dark one, tens of milliseconds of the main thread before the
// first window can start its page. Made with the preference as their default, the settings read only the
// dark one; where a settings file of the user's turned it off, it is turned back on the slow way.
void prefer_dark_theme() {
    constexpr const char* PREFER_DARK = "gtk-application-prefer-dark-theme";
    auto* settings_class = static_cast<GObjectClass*>(g_type_class_ref(GTK_TYPE_SETTINGS));
    GParamSpec* preference = g_object_class_find_property(settings_class, PREFER_DARK);
    if (preference != nullptr && G_IS_PARAM_SPEC_BOOLEAN(preference)) {
        G_PARAM_SPEC_BOOLEAN(preference)->default_value = TRUE;
    }
    g_type_class_unref(settings_class);
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    g_object_get(settings, PREFER_DARK, &dark, nullptr);
    if (!dark) {
        g_object_set(settings, PREFER_DARK, TRUE, nullptr);
    }
}

// Fills the window itself, under the web view and around it while it has no size yet, with the colour.
void set_window_fill(GtkWindow* window, const GdkRGBA& colour) {
    GText text(gdk_rgba_to_string(&colour));
    std::string css = std::string("window { background-color: ") + text.get() + "; background-image: none; }";
    auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), static_cast<gssize>(css.size()), nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The engine draws the page at the desktop's text setting: one CSS pixel is this many logical pixels (1.5
// with a text setting of 150%). GDK's screen resolution carries that setting (96 at 100%, GDK_DPI_SCALE and
// the desktop's text scaling included), and it is what the engine reads.
double page_zoom(GdkScreen* screen) {
    constexpr double PLAIN_DPI = 96.0;
    double resolution = screen != nullptr ? gdk_screen_get_resolution(screen) : -1.0;
    return resolution > 0 ? resolution / PLAIN_DPI : 1.0;
}

// The part of the screen that windows may use, on the monitor that shows the window (the first monitor
// before it is shown anywhere).
std::optional<GdkRectangle> work_area(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor* monitor = shown != nullptr ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
    if (monitor == nullptr) {
        monitor = gdk_display_get_primary_monitor(display);
    }
    if (monitor == nullptr) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) {
        return std::nullopt;
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return area.width > 0 && area.height > 0 ? std::optional(area) : std::nullopt;
}

// A page whose web process ends again this soon after the last end is not loaded a third time: whatever
// ends it (a fault in the engine, too little memory) would only end it again.
constexpr auto REPEATED_PROCESS_END = std::chrono::seconds(20);

std::string page_lost_text(WebKitWebProcessTerminationReason reason) {
    std::string cause = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "stopped";
    return "The launcher's page " + cause +
           " twice in a row, so it was not loaded again. Close the launcher and start it again.";
}

} // namespace

// ---- WebWindow ----

WebWindow::WebWindow(Desktop& desktop, WindowSpec window_spec)
    : m_desktop(desktop), m_spec(std::move(window_spec)) {}

WebWindow::~WebWindow() {
    if (m_window != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(m_window));
    }
}

std::string WebWindow::uri() const {
    if (m_view == nullptr) {
        return {};
    }
    const char* uri = webkit_web_view_get_uri(m_view);
    return uri != nullptr ? uri : "";
}

void WebWindow::create(WebKitWebContext* context, std::span<const unsigned char> icon_png,
                       const std::optional<std::string>& background) {
    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(m_window, m_spec.title.c_str());
    set_window_label(m_window, m_spec.label);
    gtk_window_set_default_size(m_window, m_spec.width, m_spec.height);
    apply_size_limits();
    for (GObject* source :
         {G_OBJECT(gtk_widget_get_screen(GTK_WIDGET(m_window))), G_OBJECT(gtk_settings_get_default())}) {
        const char* signal = GDK_IS_SCREEN(source) ? "notify::resolution" : "notify::gtk-xft-dpi";
        m_text_setting_watches.emplace_back(
            source, g_signal_connect(source, signal, G_CALLBACK(on_text_setting_changed), this));
    }
    gtk_window_set_resizable(m_window, m_spec.resizable);
    gtk_window_set_deletable(m_window, m_spec.closable);
    gtk_window_set_decorated(m_window, m_spec.decorations);
    gtk_window_set_keep_above(m_window, m_spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(m_window, m_spec.skip_taskbar);
    gtk_window_set_focus_on_map(m_window, m_spec.focus);
    if (m_spec.centered) {
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    }

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The bridge goes only into the top frame of the app's own pages; the handler itself still checks the
    // origin of every call, since any page can post to it.
    std::string origin_pattern = std::string(APP_ORIGIN) + "/*";
    const char* allow[] = {origin_pattern.c_str(), nullptr};
    std::string script_text(bridge_script());
    WebKitUserScript* script =
        webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    std::string handler(BRIDGE_HANDLER);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), this);

    {
#if defined(__SANITIZE_ADDRESS__)
        // What the engine makes while it builds a view it keeps in a cycle of its own that no memory the
        // leak checker scans reaches, so a sanitized build would report it at exit. Only this one library
        // call is exempt: what the launcher allocates around it is still checked.
        __lsan::ScopedDisabler engine_allocations;
#endif
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", manager, nullptr));
    }
    g_object_unref(manager);
    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    GdkRGBA fill;
    if (background && gdk_rgba_parse(&fill, background->c_str())) {
        // Both before the window is shown: the web view paints this until the page's first frame, and the
        // window shows it before the web view has drawn at all.
        webkit_web_view_set_background_color(m_view, &fill);
        set_window_fill(m_window, fill);
    }
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // Nothing dropped on the window reaches the page: a dropped file would otherwise be opened in it.
    gtk_drag_dest_unset(GTK_WIDGET(m_view));

    // The line that stands in for a page that cannot be shown any more is a native one: it needs no web
    // process of its own.
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    m_page_lost = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(m_page_lost), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(m_page_lost), 60);
    gtk_label_set_selectable(GTK_LABEL(m_page_lost), TRUE);
    gtk_widget_set_margin_start(m_page_lost, 24);
    gtk_widget_set_margin_end(m_page_lost, 24);
    gtk_widget_set_no_show_all(m_page_lost, TRUE);
    gtk_box_pack_start(GTK_BOX(column), m_page_lost, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), column);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    if (m_spec.maximized) {
        gtk_window_maximize(m_window);
    }
    if (m_spec.fullscreen) {
        gtk_window_fullscreen(m_window);
    }
    // The page is asked for first: the web view's processes take far longer to start than the icon and the
    // saved window state take to read, so those two happen meanwhile, still before the window shows.
    load(m_spec.first_page);
    set_icon(m_window, icon_png);
    if (m_desktop.m_window_state) {
        m_desktop.m_window_state->attach(m_window, m_spec.label);
    }
    if (m_spec.visible) {
        gtk_widget_show_all(GTK_WIDGET(m_window));
        if (m_spec.focus) {
            gtk_window_present(m_window);
        }
    }
}

void WebWindow::load(std::string uri) {
    if (m_view == nullptr) {
        return;
    }
    m_allowed_uri = std::move(uri);
    webkit_web_view_load_uri(m_view, m_allowed_uri.c_str());
}

void WebWindow::on_load_finished(std::function<void()> callback) {
    m_load_finished.push_back(std::move(callback));
}

void WebWindow::on_navigation_refused(std::function<void(const std::string& uri)> callback) {
    m_navigation_refused.push_back(std::move(callback));
}

void WebWindow::run_script(const std::string& body, std::function<void(Result<std::string>)> done) {
    if (m_view == nullptr) {
        done(fail("The window is closed."));
        return;
    }
    webkit_web_view_call_async_javascript_function(m_view, body.c_str(), static_cast<gssize>(body.size()),
                                                   nullptr, nullptr, nullptr, nullptr, on_script_finished,
                                                   new ScriptDone{std::move(done)});
}

void WebWindow::deliver_event(std::string_view name, const Json& payload) {
    if (m_view == nullptr || !is_app_origin(uri())) {
        return;
    }
    std::string event(name);
    std::string payload_text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "event", "s", event.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", payload_text.c_str());
    GVariant* values = g_variant_ref_sink(g_variant_dict_end(&arguments));
    std::string script(event_delivery_script());
    webkit_web_view_call_async_javascript_function(m_view, script.c_str(), static_cast<gssize>(script.size()),
                                                   values, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(values);
}

void WebWindow::close() {
    if (m_window != nullptr) {
        gtk_window_close(m_window);
    }
}

void WebWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Only the app's own page may call. A message from any other page is neither dispatched nor
    // answered by the launcher (WebKit settles its promise with undefined).
    if (!is_app_origin(uri())) {
        return;
    }
    auto pending = std::make_shared<PendingReply>(reply);
    if (!jsc_value_is_string(value)) {
        pending->complete(Reply::error(std::string(CALL_UNREADABLE)));
        return;
    }
    GText text(jsc_value_to_string(value));
    Result<BridgeMessage> message = read_bridge_message(text.get());
    if (!message) {
        pending->complete(Reply::error(message.error()));
        return;
    }
    CommandCall call(std::move(message->command), std::move(message->args), reply_on_main_thread(pending));
    pending.reset();

    if (!is_framework_command(call.name())) {
        deliver_command(m_desktop.m_settings.commands, m_desktop.m_app, std::move(call));
        return;
    }
    const FrameworkAccess& access = m_desktop.m_settings.access;
    if (!access.allows || !access.allows(call.name(), label())) {
        call.reject(access.refusal ? access.refusal(call.name(), label())
                                   : command_not_found_error(call.name()));
        return;
    }
    if (call.name() == EVENTS_LISTEN || call.name() == EVENTS_UNLISTEN) {
        // Events go to every window and the page keeps its own handlers, so there is nothing to record
        // here beyond checking the name.
        Result<void> checked = check_event_name(call.name(), call.args());
        checked ? call.resolve(nullptr) : call.reject(checked.error());
        return;
    }
    call.reject(command_not_found_error(call.name()));
}

bool WebWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view uri = target != nullptr ? target : "";
        if (is_app_origin(uri) || (!m_allowed_uri.empty() && uri == m_allowed_uri)) {
            webkit_policy_decision_use(decision);
        } else {
            refused(decision, uri);
        }
        return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        refused(decision, target != nullptr ? target : "");
        return true;
    }
    default:
        return false;
    }
}

void WebWindow::refused(WebKitPolicyDecision* decision, std::string_view uri) {
    webkit_policy_decision_ignore(decision);
    std::string target(uri);
    std::vector<std::function<void(const std::string&)>> callbacks = m_navigation_refused;
    for (const auto& callback : callbacks) {
        callback(target);
    }
}

std::string WebWindow::page_lost_line() const {
    if (m_page_lost == nullptr || !gtk_widget_get_visible(m_page_lost)) {
        return {};
    }
    return gtk_label_get_text(GTK_LABEL(m_page_lost));
}

// The smallest size is the configured one in the page's own pixels, so the page's layout for its narrowest
// window holds at any text setting; never below the configured logical size, and never more than the screen
// can show, since a window larger than the screen could not be seen whole at all.
void WebWindow::apply_size_limits() {
    GdkGeometry geometry{};
    int hints = 0;
    if (m_spec.min_width || m_spec.min_height) {
        double zoom = std::max(1.0, page_zoom(gtk_widget_get_screen(GTK_WIDGET(m_window))));
        geometry.min_width = static_cast<int>(std::ceil(m_spec.min_width.value_or(0) * zoom));
        geometry.min_height = static_cast<int>(std::ceil(m_spec.min_height.value_or(0) * zoom));
        if (std::optional<GdkRectangle> area = work_area(m_window)) {
            geometry.min_width =
                std::max(m_spec.min_width.value_or(0), std::min(geometry.min_width, area->width));
            geometry.min_height =
                std::max(m_spec.min_height.value_or(0), std::min(geometry.min_height, area->height));
        }
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (m_spec.max_width || m_spec.max_height) {
        geometry.max_width = m_spec.max_width.value_or(G_MAXINT);
        geometry.max_height = m_spec.max_height.value_or(G_MAXINT);
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) {
        gtk_window_set_geometry_hints(m_window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
}

// The page is the whole interface, and its start-up asks the native side for everything it shows, so a page
// loaded again after its web process ended (a fault in the engine, the out-of-memory killer) is the
// launcher as it was; the native side never stopped. Calls the old page left unanswered are still answered
// when their work ends, to a process that no longer listens, which the engine drops.
void WebWindow::web_process_ended(WebKitWebProcessTerminationReason reason) {
    auto now = std::chrono::steady_clock::now();
    bool again = m_last_process_end && now - *m_last_process_end < REPEATED_PROCESS_END;
    m_last_process_end = now;
    if (again) {
        show_page_lost(reason);
        return;
    }
    load(m_spec.first_page);
}

void WebWindow::show_page_lost(WebKitWebProcessTerminationReason reason) {
    std::string text = page_lost_text(reason);
    std::cerr << text << std::endl;
    gtk_label_set_text(GTK_LABEL(m_page_lost), text.c_str());
    gtk_widget_hide(GTK_WIDGET(m_view));
    gtk_widget_show(m_page_lost);
}

void WebWindow::finished_loading() {
    // A callback may add another; run the ones present now.
    std::vector<std::function<void()>> callbacks = m_load_finished;
    for (const auto& callback : callbacks) {
        callback();
    }
}

void WebWindow::destroyed() {
    for (auto [source, handler] : m_text_setting_watches) {
        g_signal_handler_disconnect(source, handler);
    }
    m_text_setting_watches.clear();
    m_window = nullptr;
    m_page_lost = nullptr;
    m_view = nullptr;
    m_desktop.window_closed();
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
    static_cast<WebWindow*>(self)->handle_message(value, reply);
    return TRUE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<WebWindow*>(self)->decide_policy(decision, type) ? TRUE : FALSE;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_FINISHED) {
        static_cast<WebWindow*>(self)->finished_loading();
    }
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
    static_cast<WebWindow*>(self)->destroyed();
}

void WebWindow::on_text_setting_changed(GObject*, GParamSpec*, gpointer self) {
    static_cast<WebWindow*>(self)->apply_size_limits();
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self) {
    static_cast<WebWindow*>(self)->web_process_ended(reason);
}

// ---- Desktop ----

Desktop::Desktop(AppHandle app, DesktopSettings settings)
    : m_app(std::move(app)), m_settings(std::move(settings)) {}

Desktop::~Desktop() {
    for (guint source : m_signal_sources) {
        g_source_remove(source);
    }
    m_instance.reset();
    *m_self = nullptr;
    m_app.set_emitter({});
    for (auto& window : m_windows) {
        if (window->is_open()) {
            gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
        }
    }
    m_windows.clear();
    if (m_context != nullptr) {
        g_object_unref(m_context);
    }
}

Result<std::unique_ptr<Desktop>> Desktop::build(AppHandle app, DesktopSettings settings) {
    claim_main_thread();
    if (!settings.program_name.empty()) {
        g_set_prgname(settings.program_name.c_str());
    }
    if (!settings.application_name.empty()) {
        g_set_application_name(settings.application_name.c_str());
    }
    std::unique_ptr<SingleInstanceGuard> instance;
    if (settings.on_second_start) {
        // A guard that cannot be set up (no private folder for it) costs only the single instance; the
        // launcher says so and still starts.
        Result<InstanceClaim> claimed = claim_single_instance(settings.program_name);
        if (!claimed) {
            // Nothing is harmed by a second window: library operations keep each other out across
            // processes, and every working folder is locked by its owner.
            std::cerr << "Starting without the single-instance guard: " << claimed.error() << std::endl;
        }
        if (claimed && std::holds_alternative<HandOver>(*claimed)) {
            return std::unique_ptr<Desktop>();
        }
        if (claimed) {
            instance = std::move(std::get<std::unique_ptr<SingleInstanceGuard>>(*claimed));
        }
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return fail(std::string("cannot open the display") +
                    (display != nullptr ? std::string(" ") + display : ""));
    }
    if (settings.prefer_dark_theme) {
        prefer_dark_theme();
    }
    std::unique_ptr<Desktop> desktop(new Desktop(std::move(app), std::move(settings)));

    WebKitWebsiteDataManager* data = nullptr;
    if (desktop->m_settings.data_folder && desktop->m_settings.cache_folder) {
        std::string data_folder = desktop->m_settings.data_folder->string();
        std::string cache_folder = desktop->m_settings.cache_folder->string();
        data = WEBKIT_WEBSITE_DATA_MANAGER(
            g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_folder.c_str(),
                         "base-cache-directory", cache_folder.c_str(), nullptr));
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    desktop->m_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The page comes from memory: a browser-sized memory cache would only hold a second copy of it.
    webkit_web_context_set_cache_model(desktop->m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_app_scheme(desktop->m_context, desktop->m_settings.serve_page);
    g_signal_connect(desktop->m_context, "download-started", G_CALLBACK(on_download_started), nullptr);
    if (desktop->m_settings.window_state) {
        if (auto file = default_window_state_file(desktop->m_settings.program_name)) {
            desktop->m_window_state =
                std::make_unique<WindowStateKeeper>(*file, *desktop->m_settings.window_state);
        }
    }

    UiPoster post = main_thread_poster();
    if (instance) {
        desktop->m_instance = std::move(instance);
        // The second process is let go once the running one has handled it, or when this one has ended.
        desktop->m_instance->listen(
            [self = desktop->m_self, post](SecondStart start, std::function<void()> done) {
                post([self, start = std::move(start), done = std::move(done)] {
                    if (*self != nullptr && (*self)->m_settings.on_second_start) {
                        (*self)->m_settings.on_second_start(**self, start);
                    }
                    done();
                });
            });
    }
    // Bodies emit from their own threads; the windows are touched on the main thread only, and an event
    // still queued when the desktop has gone is dropped there.
    desktop->m_app.set_emitter([self = desktop->m_self, post](std::string_view name, const Json& payload) {
        post([self, name = std::string(name), payload] {
            if (*self != nullptr) {
                (*self)->emit(name, payload);
            }
        });
    });
    return desktop;
}

void Desktop::run(std::function<void(Desktop&)> on_running) {
    if (!m_settings.windows.empty()) {
        watch_ending_signals();
        struct Start {
            Desktop* desktop;
            std::function<void(Desktop&)> on_running;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* start = static_cast<Start*>(data);
                start->desktop->start(start->on_running);
                return G_SOURCE_REMOVE;
            },
            new Start{this, std::move(on_running)}, [](gpointer data) { delete static_cast<Start*>(data); });
        gtk_main();
    }
    if (m_settings.on_run_event) {
        m_settings.on_run_event(m_app, RunEvent::Exit);
    }
}

// A logout, a shutdown, a closed terminal or Ctrl+C end the launcher the way closing its windows does, so
// the window state is saved and the exit event runs with its own limits. GLib turns each signal into an
// event of the loop, so nothing runs inside the signal handler itself.
void Desktop::watch_ending_signals() {
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        // A signal the launcher was started with ignored stays ignored: `nohup` ignores SIGHUP so that a
        // closed terminal leaves the program running, and a shell does the same with SIGINT for a program
        // started in the background.
        struct sigaction inherited {};
        if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        m_signal_sources.push_back(g_unix_signal_add(
            signal,
            [](gpointer self) -> gboolean {
                static_cast<Desktop*>(self)->end_by_signal();
                return G_SOURCE_CONTINUE;
            },
            this));
    }
}

void Desktop::end_by_signal() {
    if (!m_started) {
        // The windows were not made yet: there is nothing to save, only the loop to leave.
        if (gtk_main_level() > 0) {
            gtk_main_quit();
        }
        return;
    }
    // Destroyed rather than asked to close, so no handler can keep the window open; each saves its state
    // as it goes, and the last one ends the loop.
    for (const auto& window : m_windows) {
        if (window->is_open()) {
            gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
        }
    }
}

void Desktop::start(const std::function<void(Desktop&)>& on_running) {
    m_started = true;
    for (const WindowSpec& window_spec : m_settings.windows) {
        m_windows.push_back(std::make_unique<WebWindow>(*this, window_spec));
        m_windows.back()->create(m_context, m_settings.icon_png, m_settings.background);
    }
    if (m_settings.setup) {
        m_settings.setup(m_app);
    }
    if (on_running) {
        on_running(*this);
    }
    if (m_settings.on_run_event) {
        m_settings.on_run_event(m_app, RunEvent::Ready);
    }
    window_closed();
}

WebWindow* Desktop::window(std::string_view label) const {
    for (const auto& window : m_windows) {
        if (window->label() == label && window->is_open()) {
            return window.get();
        }
    }
    return nullptr;
}

void Desktop::emit(std::string_view name, const Json& payload) {
    for (const auto& window : m_windows) {
        window->deliver_event(name, payload);
    }
}

std::function<void(std::function<void()>)> Desktop::frame_waiter() const {
    return [self = m_self](std::function<void()> drawn) {
        if (*self == nullptr) {
            return;
        }
        std::vector<WebWindow*> open;
        for (const auto& window : (*self)->m_windows) {
            if (window->is_open()) {
                open.push_back(window.get());
            }
        }
        if (open.empty()) {
            drawn();
            return;
        }
        auto remaining = std::make_shared<std::size_t>(open.size());
        auto shared = std::make_shared<std::function<void()>>(std::move(drawn));
        for (WebWindow* window : open) {
            // A script runs after every script and event sent to the page before it; the second animation
            // frame comes only once the first, which shows what those changed, has been drawn by the page,
            // and the window's own paint after that puts it on screen. A page that is not shown draws
            // nothing, and one that could not run the script has drawn nothing: the caller's own limit
            // ends its wait.
            std::shared_ptr<GtkWidget> widget(GTK_WIDGET(g_object_ref(window->gtk_window())), g_object_unref);
            window->run_script("await new Promise((resolve) => requestAnimationFrame(() => "
                               "requestAnimationFrame(resolve))); return true;",
                               [remaining, shared, widget](Result<std::string> answer) {
                                   if (!answer || *answer != "true") {
                                       return;
                                   }
                                   after_window_paint(widget.get(), [remaining, shared] {
                                       if (--*remaining == 0) {
                                           (*shared)();
                                       }
                                   });
                               });
        }
    };
}

void Desktop::window_closed() {
    bool any_open =
        std::any_of(m_windows.begin(), m_windows.end(), [](const auto& w) { return w->is_open(); });
    // Quitting when no loop runs would print a critical.
    if (m_started && !any_open && gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

} // namespace ulvenard::framework::gtk
