/*
 * Turns one Friends-page action, given as JSON, into one friends-service call and returns the
 * service's reply. read_action parses the JSON into the Action variant. RequestBuilder, visited
 * over that variant, checks any player identity and builds the method, path and optional JSON
 * body. call_friends_service then sends the call. A successful snapshot whose reply has no profile
 * leads to create_default_profile and one repeat of the same call. The AppHandle overload only
 * looks up the Social state before doing the same.
 */
#include "social/friends_request.hpp"

#include "framework/errors.hpp"
#include "social/presence.hpp"

#include <algorithm>

namespace ulvenard::social {

namespace {

// ASCII letters and digits only, with no locale involved, so each byte of a multi-byte UTF-8
// character fails.
bool is_code_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A friend code (with or without its hyphen, white space anywhere) in the case it came, or else a player
// identity taken as it is.
Result<std::string> profile_key(const std::string& target) {
    // Exactly 8 code characters after stripping make a friend code, case kept: " ab cd-EF gh "
    // becomes "abcdEFgh". Anything else, such as "abcd-efg" with 7 characters, goes to the
    // identity check unstripped.
    std::string candidate = strip_code_separators(target);
    if (candidate.size() == 8 && std::all_of(candidate.begin(), candidate.end(), is_code_character))
        return candidate;
    return check_player_identity(target);
}

// A call without a body unless one is passed.
FriendsCall call(FriendsMethod method, std::string path, std::optional<Json> body = std::nullopt) {
    return FriendsCall{method, std::move(path), std::move(body)};
}

// One overload per Action alternative, so std::visit compiles only while every alternative is
// covered. A failed identity check is returned before any path is built.
struct RequestBuilder {
    Result<FriendsCall> operator()(const Snapshot&) const {
        return call(FriendsMethod::Get, std::string(SNAPSHOT_PATH));
    }
    Result<FriendsCall> operator()(const Profile& profile) const {
        Result<std::string> key = profile_key(profile.target);
        if (!key)
            return fail(std::move(key.error()));
        // Only 8 code characters or a checked identity reach the path.
        return call(FriendsMethod::Get, "/v1/profiles/" + *key);
    }
    Result<FriendsCall> operator()(const Search& search) const {
        // The test table expects " fox " to give name=+fox+ and an empty query to give name=.
        return call(FriendsMethod::Get, "/v1/profiles/search?" + search_query(search.query));
    }
    Result<FriendsCall> operator()(const Add& add) const {
        Json body = Json::object();
        // The code is sent exactly as typed, with no stripping: " ab-CD " stays " ab-CD ".
        body["code"] = add.code;
        return call(FriendsMethod::Post, "/v1/requests", std::move(body));
    }
    Result<FriendsCall> operator()(const Respond& respond) const {
        Result<std::string> id = check_player_identity(respond.id);
        if (!id)
            return fail(std::move(id.error()));
        // Accepting posts to the friend's accept path. Declining deletes the friend entry at the
        // plain path.
        if (respond.accept)
            return call(FriendsMethod::Post, "/v1/friends/" + *id + "/accept");
        return call(FriendsMethod::Delete, "/v1/friends/" + *id);
    }
    Result<FriendsCall> operator()(const Settings& settings) const {
        // The settings JSON is forwarded unchanged as the body, even when it is null.
        return call(FriendsMethod::Put, "/v1/profile/settings", settings.settings);
    }
    Result<FriendsCall> operator()(const Notifications&) const {
        return call(FriendsMethod::Get, "/v1/launcher/notifications");
    }
    Result<FriendsCall> operator()(const Messages& messages) const {
        Result<std::string> id = check_player_identity(messages.id);
        if (!id)
            return fail(std::move(id.error()));
        std::string path = "/v1/messages/" + *id;
        // When both are present, before wins: before=120 with after=150 gives ?before=120. A
        // present 0 still counts, giving ?before=0.
        if (messages.before)
            path += "?before=" + std::to_string(*messages.before);
        else if (messages.after)
            path += "?after=" + std::to_string(*messages.after);
        return call(FriendsMethod::Get, std::move(path));
    }
    Result<FriendsCall> operator()(const Send& send) const {
        Result<std::string> id = check_player_identity(send.id);
        if (!id)
            return fail(std::move(id.error()));
        Json body = Json::object();
        body["body"] = send.body;
        body["nonce"] = send.nonce;
        return call(FriendsMethod::Post, "/v1/messages/" + *id, std::move(body));
    }
    Result<FriendsCall> operator()(const Read& read) const {
        Result<std::string> id = check_player_identity(read.id);
        if (!id)
            return fail(std::move(id.error()));
        Json body = Json::object();
        body["through"] = read.through;
        return call(FriendsMethod::Put, "/v1/messages/" + *id, std::move(body));
    }
};

// A player without a profile yet gets the default one, and the snapshot is asked for once more.
bool has_profile(const Json& snapshot) {
    // A reply that is not an object counts as having no profile, and so does a missing or null
    // "profile" member.
    if (!snapshot.is_object())
        return false;
    auto profile = snapshot.find("profile");
    return profile != snapshot.end() && !profile->is_null();
}

} // namespace

// Builds the request only. Identity failures come back as errors here.
Result<FriendsCall> request_for(const Action& action) {
    return std::visit(RequestBuilder{}, action);
}

Result<Json> friends_request(Social& social, const Json& action) {
    Result<Action> read = read_action(action);
    if (!read)
        return fail(std::move(read.error()));
    Result<FriendsCall> request = request_for(*read);
    if (!request)
        return fail(std::move(request.error()));
    Result<Json> reply = call_friends_service(social, *request);
    // Returned as is when the call failed, when the action was not a snapshot, or when a profile
    // is already there.
    if (!reply || !std::holds_alternative<Snapshot>(*read) || has_profile(*reply))
        return reply;
    // A failed profile creation replaces the first reply with its own error.
    if (Result<void> created = create_default_profile(social); !created)
        return fail(std::move(created.error()));
    // The second reply is returned whatever it holds. There is no further retry.
    return call_friends_service(social, *request);
}

Result<Json> friends_request(const AppHandle& app, const Json& action) {
    // Without a Social state the error names this command and the missing "social" state.
    Social* social = app.state<Social>();
    if (social == nullptr)
        return fail(framework::missing_state_error(FRIENDS_REQUEST_COMMAND, "social"));
    return friends_request(*social, action);
}

} // namespace ulvenard::social
