/*
 * Turns the JSON argument of friends_request into one Action. read_action picks the object or
 * array form, find_op turns the op text into an index, OP_FIELDS gives that index's fields, misfit
 * checks each value against its FieldKind, and make_action builds the record. ACTION_OPS,
 * OP_FIELDS, the switch in make_action and the Action variant are all indexed alike, so they must
 * change together. Inner steps return bare reasons, which read_action wraps once. The file also
 * checks player identities, strips friend-code separators and form-encodes search queries.
 */
#include "social/action.hpp"

#include "framework/errors.hpp"
#include "social/text.hpp"

#include <span>
#include <vector>

namespace ulvenard::social {

namespace {

// Decides how misfit checks a value and whether read_object lets the field be absent.
enum class FieldKind {
    Text,
    Boolean,
    Unsigned,
    // Absent and null both mean none.
    OptionalUnsigned,
    AnyValue,
};

struct Field {
    std::string_view key;
    FieldKind kind;
};

// Each table lists one op's fields in the order the array form expects them; make_action reads
// values by these positions.
constexpr std::array<Field, 1> TARGET = {{{"target", FieldKind::Text}}};
constexpr std::array<Field, 1> QUERY = {{{"query", FieldKind::Text}}};
constexpr std::array<Field, 1> CODE = {{{"code", FieldKind::Text}}};
constexpr std::array<Field, 2> RESPOND = {{{"id", FieldKind::Text}, {"accept", FieldKind::Boolean}}};
constexpr std::array<Field, 1> SETTINGS = {{{"settings", FieldKind::AnyValue}}};
constexpr std::array<Field, 3> MESSAGES = {{{"id", FieldKind::Text},
                                            {"before", FieldKind::OptionalUnsigned},
                                            {"after", FieldKind::OptionalUnsigned}}};
constexpr std::array<Field, 3> SEND = {
    {{"id", FieldKind::Text}, {"body", FieldKind::Text}, {"nonce", FieldKind::Text}}};
constexpr std::array<Field, 2> READ = {{{"id", FieldKind::Text}, {"through", FieldKind::Unsigned}}};

// The fields of each op, in the order of ACTION_OPS.
constexpr std::array<std::span<const Field>, 10> OP_FIELDS = {
    std::span<const Field>(), TARGET,   QUERY, CODE, RESPOND, SETTINGS,
    std::span<const Field>(), MESSAGES, SEND,  READ};

// Adds the command and key names around a bare reason; only read_action calls it, so each reason
// is wrapped once.
std::string action_error(std::string_view reason) {
    return framework::argument_error(FRIENDS_REQUEST_COMMAND, ACTION_KEY, reason);
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

// Lists all ten ops in ACTION_OPS order, e.g. "Snapshot" gives "unknown variant `Snapshot`,
// expected one of `snapshot`, `profile`, …, `read`".
std::string unknown_variant(std::string_view op) {
    std::string reason = "unknown variant `" + std::string(op) + "`, expected one of ";
    for (std::size_t i = 0; i < ACTION_OPS.size(); ++i) {
        reason += (i == 0 ? "`" : ", `") + std::string(ACTION_OPS[i]) + "`";
    }
    return reason;
}

// The reason a value does not fit its field, or nothing when it fits.
std::optional<std::string> misfit(FieldKind kind, const Json& value) {
    switch (kind) {
    case FieldKind::Text:
        if (value.is_string())
            return std::nullopt;
        return framework::invalid_type_reason(value, "a string");
    case FieldKind::Boolean:
        if (value.is_boolean())
            return std::nullopt;
        return framework::invalid_type_reason(value, "a boolean");
    // Null passes here; any other value falls through to the Unsigned checks.
    case FieldKind::OptionalUnsigned:
        if (value.is_null())
            return std::nullopt;
        [[fallthrough]];
    case FieldKind::Unsigned:
        if (value.is_number_unsigned())
            return std::nullopt;
        // A negative integer has the right type but a wrong value, so -1 gives "invalid value".
        // Floats such as 1e2, strings, null and maps give "invalid type".
        if (value.is_number_integer()) {
            if (value.get<std::int64_t>() >= 0)
                return std::nullopt;
            return framework::invalid_value_reason(value, "u64");
        }
        return framework::invalid_type_reason(value, "u64");
    case FieldKind::AnyValue:
        return std::nullopt;
    }
    return std::nullopt;
}

// Only called on values misfit accepted, so a value that is neither null nor unsigned is a
// non-negative signed integer and the cast keeps its number.
std::optional<std::uint64_t> unsigned_of(const Json& value) {
    if (value.is_null())
        return std::nullopt;
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
}

// Builds the op's record from its field values, given in the order of its fields; absent ones are null.
Action make_action(std::size_t op, std::vector<Json> values) {
    // Assumes misfit has already proved value i is a string.
    auto text = [&](std::size_t i) { return values[i].get<std::string>(); };
    switch (op) {
    case 0:
        return Snapshot{};
    case 1:
        return Profile{text(0)};
    case 2:
        return Search{text(0)};
    case 3:
        return Add{text(0)};
    case 4:
        return Respond{text(0), values[1].get<bool>()};
    case 5:
        return Settings{std::move(values[0])};
    case 6:
        return Notifications{};
    case 7:
        return Messages{text(0), unsigned_of(values[1]), unsigned_of(values[2])};
    case 8:
        return Send{text(0), text(1), text(2)};
    // Op 9, read. Its `through` is a required Unsigned, so unsigned_of never returns none here and
    // the dereference holds.
    default:
        return Read{text(0), *unsigned_of(values[1])};
    }
}

// The index of the op named by `tag`, or the reason it names none.
Result<std::size_t> find_op(const Json& tag) {
    // The match is exact and case-sensitive, so "Snapshot" fails as an unknown variant.
    if (!tag.is_string())
        return fail(framework::invalid_type_reason(tag, "variant identifier"));
    const std::string& op = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < ACTION_OPS.size(); ++i) {
        if (ACTION_OPS[i] == op)
            return i;
    }
    return fail(unknown_variant(op));
}

// Members are checked in the order the page wrote them, then the missing ones in the order of the fields.
Result<Action> read_object(const Json& action) {
    // The op is found before any other member is looked at, because it picks the field list.
    auto tag = action.find("op");
    if (tag == action.end())
        return fail(missing_field("op"));
    Result<std::size_t> op = find_op(*tag);
    if (!op)
        return fail(std::move(op.error()));
    std::span<const Field> fields = OP_FIELDS[*op];
    std::vector<Json> values(fields.size());
    std::vector<bool> present(fields.size(), false);
    // Members that are not fields of the op are skipped. The first misfitting member fails the
    // read before any missing field is named.
    for (auto member = action.begin(); member != action.end(); ++member) {
        // Keys within one op are distinct, so at most one field matches a member.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != member.key())
                continue;
            if (auto reason = misfit(fields[i].kind, member.value()))
                return fail(std::move(*reason));
            values[i] = member.value();
            present[i] = true;
        }
    }
    // Missing fields are named in field order, e.g. send with only id and body gives "missing
    // field `nonce`".
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!present[i] && fields[i].kind != FieldKind::OptionalUnsigned)
            return fail(missing_field(fields[i].key));
    }
    return make_action(*op, std::move(values));
}

