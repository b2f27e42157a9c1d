#include "official/catalog.hpp"

#include "core/json_reader.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <unordered_set>

namespace ulvenard::official {

namespace {

using core::JsonKind;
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

using FieldReader = std::function<Result<void>(std::size_t field, JsonReader& value)>;

// One record in either of its forms. `fields` lists the keys in field order, which is also the element
// order of the array form; the fields from `first_optional` on may be left out of the object form, while
// the array form always holds every element.
Result<void> read_record(JsonReader& reader, std::string_view record,
                         std::span<const std::string_view> fields, std::size_t first_optional,
                         const FieldReader& read_field) {
    auto kind = reader.peek();
    if (!kind)
        return std::unexpected(kind.error());

    if (*kind == JsonKind::Array) {
        if (auto ok = reader.begin_array(record); !ok)
            return ok;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto more = reader.next_element();
            if (!more)
                return std::unexpected(more.error());
            if (!*more)
                return fail(reader.wrong_length(i, record, fields.size()));
            if (auto ok = read_field(i, reader); !ok)
                return ok;
        }
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (*more)
            return fail(reader.too_many_elements(record, fields.size()));
        return {};
    }

    auto members = JsonMembers::open(reader, record);
    if (!members)
        return std::unexpected(members.error());
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
        auto member = members->next();
        if (!member)
            return std::unexpected(member.error());
        if (!*member)
            break;
        auto field = std::find(fields.begin(), fields.end(), (*member)->key);
        if (field == fields.end()) {
            if (auto ok = members->value().skip_value(); !ok)
                return ok;
            continue;
        }
        auto index = static_cast<std::size_t>(field - fields.begin());
        if (auto ok = read_field(index, members->value()); !ok)
            return ok;
        seen[index] = true;
    }
    for (std::size_t i = 0; i < first_optional; ++i)
        if (!seen[i])
            return fail(members->missing_key(fields[i]));
    return {};
}

Result<Artifact> read_artifact(JsonReader& reader) {
    static constexpr std::array<std::string_view, 3> FIELDS{"url", "bytes", "sha256"};
    Artifact artifact;
    auto read =
        read_record(reader, ARTIFACT, FIELDS, FIELDS.size(), [&](std::size_t field, JsonReader& value) {
            switch (field) {
            case 0: {
                auto url = value.read_string();
                if (!url)
                    return Result<void>(std::unexpected(url.error()));
                artifact.url = std::move(url->text);
                return Result<void>();
            }
            case 1: {
                auto bytes = value.read_u64();
                if (!bytes)
                    return Result<void>(std::unexpected(bytes.error()));
                artifact.bytes = *bytes;
                return Result<void>();
            }
            default: {
                auto digest = value.read_string();
                if (!digest)
                    return Result<void>(std::unexpected(digest.error()));
                artifact.sha256 = std::move(digest->text);
                return Result<void>();
            }
            }
        });
    if (!read)
        return std::unexpected(read.error());
    return artifact;
}

Result<void> read_artifact_into(JsonReader& reader, Artifact& artifact) {
    auto read = read_artifact(reader);
    if (!read)
        return std::unexpected(read.error());
    artifact = std::move(*read);
    return {};
}

Result<Package> read_package(JsonReader& reader) {
    static constexpr std::array<std::string_view, 2> FIELDS{"patch", "signature"};
    Package package;
    auto read =
        read_record(reader, PACKAGE, FIELDS, FIELDS.size(), [&](std::size_t field, JsonReader& value) {
            return read_artifact_into(value, field == 0 ? package.patch : package.signature);
        });
    if (!read)
        return std::unexpected(read.error());
    return package;
}

