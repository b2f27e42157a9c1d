#include "official/catalog.hpp"

#include "core/json_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ulvenard::official {

namespace {

using core::JsonKind;
using core::JsonMember;
using core::JsonMembers;
using core::JsonReader;
using core::KeptMember;

constexpr std::string_view ENVELOPE = "struct Envelope";
constexpr std::string_view CATALOG = "struct Catalog";
constexpr std::string_view RELEASE = "struct Release";
constexpr std::string_view PACKAGE = "struct Package";
constexpr std::string_view DELTA = "struct Delta";
constexpr std::string_view ARTIFACT = "struct Artifact";

constexpr std::string_view PREVIEW_FOLDER = "preview";
constexpr std::size_t RELAY_TOKEN_DIGITS = 32;

// The keys of one object that its record does not name, remembered to refuse a repeat among them (the
// record's own keys are told apart by a bit each). Such keys are rare, so the first few are compared in
// place; an object with many moves them to a hash set, so that no object costs more than linear time.
class OtherKeys {
public:
    // Records the key; false when it was recorded before.
    bool first_time(std::string_view key) {
        if (m_many.empty()) {
            if (std::ranges::find(m_few, key) != m_few.end())
                return false;
            if (m_few.size() < FEW) {
                m_few.emplace_back(key);
                return true;
            }
            m_many.insert(m_few.begin(), m_few.end());
        }
        return m_many.emplace(key).second;
    }

private:
    static constexpr std::size_t FEW = 8;
    std::vector<std::string> m_few;
    std::unordered_set<std::string> m_many;
};

// What becomes of the value of a key that a record does not name: skipped at any depth, or, inside a
// Delta, passed over as a kept value would be, held to the nesting limit.
enum class Unknown { Skip, Keep };

Result<void> pass_over(JsonReader& reader, Unknown unknown) {
    if (unknown == Unknown::Skip)
        return reader.skip_value();
    if (auto kept = reader.keep_value(); !kept)
        return std::unexpected(kept.error());
    return {};
}

// One record in either of its forms. `fields` lists the keys in field order, which is also the element
// order of the array form; the fields from `first_optional` on may be left out of the object form, while
// the array form always holds every element. `read_field(index, reader)` reads the value of one field.
// A repeated key is refused at its second occurrence, before its value is read.
template <std::size_t N, typename ReadField>
Result<void> read_record(JsonReader& reader, std::string_view record,
                         const std::array<std::string_view, N>& fields, std::size_t first_optional,
                         Unknown unknown, ReadField&& read_field) {
    static_assert(N <= 32, "one bit for each field");
    auto kind = reader.peek();
    if (!kind)
        return std::unexpected(kind.error());

    if (*kind == JsonKind::Array) {
        if (auto ok = reader.begin_array(record); !ok)
            return ok;
        for (std::size_t i = 0; i < N; ++i) {
            auto more = reader.next_element();
            if (!more)
                return std::unexpected(more.error());
            if (!*more)
                return fail(reader.wrong_length(i, record, N));
            if (auto ok = read_field(i, reader); !ok)
                return ok;
        }
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (*more)
            return fail(reader.too_many_elements(record, N));
        return {};
    }

    if (auto ok = reader.begin_object(record); !ok)
        return ok;
    std::uint32_t seen = 0;
    OtherKeys other;
    for (;;) {
        auto key = reader.next_key();
        if (!key)
            return std::unexpected(key.error());
        if (!*key)
            break;
        const std::string_view text = (*key)->text;
        const auto repeated = [&] {
            return fail(
                reader.repeated_key(JsonMember{.key = std::string(text), .key_end = (*key)->key_end}));
        };
        const auto index = static_cast<std::size_t>(std::ranges::find(fields, text) - fields.begin());
        if (index == N) {
            if (!other.first_time(text))
                return repeated();
            if (auto ok = pass_over(reader, unknown); !ok)
                return ok;
            continue;
        }
        if (seen & (1u << index))
            return repeated();
        if (auto ok = read_field(index, reader); !ok)
            return ok;
        seen |= 1u << index;
    }
    for (std::size_t i = 0; i < first_optional; ++i)
        if (!(seen & (1u << i)))
            return fail(reader.missing_key(fields[i]));
    return {};
}

Result<void> read_artifact(JsonReader& reader, Artifact& artifact, Unknown unknown) {
    static constexpr std::array<std::string_view, 3> FIELDS{"url", "bytes", "sha256"};
    return read_record(reader, ARTIFACT, FIELDS, FIELDS.size(), unknown,
                       [&](std::size_t field, JsonReader& value) -> Result<void> {
                           if (field == 0)
                               return value.read_string_into(artifact.url);
                           if (field == 2)
                               return value.read_string_into(artifact.sha256);
                           auto bytes = value.read_u64();
                           if (!bytes)
                               return std::unexpected(bytes.error());
                           artifact.bytes = *bytes;
                           return {};
                       });
}

Result<void> read_package(JsonReader& reader, Package& package) {
    static constexpr std::array<std::string_view, 2> FIELDS{"patch", "signature"};
    return read_record(
        reader, PACKAGE, FIELDS, FIELDS.size(), Unknown::Skip, [&](std::size_t field, JsonReader& value) {
            return read_artifact(value, field == 0 ? package.patch : package.signature, Unknown::Skip);
        });
}

// A Delta holds its package's keys flat beside `from`. `from` is read in place; every other member is
// kept aside, held to the nesting limit, and read as the package once the closing brace is reached. So a
// fault in `from` or in the object's syntax wins over a fault in the package's values.
Result<Delta> read_delta_kept(JsonReader& reader) {
    auto members = JsonMembers::open(reader, DELTA, core::Repeats::Allow);
    if (!members)
        return std::unexpected(members.error());
    std::optional<core::Version> from;
    std::vector<KeptMember> kept;
    for (;;) {
        auto member = members->next();
        if (!member)
            return std::unexpected(member.error());
        if (!*member)
            break;
        if ((*member)->key == "from") {
            if (from)
                return fail(members->repeated_key(**member));
            auto version = members->value().read_version();
            if (!version)
                return std::unexpected(version.error());
            from = std::move(*version);
            continue;
        }
        auto value = members->value().keep_value();
        if (!value)
            return std::unexpected(value.error());
        kept.push_back(KeptMember{std::move(**member), *value});
    }
    if (!from)
        return fail(members->missing_key("from"));

    Delta delta{std::move(*from), {}, {}};
    auto package = JsonMembers::over(reader, std::move(kept), reader.last_offset());
    bool have_patch = false, have_signature = false;
    for (;;) {
        auto member = package.next();
        if (!member)
            return std::unexpected(member.error());
        if (!*member)
            break;
        const std::string& key = (*member)->key;
        if (key == "patch" || key == "signature") {
            if (auto ok = read_artifact(package.value(), key == "patch" ? delta.patch : delta.signature,
                                        Unknown::Skip);
                !ok)
                return std::unexpected(ok.error());
            (key == "patch" ? have_patch : have_signature) = true;
        } else if (auto ok = package.value().skip_value(); !ok) {
            return std::unexpected(ok.error());
        }
    }
    if (!have_patch)
        return fail(package.missing_key("patch"));
    if (!have_signature)
        return fail(package.missing_key("signature"));
    return delta;
}

// The same Delta read in one pass, for a delta that is whole and sound: `from` and the package's members
// read where they stand, every other value passed over under the nesting limit as a kept one is, any
// repeated key refused. It accepts exactly what the kept reading accepts, with the same values, but it
// does not know which fault the kept reading would name first; so on any fault it gives up and says
// only that.
bool read_delta_in_place(JsonReader& reader, Delta& delta) {
    if (!reader.begin_object(DELTA))
        return false;
    bool have_from = false, have_patch = false, have_signature = false;
    OtherKeys other;
    for (;;) {
        auto key = reader.next_key();
        if (!key)
            return false;
        if (!*key)
            break;
        const std::string_view text = (*key)->text;
        if (text == "from") {
            if (have_from)
                return false;
            auto version = reader.read_version();
            if (!version)
                return false;
            delta.from = std::move(*version);
            have_from = true;
        } else if (text == "patch" || text == "signature") {
            bool& have = text == "patch" ? have_patch : have_signature;
            if (have ||
                !read_artifact(reader, text == "patch" ? delta.patch : delta.signature, Unknown::Keep))
                return false;
            have = true;
        } else if (!other.first_time(text) || !reader.keep_value()) {
            return false;
        }
    }
    return have_from && have_patch && have_signature;
}

// A catalog's deltas are nearly always sound: each is read in one pass, and only a faulty one is read
// again from its start the kept way, for the message that names its first fault.
Result<void> read_delta(JsonReader& reader, std::optional<Delta>& delta) {
    const JsonReader::Mark start = reader.mark();
    if (read_delta_in_place(reader, delta.emplace()))
        return {};
    reader.rewind(start);
    auto kept = read_delta_kept(reader);
    if (!kept)
        return std::unexpected(kept.error());
    *delta = std::move(*kept);
    return {};
}

Result<void> read_release(JsonReader& reader, Release& release) {
    static constexpr std::array<std::string_view, 3> FIELDS{"version", "full", "delta"};
    return read_record(reader, RELEASE, FIELDS, 2, Unknown::Skip,
                       [&](std::size_t field, JsonReader& value) -> Result<void> {
                           if (field == 0) {
                               auto version = value.read_version();
                               if (!version)
                                   return std::unexpected(version.error());
                               release.version = std::move(*version);
                               return {};
                           }
                           if (field == 1)
                               return read_package(value, release.full);
                           auto null = value.skip_null();
                           if (!null)
                               return std::unexpected(null.error());
                           if (*null) {
                               release.delta.reset();
                               return {};
                           }
                           return read_delta(value, release.delta);
                       });
}

// Each release is read where it will stay, at the end of the list.
Result<void> read_releases(JsonReader& reader, std::vector<Release>& releases) {
    if (auto ok = reader.begin_array(core::EXPECTED_ARRAY); !ok)
        return ok;
    for (;;) {
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            return {};
        if (auto ok = read_release(reader, releases.emplace_back()); !ok)
            return ok;
    }
}

// Whether `text` is exactly `digits` characters, each one of 0 to 9 or a to f. Sixteen are judged at once
// where the processor allows (as signed bytes, so that no byte from 0x80 on falls in either range).
bool is_lower_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits)
        return false;
    std::size_t at = 0;
