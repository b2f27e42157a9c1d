/*
 * Parses version text of the form major.minor.patch with an optional '-' pre-release and '+' build
 * identifiers, and gives parsed versions a total order and a hash. Parser walks the text once into
 * Parts, whose views point into the caller's text, and Version::parse copies them into owned
 * strings. Comparison goes field by field, handing identifier lists to compare_identifier_lists,
 * which splits them lazily with Identifiers and ranks numeric identifiers through compare_numeric.
 * The hash mixes the same five fields the ordering compares, so versions that compare equal hash
 * alike.
 */
#include "core/semver.hpp"

#include <algorithm>
#include <functional>

namespace ulvenard::core {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) {
    return std::ranges::all_of(s, is_digit);
}

// Printable ASCII is quoted and anything else is shown as two hex digits, so a stray 0xC3 reads
// "unexpected byte 0xC3".
std::string describe_char(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f)
        return std::string("unexpected character '") + c + "'";
    static constexpr char HEX[] = "0123456789ABCDEF";
    return std::string("unexpected byte 0x") + HEX[byte >> 4] + HEX[byte & 0xf];
}

struct Parts {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Views into the parsed text, valid only while that text lives.
    std::string_view pre_release;
    std::string_view build;
};

// Walks the text once; each step knows which part it is in, so every refusal can name it.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    Result<Parts> run() {
        if (m_text.empty())
            return fail("empty version text");
        Parts parts;
        auto major = number("major number");
        if (!major)
            return std::unexpected(major.error());
        parts.major = *major;
        if (auto dot = separator("major number"); !dot)
            return std::unexpected(dot.error());
        auto minor = number("minor number");
        if (!minor)
            return std::unexpected(minor.error());
        parts.minor = *minor;
        if (auto dot = separator("minor number"); !dot)
            return std::unexpected(dot.error());
        auto patch = number("patch number");
        if (!patch)
            return std::unexpected(patch.error());
        parts.patch = *patch;

        // '-' is only looked for before '+': in "1.2.3+b-x" the whole "b-x" is build metadata,
        // since '-' is an identifier character.
        if (!at_end() && peek() == '-') {
            ++m_pos;
            auto ids = identifiers("pre-release", Tail::PreRelease);
            if (!ids)
                return std::unexpected(ids.error());
            parts.pre_release = *ids;
        }
        if (!at_end() && peek() == '+') {
            ++m_pos;
            auto ids = identifiers("build metadata", Tail::Build);
            if (!ids)
                return std::unexpected(ids.error());
            parts.build = *ids;
        }
        // Any other trailing byte is refused, e.g. "1.2.3x" gives "unexpected character 'x' after
        // the patch number".
        if (!at_end())
            return fail(describe_char(peek()) + " after the patch number");
        return parts;
    }

private:
    enum class Tail { PreRelease, Build };

    bool at_end() const { return m_pos == m_text.size(); }
    char peek() const { return m_text[m_pos]; }

    Result<std::uint64_t> number(std::string_view part) {
        if (at_end())
            return fail("unexpected end of text in the " + std::string(part));
        if (!is_digit(peek()))
            return fail(describe_char(peek()) + " in the " + std::string(part));
        std::size_t start = m_pos;
        std::uint64_t value = 0;
        bool too_large = false;
        // Overflow only sets a flag and the loop keeps consuming digits, so the leading-zero check
        // below still wins: "01" is refused for its zero, a twenty-one-digit number as too large.
        while (!at_end() && is_digit(peek())) {
            auto digit = static_cast<std::uint64_t>(peek() - '0');
            // Tests value * 10 + digit <= UINT64_MAX without computing it, so the check itself
            // cannot wrap.
            if (value > (UINT64_MAX - digit) / 10)
                too_large = true;
            else
                value = value * 10 + digit;
            ++m_pos;
        }
        // A lone "0" is allowed; "00" or "01" is not.
        if (m_pos - start > 1 && m_text[start] == '0')
            return fail("leading zero in the " + std::string(part));
        if (too_large)
            return fail("value too large in the " + std::string(part));
        return value;
    }

    Result<void> separator(std::string_view after) {
        if (at_end())
            return fail("unexpected end of text after the " + std::string(after));
        if (peek() != '.')
            return fail(describe_char(peek()) + " after the " + std::string(after));
        ++m_pos;
        return {};
    }

    // Dot-separated identifiers up to the end, or up to the '+' that starts build metadata.
    Result<std::string_view> identifiers(std::string_view part, Tail tail) {
        std::size_t start = m_pos;
        for (;;) {
            std::size_t id_start = m_pos;
            while (!at_end() && is_identifier_char(peek()))
                ++m_pos;
            std::string_view id = m_text.substr(id_start, m_pos - id_start);
            // An empty identifier is only reported when the next byte would otherwise be accepted;
            // any other byte falls through to the check after the loop, so "1.2.3-_" names the
            // '_'.
            if (id.empty() && (at_end() || peek() == '.' || peek() == '+'))
                return fail("empty identifier in the " + std::string(part));
            // Only pre-release numeric identifiers refuse leading zeros; build metadata such as
            // "+007" is accepted.
            if (tail == Tail::PreRelease && id.size() > 1 && id[0] == '0' && all_digits(id))
                return fail("leading zero in the " + std::string(part));
            if (at_end() || peek() != '.')
                break;
            ++m_pos;
        }
        // The pre-release stops at '+' and leaves it for run(); in build metadata a second '+' is
        // refused here.
        if (!at_end() && !(tail == Tail::PreRelease && peek() == '+'))
            return fail(describe_char(peek()) + " in the " + std::string(part));
        return m_text.substr(start, m_pos - start);
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Splits at '.' lazily, so comparing never allocates.
class Identifiers {
public:
    // Empty text yields no identifiers rather than one empty one, so a missing pre-release
    // compares as an empty list.
    explicit Identifiers(std::string_view text) : m_rest(text), m_done(text.empty()) {}

    bool next(std::string_view& id) {
        if (m_done)
            return false;
        auto dot = m_rest.find('.');
        id = m_rest.substr(0, dot);
        if (dot == std::string_view::npos)
            m_done = true;
        else
            m_rest.remove_prefix(dot + 1);
        return true;
    }

private:
    std::string_view m_rest;
    bool m_done;
};

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
    int c = a.compare(b);
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
}

