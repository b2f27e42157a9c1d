#pragma once
// URL parsing and serialisation as web browsers do it: the scheme lower-cased, IPv4 hosts in every
// numeric form written as four dotted decimals, default ports dropped, dot segments resolved and a
// relative reference joined to a base. Catalog file addresses are checked on the parsed form and the
// serialised form is what the download program is given.

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::core {

enum class UrlHostKind {
    // A host name made of ASCII letters, digits and punctuation, lower-cased.
    Domain,
    // A host name holding bytes outside ASCII. It is kept as written, never converted to its ASCII
    // form, so it never equals a numeric address or an ASCII name.
    NonAsciiDomain,
    Ipv4,
    Ipv6,
    // The host of a scheme without special rules, kept as written with controls escaped.
    Opaque,
    // "file:///..." and "scheme://" with nothing between the slashes.
    Empty,
};

struct UrlHost {
    UrlHostKind kind = UrlHostKind::Empty;
    // The serialised host: "127.0.0.1", "[::1]", "example.com".
    std::string text;
};

struct Url {
    // Lower case, without the ":".
    std::string scheme;
    // Percent-encoded; empty when absent.
    std::string username;
    std::string password;
    std::optional<UrlHost> host;
    // Absent when not written or when equal to the scheme's default port.
    std::optional<std::uint16_t> port;
    // Path segments, percent-encoded, dot segments already resolved. Unused with an opaque path.
    std::vector<std::string> path;
    // Set for URLs such as "mailto:x" whose path is not a list of segments.
    std::optional<std::string> opaque_path;
    // Without the leading "?" / "#"; an empty text means the "?" / "#" was written with nothing after.
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // True for http, https, ws, wss, ftp and file, the schemes with their own host and path rules.
    bool is_special() const;
    // The serialised path: "/" joined segments, or the opaque path.
    std::string path_text() const;
    // The whole URL in its normalised written form.
    std::string serialize() const;
};

// Parses `input` as an absolute URL, or as a reference relative to `base` when one is given.
// Fails with one sentence naming what is wrong.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

} // namespace ulvenard::core
