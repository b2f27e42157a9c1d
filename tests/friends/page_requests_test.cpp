// A player's double click on a friend request's button, through the real window of the launcher's test
// build against the stand-in Friends service: the page acts once, on the row the double click began in,
// whatever row the redrawn list puts under the pointer for the second click.

#include "friends_service.hpp"
#include "launcher_driver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace ulvenard::friends_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A sign-in helper that reads its settings and prints a token: the service below takes any.
class TokenHelper {
public:
    TokenHelper() {
        auto folder = TempFolder::create(fs::temp_directory_path(), "page-requests-helper-");
        if (!folder)
            throw std::runtime_error(folder.error());
        m_folder.emplace(std::move(*folder));
        std::ofstream(program()) << "#!/bin/sh\ncat > /dev/null\nprintf 'stand-in.page.token'\n";
        fs::permissions(program(), fs::perms::owner_all);
    }
    fs::path program() const { return m_folder->path() / "helper"; }

private:
    std::optional<TempFolder> m_folder;
};

json profile(char digit, const std::string& name, const std::string& state) {
    return json{{"id", std::string(32, digit)},
                {"code", "PLAY" + std::string(4, static_cast<char>(std::toupper(digit)))},
                {"name", name},
                {"avatar", "grass"},
                {"online", false},
                {"state", state}};
}

// The service's own state: two incoming requests, Rook's above Wren's, until the page answers one.
class Requests {
public:
    CannedReply answer(const SeenRequest& seen) {
        std::lock_guard lock(m_mutex);
        if (seen.method == "GET" && seen.target.starts_with("/v1/friends?"))
            return {200, snapshot().dump()};
        if (seen.method == "GET" && seen.target == "/v1/launcher/notifications")
            return {200, json{{"unread", json::object()}, {"incoming", m_pending.size()}}.dump()};
        for (auto entry = m_pending.begin(); entry != m_pending.end(); ++entry) {
            const std::string path = "/v1/friends/" + (*entry)["id"].get<std::string>();
            if ((seen.method == "POST" && seen.target == path + "/accept") ||
                (seen.method == "DELETE" && seen.target == path)) {
                m_pending.erase(entry);
                return {200, json{{"entries", m_pending}}.dump()};
            }
        }
        if (seen.target.starts_with("/v1/friends/"))
            return {404, json{{"error", "That player is not on your list."}}.dump()};
        return {200, "{}"};
    }

private:
    json snapshot() const {
        json self{{"id", std::string(32, 'a')}, {"code", "ABCD2345"}, {"name", "Skylar"},
                  {"avatar", "moon"},           {"online", true},     {"state", ""}};
        return json{{"profile", self},
                    {"social",
                     {{"self", self},
                      {"friends", json::array()},
                      {"requests", m_pending},
                      {"catalog", json::object()}}}};
    }

    std::mutex m_mutex; // guards m_pending
    json m_pending = json::array({profile('b', "Rook", "incoming"), profile('c', "Wren", "incoming")});
};

// The requests to the friend paths, as "METHOD target".
std::vector<std::string> changes(const FriendsService& service) {
    std::vector<std::string> seen;
    for (const SeenRequest& request : service.requests()) {
        if (request.target.starts_with("/v1/friends/"))
            seen.push_back(request.method + " " + request.target);
    }
    return seen;
}

TEST(PageRequests, ADoubleClickActsOnceOnTheRowItBeganIn) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display";
    struct Case {
        std::string button;
        std::string request; // the one request the service sees
    };
    const std::string rook(32, 'b');
    const std::vector<Case> cases = {{"Accept", "POST /v1/friends/" + rook + "/accept"},
                                     {"Decline", "DELETE /v1/friends/" + rook}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        TokenHelper helper;
        FriendsService service;
        auto requests = std::make_shared<Requests>();
        service.set_handler([requests](const SeenRequest& seen) { return requests->answer(seen); });
        ulvenard::testing::LauncherDriver launcher({"--friends-base", service.base(), "--friends-ca",
                                                    service.ca_file(), "--sign-in-helper",
                                                    helper.program().string()});
        ASSERT_TRUE(launcher.ready());
        auto js = [&](const std::string& body) {
            ulvenard::testing::Answer answer = launcher.run(body);
            EXPECT_TRUE(answer.ok) << body << "\n" << answer.text;
            return answer.text;
        };
        // The Friends tab and its Requests view, as a player opens them; then where the first row's button
        // is drawn, in the window's own coordinates.
        js("document.getElementById('tab-friends').click(); await new Promise((resolve) => { const look = () "
           "=>"
           " document.querySelector('#friends-self .friend-row') ? resolve() : setTimeout(look, 20); look(); "
           "});"
           " document.getElementById('friends-view-requests').click(); return true");
        json point =
            json::parse(js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                           " const rows = document.querySelectorAll('#friends-list .friend-row');"
                           " if (rows.length !== 2) return null;"
                           " const button = [...rows[0].querySelectorAll('button')].find((each) => "
                           "each.textContent === " +
                           json(c.button).dump() +
                           "); const box = button.getBoundingClientRect();"
                           " return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)]"),
                        nullptr, false);
        ASSERT_TRUE(point.is_array()) << point;

        std::optional<std::string> found = ulvenard::testing::run_tool(
            "/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(launcher.pid()), "--name",
                                 "^Ulvenard Launcher$"});
        ASSERT_TRUE(found);
        std::string window = found->substr(0, found->find('\n'));
        // Two clicks 80 ms apart, as a double click comes from a player's hand.
        ASSERT_TRUE(ulvenard::testing::run_tool(
            "/usr/bin/xdotool", {"windowactivate", "--sync", window, "mousemove", "--window", window,
                                 std::to_string(point[0].get<int>()), std::to_string(point[1].get<int>()),
                                 "click", "--repeat", "2", "--delay", "80", "1"}));
        // Once the list without Rook has been drawn, and a while after, the service has seen one change.
        js("await new Promise((resolve) => { const look = () => document.querySelectorAll("
           "'#friends-list .friend-row').length === 1 ? resolve() : setTimeout(look, 20); look(); });"
           " await new Promise((r) => setTimeout(r, 1000)); return true");
        EXPECT_EQ(changes(service), std::vector<std::string>{c.request});
        EXPECT_EQ(js("return document.getElementById('friends-status').textContent"),
                  json(c.button == "Accept" ? "Friend request accepted." : "Friend request removed.").dump());
        EXPECT_EQ(launcher.finish(), 0);
    }
}

} // namespace
} // namespace ulvenard::friends_test
