/*
 * Parses address text into a Url with a byte-driven state machine. preprocess trims the text and
 * drops tabs and line breaks. parse_url then walks the bytes once: each State reads one byte, or
 * the END marker, and either consumes it or steps back so the next state reads it again. Host text
 * goes through parse_host, which picks the IPv6, opaque, IPv4 or domain form and normalizes it,
 * while path, query, fragment and userinfo bytes are percent-encoded through the ENCODE_SETS
 * table. A relative address takes its missing parts from `base`; Url::serialize writes the parts
 * back as text, leaving out a port equal to the scheme's default.
 */
#include "core/url.hpp"
#include "core/hex.hpp"

#include <array>
#include <cstddef>

namespace ulvenard::core {

namespace {

// Failure texts of parse_url and its host helpers, passed up unchanged.
constexpr std::string_view RELATIVE_WITHOUT_BASE = "Invalid URL: a relative address needs a base address.";
constexpr std::string_view EMPTY_HOST = "Invalid URL: the host is empty.";
constexpr std::string_view INVALID_PORT = "Invalid URL: the port is not a number from 0 to 65535.";
constexpr std::string_view INVALID_IPV4 = "Invalid URL: the IPv4 address is not valid.";
constexpr std::string_view INVALID_IPV6 = "Invalid URL: the IPv6 address is not valid.";
constexpr std::string_view INVALID_HOST_CHARACTER =
    "Invalid URL: the host holds a character that a host cannot.";
constexpr std::string_view MISSING_CREDENTIALS_HOST = "Invalid URL: there is no host after the user name.";

// Marks the position past the last byte; being negative, it never equals a byte value from 0 to
// 255, so every character test fails on it.
constexpr int END = -1;

// Each state decides what one byte means; most hand a byte on by stepping the position back so
// that the next state reads it again.
enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// The byte classes of the standard's percent-encode sets. Every byte above 0x7E belongs to all of them,
// which percent-encodes a UTF-8 sequence byte by byte exactly as its code point would be.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// One bit per set for each byte, built once at compile time: the parser asks for every byte of a path,
// and a catalog holds thousands of file addresses.
constexpr std::array<std::uint8_t, 256> ENCODE_SETS = [] {
    std::array<std::uint8_t, 256> table{};
    auto add = [&](EncodeSet set, std::string_view chars) {
        for (char c : chars)
            table[static_cast<unsigned char>(c)] |= static_cast<std::uint8_t>(1u << static_cast<int>(set));
    };
    add(EncodeSet::Fragment, " \"<>`");
    add(EncodeSet::Query, " \"#<>");
    add(EncodeSet::SpecialQuery, " \"#<>'");
    add(EncodeSet::Path, " \"#<>?^`{}");
    add(EncodeSet::Userinfo, " \"#<>?^`{}/:;=@[\\]|");
    // Bytes below 0x20 and above 0x7E get every bit. They are thus encoded in every set, including
    // C0Control, whose bit no other byte has.
    for (std::size_t c = 0; c < table.size(); ++c)
        if (c < 0x20 || c > 0x7E)
            table[c] = 0xFF;
    return table;
}();

// The set's enum value is its bit index in ENCODE_SETS.
bool in_set(unsigned char c, EncodeSet set) {
    return (ENCODE_SETS[c] >> static_cast<int>(set)) & 1u;
}

// A byte in the set becomes '%' and two uppercase hex digits: in EncodeSet::Path a space becomes
// "%20" and byte 0xC3 "%C3".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr std::string_view HEX = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0x0F];
}

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII-only and case-insensitive: "%2E" matches "%2e", while texts of different lengths never
// match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i]))
            return false;
    return true;
}

// A '.' may also be spelled as its percent-encoding in either case.
bool is_single_dot(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}

// "..", with either or both dots percent-encoded: ".%2E" and "%2e%2E" count as well.
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// A letter followed by ':' or '|'; the normalized form below allows only ':'.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// A drive letter counts only when it is all of the text or is followed by a slash, backslash, '?'
// or '#': "c:" and "c:/x" do, "c:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A '%' without two hex digits after it stays as it is: "%4" is kept, while "%41" becomes 'A'.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
    // The explicit length of 17 keeps the leading NUL byte; built from the literal alone, the view
    // would end at that NUL and be empty.
    static constexpr std::string_view FORBIDDEN{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return FORBIDDEN.find(static_cast<char>(c)) != std::string_view::npos;
}