// Digits-only identifiers by value: strip leading zeros, fewer digits rank below, then digit by digit.
// In build metadata equal values are then told apart by their leading zeros (fewer ranks below), which
// keeps the order total; pre-release identifiers cannot carry leading zeros, so it never matters there.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // Clamping npos to the size turns an all-zero identifier into an empty value, so "0" and "00"
    // tie on value and then rank by length.
    std::string_view va = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view vb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (auto c = va.size() <=> vb.size(); c != 0)
        return c;
    if (auto c = compare_bytes(va, vb); c != 0)
        return c;
    return a.size() <=> b.size();
}

std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b) {
    Identifiers ia(a);
    Identifiers ib(b);
    std::string_view x;
    std::string_view y;
    for (;;) {
        bool has_x = ia.next(x);
        bool has_y = ib.next(y);
        // When one list ends first the shorter ranks below, so "alpha" < "alpha.1"; both ending
        // together means equal.
        if (!has_x || !has_y)
            return has_x <=> has_y;
        bool num_x = all_digits(x);
        bool num_y = all_digits(y);
        std::strong_ordering c = std::strong_ordering::equal;
        // Numeric pairs compare by value, mixed pairs put the numeric one lower, and the rest
        // compare bytewise, so "2" < "10" but "alpha" > "10".
        if (num_x && num_y)
            c = compare_numeric(x, y);
        else if (num_x != num_y)
            c = num_x ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            c = compare_bytes(x, y);
        if (c != 0)
            return c;
    }
}

} // namespace

Version::Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch)
    : m_major(major), m_minor(minor), m_patch(patch) {}

Result<Version> Version::parse(std::string_view text) {
    auto parts = Parser(text).run();
    if (!parts)
        return std::unexpected(parts.error());
    Version v(parts->major, parts->minor, parts->patch);
    v.m_pre_release = std::string(parts->pre_release);
    // Copied into owned strings because Parts only views the caller's text.
    v.m_build = std::string(parts->build);
    return v;
}

std::string Version::text() const {
    // Because parse refuses leading zeros and overflow, text() reproduces the parsed input
    // exactly.
    std::string out = std::to_string(m_major) + "." + std::to_string(m_minor) + "." + std::to_string(m_patch);
    if (!m_pre_release.empty())
        out += "-" + m_pre_release;
    if (!m_build.empty())
        out += "+" + m_build;
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.m_major <=> b.m_major; c != 0)
        return c;
    if (auto c = a.m_minor <=> b.m_minor; c != 0)
        return c;
    if (auto c = a.m_patch <=> b.m_patch; c != 0)
        return c;
    // A release ranks above its pre-releases.
    if (a.m_pre_release.empty() != b.m_pre_release.empty())
        return a.m_pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Reached only when both or neither are pre-releases; two empty lists compare equal.
    if (auto c = compare_identifier_lists(a.m_pre_release, b.m_pre_release); c != 0)
        return c;
    // Build metadata is the last key: none ranks below some.
    if (a.m_build.empty() != b.m_build.empty())
        return a.m_build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    // Build metadata takes part in the order, so versions differing only there are unequal,
    // matching the hash.
    return compare_identifier_lists(a.m_build, b.m_build);
}

} // namespace ulvenard::core

std::size_t std::hash<ulvenard::core::Version>::operator()(const ulvenard::core::Version& v) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(v.major());
    // Each step folds the next field's hash into h together with shifts of the running value, so
    // field order affects the result.
    auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::uint64_t>{}(v.minor()));
    mix(std::hash<std::uint64_t>{}(v.patch()));
    mix(std::hash<std::string>{}(v.pre_release()));
    mix(std::hash<std::string>{}(v.build_metadata()));
    return h;
}
