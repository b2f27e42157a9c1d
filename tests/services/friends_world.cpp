/*
 * An in-memory Friends service over loopback HTTPS with a fixed world: seven other players, three
 * of them friends, one incoming and one outgoing request, and a two-message conversation. Every
 * request under /v1/ goes through `answer`, which checks the bearer token, parses the body, splits
 * the path from the query and, holding m_mutex, hands them to `route`. `route` dispatches by
 * method and path to handlers that read and change the shared sets and maps. Until PUT /v1/profile
 * creates the player's own profile (m_self), most routes answer 409. Replies are always JSON, and
 * each request is logged once `keep_log` has given a file.
 */
#include "friends_world.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

namespace ulvenard::stand_in {

namespace {

using Json = FriendsWorld::Json;
using Reply = FriendsWorld::Reply;

// Limits are compared with size(), so they count bytes, not characters.
constexpr std::size_t MAX_NAME = 24;
constexpr std::size_t MAX_MESSAGE = 500;
constexpr std::size_t MESSAGE_PAGE = 20;
// The order here is the order of the cosmetics and selected members in a card. Slots whose name
// ends in "border" take catalog items of type "border".
const char* const SLOTS[] = {"title", "badge", "icon_border", "profile_border"};
// `settings` refuses any other icon; `make_profile` falls back to "earth".
const char* const AVATARS[] = {"grass", "stone", "gold", "mars", "earth", "moon", "sun"};

// Whole seconds. Message times are this value times 1000, so they never carry milliseconds.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Reply failure(int status, std::string_view text) {
    return {status, Json{{"error", text}}};
}

// Exactly 32 lower-case hexadecimal digits. An upper-case id is refused, matching how ids are
// stored.
bool is_identity(std::string_view text) {
    return text.size() == 32 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Friend codes are compared after upper-casing the key, so "marn4hlt" finds "MARN4HLT"; ids are
// compared as given.
std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

// The whole text must be digits. "12x" is refused by the end check, and a value too large for 64
// bits is refused through the error code.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The value of `name` in a form-encoded query: "+" is a space and %XX a byte.
std::string query_value(std::string_view query, std::string_view name) {
    const std::string prefix = std::string(name) + "=";
    if (!query.starts_with(prefix))
        return "";
    std::string value;
    for (std::size_t i = prefix.size(); i < query.size(); ++i) {
        const char c = query[i];
        if (c == '+') {
            value += ' ';
        } else if (c == '%' && i + 2 < query.size()) {
            unsigned byte = 0;
            // Base 16 accepts upper- and lower-case digits. A bad escape ends decoding and returns
            // what was decoded so far; a '%' without two characters after it is copied as it is.
            auto [end, error] = std::from_chars(query.data() + i + 1, query.data() + i + 3, byte, 16);
            if (error != std::errc() || end != query.data() + i + 3)
                return value;
            value += static_cast<char>(byte);
            i += 2;
        } else {
            value += c;
        }
    }
    return value;
}

std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// Gives "" for a body that is not an object, a missing key or a non-string value; callers treat ""
// as absent.
std::string string_member(const Json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return "";
    return body[key].get<std::string>();
}

} // namespace

// The token text here is the same FRIENDS_TOKEN that `answer` requires after "Bearer ".
std::string sdk_scenario() {
    return Json{{"token", {{"text", FRIENDS_TOKEN}}}}.dump();
}

FriendsWorld::FriendsWorld(const testing::TestCertificate& certificate) : m_server(certificate) {
    const std::int64_t now = now_seconds();
    m_catalog = Json{
        {"title-wanderer", {{"type", "title"}, {"name", "Wanderer"}, {"unlocked", true}}},
        {"title-architect", {{"type", "title"}, {"name", "Architect"}, {"unlocked", true}}},
        {"title-starwalker", {{"type", "title"}, {"name", "Starwalker"}, {"unlocked", false}}},
        {"badge-founder", {{"type", "badge"}, {"name", "Founder"}, {"unlocked", true}}},
        {"badge-miner", {{"type", "badge"}, {"name", "Deep Miner"}, {"unlocked", false}}},
        {"border-gold", {{"type", "border"}, {"name", "Gold"}, {"unlocked", true}}},
        {"border-ice", {{"type", "border"}, {"name", "Ice"}, {"unlocked", true}}},
    };
    // The id is 32 copies of the digit, which passes `is_identity`. created_at adds the digit's
    // character code in days: '1' is 49, so player '1' was created 400 - 49 = 351 days ago.
    // Maren's 212 hours give 212 * 3600 + 1260 = 764460 seconds and 212 / 4 = 53 achievements.
    auto player = [&](char digit, const char* code, const char* name, const char* avatar, bool online,
                      const char* activity, std::int64_t seen_ago,
                      std::map<std::string, std::string> selected, std::uint64_t hours) {
        Player made;
        made.id = std::string(32, digit);
        made.code = code;
        made.name = name;
        made.avatar = avatar;
        made.online = online;
        made.activity = activity;
        // Online players carry last_seen 0; offline ones carry the time they were last seen.
        made.last_seen = online ? 0 : now - seen_ago;
        made.created_at = now - 400 * 24 * 3600 + static_cast<std::int64_t>(digit) * 86400;
        made.selected = std::move(selected);
        made.stats =
            Json{{"seconds", hours * 3600 + 1260}, {"mined", hours * 211},
                 {"placed", hours * 187},          {"distance", hours * 2900},
                 {"achievements", hours / 4},      {"planets", Json::array({"earth", "moon", "mars"})}};
        m_players.push_back(std::move(made));
    };
    player('1', "MARN4HLT", "Maren Holt", "mars", true, "Exploring Mars", 0,
           {{"title", "title-wanderer"}, {"profile_border", "border-gold"}}, 212);
    player('2', "TBSL7DNK", "Tobias Lind", "stone", false, "", 2 * 3600, {{"badge", "badge-founder"}}, 96);
    player('3', "LSEB3RDT", "Ilse Brandt", "moon", true, "In the main menu", 0,
           {{"icon_border", "border-ice"}}, 40);
    player('4', "KSMR8VGT", "Kasimir Vogt", "gold", false, "", 3 * 86400, {}, 12);
    player('5', "RUNA5BRG", "Runa Berg", "sun", true, "Building a base", 0, {{"title", "title-architect"}},
           150);
    player('6', "EDDA6FLK", "Edda Falk", "grass", false, "", 20 * 60, {}, 8);
    player('7', "JNSR9ED2", "Jonas Reed", "earth", true, "Mining", 0, {}, 64);
    // Only the last player, '7', limits stats to friends, and '7' is not in m_friends, so its
    // detail has stats_visible false.
    m_players.back().stats_audience = "friends";
    // Relations are sets of ids: '4' has asked the player, the player has asked '5', and '6' and
    // '7' have no relation.
    m_friends = {std::string(32, '1'), std::string(32, '2'), std::string(32, '3')};
    m_incoming = {std::string(32, '4')};
    m_outgoing = {std::string(32, '5')};

    const std::string maren(32, '1');
    // Both messages come from Maren and no read mark exists yet, so `notifications` reports 2
    // unread for her once a profile exists.
    const std::int64_t earlier = (now - 3600) * 1000;
    m_conversations[maren] = {
        {m_next_message++, maren, "Are you coming to Mars tonight?", earlier, ""},
        {m_next_message++, maren, "I found a cave full of gold blocks.", earlier + 60000, ""},
    };

    // Bodies over 1 MiB are refused by httplib before `answer` runs.
    m_server.server().set_payload_max_length(1 << 20);
    // The lock is taken inside `answer` and released when it returns, so `log` can take the same
    // mutex without deadlocking.
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        // The target as sent, query included: the search text is read from its form encoding here.
        Reply reply =
            answer(request.method, request.target, request.get_header_value("Authorization"), request.body);
        response.status = reply.status;
        response.set_content(reply.body.dump(), "application/json");
        log(request.method, request.path, reply.status);
    };
    // The same pattern serves all four methods; any /v1/ path that `route` does not know gets its
    // 404 JSON, not httplib's default reply.
    const char* pattern = R"(/v1/.*)";
    m_server.server().Get(pattern, handler);
    m_server.server().Post(pattern, handler);
    m_server.server().Put(pattern, handler);
    m_server.server().Delete(pattern, handler);
}

