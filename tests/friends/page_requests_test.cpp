// A player's clicks on friend requests' buttons, through the real window of the launcher's test build
// against the stand-in Friends service: a double click acts once, on the row it began in, whatever row the
// redrawn list puts under the pointer for the second click; an answered request leaves the other rows live
// while the list after it is on its way.

#include "friends_service.hpp"
#include "launcher_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// The service's own state: incoming requests (Rook's above Wren's unless a test names others), each until
// the page answers it; a second answer is refused, as the service refuses it.
class Requests {
public:
    Requests() = default;
    explicit Requests(json pending) : m_pending(std::move(pending)) {}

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

bool is_snapshot(const SeenRequest& seen) {
    return seen.method == "GET" && seen.target.starts_with("/v1/friends?");
}

const std::string ROOK(32, 'b');
const std::string WREN(32, 'c');

// The launcher's test build against the stand-in service, its Friends page open on the Requests view, and
// real pointer clicks into its window.
class PageRequests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display";
        start();
    }

    void start(std::optional<json> pending = std::nullopt) {
        m_launcher.reset();
        m_service.emplace();
        auto requests = pending ? std::make_shared<Requests>(*pending) : std::make_shared<Requests>();
        m_service->set_handler([requests](const SeenRequest& seen) { return requests->answer(seen); });
        m_launcher.emplace(std::vector<std::string>{"--friends-base", m_service->base(), "--friends-ca",
                                                    m_service->ca_file(), "--sign-in-helper",
                                                    m_helper.program().string()});
        ASSERT_TRUE(m_launcher->ready());
        js("window.until = async (test) => { const end = Date.now() + 20000; while (!test()) {"
           " if (Date.now() > end) throw new Error('timed out: ' + test);"
           " await new Promise((r) => setTimeout(r, 20)); } return true; }; return true");
        // The Friends tab and its Requests view, as a player opens them, once the refresh of the opening has
        // ended.
        js("document.getElementById('tab-friends').click();"
           " await until(() => document.querySelector('#friends-self .friend-row') &&"
           " !document.getElementById('friends-refresh').disabled);"
           " document.getElementById('friends-view-requests').click(); return true");
        std::optional<std::string> found = ulvenard::testing::run_tool(
            "/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(m_launcher->pid()),
                                 "--name", "^Ulvenard Launcher$"});
        ASSERT_TRUE(found);
        m_window = found->substr(0, found->find('\n'));
    }

    std::string js(const std::string& body) {
        ulvenard::testing::Answer answer = m_launcher->run(body);
        EXPECT_TRUE(answer.ok) << body << "\n" << answer.text;
        return answer.text;
    }

    // Where the button of that text in that row is drawn, in the window's own coordinates.
    std::pair<int, int> button_point(int row, const std::string& text) {
        json point =
            json::parse(js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                           " const rows = document.querySelectorAll('#friends-list .friend-row');"
                           " if (rows.length !== 2) return null;"
                           " const button = [...rows[" +
                           std::to_string(row) +
                           "].querySelectorAll('button')].find((each) => "
                           "each.textContent === " +
                           json(text).dump() +
                           "); const box = button.getBoundingClientRect();"
                           " return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / "
                           "2)]"),
                        nullptr, false);
        EXPECT_TRUE(point.is_array()) << point;
        return point.is_array() ? std::pair{point[0].get<int>(), point[1].get<int>()} : std::pair{0, 0};
    }

    // `count` clicks `delay_ms` apart at one point, as a player's hand makes them.
    void click(std::pair<int, int> point, int count, int delay_ms) {
        ASSERT_TRUE(ulvenard::testing::run_tool(
            "/usr/bin/xdotool",
            {"windowactivate", "--sync", m_window, "mousemove", "--window", m_window,
             std::to_string(point.first), std::to_string(point.second), "click", "--repeat",
             std::to_string(count), "--delay", std::to_string(delay_ms), "1"}));
    }

    // Every request the service has seen, one "METHOD target" a line.
    std::string seen_requests() const {
        std::string lines;
        for (const SeenRequest& request : m_service->requests())
            lines += request.method + " " + request.target + "\n";
        return lines;
    }

    TokenHelper m_helper;
    std::optional<FriendsService> m_service;
    std::optional<ulvenard::testing::LauncherDriver> m_launcher;
    std::string m_window;
};

