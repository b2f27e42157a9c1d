#pragma once
// The stand-in of the Kinloft friends service: a small world of players kept in memory for as long as it
// runs (friends, friend requests both ways, players to find by name or friend code, profiles with
// statistics and a cosmetics catalog, messages and presence), answering every request the launcher makes
// over loopback HTTPS to whoever brings the one identity token the stand-in SDK's scenario signs in with.
// The player behind that token has no profile until the launcher makes the default one.

#include "support/tls_server.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::stand_in {

// What the stand-in SDK hands the sign-in helper under the scenario sdk_scenario() writes.
inline constexpr std::string_view FRIENDS_TOKEN =
    "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJzdGFuZC1pbi1wbGF5ZXIifQ.c3RhbmQtaW4tc2VydmljZXM";
// The scenario file's text: every SDK step succeeds and the token is FRIENDS_TOKEN.
std::string sdk_scenario();

inline constexpr std::string_view NO_PROFILE_YET = "Set up your Friends profile first.";

// Thread-safe: the server's threads answer while the owner only starts and drops it.
class FriendsWorld {
public:
    explicit FriendsWorld(const testing::TestCertificate& certificate);
    FriendsWorld(const FriendsWorld&) = delete;
    FriendsWorld& operator=(const FriendsWorld&) = delete;

    // From now on every request is written to `file` as it is answered, one line each: method, path and
    // status ("DELETE /v1/launcher/presence 200"). Called before start().
    void keep_log(const std::filesystem::path& file);
    // False when the port is taken; 0 takes a free one.
    bool start(int port);
    // "https://127.0.0.1:<port>", as the launcher takes the service's origin.
    std::string base() const;

    using Json = nlohmann::ordered_json;
    struct Reply {
        int status = 200;
        Json body = Json::object();
    };
    // One request, as the server hands it over: method, path and query as sent, the Authorization header
    // and the body text.
    Reply answer(std::string_view method, std::string_view target, std::string_view authorization,
                 std::string_view body);

private:
    struct Message {
        std::uint64_t id = 0;
        std::string sender;
        std::string body;
        std::int64_t sent_at_ms = 0;
        std::string nonce;
    };
    struct Player {
        std::string id;
        std::string code;
        std::string name;
        std::string avatar;
        bool online = false;
        std::string activity;
        std::int64_t last_seen = 0;
        std::int64_t created_at = 0;
        // title, badge, icon_border, profile_border: catalog ids, empty for none.
        std::map<std::string, std::string> selected;
        std::string activity_audience = "public";
        std::string stats_audience = "public";
        Json stats = Json::object();
    };

    // Everything below is guarded by m_mutex.
    Reply route(std::string_view method, std::string_view path, std::string_view query, const Json& body);
    Reply snapshot() const;
    Reply profile(std::string_view key) const;
    Reply search(std::string_view query) const;
    Reply add(const Json& body);
    Reply respond(const std::string& id, bool accept);
    Reply settings(const Json& body);
    Reply notifications() const;
    Reply messages(const std::string& id, std::string_view query) const;
    Reply send(const std::string& id, const Json& body);
    Reply read(const std::string& id, const Json& body);
    Reply make_profile(const Json& body);
    Reply presence(bool online);
    void log(std::string_view method, std::string_view path, int status);

    const Player* find(std::string_view key) const;
    std::string relation(const std::string& id) const;
    Json card(const Player& player) const;
    Json detail(const Player& player) const;
    Json request_entries() const;
    Json message_json(const Message& message) const;
    std::uint64_t unread_from(const std::string& id) const;

    std::mutex m_mutex;
    std::optional<std::ofstream> m_log;
    std::optional<Player> m_self;
    std::vector<Player> m_players;
    std::set<std::string> m_friends;
    std::set<std::string> m_incoming;
    std::set<std::string> m_outgoing;
    std::map<std::string, std::vector<Message>> m_conversations;
    std::map<std::string, std::uint64_t> m_read_through;
    std::uint64_t m_next_message = 100;
    Json m_catalog;
    // Last, so that it stops before what its handlers use goes away.
    testing::TestHttpsServer m_server;
};

} // namespace ulvenard::stand_in