// Opens in append mode under the lock; a later call replaces the stream, so lines go to the newest
// file.
void FriendsWorld::keep_log(const std::filesystem::path& file) {
    std::lock_guard lock(m_mutex);
    m_log.emplace(file, std::ios::app);
}

// Handlers can run on several server threads at once, so writes to the log are serialised by the
// same mutex.
void FriendsWorld::log(std::string_view method, std::string_view path, int status) {
    std::lock_guard lock(m_mutex);
    if (m_log)
        *m_log << method << ' ' << path << ' ' << status << std::endl;
}

bool FriendsWorld::start(int port) {
    if (port == 0) {
        m_server.start();
        return true;
    }
    return m_server.start_on(port);
}

// Unlike DownloadService's origin, the result has no trailing slash.
std::string FriendsWorld::base() const {
    return "https://127.0.0.1:" + std::to_string(m_server.port());
}

// The token is checked first, so an unauthorised request gets 401 even when its body is bad. An
// empty body stays JSON null, which handlers that need an object refuse. All state changes run
// under the lock.
Reply FriendsWorld::answer(std::string_view method, std::string_view target, std::string_view authorization,
                           std::string_view body_text) {
    if (authorization != "Bearer " + std::string(FRIENDS_TOKEN))
        return failure(401, "Sign in to use Friends.");
    Json body = nullptr;
    if (!body_text.empty()) {
        body = Json::parse(body_text, nullptr, false);
        if (body.is_discarded())
            return failure(400, "The request was not understood.");
    }
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? "" : target.substr(question + 1);
    std::lock_guard lock(m_mutex);
    return route(method, path, query, body);
}

