/*
 * Reads JSON text in place, one token at a time, for callers that pull values in the order they
 * expect them instead of building a tree. JsonReader keeps an offset into the text (m_pos), the
 * offset of the last byte consumed (m_last, where most messages point), a nesting depth and a
 * stack of open arrays and objects. begin_object, next_key, next_element and the read_* methods
 * move these forward, and malformed input comes back as a message with line and column. Strings
 * take a fast path over a run of plain ASCII and fall back to scan_string_slow for escapes and
 * UTF-8. scan_value skips or keeps a whole value without recursion, and JsonMembers walks an
 * object's members, either live from a reader or from members kept earlier.
 */
#include "core/json_reader.hpp"
#include "core/hex.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ulvenard::core {

namespace {

// Shared by every place that runs out of text in the middle of a token, so all of them report the
// same words.
constexpr std::string_view END_OF_INPUT = "unexpected end of input";

bool is_whitespace(char c) {
    // Only the four JSON whitespace bytes count; form feed, vertical tab and non-ASCII spaces are
    // left for peek to refuse.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// A byte that stands for itself in a string: printable ASCII other than the quote and the backslash.
bool is_plain_ascii(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// Where the run of plain ASCII starting at `at` ends: at the first quote, backslash, control character or
// non-ASCII byte, or at the end of the text. Sixteen bytes are judged at once where the processor allows
// (as a signed byte, every control character and every byte from 0x80 on lies below the space), else
// eight at once (each test sets the high bit of a byte that fails it); the last few one by one.
std::size_t plain_run_end(std::string_view text, std::size_t at) {
#if defined(__SSE2__)
    // Each byte is compared against these broadcast constants in all sixteen lanes at once.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Only whole 16-byte blocks are loaded, so no read goes past the end of the text; a shorter
    // tail goes to the byte loop below.
    while (text.size() - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        const __m128i special =
            _mm_or_si128(_mm_cmplt_epi8(bytes, space),
                         _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        // Bit i of the mask is set when byte i is special, so the count of trailing zeros is the
        // offset of the first one. For example, a quote at offset 5 of the block sets bit 5, and
        // the run ends at at + 5.
        if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0)
            return at + static_cast<std::size_t>(std::countr_zero(mask));
        at += 16;
    }
#else
    constexpr std::uint64_t ONES = 0x0101010101010101;
    constexpr std::uint64_t HIGHS = 0x8080808080808080;
    // Classic zero-byte test: subtracting one from each byte borrows into the high bit only where
    // the byte was zero, and & ~v drops bytes whose high bit was already set.
    const auto has_zero_byte = [](std::uint64_t v) { return (v - ONES) & ~v & HIGHS; };
    while (text.size() - at >= sizeof(std::uint64_t)) {
        std::uint64_t word;
        // memcpy reads the eight bytes without any alignment requirement.
        std::memcpy(&word, text.data() + at, sizeof word);
        // The same borrow trick with 0x20 per byte flags a byte below the space; bytes from 0x80
        // on are caught by word & HIGHS in the test below.
        const std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
        const std::uint64_t special =
            has_zero_byte(word ^ (ONES * '"')) | has_zero_byte(word ^ (ONES * '\\'));
        // The word test only decides whether to stop. The byte loop after it finds the exact end,
        // so a word that is flagged more than needed costs nothing but speed.
        if ((word & HIGHS) | below_space | special)
            break;
        at += sizeof word;
    }
#endif
    // Finishes the tail shorter than one block or word, and in the eight-byte path locates the
    // exact stopping byte inside the flagged word.
    while (at < text.size() && is_plain_ascii(text[at]))
        ++at;
    return at;
}

// Encodes one code point in one to four bytes. For example, U+00E9 is below 0x800 and becomes 0xC3
// (0xC0 | 0xE9 >> 6) then 0xA9 (0x80 | 0x29). Callers pass only values a JSON escape can produce,
// so at most U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence starting at `at`, or 0 when it is not one (overlong forms,
// encoded surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
    // Precondition: at < text.size(); the lead byte is read before any length check.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = 0;
    // Default range for the second byte. The cases below narrow it where the lead alone would
    // allow an invalid form.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads 0xC0 and 0xC1 are left out because every two-byte sequence they start is overlong.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be an overlong form. After 0xED one above 0x9F
        // would encode a surrogate (U+D800 to U+DFFF).
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one above 0x8F goes past
        // U+10FFFF. Leads above 0xF4 fall to the final branch and are refused.
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before any continuation byte is read.
    if (text.size() - at < length)
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    // Third and fourth bytes only need to be plain continuation bytes; the second-byte range above
    // already fixed every special case.
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

// A text as it appears inside a message: quoted, with quotes, backslashes and control characters escaped,
// so the message stays one readable line whatever the value held.
std::string quoted(std::string_view text) {
    // Used only to build messages, never to write JSON output.
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string missing_key_text(std::string_view key) {
    return "missing key " + quoted(key);
}

} // namespace

JsonReader::JsonReader(std::string_view text) : m_text(text) {}

// A fresh reader over the same text, placed at a kept value's first byte. Its depth is restored so
// the nesting limit still counts the levels outside the value. It starts with no open frames, so
// only the value itself can be read from it.
JsonReader JsonReader::at(const KeptValue& value) const {
    JsonReader reader(m_text);
    reader.m_pos = value.begin;
    reader.m_last = value.begin;
    reader.m_depth = value.depth;
    return reader;
}

void JsonReader::skip_whitespace() {
    while (m_pos < m_text.size() && is_whitespace(m_text[m_pos]))
        ++m_pos;
}

TextPosition JsonReader::position_of(std::size_t offset) const {
    // Clamped so an offset at or past the end points just after the last byte.
    offset = std::min(offset, m_text.size());
    auto before = m_text.substr(0, offset);
    TextPosition position;
    position.line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
    auto line_start = before.rfind('\n');
    position.column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
    return position;
}

std::string JsonReader::message_at(std::size_t offset, std::string_view what) const {
    auto position = position_of(offset);
    return std::string(what) + " at line " + std::to_string(position.line) + " column " +
           std::to_string(position.column);
}

std::string JsonReader::syntax(std::string_view what) const {
    return message_at(m_pos, what);
}

// Classifies the next value by its first byte only and consumes nothing but whitespace. A bad
// literal such as "nul" is still reported as Null here and refused later by expect_literal.
Result<JsonKind> JsonReader::peek() {
    skip_whitespace();
    // Whitespace was just skipped, so reaching the end means no value is left at all.
    if (m_pos == m_text.size())
        return fail(syntax(END_OF_INPUT));
    switch (m_text[m_pos]) {
    case 'n':
        return JsonKind::Null;
    case 't':
    case 'f':
        return JsonKind::Boolean;
    case '"':
        return JsonKind::String;
    case '[':
        return JsonKind::Array;
    case '{':
        return JsonKind::Object;
    default:
        if (m_text[m_pos] == '-' || is_digit(m_text[m_pos]))
            return JsonKind::Number;
        return fail(syntax("expected a value"));
    }
}

Result<void> JsonReader::finish() {
    skip_whitespace();
    if (m_pos != m_text.size())
        return fail(syntax("trailing characters"));
    return {};
}

// Consumes the literal byte by byte, so an error points at the first byte that differs or at the
// end of the text.
Result<void> JsonReader::expect_literal(std::string_view word) {
    for (char c : word) {
        if (m_pos == m_text.size())
            return fail(syntax(END_OF_INPUT));
        if (m_text[m_pos] != c)
            return fail(syntax("expected " + std::string(word)));
        ++m_pos;
    }
    // m_last ends on the word's final byte, where messages about this value point.
    m_last = m_pos - 1;
    return {};
}

// Precondition: peek returned Number, so m_pos is at '-' or a digit and the text is not empty
// there. Only the grammar is checked; the value is converted by callers such as read_unsigned. For
// example, "-0.5e+3" sets negative and clears integral.
Result<JsonReader::Number> JsonReader::scan_number() {
    Number number;
    number.begin = m_pos;
    auto at_end = [this] { return m_pos == m_text.size(); };
    auto digits = [this] {
        while (m_pos < m_text.size() && is_digit(m_text[m_pos]))
            ++m_pos;
    };
    // Each part must start with a digit; the text ending there is an early end, anything else a bad number.
    auto need_digit = [&]() -> Result<void> {
        if (at_end())
            return fail(syntax(END_OF_INPUT));
        if (!is_digit(m_text[m_pos]))
            return fail(syntax("invalid number"));
        return {};
    };
    if (m_text[m_pos] == '-') {
        number.negative = true;
        ++m_pos;
    }
    if (auto ok = need_digit(); !ok)
        return std::unexpected(ok.error());
    // A leading zero must stand alone, so "01" is refused. "0.5" and "0e1" pass because '.' and
    // 'e' are not digits.
    if (m_text[m_pos] == '0') {
        ++m_pos;
        if (!at_end() && is_digit(m_text[m_pos]))
            return fail(syntax("invalid number"));
    } else {
        digits();
    }
    // A fraction or exponent makes the number non-integral even when it is whole in value. For
    // example, "1.0" and "1e2" both count as non-integral here.
    if (!at_end() && m_text[m_pos] == '.') {
        number.integral = false;
        ++m_pos;
        if (auto ok = need_digit(); !ok)
            return std::unexpected(ok.error());
        digits();
    }
    if (!at_end() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
        number.integral = false;
        ++m_pos;
        if (!at_end() && (m_text[m_pos] == '+' || m_text[m_pos] == '-'))
            ++m_pos;
        if (auto ok = need_digit(); !ok)
            return std::unexpected(ok.error());
        digits();
    }
    // end is one past the last byte, so [begin, end) is the exact token.
    number.end = m_pos;
    m_last = m_pos - 1;
    return number;
}

// Precondition: m_pos is at the opening quote. raw always views the bytes between the quotes. text
// is filled only when decode is set, so skipping a string allocates nothing.
Result<JsonString> JsonReader::scan_string(bool decode) {
    JsonString out;
    ++m_pos;
    const std::size_t raw_begin = m_pos;
    const std::size_t run_end = plain_run_end(m_text, m_pos);
    // Nearly every string of a record is plain ASCII from quote to quote: it is taken in one run and copied
    // once. Anything else goes on the careful way from where the run stopped.
    if (run_end < m_text.size() && m_text[run_end] == '"') {
        // A plain string needs no decoding, so raw and text hold the same bytes and escaped keeps
        // its default.
        out.raw = m_text.substr(raw_begin, run_end - raw_begin);
        if (decode)
            out.text.assign(out.raw);
        m_last = run_end;
        m_pos = run_end + 1;
        return out;
    }
    // The plain prefix before the first special byte is copied once here; scan_string_slow appends
    // the rest.
    if (decode)
        out.text.assign(m_text.data() + raw_begin, run_end - raw_begin);
    m_pos = run_end;
    if (auto ok = scan_string_slow(raw_begin, out, decode); !ok)
        return std::unexpected(ok.error());
    return out;
}

// The rest of a string from m_pos on, its text so far in `out`: escapes, non-ASCII and every fault.
Result<void> JsonReader::scan_string_slow(std::size_t raw_begin, JsonString& out, bool decode) {
    auto read_hex4 = [this]() -> Result<std::uint32_t> {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (m_pos == m_text.size())
                return fail(syntax(END_OF_INPUT));
            int digit = hex_digit_value(m_text[m_pos]);
            if (digit < 0)
                return fail(syntax("invalid escape"));
            value = value * 16 + static_cast<std::uint32_t>(digit);
            ++m_pos;
        }
        return value;
    };
    for (;;) {
        // Plain ASCII goes over in one run, appended at once.
        std::size_t run_end = plain_run_end(m_text, m_pos);
        if (decode)
            out.text.append(m_text.data() + m_pos, run_end - m_pos);
        m_pos = run_end;
        if (m_pos == m_text.size())
            return fail(syntax(END_OF_INPUT));
        char c = m_text[m_pos];
        auto byte = static_cast<unsigned char>(c);
        if (c == '"') {
            // raw spans from the first byte after the opening quote up to this closing quote,
            // escapes kept as written.
            out.raw = m_text.substr(raw_begin, m_pos - raw_begin);
            m_last = m_pos;
            ++m_pos;
            return {};
        }
        // Raw control bytes, tab and newline included, must be escaped inside a JSON string.
        if (byte < 0x20)
            return fail(syntax("control character in a string"));
        if (byte >= 0x80) {
            // Non-ASCII bytes must form one well-formed UTF-8 sequence, which is copied as it
            // stands.
            std::size_t length = utf8_sequence(m_text, m_pos);
            if (length == 0)
                return fail(syntax("invalid UTF-8 in a string"));
            if (decode)
                out.text.append(m_text.substr(m_pos, length));
            m_pos += length;
            continue;
        }
        if (c != '\\') {
            if (decode)
                out.text += c;
            ++m_pos;
            continue;
        }
        // Set even when decode is off, so a caller can tell that raw differs from the decoded
        // text.
        out.escaped = true;
        ++m_pos;
        if (m_pos == m_text.size())
            return fail(syntax(END_OF_INPUT));
        char escape = m_text[m_pos];
        char plain = 0;
        switch (escape) {
        case '"':
        case '\\':
        case '/':
            plain = escape;
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            break;
        default:
            return fail(syntax("invalid escape"));
        }
        ++m_pos;
        if (escape != 'u') {
            if (decode)
                out.text += plain;
            continue;
        }
        auto unit = read_hex4();
        if (!unit)
            return std::unexpected(unit.error());
        std::uint32_t code_point = *unit;
        // A surrogate stands only as the first half of a pair written as two escapes; anything else could
        // not become UTF-8, so it is refused where it is found (at the escape's last digit).
        if (code_point >= 0xDC00 && code_point <= 0xDFFF)
            return fail(message_at(m_pos - 1, "lone surrogate in a string"));
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (m_text.substr(m_pos, 2) != "\\u")
                return fail(message_at(m_pos - 1, "lone surrogate in a string"));
            m_pos += 2;
            auto low = read_hex4();
            if (!low)
                return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF)
                return fail(message_at(m_pos - 1, "lone surrogate in a string"));
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (decode)
            append_utf8(out.text, code_point);
    }
}

// Consumes a null and returns true. For any other kind it consumes nothing and returns false, so
// the caller can then read the value as it expects.
Result<bool> JsonReader::skip_null() {
    auto kind = peek();
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind != JsonKind::Null)
        return false;
    if (auto ok = expect_literal("null"); !ok)
        return std::unexpected(ok.error());
    return true;
}

