#pragma once
// The page permissions: the catalogue of the framework's own page commands, the grants the page in the
// window `main` holds, and the authority the bridge asks before it runs any framework command. The
// launcher's own commands never pass through it; they go to the command dispatcher.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::config {

// Where a call comes from: the launcher's own embedded page, or anything else.
enum class ExecutionContext { Local, Remote };

struct Permission {
    std::string identifier; // "events:allow-listen"
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// One command group of the framework, with every permission over its commands and its default set.
struct CatalogueEntry {
    std::string name;
    std::vector<Permission> permissions;
    std::vector<std::string> default_set;
};

struct Grant {
    ExecutionContext context = ExecutionContext::Local;
    std::vector<std::string> windows; // window labels, matched exactly
    std::vector<std::string> webviews;
};

// Grants by command name ("group:command").
using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

// Immutable once built; read from whichever thread delivers the page's messages.
class Authority {
public:
    Authority() = default;
    Authority(std::vector<CatalogueEntry> catalogue, GrantTable grants);

    // Whether a framework command (named "group:command", e.g. "events:listen") may run for a page in the
    // window `window` coming from `context`. Anything not granted is refused, including names the
    // catalogue does not know.
    bool allows(std::string_view command, std::string_view window, ExecutionContext context) const;

    const std::vector<CatalogueEntry>& catalogue() const { return m_catalogue; }
    const GrantTable& grants() const { return m_grants; }

private:
    std::vector<CatalogueEntry> m_catalogue;
    GrantTable m_grants;
};

// The catalogue of the commands this framework layer has: the core, whose default set is that of its
// groups, and the events group (subscribing and unsubscribing). The dialogs, the self-update and the
// window-state keeper have no page commands at all: only the native side uses them.
std::vector<CatalogueEntry> permission_catalogue();

// The core default set granted to the page in `main`, local content only.
Authority page_authority();

// The text a refused framework command is answered with.
std::string access_denied_error(std::string_view command, std::string_view window);

} // namespace ulvenard::config