#if defined(__SSE2__)
    const auto range = [](__m128i bytes, char low, char high) {
        return _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(static_cast<char>(low - 1))),
                             _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    for (; text.size() - at >= 16; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        if (_mm_movemask_epi8(_mm_or_si128(range(bytes, '0', '9'), range(bytes, 'a', 'f'))) != 0xFFFF)
            return false;
    }
#endif
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `text` is the file name `sha256` + "." + `extension`, without building that name.
bool is_file_name(std::string_view text, std::string_view sha256, std::string_view extension) {
    return text.size() == sha256.size() + 1 + extension.size() && text.starts_with(sha256) &&
           text[sha256.size()] == '.' && text.ends_with(extension);
}

std::vector<std::string_view> split_slashes(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        pieces.push_back(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos)
            return pieces;
        start = slash + 1;
    }
}

// The relay on this machine: plain http to 127.0.0.1 on an explicit port, nothing but the one path form.
bool is_relay_address(const core::Url& url, std::string_view file_name) {
    if (url.scheme != "http" || !url.host || url.host->text != "127.0.0.1" || !url.port)
        return false;
    if (!url.username.empty() || !url.password.empty() || url.query || url.fragment || url.opaque_path)
        return false;
    const std::string path = url.path_text();
    auto pieces = split_slashes(path);
    return pieces.size() == 5 && pieces[0].empty() && is_lower_hex(pieces[1], RELAY_TOKEN_DIGITS) &&
           pieces[2] == PREVIEW_FOLDER && pieces[3] == RELEASE_PLATFORM && pieces[4] == file_name;
}