Result<bool> JsonReader::read_bool(std::string_view expected) {
    auto kind = peek();
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind != JsonKind::Boolean)
        return fail(wrong_type(expected));
    // peek showed 't' or 'f'; expect_literal then checks the rest of the word.
    bool value = m_text[m_pos] == 't';
    if (auto ok = expect_literal(value ? "true" : "false"); !ok)
        return std::unexpected(ok.error());
    return value;
}

// Reads a non-negative integer no greater than max. Fractions, exponents and signs are refused
// with the token quoted in the message, and every message points at the number's last byte.
Result<std::uint64_t> JsonReader::read_unsigned(std::string_view expected, std::uint64_t max) {
    auto kind = peek();
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind != JsonKind::Number)
        return fail(wrong_type(expected));
    auto number = scan_number();
    if (!number)
        return std::unexpected(number.error());
    // The token is the exact digits as written, kept for messages and for the exact conversion
    // below.
    std::string_view token = m_text.substr(number->begin, number->end - number->begin);
    if (!number->integral)
        return fail(message_at(m_last, invalid_type("number " + std::string(token), expected)));
    // A minus sign is refused whatever follows, "-0" included: a writer that puts one there did not mean
    // an unsigned number, and reading it as 0 would let a negative size or schema pass.
    if (number->negative)
        return fail(message_at(m_last, "invalid value: integer " + std::string(token) + ", expected " +
                                           std::string(expected)));
    // Exact: every digit is taken in, and a value that would pass 2^64 - 1 on the way is out of range.
    std::uint64_t value = 0;
    bool in_range = true;
    for (char c : token) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Overflow is caught before the multiply. For example, UINT64_MAX / 10 is
        // 1844674407370955161 and UINT64_MAX % 10 is 5, so that prefix may take a last digit up to
        // 5 but not 6.
        if (value > UINT64_MAX / 10 || (value == UINT64_MAX / 10 && digit > UINT64_MAX % 10)) {
            in_range = false;
            break;
        }
        value = value * 10 + digit;
    }
    if (!in_range || value > max)
        return fail(message_at(m_last, "number out of range: integer " + std::string(token) + ", expected " +
                                           std::string(expected)));
    return value;
}