TEST_F(PageRequests, ADoubleClickActsOnceOnTheRowItBeganIn) {
    struct Case {
        std::string button;
        std::string request; // the one request the service sees
    };
    const std::vector<Case> cases = {{"Accept", "POST /v1/friends/" + ROOK + "/accept"},
                                     {"Decline", "DELETE /v1/friends/" + ROOK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        if (&c != &cases.front())
            start();
        // Two clicks 80 ms apart, as a double click comes from a player's hand.
        click(button_point(0, c.button), 2, 80);
        // Once the list without Rook has been drawn, and a while after, the service has seen one change.
        js("await until(() => document.querySelectorAll('#friends-list .friend-row').length === 1);"
           " await new Promise((r) => setTimeout(r, 1000)); return true");
        EXPECT_EQ(changes(*m_service), std::vector<std::string>{c.request});
        EXPECT_EQ(js("return document.getElementById('friends-status').textContent"),
                  json(c.button == "Accept" ? "Friend request accepted." : "Friend request removed.").dump());
        EXPECT_EQ(m_launcher->finish(), 0);
    }
}

// Eight players have asked; the player double-clicks Accept or Decline on the top row, one after another,
// and the service answers at once, so the list without the answered request is often drawn between the two
// presses and the next player's row moves up under the pointer. Each request is answered exactly once.
TEST_F(PageRequests, EightDoubleClicksAnswerEachRequestOnce) {
    json pending = json::array();
    std::vector<std::string> expected;
    for (char digit = '2'; digit <= '9'; ++digit) {
        pending.push_back(profile(digit, std::string("Player ") + digit, "incoming"));
        const std::string id(32, digit);
        expected.push_back(
            (digit % 2 == 0 ? "POST /v1/friends/" + id + "/accept" : "DELETE /v1/friends/" + id));
    }
    start(pending);
    // The test counts releases, not clicks: the page's guard drops an unaimed click before the document's
    // listeners see it, and the engine makes no click of a press whose button was drawn away meanwhile.
    js("window.releases = 0; document.addEventListener('mouseup', () => { releases += 1; }, true); return "
       "true");
    for (int answered = 0; answered < 8; ++answered) {
        const std::string text = answered % 2 == 0 ? "Accept" : "Decline";
        SCOPED_TRACE(std::to_string(answered + 1) + ": " + text);
        json point = json::parse(
            js("await until(() => document.querySelectorAll('#friends-list .friend-row').length === " +
               std::to_string(8 - answered) +
               "); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
               " const button = [...document.querySelector('#friends-list .friend-row')"
               ".querySelectorAll('button')].find((each) => each.textContent === " +
               json(text).dump() +
               "); const box = button.getBoundingClientRect();"
               " return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)]"),
            nullptr, false);
        ASSERT_TRUE(point.is_array()) << point;
        click({point[0].get<int>(), point[1].get<int>()}, 2, 80);
        js("await until(() => releases === " + std::to_string(2 * (answered + 1)) + "); return true");
    }
    js("await until(() => document.querySelector('#friends-list .empty')?.textContent === 'No friend "
       "requests.'"
       " && !document.getElementById('friends-refresh').disabled); return true");
    EXPECT_EQ(changes(*m_service), expected) << seen_requests();
    EXPECT_EQ(js("return document.getElementById('friends-status').dataset.kind"), "\"\"");
    EXPECT_EQ(m_launcher->finish(), 0);
}

// The second press of a double click lands on Rook's row while the list after the answer is on its way;
// that list, without Rook, is drawn before the button comes up. The click that follows belongs to a row no
// longer drawn and answers nothing.
TEST_F(PageRequests, AClickWhoseRowWasDrawnAwayBetweenPressAndReleaseAnswersNothing) {
    const std::string rook_accept = "POST /v1/friends/" + ROOK + "/accept";
    const std::pair<int, int> rook = button_point(0, "Accept");
    const auto snapshots =
        static_cast<std::size_t>(std::ranges::count_if(m_service->requests(), is_snapshot));
    m_service->hold(is_snapshot, std::chrono::seconds(10));
    js("window.presses = 0; addEventListener('mousedown', () => { presses += 1; }, true); return true");
    click(rook, 1, 0);
    ASSERT_TRUE(m_service->wait_for(is_snapshot, snapshots + 1, std::chrono::seconds(10))) << seen_requests();
    js("await until(() => document.getElementById('friends-status').textContent === 'Friend request "
       "accepted.'); return true");
    ASSERT_TRUE(ulvenard::testing::run_tool("/usr/bin/xdotool", {"mousedown", "1"}));
    js("await until(() => presses === 2); return true");
    m_service->release();
    js("await until(() => document.querySelectorAll('#friends-list .friend-row').length === 1); return true");
    ASSERT_TRUE(ulvenard::testing::run_tool("/usr/bin/xdotool", {"mouseup", "1"}));
    // Once the page has handled a key sent after the release, and the list asked after it (if any) has
    // come, the service has seen one answer.
    js("window.released = false; addEventListener('keyup', () => { released = true; }, { capture: true,"
       " once: true }); return true");
    ASSERT_TRUE(ulvenard::testing::run_tool("/usr/bin/xdotool", {"key", "shift"}));
    js("await until(() => released && !document.getElementById('friends-refresh').disabled); return true");
    EXPECT_EQ(changes(*m_service), std::vector<std::string>{rook_accept}) << seen_requests();
    EXPECT_EQ(js("return document.getElementById('friends-status').textContent"),
              json("Friend request accepted.").dump());
    EXPECT_EQ(m_launcher->finish(), 0);
}

// Once Rook's request is answered, the list after it may be long in coming: the service holds it here. Wren's
// row acts at once meanwhile, and a double click on Rook's row, still drawn, answers Rook's request once.
TEST_F(PageRequests, AnAnsweredRequestLeavesTheOtherRowLiveWhileTheListAfterItIsHeld) {
    const std::string rook_accept = "POST /v1/friends/" + ROOK + "/accept";
    const std::string wren_accept = "POST /v1/friends/" + WREN + "/accept";
    auto seen = [](const std::string& change) {
        return
            [change](const SeenRequest& request) { return request.method + " " + request.target == change; };
    };
    const std::pair<int, int> rook = button_point(0, "Accept");
    const std::pair<int, int> wren = button_point(1, "Accept");
    const auto snapshots =
        static_cast<std::size_t>(std::ranges::count_if(m_service->requests(), is_snapshot));
    m_service->hold(is_snapshot, std::chrono::seconds(10));
    js("window.releases = 0; document.addEventListener('mouseup', () => { releases += 1; }, true); return "
       "true");

    // The second click comes 250 ms after the first, well after the answer and within a double click's time.
    click(rook, 2, 250);
    ASSERT_TRUE(m_service->wait_for(seen(rook_accept), 1, std::chrono::seconds(10)));
    ASSERT_TRUE(m_service->wait_for(is_snapshot, snapshots + 1, std::chrono::seconds(10)))
        << "no list asked after the answer; the service saw:\n"
        << seen_requests() << js("return document.getElementById('friends-status').textContent");
    js("await until(() => releases === 2 &&"
       " document.getElementById('friends-status').textContent === 'Friend request accepted.'); return true");

    const auto pressed = std::chrono::steady_clock::now();
    click(wren, 1, 0);
    ASSERT_TRUE(m_service->wait_for(seen(wren_accept), 1, std::chrono::seconds(5)))
        << "Wren's Accept did nothing while the list after Rook's was held";
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(1));
    // Rook's row is still drawn: the list after the answer has not come yet.
    EXPECT_EQ(js("return document.querySelectorAll('#friends-list .friend-row').length"), "2");

    m_service->release();
    js("await until(() => document.querySelector('#friends-list .empty')?.textContent === 'No friend "
       "requests.');"
       " return true");
    EXPECT_EQ(changes(*m_service), (std::vector<std::string>{rook_accept, wren_accept}));
    EXPECT_EQ(m_launcher->finish(), 0);
}

} // namespace
} // namespace ulvenard::friends_test
