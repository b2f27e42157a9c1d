/*
 * Answers app-scheme requests from an in-memory PageServer. serve sends an empty 404 when the URI
 * is not the app origin or the server has no file for the path. Otherwise respond moves the file's
 * bytes into a GBytes, wraps them in a memory stream, and finishes the request with status,
 * content type and headers.
 */
#include "framework/gtk/page_scheme.hpp"

#include "framework/gtk/bridge.hpp"
#include "framework/gtk/gobject_ptr.hpp"

#include <libsoup/soup.h>

namespace ulvenard::framework::gtk {
namespace {

void respond(WebKitURISchemeRequest* request, int status, const char* reason, ServedFile file) {
    // Moving the string to the heap lets the GBytes use its buffer without a copy; the free
    // function deletes it once the last reference to the bytes goes.
    auto* bytes = new std::string(std::move(file.bytes));
    GBytes* data = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, bytes);
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(data));
    gint64 length = static_cast<gint64>(g_bytes_get_size(data));
    // The memory stream keeps its own reference, so the bytes stay alive after this unref for as
    // long as the stream needs them.
    g_bytes_unref(data);

    auto response =
        GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
    if (!file.content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response.get(), file.content_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : file.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const PageServer& server = *static_cast<PageServer*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (uri == nullptr || path == nullptr || !is_app_origin(uri)) {
        respond(request, 404, "Not Found", ServedFile{"", "text/plain", {}});
        return;
    }
    std::optional<ServedFile> file = server(path);
    if (!file) {
        respond(request, 404, "Not Found", ServedFile{"", "text/plain", {}});
        return;
    }
    respond(request, 200, "OK", std::move(*file));
}

} // namespace

void register_app_scheme(WebKitWebContext* context, PageServer server) {
    // WebKit holds the heap copy of the server and deletes it through the lambda when it releases
    // the registration.
    webkit_web_context_register_uri_scheme(context, "app", serve, new PageServer(std::move(server)),
                                           [](gpointer data) { delete static_cast<PageServer*>(data); });
}

} // namespace ulvenard::framework::gtk
