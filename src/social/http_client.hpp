#pragma once
// The HTTPS client of the Friends service: one client for the life of the process, shared by every
// request so connections are reused. It speaks https only, never follows a redirect and bounds every
// request as a whole, from connecting until the last body byte.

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
    // Fails with the client library's description when it cannot be set up.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientSettings& settings() const { return m_settings; }

    // Sends one request and reads its whole reply, or its headers alone when the request does not want the
    // body. A redirect reply is returned as it is.
    std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

private:
    struct Share;
    HttpClient(HttpClientSettings settings, std::unique_ptr<Share> share);

    HttpClientSettings m_settings;
    std::unique_ptr<Share> m_share; // the connection pool shared by every request
};

} // namespace ulvenard::social
