#pragma once
// A strict pull reader for JSON text, the one the launcher's records are read with: exactly one value,
// nothing but whitespace around it, no byte-order mark, exact unsigned integers, repeated keys refused,
// a nesting limit where values are read or kept, and skipping without any limit. Every message ends with
// " at line L column C" (both from 1, the column in bytes) at the character where the reader stopped.
//
// Nothing here recurses: skipping or keeping a value walks it with a heap stack, so no input can overflow
// the calling thread's stack (the install record is read on the UI thread).

#include "core/result.hpp"
#include "core/semver.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ulvenard::core {

// An array or object this many levels deep is refused wherever values are read or kept; the top-level value
// is level 1, so 127 levels pass. Skipped values may nest to any depth.
inline constexpr std::size_t JSON_NESTING_LIMIT = 128;

// What a type message names as expected, for the kinds every record shares. Records pass their own name
// ("Catalog", "Installed", ...) instead.
inline constexpr std::string_view EXPECTED_ARRAY = "an array";
inline constexpr std::string_view EXPECTED_STRING = "a string";
inline constexpr std::string_view EXPECTED_PLAIN_STRING = "a string without escapes";
inline constexpr std::string_view EXPECTED_BOOLEAN = "a boolean";
inline constexpr std::string_view EXPECTED_U32 = "an unsigned 32-bit integer";
inline constexpr std::string_view EXPECTED_U64 = "an unsigned 64-bit integer";
inline constexpr std::string_view EXPECTED_VERSION = "a semantic version";

enum class JsonKind { Null, Boolean, Number, String, Array, Object };

struct TextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};

struct JsonString {
    std::string text;     // escapes resolved; always valid UTF-8 (a lone surrogate escape is refused)
    bool escaped = false; // at least one backslash escape stood between the quotes
    std::string_view raw; // the bytes between the quotes, as written in the text
};

struct JsonMember {
    std::string key;         // escapes resolved
    std::size_t key_end = 0; // offset of the key's closing quote, where a repeated-key message points
};

// A member's key as next_key gives it, without a copy of its own: a key written without escapes is a view
// into the text, one with escapes a view of the reader's own decoded copy, valid until its next key.
struct JsonKey {
    std::string_view text;   // escapes resolved
    std::size_t key_end = 0; // as in JsonMember
};

// A value passed over and put aside: where it stands and how deep, so that reading it later through
// JsonReader::at gives the same positions and the same nesting limit as reading it in place would have.
struct KeptValue {
    std::size_t begin = 0; // offset of its first byte
    std::size_t end = 0;   // offset one past its last byte
    std::size_t depth = 0; // arrays and objects open around it
};

struct KeptMember {
    JsonMember member;
    KeptValue value;
};

// Reads one JSON text from the front. The text must outlive the reader and every reader made from it.
// Each read consumes exactly one value (or one token of an array or object); after a failure the reader
// is spent and only its message matters. Readers are cheap to copy.
class JsonReader {
public:
    explicit JsonReader(std::string_view text);

    // A reader over a value kept aside from this text, at the depth where it was found.
    JsonReader at(const KeptValue& value) const;

    // The kind of the next value, without consuming it. Fails when no value starts there
    // ("expected a value", also for a byte-order mark) or the text ends.
    Result<JsonKind> peek();
    // After the top-level value: only spaces, tabs, line feeds and carriage returns may follow.
    Result<void> finish();

    // Consumes the next value when it is null and says so; anything else is left in place.
    Result<bool> skip_null();
    Result<bool> read_bool(std::string_view expected = EXPECTED_BOOLEAN);
    // A JSON integer without fraction or exponent, in range; a negative integer (-0 too) is an invalid
    // value, a fraction or exponent an invalid type, a larger value out of range.
    Result<std::uint32_t> read_u32(std::string_view expected = EXPECTED_U32);
    Result<std::uint64_t> read_u64(std::string_view expected = EXPECTED_U64);
    Result<JsonString> read_string(std::string_view expected = EXPECTED_STRING);
    // The same read and checks, decoding into `out` (its old text replaced), for a record field that owns
    // its text: no JsonString to build and move on the way.
    Result<void> read_string_into(std::string& out, std::string_view expected = EXPECTED_STRING);
    // A string holding a semantic version; a text the parser refuses gives the parser's message.
    Result<Version> read_version(std::string_view expected = EXPECTED_VERSION);

    // Objects: begin_object, then next_member until it gives nothing (the closing brace is consumed then);
    // after each member, read, skip or keep its value exactly once. Keys are not checked for repeats here:
    // JsonMembers does that, or the caller with repeated_key. Calling next_member or next_element outside
    // an object or array of this reader is a programming fault and throws std::logic_error.
    Result<void> begin_object(std::string_view expected);
    Result<std::optional<JsonMember>> next_member();
    // next_member without copying the key, for readers that match it against their field names at once.
    Result<std::optional<JsonKey>> next_key();
    // Arrays: begin_array, then next_element until it gives false (the closing bracket is consumed then);
    // after each true, read, skip or keep one value.
    Result<void> begin_array(std::string_view expected = EXPECTED_ARRAY);
    Result<bool> next_element();