Result<std::uint32_t> JsonReader::read_u32(std::string_view expected) {
    auto value = read_unsigned(expected, UINT32_MAX);
    if (!value)
        return std::unexpected(value.error());
    // read_unsigned has already refused anything above UINT32_MAX, so the cast keeps every bit.
    return static_cast<std::uint32_t>(*value);
}

Result<std::uint64_t> JsonReader::read_u64(std::string_view expected) {
    return read_unsigned(expected, UINT64_MAX);
}

// Returns both the raw bytes and the decoded text; raw views m_text and lives only as long as the
// text does.
Result<JsonString> JsonReader::read_string(std::string_view expected) {
    auto kind = peek();
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind != JsonKind::String)
        return fail(wrong_type(expected));
    return scan_string(true);
}

// Writes the decoded string into the caller's buffer so its capacity can be reused. out is
// assigned only on success and is left as it was when the string is malformed.
Result<void> JsonReader::read_string_into(std::string& out, std::string_view expected) {
    auto kind = peek();
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind != JsonKind::String)
        return fail(wrong_type(expected));
    // The same plain-run fast path as scan_string, minus the raw view.
    ++m_pos;
    const std::size_t raw_begin = m_pos;
    const std::size_t run_end = plain_run_end(m_text, m_pos);
    if (run_end < m_text.size() && m_text[run_end] == '"') {
        out.assign(m_text.data() + raw_begin, run_end - raw_begin);
        m_last = run_end;
        m_pos = run_end + 1;
        return {};
    }
    JsonString text;
    text.text.assign(m_text.data() + raw_begin, run_end - raw_begin);
    m_pos = run_end;
    if (auto ok = scan_string_slow(raw_begin, text, true); !ok)
        return ok;
    out = std::move(text.text);
    return {};
}

