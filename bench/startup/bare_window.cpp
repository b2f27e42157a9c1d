// The floor of the start-up benchmark: a bare WebKitGTK window that serves one page and one module from
// memory on a custom scheme and answers one command through a script-message handler with reply. It
// prints ANSWERED and the document's time origin (milliseconds since the epoch) once the page has had its
// answer, then PAINTED and the moment of its first contentful paint from that origin (0 when none came within
// two seconds), then waits to be ended.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

const char* PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title>"
    "<script type=\"module\" src=\"/page.js\"></script></head><body><p>floor</p></body></html>";
const char* MODULE = "document.body.append(document.createElement('div'));";
const char* ASK = "await window.webkit.messageHandlers.floor.postMessage('patch_notes');"
                  "return performance.timeOrigin;";
const char* PAINT =
    "const paint = () => performance.getEntriesByName('first-contentful-paint')[0]?.startTime;"
    "return paint() ?? await new Promise((resolve) => {"
    "  new PerformanceObserver(() => paint() && resolve(paint())).observe({type: 'paint'});"
    "  setTimeout(() => resolve(0), 2000);"
    "});";

void painted(GObject* view, GAsyncResult* result, gpointer) {
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    std::printf("PAINTED %.3f\n", value != nullptr ? jsc_value_to_double(value) : 0.0);
    std::fflush(stdout);
    if (value != nullptr) {
        g_object_unref(value);
    }
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    bool page = std::strcmp(path, "/page.js") != 0;
    const char* body = page ? PAGE : MODULE;
    GInputStream* stream =
        g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(body)),
                                     page ? "text/html" : "text/javascript");
    g_object_unref(stream);
}

gboolean answer(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(value), "{\"ok\":true,\"value\":[]}");
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
}

void answered(GObject* view, GAsyncResult* result, gpointer window) {
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value != nullptr) {
        std::printf("ANSWERED %.3f\n", jsc_value_to_double(value));
    } else {
        std::puts("FAILED");
    }
    std::fflush(stdout);
    if (value != nullptr) {
        g_object_unref(value);
        webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), PAINT, -1, nullptr, nullptr,
                                                       nullptr, nullptr, painted, nullptr);
    }
    // Stays open until the benchmark has measured it; it ends the program with SIGTERM.
    (void)window;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
    if (event == WEBKIT_LOAD_FINISHED) {
        webkit_web_view_call_async_javascript_function(view, ASK, -1, nullptr, nullptr, nullptr, nullptr,
                                                       answered, window);
    }
}

} // namespace

int main() {
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floor", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::floor", G_CALLBACK(answer), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 990, 740);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), window);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
