#pragma once
// One HTTPS GET through libcurl for the self-updater: https only, no redirects followed, a time limit on
// the whole request from connecting to the last byte, and a size limit the launcher enforces itself,
// since curl caps only a body whose length was announced.

#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ulvenard::update {

// Told of each piece of a 200 reply's body as it arrives, with the size the reply announced when it
// announced one.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// Takes each piece of a 200 reply's body in place of collecting it; false ends the transfer, and the
// caller, who knows why, says so.
using BodySink = std::function<bool(std::string_view piece)>;

struct HttpsGet {
    std::string url;
    std::chrono::milliseconds time_limit{10000};
    // A body past this many bytes ends the request; an announced size past it ends it at once.
    std::uint64_t max_bytes = 0;
    // A certificate authority file trusted besides the system store, which curl keeps reading from its
    // certificate folder (/etc/ssl/certs): tests pass their own.
    std::optional<std::filesystem::path> ca_file;
    std::string user_agent;
    const ChunkCallback* on_chunk = nullptr;
    // When set, the body goes here and the reply's body stays empty.
    const BodySink* on_body = nullptr;
};

struct HttpsReply {
    long status = 0;
    // Only a 200 reply's body is read; any other status comes back with an empty body, and so does a 200
    // reply whose body went to a sink.
    std::string body;
};

// A reply of any status, or a text saying why there is none: libcurl's own description of the failure
// (no connection, certificate, time limit), BODY_TOO_LARGE or HEADERS_CUT_SHORT.
Result<HttpsReply> https_get(const HttpsGet& request);

inline constexpr std::string_view BODY_TOO_LARGE = "The reply is larger than the launcher accepts.";
// A reply whose connection closed inside its header block: curl reports no error for it, and its empty
// body is no reply at all.
inline constexpr std::string_view HEADERS_CUT_SHORT =
    "The connection closed before the reply's headers ended.";

} // namespace ulvenard::update