// Whether `url` is already the exact text that parsing and serialising a relay address gives, for an
// address that passes every relay test: "http://127.0.0.1:", a port of 1 to 65535 other than 80 written
// without a leading zero, then "/", the 32-digit piece, "/preview/windows-x64/" and the file name, and
// nothing else. For such a text the URL parser changes nothing (no byte to trim, drop, lower-case or
// encode, no dot segment, a host already in its dotted form, a port it keeps as written), so the address
// is accepted as it stands without parsing it; every other text goes through the parser. A catalog holds
// a few thousand addresses, and the service writes them all in this form.
bool is_written_relay_address(std::string_view url, std::string_view sha256, std::string_view extension) {
    constexpr std::string_view FRONT = "http://127.0.0.1:";
    if (!url.starts_with(FRONT))
        return false;
    url.remove_prefix(FRONT.size());
    std::size_t digits = 0;
    std::uint32_t port = 0;
    while (digits < url.size() && digits < 6 && url[digits] >= '0' && url[digits] <= '9')
        port = port * 10 + static_cast<std::uint32_t>(url[digits++] - '0');
    if (digits == 0 || digits > 5 || url[0] == '0' || port > 65535 || port == 80)
        return false;
    url.remove_prefix(digits);
    if (!url.starts_with('/'))
        return false;
    url.remove_prefix(1);
    if (url.size() < RELAY_TOKEN_DIGITS ||
        !is_lower_hex(url.substr(0, RELAY_TOKEN_DIGITS), RELAY_TOKEN_DIGITS))
        return false;
    url.remove_prefix(RELAY_TOKEN_DIGITS);
    constexpr std::string_view FOLDERS = "/preview/windows-x64/";
    static_assert(FOLDERS.substr(1, PREVIEW_FOLDER.size()) == PREVIEW_FOLDER);
    static_assert(FOLDERS.substr(2 + PREVIEW_FOLDER.size(), RELEASE_PLATFORM.size()) == RELEASE_PLATFORM);
    if (!url.starts_with(FOLDERS))
        return false;
    url.remove_prefix(FOLDERS.size());
    return is_file_name(url, sha256, extension);
}