// Order matters: profile creation and presence come before the m_self check, so they work without
// a profile. "/v1/profiles/search" is matched before the "/v1/profiles/" prefix, or "search" would
// be looked up as a player.
Reply FriendsWorld::route(std::string_view method, std::string_view path, std::string_view query,
                          const Json& body) {
    auto after = [&](std::string_view prefix) -> std::optional<std::string> {
        if (!path.starts_with(prefix))
            return std::nullopt;
        return std::string(path.substr(prefix.size()));
    };
    if (method == "PUT" && path == "/v1/profile")
        return make_profile(body);
    if (path == "/v1/launcher/presence" && (method == "PUT" || method == "DELETE"))
        return presence(method == "PUT");
    if (!m_self)
        return method == "GET" && path == "/v1/friends" ? Reply{200, Json{{"profile", nullptr}}}
                                                        : failure(409, NO_PROFILE_YET);

    if (method == "GET" && path == "/v1/friends")
        return snapshot();
    if (method == "GET" && path == "/v1/profiles/search")
        return search(query_value(query, "name"));
    if (auto key = after("/v1/profiles/"); key && method == "GET")
        return profile(*key);
    if (method == "POST" && path == "/v1/requests")
        return add(body);
    if (auto rest = after("/v1/friends/")) {
        if (method == "POST" && rest->ends_with("/accept"))
            return respond(rest->substr(0, rest->size() - 7), true);
        if (method == "DELETE")
            return respond(*rest, false);
    }
    if (method == "PUT" && path == "/v1/profile/settings")
        return settings(body);
    if (method == "GET" && path == "/v1/launcher/notifications")
        return notifications();
    if (auto id = after("/v1/messages/")) {
        if (method == "GET")
            return messages(*id, query);
        if (method == "POST")
            return send(*id, body);
        if (method == "PUT")
            return read(*id, body);
    }
    return failure(404, "The Friends service has no such request.");
}

// m_self is checked first. A key matches a player's id exactly, or a friend code after
// upper-casing.
const FriendsWorld::Player* FriendsWorld::find(std::string_view key) const {
    if (m_self && (key == m_self->id || upper(key) == m_self->code))
        return &*m_self;
    for (const Player& player : m_players) {
        if (key == player.id || upper(key) == player.code)
            return &player;
    }
    return nullptr;
}

// A player is in at most one set as `add` and `respond` keep them, and the checks run in the order
// friend, incoming, outgoing.
std::string FriendsWorld::relation(const std::string& id) const {
    if (m_friends.contains(id))
        return "friend";
    if (m_incoming.contains(id))
        return "incoming";
    if (m_outgoing.contains(id))
        return "outgoing";
    return "";
}

