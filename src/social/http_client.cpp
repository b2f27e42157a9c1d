/*
 * Runs HTTPS requests through a libcurl loaded at run time and reached through the platform::Curl
 * table. One share handle pools connections and name lookups for all requests. ready() sets that
 * share up once. send() makes a fresh easy handle for each request, attaches headers, limits and
 * the two callbacks, runs it, and then maps the callbacks' flags in Reading, together with curl's
 * result, to a response or an HttpFailure. libcurl locks the share through the Share's mutex
 * array, so concurrent sends wait on each other only around the pooled data.
 */
#include "social/http_client.hpp"

#include "platform/curl_library.hpp"

#include <curl/curl.h>

#include <strings.h>

#include <array>

namespace ulvenard::social {

// Owns the share handle and the locks libcurl uses on it. It stays on the heap behind a
// unique_ptr, so the locks' address given to libcurl stays valid.
struct HttpClient::Share {
    const platform::Curl* curl = nullptr;
    CURLSH* handle = nullptr;
    // libcurl asks for one lock per kind of shared data; the pool and the name cache are shared here.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // The handle is null when share_init failed, and then there is nothing to clean up.
    ~Share() {
        if (handle != nullptr) {
            curl->share_cleanup(handle);
        }
    }
};

namespace {

// Cleanup goes through the same platform::Curl table the handle came from.
struct EasyDeleter {
    const platform::Curl* curl;
    void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct ListDeleter {
    const platform::Curl* curl;
    void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

// The access kind is ignored: shared and exclusive access take the same mutex for that kind of
// data.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
    (*locks)[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    auto* locks = static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user);
    (*locks)[data].unlock();
}

// Per-request state written by both callbacks. It lives on send's stack for the length of
// easy_perform. wants_body points into the caller's request.
struct Reading {
    const platform::Curl* curl = nullptr;
    CURL* handle = nullptr;
    const std::function<bool(long)>* wants_body = nullptr;
    bool headers_ended = false;
    bool body_unwanted = false;
    long status = 0;
    std::string body;
    std::size_t limit = 0;
    bool oversized = false;
};

// The blank line after the final reply's headers is where the status is known and no body byte has been
// waited for yet, so that is where an unwanted body is turned down.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reading = static_cast<Reading*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    // Every header line passes until the blank line that ends a block. After the final block has
    // ended, later lines such as trailers pass too.
    if (reading->headers_ended || (line != "\r\n" && line != "\n")) {
        return length;
    }
    long status = 0;
    // At the blank line curl has already parsed the current reply's status line, so the handle
    // reports that reply's code.
    reading->curl->easy_getinfo(reading->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status <= 199) {
        return length; // an interim reply: the final one follows on the same exchange
    }
    reading->headers_ended = true;
    reading->status = status;
    // An empty std::function means every body is wanted. Returning the error aborts the transfer,
    // and body_unwanted tells send that this abort is a result and not a failure.
    if (*reading->wants_body && !(*reading->wants_body)(status)) {
        reading->body_unwanted = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reading = static_cast<Reading*>(user);
    std::size_t length = size * count;
    // The limit is checked on the bytes themselves: a chunked body announces no length.
    if (reading->body.size() + length > reading->limit) {
        // Checked before appending, so the stored body never passes the limit. Reaching it exactly
        // is allowed: 98000 bytes held plus 304 gives 98304, which passes the default limit.
        reading->oversized = true;
        return CURL_WRITEFUNC_ERROR;
    }
    reading->body.append(data, length);
    return length;
}

} // namespace

// Each option is set only while the ones before it succeeded, and the first failing code's text is
// returned. On any failure the Share is destroyed, which cleans up the handle.
Result<std::unique_ptr<HttpClient::Share>> HttpClient::make_share(const platform::Curl& curl) {
    auto share = std::make_unique<Share>();
    share->curl = &curl;
    share->handle = curl.share_init();
    if (share->handle == nullptr) {
        return fail("could not create the connection pool");
    }
    CURLSHcode code = curl.share_setopt(share->handle, CURLSHOPT_LOCKFUNC, lock_share);
    if (code == CURLSHE_OK) {
        code = curl.share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, unlock_share);
    }
    if (code == CURLSHE_OK) {
        code = curl.share_setopt(share->handle, CURLSHOPT_USERDATA, &share->locks);
    }
    if (code == CURLSHE_OK) {
        // Connections and DNS answers are the two kinds of data shared.
        code = curl.share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    if (code == CURLSHE_OK) {
        code = curl.share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    if (code != CURLSHE_OK) {
        return fail(curl.share_strerror(code));
    }
    return share;
}

HttpClient::HttpClient(HttpClientSettings settings) : m_settings(std::move(settings)) {}

HttpClient::~HttpClient() = default;

// The constructor is private, so make_shared cannot reach it and plain new is used.
std::shared_ptr<HttpClient> HttpClient::create(HttpClientSettings settings) {
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

Result<void> HttpClient::ready() const {
    // Concurrent first callers block until the first set-up finishes. A failure is stored once and
    // reported to every later caller.
    std::call_once(m_set_up, [this] {
        Result<const platform::Curl*> curl = platform::load_curl();
        if (!curl) {
            m_set_up_failure = curl.error();
            return;
        }
        Result<std::unique_ptr<Share>> share = make_share(**curl);
        if (!share) {
            m_set_up_failure = share.error();
            return;
        }
        m_share = std::move(*share);
    });
    // No share means set-up failed, and the stored text is returned each time.
    if (!m_share) {
        return fail(m_set_up_failure);
    }
    return {};
}

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
    if (!ready()) {
        return std::unexpected(HttpFailure::Unavailable);
    }
    const platform::Curl& curl = *m_share->curl;
    // Each call has its own easy handle, so no handle is used by two threads.
    std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
    if (!easy) {
        return std::unexpected(HttpFailure::Unavailable);
    }
    std::unique_ptr<curl_slist, ListDeleter> headers(nullptr, ListDeleter{&curl});
    // slist_append returns the list's head, or null on failure, in which case the old list stays
    // owned and is freed. A successful append extends the old list, so its pointer is released and
    // not freed before the head is adopted.
    auto add_header = [&](const std::string& line) {
        curl_slist* list = curl.slist_append(headers.get(), line.c_str());
        if (list != nullptr) {
            (void)headers.release();
            headers.reset(list);
        }
        return list != nullptr;
    };
    bool typed = false;
    for (const auto& [name, value] : request.headers) {
        if (!add_header(name + ": " + value)) {
            return std::unexpected(HttpFailure::Unavailable);
        }
        // Header names match case-insensitively, so "content-type" also counts as a type given.
        typed = typed || strcasecmp(name.c_str(), "Content-Type") == 0;
    }
    // libcurl would call a body it sends a form unless told otherwise; the program names no type itself.
    if (!typed && !add_header("Content-Type:")) {
        return std::unexpected(HttpFailure::Unavailable);
    }
    // Without this libcurl holds a larger body back for a second, waiting for a "100 Continue".
    if (!add_header("Expect:")) {
        return std::unexpected(HttpFailure::Unavailable);
    }

    Reading reading;
    reading.curl = &curl;
    reading.handle = easy.get();
    reading.wants_body = &request.wants_body;
    reading.limit = request.max_body;
    // The request's own whole-exchange limit, or the client's default.
    std::chrono::milliseconds timeout = request.timeout.value_or(m_settings.timeout);
    CURL* handle = easy.get();
    // The && chain stops at the first option that fails. Only https is allowed, both for the URL
    // and for any redirect, and redirects are not followed. NOSIGNAL keeps libcurl from using
    // signals for its timeouts, which threads could not share.
    bool ok = curl.easy_setopt(handle, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
              curl.easy_setopt(handle, CURLOPT_SHARE, m_share->handle) == CURLE_OK &&
              curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
              curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK &&
              curl.easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
              curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              curl.easy_setopt(handle, CURLOPT_WRITEDATA, &reading) == CURLE_OK &&
              curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
              curl.easy_setopt(handle, CURLOPT_HEADERDATA, &reading) == CURLE_OK &&
              // Through a proxy, the tunnel's own reply would otherwise reach on_header as the service's.
              curl.easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
    if (ok && m_settings.ca_file) {
        ok = curl.easy_setopt(handle, CURLOPT_CAINFO, m_settings.ca_file->c_str()) == CURLE_OK;
    }
    // POSTFIELDS is not copied by libcurl, so the caller's request body has to stay alive through
    // easy_perform, which it does for the length of this call.
    if (ok && request.body) {
        ok = curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(request.body->size())) == CURLE_OK &&
             curl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK;
    } else if (ok && (request.method == "POST" || request.method == "PUT")) {
        // An empty body, so the request still says "Content-Length: 0" as these methods should.
        ok = curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)) == CURLE_OK &&
             curl.easy_setopt(handle, CURLOPT_POSTFIELDS, "") == CURLE_OK;
    }
    if (!ok) {
        return std::unexpected(HttpFailure::Unavailable);
    }

    CURLcode result = curl.easy_perform(handle);
    // Checked before the result, because the callback's abort also makes the result fail.
    if (reading.oversized) {
        return std::unexpected(HttpFailure::Oversized);
    }
    if (reading.body_unwanted) {
        // The status comes from on_header, and the body is left empty and marked unread.
        return HttpResponse{reading.status, {}, false};
    }
    if (result != CURLE_OK) {
        return std::unexpected(HttpFailure::Unavailable);
    }
    HttpResponse response;
    // Read from the handle after a completed transfer, which also covers replies whose headers
    // never reached the unwanted-body check.
    curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(reading.body);
    return response;
}

} // namespace ulvenard::social