// The official folder's address below the origin, ending in "/": what joining "windows-x64/" and a file
// name to the origin gives before the file name. The names are digits, letters and full stops, never a dot
// segment, so appending one to this text gives exactly what joining the whole relative address would.
Result<std::string> official_folder(const core::Url& origin) {
    auto folder = core::parse_url(std::string(RELEASE_PLATFORM) + "/", &origin);
    if (!folder)
        return std::unexpected(folder.error());
    return folder->serialize();
}

// check_artifact, with the official folder's address worked out once for a whole catalog (with an origin;
// its failure is the joining's, reported where joining the file's address would have failed).
Result<void> check_one(Artifact& artifact, std::string_view extension, std::uint64_t max_bytes,
                       const core::Url* origin, const Result<std::string>* folder) {
    if (!is_lower_hex(artifact.sha256, 64) || artifact.bytes < 1 || artifact.bytes > max_bytes)
        return fail(std::string(INVALID_ARTIFACT));

    if (origin) {
        const std::string_view url = artifact.url;
        if (!url.starts_with(RELEASE_PLATFORM) || url.substr(RELEASE_PLATFORM.size(), 1) != "/" ||
            !is_file_name(url.substr(RELEASE_PLATFORM.size() + 1), artifact.sha256, extension))
            return fail(std::string(INVALID_OFFICIAL_PATH));
        if (!*folder)
            return std::unexpected(folder->error());
        std::string absolute;
        absolute.reserve((*folder)->size() + url.size() - RELEASE_PLATFORM.size() - 1);
        absolute.append(**folder).append(url.substr(RELEASE_PLATFORM.size() + 1));
        artifact.url = std::move(absolute);
        return {};
    }

    if (is_written_relay_address(artifact.url, artifact.sha256, extension))
        return {};
    auto parsed = core::parse_url(artifact.url);
    if (!parsed)
        return fail(std::string(INVALID_PREVIEW_URL));
    if (!is_relay_address(*parsed, artifact.sha256 + "." + std::string(extension)))
        return fail(std::string(INVALID_PREVIEW_ARTIFACT));
    artifact.url = parsed->serialize();
    return {};
}

// Versions by their place in the list, so the set of a catalog's versions copies none of them.
struct VersionHash {
    std::size_t operator()(const core::Version* version) const noexcept {
        return std::hash<core::Version>{}(*version);
    }
};
struct SameVersion {
    bool operator()(const core::Version* a, const core::Version* b) const { return *a == *b; }
};

// Newest first, stably. A list already in that order, as the download service writes it, is left as it
// stands after one comparison per release; any other is sorted by positions, and each release then moves
// once, to its place, rather than the many times that sorting the records themselves would move it.
void sort_newest_first(std::vector<Release>& releases) {
    const auto newer = [](const Release& a, const Release& b) { return a.version > b.version; };
    if (std::ranges::is_sorted(releases, newer))
        return;
    std::vector<std::size_t> order(releases.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order,
                             [&](std::size_t a, std::size_t b) { return newer(releases[a], releases[b]); });
    std::vector<Release> sorted;
    sorted.reserve(releases.size());
    for (std::size_t at : order)
        sorted.push_back(std::move(releases[at]));
    releases = std::move(sorted);
}

} // namespace