// The op text, then every field of the op in its order, optional ones written as null.
Result<Action> read_array(const Json& action) {
    // An empty array gives the same reason as an object with no op.
    if (action.empty())
        return fail(missing_field("op"));
    Result<std::size_t> op = find_op(action[0]);
    if (!op)
        return fail(std::move(op.error()));
    std::span<const Field> fields = OP_FIELDS[*op];
    // Counts only the values after the op, e.g. ["respond","i"] gives 1 against 2 and "invalid
    // length 1, expected 2 fields after the op".
    std::size_t given = action.size() - 1;
    if (given != fields.size()) {
        return fail("invalid length " + std::to_string(given) + ", expected " +
                    std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") +
                    " after the op");
    }
    std::vector<Json> values;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Optional fields must still be written here; misfit accepts them as null.
        if (auto reason = misfit(fields[i].kind, action[i + 1]))
            return fail(std::move(*reason));
        values.push_back(action[i + 1]);
    }
    return make_action(*op, std::move(values));
}

// Only lower-case letters count, so upper-case identities fail.
bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_form_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

} // namespace

Result<Action> read_action(const Json& action) {
    // Every branch below overwrites this starting value.
    Result<Action> read = fail("");
    if (action.is_object()) {
        read = read_object(action);
    } else if (action.is_array()) {
        read = read_array(action);
    } else {
        read = fail(framework::invalid_type_reason(action, "internally tagged enum Action"));
    }
    if (!read)
        return fail(action_error(read.error()));
    return read;
}

Result<std::string> check_player_identity(std::string_view text) {
    // Length is checked in bytes first, so an input of the wrong size fails before any character
    // is scanned.
    if (text.size() != 32)
        return fail(std::string(INVALID_PLAYER_IDENTITY));
    for (char c : text) {
        if (!is_hex_digit(c))
            return fail(std::string(INVALID_PLAYER_IDENTITY));
    }
    return std::string(text);
}

std::string strip_code_separators(std::string_view text) {
    std::string kept;
    for (std::size_t at = 0; at < text.size();) {
        // A nonzero length skips the whole White_Space character; otherwise one byte is judged
        // alone, so a lone lead byte is kept.
        if (std::size_t length = white_space_at(text, at)) {
            at += length;
            continue;
        }
        if (text[at] != '-')
            kept += text[at];
        ++at;
    }
    return kept;
}

std::string search_query(std::string_view query) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded = "name=";
    for (char c : query) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == ' ') {
            encoded += '+';
        } else if (is_form_safe(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            // High nibble then low nibble, e.g. '&' (0x26) becomes "%26".
            encoded += HEX[byte >> 4];
            encoded += HEX[byte & 0x0F];
        }
    }
    return encoded;
}

} // namespace ulvenard::social