Result<Version> JsonReader::read_version(std::string_view expected) {
    auto kind = peek();
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind != JsonKind::String)
        return fail(wrong_type(expected));
    // The whole string is decoded first, so escapes in a version string are undone before
    // Version::parse sees it.
    auto text = scan_string(true);
    if (!text)
        return std::unexpected(text.error());
    auto version = Version::parse(text->text);
    if (!version)
        return fail(message_at(m_last, "invalid version " + quoted(text->text) + ": " + version.error()));
    return version;
}

// levels_inside counts containers already open inside the value being scanned but not yet on
// m_depth. The new container would sit at m_depth + levels_inside + 1, and it is refused once that
// reaches JSON_NESTING_LIMIT.
Result<void> JsonReader::enter(std::size_t levels_inside) {
    if (m_depth + levels_inside + 1 >= JSON_NESTING_LIMIT)
        return fail(syntax("too deeply nested (more than 127 levels)"));
    return {};
}

// On success the reader is just past '{' with a new frame on m_frames. next_key must follow until
// it returns no key, which pops the frame again.
Result<void> JsonReader::begin_object(std::string_view expected) {
    auto kind = peek();
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind != JsonKind::Object)
        return fail(wrong_type(expected));
    if (auto ok = enter(0); !ok)
        return ok;
    ++m_depth;
    // started stays false until the first member, so no comma is expected before it.
    m_frames.push_back({.object = true, .started = false});
    // m_last points at the '{', so an error about an empty or unfinished object can point there.
    m_last = m_pos;
    ++m_pos;
    return {};
}