// Unless activity is visible, a card shows online false, an empty activity and last_seen 0. Only
// selected cosmetics that exist in the catalog appear. The player's own card adds all four slots,
// "" where nothing is chosen, and the two audience preferences.
Json FriendsWorld::card(const Player& player) const {
    const bool self = m_self && player.id == m_self->id;
    const std::string state = self ? "" : relation(player.id);
    // Activity is for friends only when the player says so.
    const bool activity_visible = self || player.activity_audience == "public" || state == "friend";
    Json cosmetics = Json::object();
    for (const char* slot : SLOTS) {
        auto chosen = player.selected.find(slot);
        if (chosen == player.selected.end() || chosen->second.empty() || !m_catalog.contains(chosen->second))
            continue;
        cosmetics[slot] = Json{{"id", chosen->second}, {"name", m_catalog[chosen->second]["name"]}};
    }
    Json made{{"id", player.id},
              {"code", player.code},
              {"name", player.name},
              {"avatar", player.avatar},
              {"online", activity_visible && player.online},
              {"activity", activity_visible ? player.activity : ""},
              {"last_seen", activity_visible ? player.last_seen : 0},
              {"activity_visible", activity_visible},
              {"cosmetics", std::move(cosmetics)},
              {"state", state}};
    if (self) {
        Json selected = Json::object();
        for (const char* slot : SLOTS) {
            auto chosen = player.selected.find(slot);
            selected[slot] = chosen == player.selected.end() ? "" : chosen->second;
        }
        made["selected"] = std::move(selected);
        made["preferences"] =
            Json{{"activity_audience", player.activity_audience}, {"stats_audience", player.stats_audience}};
    }
    return made;
}

Json FriendsWorld::detail(const Player& player) const {
    Json made = card(player);
    const bool self = m_self && player.id == m_self->id;
    // Stats follow the same rule as activity, but with stats_audience.
    const bool stats_visible = self || player.stats_audience == "public" || relation(player.id) == "friend";
    made["created_at"] = player.created_at;
    made["stats_visible"] = stats_visible;
    if (stats_visible)
        made["stats"] = player.stats;
    return made;
}

// Entries follow the order of m_players, not the order of the requests.
Json FriendsWorld::request_entries() const {
    Json entries = Json::array();
    for (const Player& player : m_players) {
        if (m_incoming.contains(player.id) || m_outgoing.contains(player.id))
            entries.push_back(card(player));
    }
    return entries;
}

// Only reached after route's m_self check. The same card is sent as both "profile" and
// "social.self".
Reply FriendsWorld::snapshot() const {
    Json friends = Json::array();
    for (const Player& player : m_players) {
        if (m_friends.contains(player.id))
            friends.push_back(card(player));
    }
    Json self = card(*m_self);
    return {200, Json{{"profile", self},
                      {"social",
                       {{"self", self},
                        {"friends", std::move(friends)},
                        {"requests", request_entries()},
                        {"catalog", m_catalog}}}}};
}

Reply FriendsWorld::profile(std::string_view key) const {
    const Player* player = find(key);
    if (player == nullptr)
        return failure(404, "No player has that friend code.");
    return {200, Json{{"detail", detail(*player)}}};
}

// A case-insensitive substring match on display names of the other players; m_self is never
// matched, and an empty name matches no one.
Reply FriendsWorld::search(std::string_view query) const {
    const std::string wanted = lower(query);
    Json matches = Json::array();
    if (!wanted.empty()) {
        for (const Player& player : m_players) {
            if (lower(player.name).find(wanted) != std::string::npos)
                matches.push_back(card(player));
        }
    }
    return {200, Json{{"matches", std::move(matches)}}};
}

// Hyphens and spaces are dropped, so "marn-4hlt" becomes "marn4hlt". Only 8-character codes are
// looked up, so an id never matches here. Asking a player who has already asked the player turns
// the incoming request into a friendship.
Reply FriendsWorld::add(const Json& body) {
    std::string code;
    for (char c : string_member(body, "code")) {
        if (c != '-' && !std::isspace(static_cast<unsigned char>(c)))
            code += c;
    }
    if (upper(code) == m_self->code)
        return failure(400, "That is your own friend code.");
    const Player* player = code.size() == 8 ? find(code) : nullptr;
    if (player == nullptr)
        return failure(404, "No player has that friend code.");
    const std::string id = player->id;
    if (m_friends.contains(id))
        return failure(409, "You are already friends with " + player->name + ".");
    if (m_outgoing.contains(id))
        return failure(409, "You have already asked " + player->name + ".");
    if (m_incoming.erase(id) > 0) {
        m_friends.insert(id);
        return {200, Json{{"message", "You are now friends with " + player->name + "."}}};
    }
    m_outgoing.insert(id);
    return {200, Json{{"message", "Friend request sent to " + player->name + "."}}};
}