// A Delta holds its package's keys flat beside `from`. `from` is read in place; every other member is
// kept aside, held to the nesting limit, and read as the package once the closing brace is reached. So a
// fault in `from` or in the object's syntax wins over a fault in the package's values.
Result<Delta> read_delta(JsonReader& reader) {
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
            if (auto ok = read_artifact_into(package.value(), key == "patch" ? delta.patch : delta.signature);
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

Result<Release> read_release(JsonReader& reader) {
    static constexpr std::array<std::string_view, 3> FIELDS{"version", "full", "delta"};
    Release release;
    auto read =
        read_record(reader, RELEASE, FIELDS, 2, [&](std::size_t field, JsonReader& value) -> Result<void> {
            if (field == 0) {
                auto version = value.read_version();
                if (!version)
                    return std::unexpected(version.error());
                release.version = std::move(*version);
            } else if (field == 1) {
                auto package = read_package(value);
                if (!package)
                    return std::unexpected(package.error());
                release.full = std::move(*package);
            } else {
                auto null = value.skip_null();
                if (!null)
                    return std::unexpected(null.error());
                if (*null) {
                    release.delta.reset();
                    return {};
                }
                auto delta = read_delta(value);
                if (!delta)
                    return std::unexpected(delta.error());
                release.delta = std::move(*delta);
            }
            return {};
        });
    if (!read)
        return std::unexpected(read.error());
    return release;
}

Result<std::vector<Release>> read_releases(JsonReader& reader) {
    if (auto ok = reader.begin_array(core::EXPECTED_ARRAY); !ok)
        return std::unexpected(ok.error());
    std::vector<Release> releases;
    for (;;) {
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            return releases;
        auto release = read_release(reader);
        if (!release)
            return std::unexpected(release.error());
        releases.push_back(std::move(*release));
    }
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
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
bool is_written_relay_address(std::string_view url, std::string_view file_name) {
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
    return url == file_name;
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
    std::string file_name;
    file_name.reserve(artifact.sha256.size() + 1 + extension.size());
    file_name.append(artifact.sha256).append(".").append(extension);

    if (origin) {
        const std::string_view url = artifact.url;
        if (!url.starts_with(RELEASE_PLATFORM) || url.substr(RELEASE_PLATFORM.size(), 1) != "/" ||
            url.substr(RELEASE_PLATFORM.size() + 1) != file_name)
            return fail(std::string(INVALID_OFFICIAL_PATH));
        if (!*folder)
            return std::unexpected(folder->error());
        artifact.url.reserve((*folder)->size() + file_name.size());
        artifact.url.assign(**folder).append(file_name);
        return {};
    }

    if (is_written_relay_address(artifact.url, file_name))
        return {};
    auto parsed = core::parse_url(artifact.url);
    if (!parsed)
        return fail(std::string(INVALID_PREVIEW_URL));
    if (!is_relay_address(*parsed, file_name))
        return fail(std::string(INVALID_PREVIEW_ARTIFACT));
    artifact.url = parsed->serialize();
    return {};
}

} // namespace

Result<Catalog> read_catalog(std::string_view text) {
    static constexpr std::array<std::string_view, 2> FIELDS{"schema", "releases"};
    JsonReader reader(text);
    Catalog catalog;
    auto read = read_record(reader, CATALOG, FIELDS, FIELDS.size(),
                            [&](std::size_t field, JsonReader& value) -> Result<void> {
                                if (field == 0) {
                                    auto schema = value.read_u32();
                                    if (!schema)
                                        return std::unexpected(schema.error());
                                    catalog.schema = *schema;
                                } else {
                                    auto releases = read_releases(value);
                                    if (!releases)
                                        return std::unexpected(releases.error());
                                    catalog.releases = std::move(*releases);
                                }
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
    auto read = read_record(reader, ENVELOPE, FIELDS, FIELDS.size(),
                            [&](std::size_t field, JsonReader& value) -> Result<void> {
                                if (field == 0) {
                                    auto payload = value.read_string();
                                    if (!payload)
                                        return std::unexpected(payload.error());
                                    envelope.payload = std::move(payload->text);
                                    return {};
                                }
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
    std::unordered_set<core::Version> versions;
    for (const auto& release : releases)
        versions.insert(release.version);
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
        if (!(delta.from < release.version) || !versions.contains(delta.from))
            return fail(std::string(INVALID_BASE_VERSION));
        if (auto ok = check(delta.patch, PATCH_EXTENSION, MAX_PATCH_BYTES); !ok)
            return std::unexpected(ok.error());
        if (auto ok = check(delta.signature, SIGNATURE_EXTENSION, MAX_SIGNATURE_BYTES); !ok)
            return std::unexpected(ok.error());
        if (delta.signature.sha256 != release.full.signature.sha256)
            return fail(std::string(DIFFERENT_TARGETS));
    }

    std::stable_sort(releases.begin(), releases.end(),
                     [](const Release& a, const Release& b) { return a.version > b.version; });
    return std::move(releases);
}

} // namespace ulvenard::official
