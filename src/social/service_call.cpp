#include "social/service_call.hpp"

#include "core/json_reader.hpp"
#include "core/url.hpp"
#include "social/identity_token.hpp"

namespace ulvenard::social {

namespace {

std::unexpected<std::string> failure(std::string_view text) {
    return fail(std::string(text));
}

Result<std::optional<std::string>> body_text(const std::optional<Json>& body) {
    if (!body)
        return std::optional<std::string>();
    try {
        return std::optional<std::string>(body->dump());
    } catch (const Json::exception&) {
        // A text that is not UTF-8 cannot be written as JSON.
        return failure(INVALID_FRIENDS_REQUEST);
    }
}

// How a reply's body is read: always, or not at all when the service refused the token, since that
// reply is discarded whatever its body holds, and a body that is too long, cut short or slow must not keep
// the refused token in use.
enum class Refusal { Read, Discard };

Result<HttpResponse> send_text(const Social& social, FriendsMethod method, const std::string& url,
                               std::string_view token, const std::optional<std::string>& body,
                               Refusal refusal = Refusal::Read) {
    HttpRequest request;
    request.method = std::string(method_text(method));
    request.url = url;
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = *body;
    }
    request.max_body = MAX_REPLY_BYTES;
    if (refusal == Refusal::Discard)
        request.wants_body = [](long status) { return status != 401; };
    auto response = social.client()->send(request);
    if (!response)
        return failure(response.error() == HttpFailure::Oversized ? KINLOFT_OVERSIZED : KINLOFT_UNAVAILABLE);
    return std::move(*response);
}

Result<Json> reply_value(const HttpResponse& response) {
    // Held to the launcher's own reader first: the parser below takes a leading byte-order mark, which is
    // no JSON text, and any depth of nesting, which could not be written back out for the page without
    // exhausting the thread's stack.
    core::JsonReader strict(response.body);
    if (!strict.keep_value() || !strict.finish())
        return failure(KINLOFT_UNAVAILABLE);
    // The body must be JSON whatever the status; the status decides only what the value means.
    Json value = Json::parse(response.body, nullptr, false);
    if (value.is_discarded())
        return failure(KINLOFT_UNAVAILABLE);
    if (response.status >= 200 && response.status <= 299)
        return value;
    if (value.is_object()) {
        auto error = value.find("error");
        if (error != value.end() && error->is_string())
            return fail(error->get<std::string>());
    }
    return failure(KINLOFT_UNAVAILABLE);
}

} // namespace

std::string_view method_text(FriendsMethod method) {
    switch (method) {
    case FriendsMethod::Get:
        return "GET";
    case FriendsMethod::Post:
        return "POST";
    case FriendsMethod::Put:
        return "PUT";
    case FriendsMethod::Delete:
        return "DELETE";
    }
    return "GET";
}

Result<std::string> friends_url(const Social& social, std::string_view path) {
    Result<core::Url> url = core::parse_url(social.service_base() + std::string(path));
    if (!url)
        return failure(INVALID_FRIENDS_REQUEST);
    return url->serialize();
}

Result<HttpResponse> send_friends_request(const Social& social, FriendsMethod method, const std::string& url,
                                          std::string_view token, const std::optional<Json>& body) {
    Result<std::optional<std::string>> text = body_text(body);
    if (!text)
        return fail(std::move(text.error()));
    return send_text(social, method, url, token, *text);
}

Result<Json> call_friends_service(Social& social, const FriendsCall& call) {
    Result<std::string> url = friends_url(social, call.path);
    if (!url)
        return fail(std::move(url.error()));
    Result<std::optional<std::string>> body = body_text(call.body);
    if (!body)
        return fail(std::move(body.error()));
    Result<std::string> token = friends_identity_token(social, std::nullopt);
    if (!token)
        return fail(std::move(token.error()));

    Result<HttpResponse> response = send_text(social, call.method, *url, *token, *body, Refusal::Discard);
    if (!response)
        return fail(std::move(response.error()));
    if (response->status == 401) {
        // The refused token goes back as the stale one, so the cache drops it unless another call has
        // already put a new one there. There is no second renewal.
        Result<std::string> renewed = friends_identity_token(social, *token);
        if (!renewed)
            return fail(std::move(renewed.error()));
        response = send_text(social, call.method, *url, *renewed, *body);
        if (!response)
            return fail(std::move(response.error()));
    }
    return reply_value(*response);
}

} // namespace ulvenard::social