// Same as begin_object for '[', driven by next_element instead of next_key.
Result<void> JsonReader::begin_array(std::string_view expected) {
    auto kind = peek();
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind != JsonKind::Array)
        return fail(wrong_type(expected));
    if (auto ok = enter(0); !ok)
        return ok;
    ++m_depth;
    m_frames.push_back({.object = false, .started = false});
    m_last = m_pos;
    ++m_pos;
    return {};
}

// Moves past the comma between two members or elements. False means the container's close comes next
// (not yet consumed); true means a member or element follows, with the reader at its first byte.
Result<bool> JsonReader::advance_in_frame(Frame& frame, char close) {
    // Used both by the live frames on m_frames and by the local stack in scan_value, so both
    // refuse the same input.
    skip_whitespace();
    if (m_pos == m_text.size())
        return fail(syntax(END_OF_INPUT));
    if (m_text[m_pos] == close)
        return false;
    // Only after the first member or element is a comma required; before it, any byte other than
    // the close is taken as a value start and checked by whoever reads it.
    if (frame.started) {
        if (m_text[m_pos] != ',')
            return fail(syntax(close == ']' ? "expected ',' or ']'" : "expected ',' or '}'"));
        m_last = m_pos;
        ++m_pos;
        skip_whitespace();
        if (m_pos == m_text.size())
            return fail(syntax(END_OF_INPUT));
        // A comma right before the close, as in "[1,]", is refused here. An empty container "[]"
        // closes above without reaching this branch.
        if (m_text[m_pos] == close)
            return fail(syntax("trailing comma"));
    }
    frame.started = true;
    return true;
}