    // A place to come back to, taken before a value, and the return to it: the reader then stands where it
    // stood, with the arrays and objects opened since closed again. Only the text is read again after the
    // return, so a caller can try a quick way through a value and, when that fails, read it once more the
    // careful way for its exact message.
    struct Mark {
        std::size_t pos = 0;
        std::size_t last = 0;
        std::size_t depth = 0;
        std::size_t frames = 0;
    };
    Mark mark() const { return {m_pos, m_last, m_depth, m_frames.size()}; }
    void rewind(const Mark& mark);

    // Passes over the next value, checking that it is well-formed JSON, at any depth.
    Result<void> skip_value();
    // Passes over the next value like skip_value, but holds it to the nesting limit, and says where it is.
    Result<KeptValue> keep_value();

    // Messages for the caller to return with fail(). Each ends with the position.
    //
    // Consumes the next value and describes it as the wrong type: `invalid type: string "abc", expected
    // Catalog`. When the value is not even well-formed, gives that fault instead.
    std::string wrong_type(std::string_view expected);
    // At the last byte consumed: the closing brace of the object read last.
    std::string missing_key(std::string_view key) const;
    std::string repeated_key(const JsonMember& member) const;
    // A positional record that closed after `found` of its `count` elements (at its closing bracket).
    std::string wrong_length(std::size_t found, std::string_view record, std::size_t count) const;
    // A positional record with an element after its last one (at that element).
    std::string too_many_elements(std::string_view record, std::size_t count) const;
    // Any message of the caller's own, at a byte of the text.
    std::string message_at(std::size_t offset, std::string_view what) const;

    TextPosition position_of(std::size_t offset) const;
    // Offset of the next unread byte, and of the last byte consumed (0 before anything was read).
    std::size_t offset() const { return m_pos; }
    std::size_t last_offset() const { return m_last; }
    // Arrays and objects currently open around the reader.
    std::size_t depth() const { return m_depth; }
    std::string_view text() const { return m_text; }

private:
    struct Number {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool negative = false;
        bool integral = true;
    };
    struct Frame {
        bool object = false;
        // Whether a member or element has been read, so the next token must be a comma or the close.
        bool started = false;
    };
    enum class Limit { Nesting, None };

    Result<Number> scan_number();
    Result<JsonString> scan_string(bool decode);
    Result<void> scan_string_slow(std::size_t raw_begin, JsonString& out, bool decode);
    Result<std::string_view> scan_key();
    Result<KeptValue> scan_value(Limit limit);
    Result<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max);
    Result<bool> advance_in_frame(Frame& frame, char close);
    Result<void> enter(std::size_t levels_inside);
    Result<void> expect_literal(std::string_view word);
    Result<void> close_frame();
    std::string syntax(std::string_view what) const;
    void skip_whitespace();

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_last = 0;
    std::size_t m_depth = 0;
    // The arrays and objects opened through begin_array and begin_object and not yet closed.
    std::vector<Frame> m_frames;
    // The decoded text of the last key that next_key read with escapes in it.
    std::string m_key;
};

enum class Repeats { Refuse, Allow };

// The members of one object, whether it is being read from the text now or its members were kept aside
// earlier (a record whose members stand flattened among others). With Repeats::Refuse a key met twice is
// refused at its second occurrence. Refers to the reader it was opened on, which must outlive it.
class JsonMembers {
public:
    static Result<JsonMembers> open(JsonReader& reader, std::string_view expected,
                                    Repeats repeats = Repeats::Refuse);
    // Messages about the object as a whole (a missing key) point at `close`, usually the closing brace
    // of the object the members were kept from.
    static JsonMembers over(const JsonReader& reader, std::vector<KeptMember> members, std::size_t close,
                            Repeats repeats = Repeats::Refuse);

    // The next member, or nothing after the last one.
    Result<std::optional<JsonMember>> next();
    // The reader at the current member's value: read, skip or keep it exactly once before next().
    JsonReader& value();

    std::string missing_key(std::string_view key) const;
    std::string repeated_key(const JsonMember& member) const;

private:
    JsonMembers(JsonReader* reader, const JsonReader* base, Repeats repeats);
    // Records the key; false when it was seen before in this object.
    bool first_time(const std::string& key);

    JsonReader* m_reader;     // when reading an object in place
    const JsonReader* m_base; // when walking kept members
    Repeats m_repeats;
    // The keys seen so far: a record's few keys are compared in place, without a hash table to build for
    // each of the thousands of file objects in an install record; a larger object moves to the set.
    std::array<std::string, 4> m_few;
    std::size_t m_few_count = 0;
    std::unordered_set<std::string> m_many;
    // Only when walking kept members.
    std::optional<std::vector<KeptMember>> m_kept;
    std::size_t m_next_kept = 0;
    std::size_t m_close = 0;
    std::optional<JsonReader> m_kept_reader;
};

} // namespace ulvenard::core
