/*
 * Builds the framework's permission catalogue and derives from it the grants that Authority
 * answers from. page_authority resolves each identifier of the core default set to its catalogue
 * permission. It grants each command that permission allows to the window main, for local content
 * only. allows then refuses any command, window or context without a matching grant.
 */
#include "config/page_permissions.hpp"

#include <algorithm>

namespace ulvenard::config {
namespace {

// Builds a group's entry: its default set, then one allowing and one denying permission per command, all
// allowing ones first.
CatalogueEntry group_entry(std::string name, const std::vector<std::string>& commands,
                           const std::vector<std::string>& default_commands) {
    // For events with listen and unlisten this yields allow-listen, allow-unlisten, deny-listen,
    // deny-unlisten, in that order.
    CatalogueEntry entry{name, {}, {}};
    for (const std::string& command : default_commands) {
        entry.default_set.push_back(name + ":allow-" + command);
    }
    for (const std::string& command : commands) {
        entry.permissions.push_back(Permission{name + ":allow-" + command, {name + ":" + command}, {}});
    }
    for (const std::string& command : commands) {
        entry.permissions.push_back(Permission{name + ":deny-" + command, {}, {name + ":" + command}});
    }
    return entry;
}

// Searches every group linearly and returns the first permission with that identifier, or nullptr.
const Permission* find_permission(const std::vector<CatalogueEntry>& catalogue, std::string_view identifier) {
    for (const CatalogueEntry& entry : catalogue) {
        for (const Permission& permission : entry.permissions) {
            if (permission.identifier == identifier) {
                return &permission;
            }
        }
    }
    return nullptr;
}

} // namespace

Authority::Authority(std::vector<CatalogueEntry> catalogue, GrantTable grants)
    : m_catalogue(std::move(catalogue)), m_grants(std::move(grants)) {}

bool Authority::allows(std::string_view command, std::string_view window, ExecutionContext context) const {
    // The transparent std::less<> comparator lets a string_view be looked up without building a
    // string.
    auto found = m_grants.find(command);
    if (found == m_grants.end()) {
        return false;
    }
    // A grant matches only when its context and one of its window labels both agree exactly; a
    // grant with no windows matches nothing.
    return std::any_of(found->second.begin(), found->second.end(), [&](const Grant& grant) {
        return grant.context == context &&
               std::find(grant.windows.begin(), grant.windows.end(), window) != grant.windows.end();
    });
}

std::vector<CatalogueEntry> permission_catalogue() {
    std::vector<CatalogueEntry> catalogue;
    CatalogueEntry events = group_entry("events", {"listen", "unlisten"}, {"listen", "unlisten"});
    CatalogueEntry core{"core", {}, {}};
    // The core's default set is the default sets of its groups; the events group is its only one here.
    core.default_set = events.default_set;
    catalogue.push_back(std::move(core));
    catalogue.push_back(std::move(events));
    return catalogue;
}

Authority page_authority() {
    std::vector<CatalogueEntry> catalogue = permission_catalogue();
    GrantTable grants;
    // What one capability for the window `main` with the core's default set resolves to.
    for (const std::string& identifier : catalogue.front().default_set) {
        const Permission* permission = find_permission(catalogue, identifier);
        if (permission == nullptr) {
            continue;
        }
        for (const std::string& command : permission->allow) {
            // Assignment replaces any earlier grant for the same command; deny lists are not
            // consulted when building grants.
            grants[command] = {Grant{ExecutionContext::Local, {"main"}, {}}};
        }
    }
    return Authority(std::move(catalogue), std::move(grants));
}

std::string access_denied_error(std::string_view command, std::string_view window) {
    return "Command " + std::string(command) + " not allowed on window \"" + std::string(window) +
           "\": it is not granted to the launcher's page.";
}

} // namespace ulvenard::config
