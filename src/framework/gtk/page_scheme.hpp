#pragma once
// The custom scheme app://localhost/ that serves the page from memory. Only that one host answers; a path
// the page server does not know is answered 404.

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ulvenard::framework::gtk {

struct ServedFile {
    std::string bytes;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Answers one path ("/index.html"), or nothing for a path outside the page. Called on the main thread.
using PageServer = std::function<std::optional<ServedFile>(std::string_view path)>;

// Registers the scheme "app" on the context. It is deliberately not registered as local: local schemes
// lose same-origin access and the page's modules would fail to load.
void register_app_scheme(WebKitWebContext* context, PageServer server);

} // namespace ulvenard::framework::gtk