// Precondition: m_pos is at the close byte, which advance_in_frame left unconsumed.
Result<void> JsonReader::close_frame() {
    m_last = m_pos;
    ++m_pos;
    m_frames.pop_back();
    --m_depth;
    return {};
}

// A key: a view into the text when it is plain, else decoded into m_key.
Result<std::string_view> JsonReader::scan_key() {
    ++m_pos;
    const std::size_t raw_begin = m_pos;
    const std::size_t run_end = plain_run_end(m_text, m_pos);
    if (run_end < m_text.size() && m_text[run_end] == '"') {
        m_last = run_end;
        m_pos = run_end + 1;
        return m_text.substr(raw_begin, run_end - raw_begin);
    }
    JsonString key;
    key.text.assign(m_text.data() + raw_begin, run_end - raw_begin);
    m_pos = run_end;
    if (auto ok = scan_string_slow(raw_begin, key, true); !ok)
        return std::unexpected(ok.error());
    m_key = std::move(key.text);
    return std::string_view(m_key);
}

Result<std::optional<JsonKey>> JsonReader::next_key() {
    // Calling this without an open object is a programming error, so it throws instead of
    // returning an error message.
    if (m_frames.empty() || !m_frames.back().object)
        throw std::logic_error("next_member outside an object opened with begin_object");
    auto more = advance_in_frame(m_frames.back(), '}');
    if (!more)
        return std::unexpected(more.error());
    if (!*more) {
        // The '}' is consumed and the frame popped, so the caller's next read is whatever follows
        // the object.
        close_frame();
        return std::nullopt;
    }
    if (m_text[m_pos] != '"')
        return fail(syntax("expected a key in double quotes"));
    auto key = scan_key();
    if (!key)
        return std::unexpected(key.error());
    // key_end is the key's closing quote, where a repeated-key message points.
    JsonKey out{.text = *key, .key_end = m_last};
    skip_whitespace();
    if (m_pos == m_text.size())
        return fail(syntax(END_OF_INPUT));
    if (m_text[m_pos] != ':')
        return fail(syntax("expected ':'"));
    m_last = m_pos;
    ++m_pos;
    // The reader is now just past ':', so the member's value must be read or skipped before the
    // next call, or advance_in_frame will not find ',' or '}'.
    return out;
}

Result<std::optional<JsonMember>> JsonReader::next_member() {
    auto key = next_key();
    if (!key)
        return std::unexpected(key.error());
    if (!*key)
        return std::nullopt;
    // The key is copied because the view may point into m_key, which the next decoded key
    // overwrites.
    return JsonMember{.key = std::string((*key)->text), .key_end = (*key)->key_end};
}

// Returns to a saved place. Frames opened since the mark are dropped; a mark needing frames that
// are closed now throws instead.
void JsonReader::rewind(const Mark& mark) {
    if (mark.frames > m_frames.size())
        throw std::logic_error("rewind to a mark outside the arrays and objects open now");
    m_pos = mark.pos;
    m_last = mark.last;
    m_depth = mark.depth;
    m_frames.resize(mark.frames);
}

// True means an element starts at m_pos and must be read or skipped before the next call; false
// means the ']' was consumed and the frame popped.
Result<bool> JsonReader::next_element() {
    if (m_frames.empty() || m_frames.back().object)
        throw std::logic_error("next_element outside an array opened with begin_array");
    auto more = advance_in_frame(m_frames.back(), ']');
    if (!more)
        return std::unexpected(more.error());
    if (!*more)
        close_frame();
    return *more;
}