// Accepting needs an incoming request. Declining or removing clears the id from all three sets,
// and a sum of 0 means it was in none.
Reply FriendsWorld::respond(const std::string& id, bool accept) {
    if (accept) {
        if (m_incoming.erase(id) == 0)
            return failure(404, "That friend request is no longer there.");
        m_friends.insert(id);
    } else if (m_friends.erase(id) + m_incoming.erase(id) + m_outgoing.erase(id) == 0) {
        return failure(404, "That player is not on your list.");
    }
    return {200, Json{{"entries", request_entries()}}};
}

// Everything is checked before anything changes, so a refused request leaves the profile as it
// was. The name may be empty. icon_border and profile_border take type "border", while title and
// badge take their own type. Any audience other than "friends" is stored as "public". The reply is
// a full snapshot.
Reply FriendsWorld::settings(const Json& body) {
    if (!body.is_object())
        return failure(400, "The profile settings were not understood.");
    const std::string name = string_member(body, "name");
    if (name.size() > MAX_NAME)
        return failure(400, "Choose a display name of 24 characters at most.");
    const std::string avatar = string_member(body, "avatar");
    if (std::ranges::find(AVATARS, avatar) == std::end(AVATARS))
        return failure(400, "Choose one of the icons.");
    std::map<std::string, std::string> selected;
    for (const char* slot : SLOTS) {
        const std::string id = string_member(body, slot);
        if (id.empty())
            continue;
        const std::string type = std::string_view(slot).ends_with("border") ? "border" : slot;
        if (!m_catalog.contains(id) || m_catalog[id]["type"] != type || m_catalog[id]["unlocked"] != true)
            return failure(400, "That cosmetic is not unlocked yet.");
        selected[slot] = id;
    }
    auto audience = [&](const char* key) {
        const std::string value = string_member(body, key);
        return value == "friends" ? value : std::string("public");
    };
    m_self->name = name;
    m_self->avatar = avatar;
    m_self->selected = std::move(selected);
    m_self->activity_audience = audience("activity_audience");
    m_self->stats_audience = audience("stats_audience");
    return snapshot();
}

// Counts only messages sent by that friend with an id above the read mark; the player's own
// messages never count. With Maren's two messages and no mark, the count is 2.
std::uint64_t FriendsWorld::unread_from(const std::string& id) const {
    auto conversation = m_conversations.find(id);
    if (conversation == m_conversations.end())
        return 0;
    auto mark = m_read_through.find(id);
    const std::uint64_t through = mark == m_read_through.end() ? 0 : mark->second;
    return static_cast<std::uint64_t>(
        std::ranges::count_if(conversation->second, [&](const Message& message) {
            return message.sender == id && message.id > through;
        }));
}

// Conversations with players who are no longer friends are left out even when unread messages
// remain.
Reply FriendsWorld::notifications() const {
    Json unread = Json::object();
    for (const auto& [id, conversation] : m_conversations) {
        if (const std::uint64_t waiting = unread_from(id); waiting > 0 && m_friends.contains(id))
            unread[id] = waiting;
    }
    return {200, Json{{"unread", std::move(unread)}, {"incoming", m_incoming.size()}}};
}

Json FriendsWorld::message_json(const Message& message) const {
    return Json{{"id", message.id},
                {"sender", message.sender},
                {"body", message.body},
                {"sent_at", message.sent_at_ms}};
}

// Ids rise in the order messages are appended, so each conversation is in id order. after=N gives
// the first 20 messages above N, with more always false. Otherwise the newest 20 below `before`
// (or overall) are kept: for ids 1 to 45 with no query, 26 to 45 come back with more true, and
// before=26 then gives 6 to 25.
Reply FriendsWorld::messages(const std::string& id, std::string_view query) const {
    if (!is_identity(id) || !m_friends.contains(id))
        return failure(403, "You can only message your friends.");
    auto conversation = m_conversations.find(id);
    // A friend with no conversation yet gets an empty page, not an error.
    const std::vector<Message> none;
    const std::vector<Message>& all = conversation == m_conversations.end() ? none : conversation->second;
    std::vector<const Message*> chosen;
    bool more = false;
    if (auto after = query.starts_with("after=") ? number(query.substr(6)) : std::nullopt) {
        for (const Message& message : all) {
            if (message.id > *after && chosen.size() < MESSAGE_PAGE)
                chosen.push_back(&message);
        }
    } else {
        const auto before = query.starts_with("before=") ? number(query.substr(7)) : std::nullopt;
        for (const Message& message : all) {
            if (!before || message.id < *before)
                chosen.push_back(&message);
        }
        more = chosen.size() > MESSAGE_PAGE;
        if (more)
            chosen.erase(chosen.begin(), chosen.end() - MESSAGE_PAGE);
    }
    Json list = Json::array();
    for (const Message* message : chosen)
        list.push_back(message_json(*message));
    return {200, Json{{"messages", std::move(list)}, {"more", more}}};
}

