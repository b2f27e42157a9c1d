#pragma once
// The HTTPS client of the Friends service: one client for the life of the process, shared by every
// request so connections are reused. It speaks https only, never follows a redirect and bounds every
// request as a whole, from connecting until the last body byte. The client library is loaded when first
// needed (platform/curl_library.hpp); a process that begins loading it early builds its window meanwhile.

#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ulvenard::platform {
struct Curl;
}

namespace ulvenard::social {

struct HttpClientSettings {
    // The whole-request limit; a request may set its own instead.
    std::chrono::milliseconds timeout{9000};
    // A certificate authority file trusted besides the system store, which curl keeps reading from its
    // certificate folder (/etc/ssl/certs): tests pass their own, and a build against the stand-in services
    // passes its ULVENARD_CA_FILE.
    std::optional<std::string> ca_file;
};

struct HttpRequest {
    std::string method; // GET, POST, PUT or DELETE
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body; // absent: a request without a body
    std::optional<std::chrono::milliseconds> timeout;
    // The largest body accepted; a longer one ends the request with HttpFailure::Oversized.
    std::size_t max_body = 98304;
    // Whether the body of a reply with this status is wanted at all. One that is not ends the request as
    // soon as the status line and headers have arrived: neither the body's size nor its time counts.
    // Absent: every body is read.
    std::function<bool(long status)> wants_body;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    bool body_read = true; // false when the request ended at the headers, its body unwanted
};

enum class HttpFailure {
    Unavailable, // no reply: connection, TLS, time limit, a refused scheme, or a broken body
    Oversized,   // the body grew past the request's limit; the rest was not read
};

// Thread-safe: any number of requests may run at once from any threads.
class HttpClient {
public:
    // At once: the client library is not loaded yet.
    static std::shared_ptr<HttpClient> create(HttpClientSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientSettings& settings() const { return m_settings; }

    // Loads the client library, or waits for a load already begun, and sets up the connection pool: the
    // client library's description when either failed, the same on every call. A request that finds it
    // failed has no reply.
    Result<void> ready() const;

    // Sends one request and reads its whole reply, or its headers alone when the request does not want the
    // body. A redirect reply is returned as it is.
    std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

private:
    struct Share;
    explicit HttpClient(HttpClientSettings settings);
    static Result<std::unique_ptr<Share>> make_share(const platform::Curl& curl);

    HttpClientSettings m_settings;
    // Set once, by the first `ready`, and only read after it: the connection pool shared by every request,
    // or why there is none.
    mutable std::once_flag m_set_up;
    mutable std::unique_ptr<Share> m_share;
    mutable std::string m_set_up_failure;
};

} // namespace ulvenard::social