// Domains also refuse the other C0 controls, '%' and 0x7F; a '%' left here survived
// percent-decoding, since domains are checked after it.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always gives at least one part: "a..b" gives "a", "", "b", and "a." ends with an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of a numeric IPv4 host: decimal, octal with a leading 0, or hexadecimal after "0x". Values
// are clamped just above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    int radix = 10;
    // "0" alone is decimal zero, "0x" leaves no digits and is zero too, and "010" is octal, so it
    // is 8.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // Capping at 2^32 + 1 keeps value * radix from overflowing on long inputs. The cap is still
    // above every limit parse_ipv4 allows, so a capped part is refused.
    constexpr std::uint64_t CLAMP = (std::uint64_t{1} << 32) + 1;
    std::uint64_t value = 0;
    for (char c : s) {
        int digit;
        if (radix == 16 && is_hex(c))
            digit = hex_digit_value(c);
        else if (radix == 10 && is_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        value = value * radix + digit;
        if (value > CLAMP)
            value = CLAMP;
    }
    return value;
}

// Decides whether a host goes to the IPv4 parser. The last dot-separated part, after dropping one
// trailing empty part, must be all digits or parse as an IPv4 number. "example.com" does not
// qualify; "foo.0x10" does, and then fails as an IPv4 address.
bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last)
            all_digits = all_digits && is_digit(c);
        if (all_digits)
            return true;
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    // One trailing dot is allowed: "1.2.3.4." parses as four parts.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return fail(std::string(INVALID_IPV4));
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return fail(std::string(INVALID_IPV4));
        numbers.push_back(*n);
    }
    // Every part except the last must fit in one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return fail(std::string(INVALID_IPV4));
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return fail(std::string(INVALID_IPV4));
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string text;
    // Written as four decimal bytes, most significant first, whatever form the input used.
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((address >> shift) & 0xFF);
        if (shift != 0)
            text += '.';
    }
    return text;
}