// One loop over the whole value with its open containers on a heap stack: skipping must survive any depth
// of nesting without touching the thread's stack, and keeping must still stop at the nesting limit.
Result<KeptValue> JsonReader::scan_value(Limit limit) {
    auto first = peek();
    if (!first)
        return std::unexpected(first.error());
    // begin and depth are taken after leading whitespace, so a reader from at() starts right on
    // the value. end is set to one past its last byte when the outermost container closes or the
    // single scalar ends.
    KeptValue kept{.begin = m_pos, .end = m_pos, .depth = m_depth};
    // A local stack separate from m_frames, so skipping never changes the frames the caller is
    // walking.
    std::vector<Frame> open;
    for (;;) {
        // After the first pass, each pass starts at the next element's first byte or at a member
        // value just after its ':'.
        auto kind = peek();
        if (!kind)
            return std::unexpected(kind.error());
        switch (*kind) {
        case JsonKind::Null:
            if (auto ok = expect_literal("null"); !ok)
                return std::unexpected(ok.error());
            break;
        case JsonKind::Boolean:
            if (auto ok = expect_literal(m_text[m_pos] == 't' ? "true" : "false"); !ok)
                return std::unexpected(ok.error());
            break;
        case JsonKind::Number:
            if (auto ok = scan_number(); !ok)
                return std::unexpected(ok.error());
            break;
        case JsonKind::String:
            if (auto ok = scan_string(false); !ok)
                return std::unexpected(ok.error());
            break;
        case JsonKind::Array:
        case JsonKind::Object:
            if (limit == Limit::Nesting) {
                // open.size() counts the containers already open inside this value, so the check
                // sees the true depth.
                if (auto ok = enter(open.size()); !ok)
                    return std::unexpected(ok.error());
            }
            open.push_back({.object = *kind == JsonKind::Object, .started = false});
            m_last = m_pos;
            ++m_pos;
            break;
        }
        // Close what ends here, then stop at the start of the next value, or finish with the outermost.
        for (;;) {
            if (open.empty()) {
                kept.end = m_pos;
                return kept;
            }
            Frame& frame = open.back();
            char close = frame.object ? '}' : ']';
            auto more = advance_in_frame(frame, close);
            if (!more)
                return std::unexpected(more.error());
            if (!*more) {
                m_last = m_pos;
                // Same as close_frame, but on the local stack, so m_depth is left alone.
                ++m_pos;
                open.pop_back();
                continue;
            }
            if (frame.object) {
                if (m_text[m_pos] != '"')
                    return fail(syntax("expected a key in double quotes"));
                // Keys are still checked for escapes and UTF-8 but not decoded, since a skipped
                // key is never used.
                if (auto key = scan_string(false); !key)
                    return std::unexpected(key.error());
                skip_whitespace();
                if (m_pos == m_text.size())
                    return fail(syntax(END_OF_INPUT));
                if (m_text[m_pos] != ':')
                    return fail(syntax("expected ':'"));
                m_last = m_pos;
                ++m_pos;
            }
            break;
        }
    }
}

// Skips with no nesting limit, since the heap stack lets any depth pass without deeper calls.
Result<void> JsonReader::skip_value() {
    auto kept = scan_value(Limit::None);
    if (!kept)
        return std::unexpected(kept.error());
    return {};
}

// Keeps a value's span only within the nesting limit, because a kept value is read again later
// through at() and the member readers.
Result<KeptValue> JsonReader::keep_value() {
    return scan_value(Limit::Nesting);
}

// Builds an "invalid type" message for the value at m_pos. A scalar is consumed so it can be
// quoted, and the message points at its last byte. For an array or object nothing is consumed and
// the message points at the opening bracket. If the scalar is itself malformed, that syntax error
// is returned instead.
std::string JsonReader::wrong_type(std::string_view expected) {
    auto kind = peek();
    if (!kind)
        return kind.error();
    std::string found;
    std::size_t at = m_pos;
    switch (*kind) {
    case JsonKind::Null:
        if (auto ok = expect_literal("null"); !ok)
            return ok.error();
        found = "null";
        at = m_last;
        break;
    case JsonKind::Boolean: {
        bool value = m_text[m_pos] == 't';
        if (auto ok = expect_literal(value ? "true" : "false"); !ok)
            return ok.error();
        found = value ? "boolean true" : "boolean false";
        at = m_last;
        break;
    }
    case JsonKind::Number: {
        auto number = scan_number();
        if (!number)
            return number.error();
        found = (number->integral ? "integer " : "number ") +
                std::string(m_text.substr(number->begin, number->end - number->begin));
        at = m_last;
        break;
    }
    case JsonKind::String: {
        auto text = scan_string(true);
        if (!text)
            return text.error();
        // Decoded and quoted again, so escapes and control bytes show in the message on one line.
        found = "string " + quoted(text->text);
        at = m_last;
        break;
    }
    case JsonKind::Array:
        found = "array";
        break;
    case JsonKind::Object:
        found = "object";
        break;
    }
    return message_at(at, invalid_type(found, expected));
}

