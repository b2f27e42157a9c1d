/*
 * Makes one HTTPS GET through a runtime-loaded libcurl and turns the outcome into a reply or an
 * error text. A Reading record on https_get's stack is shared by the header and body callbacks for
 * the one easy_perform call. on_header notes whether the final header block ended. on_body refuses
 * non-200 replies and oversized bodies and passes each piece to a sink or collects it. After the
 * transfer, https_get checks the callbacks' flags before curl's own result, because a refusal by a
 * callback also appears to curl as a write error.
 */
#include "update/https_get.hpp"

#include "platform/curl_library.hpp"

#include <curl/curl.h>

#include <memory>

namespace ulvenard::update {
namespace {

// Lets the unique_ptr free the handle through the same loaded library that created it.
struct EasyFree {
    const platform::Curl* curl;
    void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};

// Points at the library, the handle and the request, so that the callbacks, which receive only
// this pointer, can query the status and read the limits.
struct Reading {
    const platform::Curl* curl = nullptr;
    CURL* handle = nullptr;
    const HttpsGet* request = nullptr;
    std::string body;
    std::uint64_t received = 0;
    // Why the write callback ended the transfer, so that curl's generic write error is not what the
    // caller sees.
    bool wrong_status = false;
    bool too_large = false;
    // Whether the last header block that began has ended with its empty line.
    bool headers_ended = false;
};

// Each line starting with HTTP/ opens a new block and clears the flag; only the empty line ending
// it sets the flag again. Returning the full length tells curl the header was accepted; any other
// value aborts the transfer.
std::size_t on_header(char* data, std::size_t, std::size_t length, void* user) {
    auto* reading = static_cast<Reading*>(user);
    std::string_view line(data, length);
    // An interim reply (100 Continue) has a block of its own before the final one.
    if (line.starts_with("HTTP/"))
        reading->headers_ended = false;
    else if (line == "\r\n" || line == "\n")
        reading->headers_ended = true;
    return length;
}

std::optional<std::uint64_t> announced_size(const platform::Curl& curl, CURL* handle) {
    // curl reports -1 when the reply announced no length. That case, like a failed query, gives
    // nullopt.
    curl_off_t length = -1;
    if (curl.easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

// The status is checked on every piece, so a non-200 reply stops at its first body byte and its
// body is never read.
std::size_t on_body(char* data, std::size_t, std::size_t length, void* user) {
    auto* reading = static_cast<Reading*>(user);
    long status = 0;
    reading->curl->easy_getinfo(reading->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        reading->wrong_status = true;
        return CURL_WRITEFUNC_ERROR;
    }
    std::optional<std::uint64_t> total = announced_size(*reading->curl, reading->handle);
    const std::uint64_t limit = reading->request->max_bytes;
    // received never exceeds the limit, so limit - received cannot wrap. With a limit of 100 and
    // 90 bytes received, a 20-byte piece fails because 20 > 10. An announced total above the limit
    // fails on the first piece.
    if ((total && *total > limit) || length > limit - reading->received) {
        reading->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (reading->request->on_body != nullptr) {
        // A sink's false sets neither flag, so https_get returns curl's write error text.
        if (!(*reading->request->on_body)(std::string_view(data, length)))
            return CURL_WRITEFUNC_ERROR;
    } else {
        reading->body.append(data, length);
    }
    reading->received += length;
    // The callback is called only when both the pointer and the function it holds are set.
    if (reading->request->on_chunk != nullptr && *reading->request->on_chunk)
        (*reading->request->on_chunk)(length, total);
    return length;
}

} // namespace

Result<HttpsReply> https_get(const HttpsGet& request) {
    Result<const platform::Curl*> loaded = platform::load_curl();
    if (!loaded)
        return fail(std::move(loaded.error()));
    const platform::Curl& curl = **loaded;
    // The handle is freed on every return path below.
    std::unique_ptr<CURL, EasyFree> handle(curl.easy_init(), EasyFree{&curl});
    if (!handle)
        return fail(curl.easy_strerror(CURLE_FAILED_INIT));

    Reading reading{&curl, handle.get(), &request, {}, 0, false, false, false};
    // curl writes its detailed message here during the transfer, so the buffer must outlive
    // easy_perform.
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    // The && chain stops at the first option curl refuses, and every such refusal is reported with
    // the generic init error text. Redirects are neither followed nor allowed to leave https.
    // NOSIGNAL lets curl's timeouts work without signals in a threaded program.
    bool ok =
        curl.easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
        curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count())) == CURLE_OK &&
        curl.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes)) ==
            CURLE_OK &&
        curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
        curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
        curl.easy_setopt(h, CURLOPT_WRITEDATA, &reading) == CURLE_OK &&
        curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
        curl.easy_setopt(h, CURLOPT_HEADERDATA, &reading) == CURLE_OK;
    // An empty user agent leaves curl's default in place.
    if (ok && !request.user_agent.empty())
        ok = curl.easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK;
    if (ok && request.ca_file)
        ok = curl.easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str()) == CURLE_OK;
    if (!ok)
        return fail(curl.easy_strerror(CURLE_FAILED_INIT));

    CURLcode result = curl.easy_perform(h);
    long status = 0;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The size refusal is checked first, because it also ends the transfer with a write error, and
    // curl's own cap reports an announced size over the limit.
    if (reading.too_large || result == CURLE_FILESIZE_EXCEEDED)
        return fail(std::string(BODY_TOO_LARGE));
    // A non-200 reply is a result, not a failure: the caller gets the status with an empty body.
    if (reading.wrong_status)
        return HttpsReply{status, {}};
    // curl's detailed text is preferred, and its short description of the code is used when the
    // buffer stayed empty.
    if (result != CURLE_OK)
        return fail(error_text[0] != '\0' ? std::string(error_text)
                                          : std::string(curl.easy_strerror(result)));
    // A transfer that ended cleanly inside the headers would otherwise pass as a reply with an
    // empty body.
    if (!reading.headers_ended)
        return fail(std::string(HEADERS_CUT_SHORT));
    // A non-200 reply with no body never reached on_body, so its status is checked here.
    if (status != 200)
        return HttpsReply{status, {}};
    return HttpsReply{status, std::move(reading.body)};
}

} // namespace ulvenard::update