// Reads up to eight 16-bit pieces separated by ':'. At most one "::" marks where the zero pieces
// go, and an optional dotted IPv4 tail fills the last two pieces. The result is written in its
// shortest form, in brackets.
Result<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : END;
    };
    auto bad = [] { return fail(std::string(INVALID_IPV6)); };

    // A leading ':' must be half of "::"; piece 0 stays zero and compress marks index 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return bad();
        p += 2;
        compress = ++piece;
    }
    while (at(p) != END) {
        if (piece == 8)
            return bad();
        // A ':' met here follows a separator, so it completes "::". The piece index skips a zero
        // piece, and compress records where the pieces after it begin.
        if (at(p) == ':') {
            if (compress != -1)
                return bad();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits make a piece; a fifth digit then fails below, since it is
        // neither ':' nor the end.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_digit_value(static_cast<char>(at(p)));
            ++p;
            ++length;
        }
        // A '.' after digits means they began a dotted IPv4 tail. The position steps back so those
        // digits are reread as decimal, and the tail must start at piece 6 or earlier because it
        // fills two pieces.
        if (at(p) == '.') {
            if (length == 0)
                return bad();
            p -= length;
            if (piece > 6)
                return bad();
            int numbers_seen = 0;
            while (at(p) != END) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return bad();
                }
                if (!is_digit(at(p)))
                    return bad();
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    // A number may not have a leading zero: "01" fails, while "0" alone is fine.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return bad();
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return bad();
                    ++p;
                }
                // Two dotted numbers make one piece: 1 then 2 gives 0x0102.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return bad();
            break;
        }
        // A separating ':' must be followed by more text, so "1:" fails.
        if (at(p) == ':') {
            ++p;
            if (at(p) == END)
                return bad();
        } else if (at(p) != END) {
            return bad();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Pieces read after "::" move to the end, last first, leaving zeros between. "1::2" reads 1 at
    // index 0 and 2 at index 2 with compress 2, and ends as 1,0,0,0,0,0,0,2. Without "::", all
    // eight pieces must have been read.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }

    // The first longest run of two or more zero pieces is written as "::".
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        // Only a strictly longer run replaces the best, so among equal runs the first wins;
        // because best_length starts at 1, a single zero is never shortened.
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr std::string_view HEX = "0123456789abcdef";
    std::string text = "[";
    bool ignore_zero = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0)
            continue;
        ignore_zero = false;
        // The previous piece already wrote its ':', so a run in the middle adds one more to make
        // "::"; a run at the start writes both. 1,0,0,0,0,0,0,2 gives "[1::2]".
        if (i == best_start) {
            text += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string hex;
        std::uint16_t v = address[i];
        // Lowercase hex without leading zeros; a zero piece is written "0".
        do {
            hex.insert(hex.begin(), HEX[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        text += hex;
        if (i != 7)
            text += ':';
    }
    text += ']';
    return text;
}

// Bracketed text is IPv6. With `is_opaque` set, which non-special schemes pass, the text is kept:
// forbidden bytes are refused and controls and bytes above 0x7E are encoded. Otherwise the host is
// percent-decoded, lowercased, and classed as a non-ASCII domain, IPv4 address or domain.
Result<UrlHost> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        // An opening '[' without a closing ']' is refused.
        if (input.back() != ']' || input.size() < 2)
            return fail(std::string(INVALID_IPV6));
        auto text = parse_ipv6(input.substr(1, input.size() - 2));
        if (!text)
            return std::unexpected(text.error());
        return UrlHost{UrlHostKind::Ipv6, std::move(*text)};
    }
    if (is_opaque) {
        std::string text;
        for (unsigned char c : input) {
            if (is_forbidden_host_code_point(c))
                return fail(std::string(INVALID_HOST_CHARACTER));
            append_encoded(text, c, EncodeSet::C0Control);
        }
        // An empty opaque host is allowed and kept as the Empty kind.
        return UrlHost{input.empty() ? UrlHostKind::Empty : UrlHostKind::Opaque, std::move(text)};
    }
    std::string domain = percent_decode(input);
    bool ascii = true;
    // to_lower changes only A to Z, so bytes of 0x80 and above stay as they are.
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80)
            ascii = false;
        c = to_lower(c);
    }
    if (domain.empty())
        return fail(std::string(EMPTY_HOST));
    // Only ASCII bytes are checked; a domain with any byte of 0x80 or above is then returned as it
    // stands, without the IPv4 test.
    for (unsigned char c : domain)
        if (c < 0x80 && is_forbidden_domain_code_point(c))
            return fail(std::string(INVALID_HOST_CHARACTER));
    if (!ascii)
        return UrlHost{UrlHostKind::NonAsciiDomain, std::move(domain)};
    if (ends_in_a_number(domain)) {
        auto text = parse_ipv4(domain);
        if (!text)
            return std::unexpected(text.error());
        return UrlHost{UrlHostKind::Ipv4, std::move(*text)};
    }
    return UrlHost{UrlHostKind::Domain, std::move(domain)};
}

// Asked at every byte the parser reads, so it looks at the length before comparing any text.
bool scheme_is_special(std::string_view scheme) {
    switch (scheme.size()) {
    case 2:
        return scheme == "ws";
    case 3:
        return scheme == "wss" || scheme == "ftp";
    case 4:
        return scheme == "http" || scheme == "file";
    case 5:
        return scheme == "https";
    default:
        return false;
    }
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0]))
        return;
    if (!url.path.empty())
        url.path.pop_back();
}

// Leading and trailing C0 controls and spaces are trimmed, and tabs and line breaks anywhere are dropped,
// so that an address copied with its line wrapping still parses.
std::string preprocess(std::string_view raw) {
    // Every byte at or below 0x20 is trimmed from both ends, so text made only of such bytes
    // becomes empty.
    std::size_t begin = 0, end = raw.size();
    while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20)
        --end;
    std::string_view kept = raw.substr(begin, end - begin);
    std::string input;
    input.reserve(kept.size());
    // Copied whole when nothing is dropped, as nearly always; else a run at a time between the dropped bytes.
    auto holds = [&](char c) { return kept.find(c) != std::string_view::npos; };
    if (!holds('\t') && !holds('\n') && !holds('\r'))
        return std::string(kept);
    // `run` marks where the bytes not yet copied begin: each dropped byte copies the run before it
    // and starts a new run after it.
    std::size_t run = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] == '\t' || kept[i] == '\n' || kept[i] == '\r') {
            input.append(kept, run, i - run);
            run = i + 1;
        }
    }
    input.append(kept, run);
    return input;
}

} // namespace

// Ports that the parser leaves out when they are given explicitly; "file" and non-special schemes
// have none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool Url::is_special() const {
    return scheme_is_special(scheme);
}