// After next_key returns no key, m_last is the closing '}', so a missing key is reported at the
// end of the object.
std::string JsonReader::missing_key(std::string_view key) const {
    return message_at(m_last, missing_key_text(key));
}

std::string JsonReader::repeated_key(const JsonMember& member) const {
    return message_at(member.key_end, "repeated key " + quoted(member.key));
}

// Points at m_last, the last byte consumed when the caller finds the count is wrong.
std::string JsonReader::wrong_length(std::size_t found, std::string_view record, std::size_t count) const {
    return message_at(m_last, "invalid length " + std::to_string(found) + ", expected " +
                                  std::string(record) + " with " + std::to_string(count) + " elements");
}

// Points at m_pos, the first byte of the element that is one too many.
std::string JsonReader::too_many_elements(std::string_view record, std::size_t count) const {
    return message_at(m_pos, "too many elements, expected " + std::string(record) + " with " +
                                 std::to_string(count) + " elements");
}

// Exactly one of reader and base is set: reader for a live walk through the text, base for
// replaying kept members.
JsonMembers::JsonMembers(JsonReader* reader, const JsonReader* base, Repeats repeats)
    : m_reader(reader), m_base(base), m_repeats(repeats) {}

// Opens the object on the reader; members then come from next_member on that same reader.
Result<JsonMembers> JsonMembers::open(JsonReader& reader, std::string_view expected, Repeats repeats) {
    if (auto ok = reader.begin_object(expected); !ok)
        return std::unexpected(ok.error());
    return JsonMembers(&reader, nullptr, repeats);
}

// Replays members kept earlier. Each value is read through a fresh reader from base.at(), and
// close is the offset that missing-key messages point at.
JsonMembers JsonMembers::over(const JsonReader& reader, std::vector<KeptMember> members, std::size_t close,
                              Repeats repeats) {
    JsonMembers walk(nullptr, &reader, repeats);
    walk.m_kept = std::move(members);
    walk.m_close = close;
    return walk;
}

Result<std::optional<JsonMember>> JsonMembers::next() {
    std::optional<JsonMember> member;
    if (m_kept) {
        if (m_next_kept == m_kept->size())
            return std::nullopt;
        // m_kept_reader is replaced on each call, so a reader from value() is good only until the
        // next call to next.
        const KeptMember& kept = (*m_kept)[m_next_kept++];
        m_kept_reader = m_base->at(kept.value);
        member = kept.member;
    } else {
        auto read = m_reader->next_member();
        if (!read)
            return std::unexpected(read.error());
        if (!*read)
            return std::nullopt;
        member = std::move(*read);
    }
    // The repeat check runs on both paths, so kept members are refused for the same repeated keys
    // as live ones.
    if (m_repeats == Repeats::Refuse && !first_time(member->key))
        return fail(repeated_key(*member));
    return member;
}

// Records key and returns false if it was seen before. Keys go into the fixed m_few array with a
// linear search until it is full; then all of them move into the set m_many, and every later key
// is looked up there.
bool JsonMembers::first_time(const std::string& key) {
    if (m_many.empty()) {
        const auto few = std::span(m_few).first(m_few_count);
        if (std::ranges::find(few, key) != few.end())
            return false;
        if (m_few_count < m_few.size()) {
            m_few[m_few_count++] = key;
            return true;
        }
        // Reached only when m_few is full, so every slot holds a key already recorded.
        m_many.insert(m_few.begin(), m_few.end());
    }
    return m_many.insert(key).second;
}

// The reader to use for the current member's value. In live mode that is the shared reader, whose
// value must be consumed before next is called again.
JsonReader& JsonMembers::value() {
    return m_kept ? *m_kept_reader : *m_reader;
}

std::string JsonMembers::missing_key(std::string_view key) const {
    // Kept members have no reader at the object's end, so the saved close offset stands in as the
    // position.
    if (m_kept)
        return m_base->message_at(m_close, missing_key_text(key));
    return m_reader->missing_key(key);
}

std::string JsonMembers::repeated_key(const JsonMember& member) const {
    // Both paths point at the member's key_end; the kept path measures it on base's text.
    return m_kept ? m_base->repeated_key(member) : m_reader->repeated_key(member);
}

} // namespace ulvenard::core