Result<Catalog> read_catalog(std::string_view text) {
    static constexpr std::array<std::string_view, 2> FIELDS{"schema", "releases"};
    JsonReader reader(text);
    Catalog catalog;
    auto read = read_record(reader, CATALOG, FIELDS, FIELDS.size(), Unknown::Skip,
                            [&](std::size_t field, JsonReader& value) -> Result<void> {
                                if (field == 1)
                                    return read_releases(value, catalog.releases);
                                auto schema = value.read_u32();
                                if (!schema)
                                    return std::unexpected(schema.error());
                                catalog.schema = *schema;
                                return {};
                            });
    if (!read)
        return std::unexpected(read.error());
    if (auto ok = reader.finish(); !ok)
        return std::unexpected(ok.error());
    return catalog;
}

Result<Envelope> read_envelope(std::string_view bytes) {
    static constexpr std::array<std::string_view, 2> FIELDS{"payload", "signature"};
    JsonReader reader(bytes);
    Envelope envelope;
    auto read = read_record(reader, ENVELOPE, FIELDS, FIELDS.size(), Unknown::Skip,
                            [&](std::size_t field, JsonReader& value) -> Result<void> {
                                if (field == 0)
                                    return value.read_string_into(envelope.payload);
                                // The signature is kept as the very bytes that were read, so an escape is
                                // refused rather than resolved: the reader then describes the string as the
                                // wrong type.
                                JsonReader probe = value;
                                auto signature = probe.read_string(core::EXPECTED_PLAIN_STRING);
                                if (!signature)
                                    return std::unexpected(signature.error());
                                if (signature->escaped)
                                    return fail(value.wrong_type(core::EXPECTED_PLAIN_STRING));
                                value = probe;
                                envelope.signature = signature->raw;
                                return {};
                            });
    if (!read)
        return std::unexpected(read.error());
    if (auto ok = reader.finish(); !ok)
        return std::unexpected(ok.error());
    return envelope;
}

Result<void> check_artifact(Artifact& artifact, std::string_view extension, std::uint64_t max_bytes,
                            const core::Url* origin) {
    const Result<std::string> folder = origin ? official_folder(*origin) : std::string();
    return check_one(artifact, extension, max_bytes, origin, &folder);
}

Result<std::vector<Release>> parse_release_catalog(std::string_view text, const core::Url* origin) {
    auto catalog = read_catalog(text);
    if (!catalog)
        return fail(std::string(INVALID_CATALOG) + " " + catalog.error());

    std::vector<Release>& releases = catalog->releases;
    std::unordered_set<const core::Version*, VersionHash, SameVersion> versions;
    versions.reserve(releases.size());
    for (const auto& release : releases)
        versions.insert(&release.version);
    if (catalog->schema != 1 || releases.empty() || versions.size() != releases.size())
        return fail(std::string(INVALID_CATALOG));

    const Result<std::string> folder = origin ? official_folder(*origin) : std::string();
    auto check = [&](Artifact& artifact, std::string_view extension, std::uint64_t max_bytes) {
        return check_one(artifact, extension, max_bytes, origin, &folder);
    };
    for (auto& release : releases) {
        if (auto ok = check(release.full.patch, PATCH_EXTENSION, MAX_PATCH_BYTES); !ok)
            return std::unexpected(ok.error());
        if (auto ok = check(release.full.signature, SIGNATURE_EXTENSION, MAX_SIGNATURE_BYTES); !ok)
            return std::unexpected(ok.error());
        if (!release.delta)
            continue;
        Delta& delta = *release.delta;
        if (!(delta.from < release.version) || !versions.contains(&delta.from))
            return fail(std::string(INVALID_BASE_VERSION));
        if (auto ok = check(delta.patch, PATCH_EXTENSION, MAX_PATCH_BYTES); !ok)
            return std::unexpected(ok.error());
        if (auto ok = check(delta.signature, SIGNATURE_EXTENSION, MAX_SIGNATURE_BYTES); !ok)
            return std::unexpected(ok.error());
        if (delta.signature.sha256 != release.full.signature.sha256)
            return fail(std::string(DIFFERENT_TARGETS));
    }

    sort_newest_first(releases);
    return std::move(releases);
}

} // namespace ulvenard::official