// An opaque path is written as stored. Otherwise each segment gets a leading '/', so {"a", ""}
// gives "/a/" and an empty path gives nothing.
std::string Url::path_text() const {
    if (opaque_path)
        return *opaque_path;
    std::string text;
    for (const auto& segment : path) {
        text += '/';
        text += segment;
    }
    return text;
}

// Userinfo appears only with a host, and ':' only when a password is set. A query or fragment that
// is present is written even when empty, so a lone "?" survives a round trip.
std::string Url::serialize() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += host->text;
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // Without this, a path starting "//" would read back as a host.
        out += "/.";
    }
    out += path_text();
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

// p may step back: by one so the next state rereads a byte, by a whole buffer when Authority hands
// its text to Host, or to -1 to restart without a scheme.
Result<Url> parse_url(std::string_view raw, const Url* base) {
    const std::string input = preprocess(raw);
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    Url url;
    State state = State::SchemeStart;
    // The buffer never holds more than the input, so it is allocated once.
    std::string buffer;
    buffer.reserve(input.size());
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    auto remaining_starts_with = [&](std::ptrdiff_t p, char c) { return p + 1 < n && input[p + 1] == c; };

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(input[p]) : END;
        // Recomputed at each byte from url.scheme as it stands, so each state sees the scheme as
        // earlier states left it.
        const bool special = url.is_special();
        switch (state) {
        case State::SchemeStart:
            if (is_alpha(c)) {
                buffer += to_lower(static_cast<char>(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                // No letter comes first, so the address has no scheme and this byte is reread in
                // NoScheme.
                --p;
            }
            break;

        case State::Scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += to_lower(static_cast<char>(c));
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                if (url.scheme == "file") {
                    state = State::File;
                } else if (url.is_special() && base && base->scheme == url.scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (url.is_special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts_with(p, '/')) {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    url.opaque_path = "";
                    state = State::OpaquePath;
                }
            } else {
                buffer.clear();
                state = State::NoScheme;
                // A byte that cannot belong to a scheme means the text before it was not one. The
                // buffer is emptied and reading restarts from the first byte, since p becomes 0
                // after the loop's increment.
                p = -1;
            }
            break;

        case State::NoScheme:
            // A relative address without a base fails. So does one against a base with an opaque
            // path, unless it is only a fragment: "#x" against "a:b" gives "a:b#x".
            if (!base || (base->opaque_path && c != '#'))
                return fail(std::string(RELATIVE_WITHOUT_BASE));
            if (base->opaque_path) {
                url.scheme = base->scheme;
                url.opaque_path = base->opaque_path;
                url.query = base->query;
                url.fragment = "";
                state = State::Fragment;
            } else {
                state = base->scheme == "file" ? State::File : State::Relative;
                --p;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            // "//" against a base of the same special scheme starts a new authority; anything else
            // is resolved against the base.
            if (c == '/' && remaining_starts_with(p, '/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::Relative;
                --p;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::Relative:
            url.scheme = base->scheme;
            if (c == '/' || (url.is_special() && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != END) {
                    // A new path drops the base's query.
                    url.query.reset();
                    shorten_path(url);
                    state = State::Path;
                    --p;
                }
            }
            break;

        case State::RelativeSlash:
            // In a special scheme, a second slash or backslash means a host follows; a lone slash
            // keeps the base's host and reads a path from the root.
            if (special && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                state = State::Path;
                --p;
            }
            break;

        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            // Consumes "//" when present; otherwise the byte is reread, so in "http:h" the h is
            // read as the host.
            if (c == '/' && remaining_starts_with(p, '/'))
                ++p;
            else
                --p;
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p;
            }
            break;

        case State::Authority:
            if (c == '@') {
                // A later '@' means the earlier one was part of the user info, so it is put back,
                // encoded, before the new text: "a@b@c" gives user name "a%40b" and host c.
                if (at_sign_seen)
                    buffer.replace(0, 0, "%40", 3);
                at_sign_seen = true;
                for (unsigned char b : buffer) {
                    // The first ':' across all '@'-ended parts splits the user name from the
                    // password; any later ':' is encoded into the password.
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (at_sign_seen && buffer.empty())
                    return fail(std::string(MISSING_CREDENTIALS_HOST));
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::Host:
            // Inside brackets a ':' belongs to the IPv6 address, not to a port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return fail(std::string(EMPTY_HOST));
                auto host = parse_host(buffer, !special);
                if (!host)
                    return std::unexpected(host.error());
                url.host = std::move(*host);
                buffer.clear();
                state = State::Port;
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                --p;
                // Only special schemes require a host; for the others an empty host is parsed as
                // the Empty kind.
                if (special && buffer.empty())
                    return fail(std::string(EMPTY_HOST));
                auto host = parse_host(buffer, !special);
                if (!host)
                    return std::unexpected(host.error());
                url.host = std::move(*host);
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;

        case State::Port:
            if (is_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        // Checked after each digit, so the number stays small and "65536" fails.
                        if (port > 65535)
                            return fail(std::string(INVALID_PORT));
                    }
                    if (default_port(url.scheme) == port)
                        url.port.reset();
                    else
                        url.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --p;
            } else {
                return fail(std::string(INVALID_PORT));
            }
            break;

        case State::File:
            url.scheme = "file";
            // A file address always has a host; it stays empty unless one is read or taken from
            // the base.
            url.host = UrlHost{UrlHostKind::Empty, ""};
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base && base->scheme == "file") {
                url.host = base->host;
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != END) {
                    url.query.reset();
                    // A path starting with a drive letter takes nothing from the base's path; any
                    // other relative path replaces the base's last segment.
                    if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)))
                        shorten_path(url);
                    else
                        url.path.clear();
                    state = State::Path;
                    --p;
                }
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base && base->scheme == "file") {
                    url.host = base->host;
                    if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)) &&
                        !base->path.empty() && is_normalized_windows_drive_letter(base->path[0]))
                        url.path.push_back(base->path[0]);
                }
                state = State::Path;
                --p;
            }
            break;

        case State::FileHost:
            if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (is_windows_drive_letter(buffer)) {
                    state = State::Path;
                } else if (buffer.empty()) {
                    url.host = UrlHost{UrlHostKind::Empty, ""};
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host)
                        return std::unexpected(host.error());
                    // "localhost" becomes the empty host.
                    if (host->text == "localhost")
                        host = UrlHost{UrlHostKind::Empty, ""};
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::PathStart:
            // A special path always starts with one slash, consumed when present; a non-special
            // one may begin with a query or fragment instead.
            if (special) {
                state = State::Path;
                if (c != '/' && c != '\\')
                    --p;
            } else if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != END) {
                state = State::Path;
                if (c != '/')
                    --p;
            }
            break;

        case State::Path:
            if (c == END || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special && c == '\\');
                // ".." drops the last segment, and when it ends the path an empty segment keeps
                // the trailing slash, so /a/b/.. gives /a/. A "." adds nothing except that same
                // trailing slash.
                if (is_double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash)
                        url.path.emplace_back();
                } else if (is_single_dot(buffer)) {
                    if (!slash)
                        url.path.emplace_back();
                } else {
                    // A drive letter as the first segment of a file path is normalized: "C|"
                    // becomes "C:".
                    if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url.path.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else if (in_set(static_cast<unsigned char>(c), EncodeSet::Path)) {
                append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
            } else {
                // A run of bytes that stand for themselves goes over at once: nearly every path is nothing
                // else. The run stops before any byte that could end the segment ('?' and '#' are in the
                // set already), so the loop above still sees each of them.
                std::ptrdiff_t end = p + 1;
                while (end < n && input[end] != '/' && input[end] != '\\' &&
                       !in_set(static_cast<unsigned char>(input[end]), EncodeSet::Path))
                    ++end;
                buffer.append(input, static_cast<std::size_t>(p), static_cast<std::size_t>(end - p));
                p = end - 1;
            }
            break;

        case State::OpaquePath:
            if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != END) {
                append_encoded(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0Control);
            }
            break;

        case State::Query:
            if (c == '#' || c == END) {
                // The query is buffered and encoded in one pass at its end; special schemes also
                // encode the apostrophe.
                for (unsigned char b : buffer)
                    append_encoded(*url.query, b, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                buffer.clear();
                if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::Fragment:
            // Fragment bytes are encoded as they come, and the fragment runs to the end of the
            // input.
            if (c != END)
                append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
            break;
        }
        // The loop stops once END has been handled without a step back. A state that steps back at
        // END leaves p at n - 1, so the next round hands END to the new state.
        if (p >= n)
            break;
    }
    return url;
}

} // namespace ulvenard::core