// A non-empty nonce that matches one of the player's stored messages returns that message instead
// of storing it again. When the friend is online, an echo follows with the next id and a time 1000
// ms later, and it counts as unread.
Reply FriendsWorld::send(const std::string& id, const Json& body) {
    if (!is_identity(id) || !m_friends.contains(id))
        return failure(403, "You can only message your friends.");
    const std::string text = string_member(body, "body");
    const std::string nonce = string_member(body, "nonce");
    if (text.empty())
        return failure(400, "Write a message first.");
    if (text.size() > MAX_MESSAGE)
        return failure(400, "Messages are limited to 500 characters.");
    std::vector<Message>& conversation = m_conversations[id];
    // A retry carries the nonce of the first try: the message is not stored twice.
    for (const Message& message : conversation) {
        if (!nonce.empty() && message.sender == m_self->id && message.nonce == nonce)
            return {200, Json{{"message", message_json(message)}}};
    }
    const std::int64_t now_ms = now_seconds() * 1000;
    conversation.push_back({m_next_message++, m_self->id, text, now_ms, nonce});
    Json sent = message_json(conversation.back());
    // A friend who is online answers at once, so the conversation shows both sides.
    const Player* friend_player = find(id);
    if (friend_player != nullptr && friend_player->online)
        conversation.push_back({m_next_message++, id, "Got it: \"" + text + "\"", now_ms + 1000, ""});
    return {200, Json{{"message", std::move(sent)}}};
}

// The mark only rises; a lower "through" is accepted but changes nothing. Negative or fractional
// numbers fail the unsigned check.
Reply FriendsWorld::read(const std::string& id, const Json& body) {
    if (!is_identity(id) || !m_friends.contains(id))
        return failure(403, "You can only message your friends.");
    if (!body.is_object() || !body.contains("through") || !body["through"].is_number_unsigned())
        return failure(400, "The read mark was not understood.");
    std::uint64_t& mark = m_read_through[id];
    mark = std::max(mark, body["through"].get<std::uint64_t>());
    return {200, Json::object()};
}

// An existing profile is returned unchanged unless "replace" is true. A replacement reuses the
// fixed id and code, so friends, requests and conversations keyed by that id stay. Earlier
// settings are dropped, since the profile starts from a fresh Player.
Reply FriendsWorld::make_profile(const Json& body) {
    const bool replace = body.is_object() && body.contains("replace") && body["replace"] == true;
    if (m_self && !replace)
        return {200, Json{{"profile", card(*m_self)}}};
    std::string avatar = string_member(body, "avatar");
    if (std::ranges::find(AVATARS, avatar) == std::end(AVATARS))
        avatar = "earth";
    Player self;
    self.id = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    self.code = "SKY23456";
    self.name = string_member(body, "name");
    self.avatar = avatar;
    self.online = true;
    self.activity = "In the launcher";
    self.created_at = now_seconds();
    self.stats = Json{{"seconds", 0},  {"mined", 0},        {"placed", 0},
                      {"distance", 0}, {"achievements", 0}, {"planets", Json::array()}};
    m_self = std::move(self);
    return {200, Json{{"profile", card(*m_self)}}};
}

// Going offline records last_seen, and going online leaves it as it was. DELETE without a profile
// still succeeds, while PUT answers 409.
Reply FriendsWorld::presence(bool online) {
    if (!m_self)
        return online ? failure(409, NO_PROFILE_YET) : Reply{};
    m_self->online = online;
    if (!online)
        m_self->last_seen = now_seconds();
    return {};
}

} // namespace ulvenard::stand_in
