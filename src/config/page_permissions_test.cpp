/*
 * Checks the page authority and the catalogue. The page in main may listen and unlisten to events
 * from local content, while every other command, window label or context is refused. The tests
 * also pin the catalogue's layout, the single grant per command and the refusal text.
 */
#include "config/page_permissions.hpp"

#include <gtest/gtest.h>

namespace ulvenard::config {
namespace {

TEST(PagePermissions, PageInMainMaySubscribeToEvents) {
    Authority authority = page_authority();
    // Both commands come from the core default set that page_authority grants.
    EXPECT_TRUE(authority.allows("events:listen", "main", ExecutionContext::Local));
    EXPECT_TRUE(authority.allows("events:unlisten", "main", ExecutionContext::Local));
}

TEST(PagePermissions, EverythingElseIsRefused) {
    Authority authority = page_authority();
    struct Case {
        std::string command;
        std::string window;
        ExecutionContext context;
    };
    // Covers a remote context, other and empty window labels, and command names that differ by
    // case or a trailing space. It also covers uncatalogued framework commands, a launcher command
    // without a group, and the empty name.
    const std::vector<Case> cases = {
        {"events:listen", "main", ExecutionContext::Remote},
        {"events:listen", "other", ExecutionContext::Local},
        {"events:listen", "Main", ExecutionContext::Local},
        {"events:listen", "", ExecutionContext::Local},
        {"events:Listen", "main", ExecutionContext::Local},
        {"events:listen ", "main", ExecutionContext::Local},
        {"events:emit", "main", ExecutionContext::Local},
        {"dialog:open", "main", ExecutionContext::Local},
        {"dialog:message", "main", ExecutionContext::Local},
        {"updater:check", "main", ExecutionContext::Local},
        {"window-state:save_window_state", "main", ExecutionContext::Local},
        {"windows:set_size", "main", ExecutionContext::Local},
        {"windows:close", "main", ExecutionContext::Local},
        {"launcher_status", "main", ExecutionContext::Local},
        {"", "main", ExecutionContext::Local},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " in " + c.window);
        EXPECT_FALSE(authority.allows(c.command, c.window, c.context));
    }
}

TEST(PagePermissions, CatalogueHoldsAnAllowAndADenyPerCommand) {
    std::vector<CatalogueEntry> catalogue = permission_catalogue();
    ASSERT_EQ(catalogue.size(), 2u);
    EXPECT_EQ(catalogue[0].name, "core");
    // The core holds only a default set; the permissions themselves live in its groups.
    EXPECT_TRUE(catalogue[0].permissions.empty());
    EXPECT_EQ(catalogue[0].default_set,
              (std::vector<std::string>{"events:allow-listen", "events:allow-unlisten"}));

    const CatalogueEntry& events = catalogue[1];
    EXPECT_EQ(events.name, "events");
    EXPECT_EQ(events.default_set, catalogue[0].default_set);
    // Two commands, each with one allowing and one denying permission.
    ASSERT_EQ(events.permissions.size(), 4u);
    struct Case {
        std::string identifier;
        std::vector<std::string> allow;
        std::vector<std::string> deny;
    };
    const std::vector<Case> cases = {{"events:allow-listen", {"events:listen"}, {}},
                                     {"events:allow-unlisten", {"events:unlisten"}, {}},
                                     {"events:deny-listen", {}, {"events:listen"}},
                                     {"events:deny-unlisten", {}, {"events:unlisten"}}};
    // Compared by index because group_entry adds all allowing permissions before the denying ones.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].identifier);
        EXPECT_EQ(events.permissions[i].identifier, cases[i].identifier);
        EXPECT_EQ(events.permissions[i].allow, cases[i].allow);
        EXPECT_EQ(events.permissions[i].deny, cases[i].deny);
    }
}

TEST(PagePermissions, GrantsAreForMainAndLocalContentOnly) {
    Authority authority = page_authority();
    // Two grants, events:listen and events:unlisten, one for each identifier in the core default
    // set.
    ASSERT_EQ(authority.grants().size(), 2u);
    for (const auto& [command, grants] : authority.grants()) {
        SCOPED_TRACE(command);
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].context, ExecutionContext::Local);
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
        // No grant names a webview; allows checks only context and window.
        EXPECT_TRUE(grants[0].webviews.empty());
    }
}

TEST(PagePermissions, RefusalNamesTheCommandAndWindow) {
    // The text is built from the command and window alone, so it fits any refused call.
    EXPECT_EQ(
        access_denied_error("dialog:open", "main"),
        "Command dialog:open not allowed on window \"main\": it is not granted to the launcher's page.");
}

} // namespace
} // namespace ulvenard::config
