/*
 * Reads the update manifest as one JSON object with JsonMembers. version, url and signature are
 * required; any other member is skipped whole. The Base64 signature is decoded here, so the
 * manifest holds the signature file's text. After the object, the reader must be finished, and
 * read_update_manifest prefixes every failure with MANIFEST_INVALID.
 */
#include "update/manifest.hpp"

#include "core/json_reader.hpp"
#include "update/minisign.hpp"

#include <optional>

namespace ulvenard::update {
namespace {

using core::JsonMembers;
using core::JsonReader;

// Named in the reader's messages as what the text was expected to be.
constexpr std::string_view MANIFEST = "a launcher update manifest";
constexpr std::string_view SIGNATURE_TEXT = "the Base64 text of a minisign signature";

Result<UpdateManifest> read_manifest(JsonReader& reader) {
    auto members = JsonMembers::open(reader, MANIFEST);
    if (!members)
        return fail(std::move(members.error()));
    std::optional<core::Version> version;
    std::optional<std::string> url;
    std::optional<std::string> signature;
    // next() yields an error, a member, or an empty value at the object's end. Its errors, such as
    // the tests' repeated key, are passed on unchanged.
    while (true) {
        auto member = members->next();
        if (!member)
            return fail(std::move(member.error()));
        if (!*member)
            break;
        JsonReader& value = members->value();
        const std::string& key = (*member)->key;
        if (key == "version") {
            auto read = value.read_version();
            if (!read)
                return fail(std::move(read.error()));
            version = std::move(*read);
        } else if (key == "url") {
            auto read = value.read_string();
            if (!read)
                return fail(std::move(read.error()));
            url = std::move(read->text);
        } else if (key == "signature") {
            // The offset is taken before the string is read, so a Base64 error points at the
            // string's opening quote: column 42 in the tests.
            std::size_t at = value.offset();
            auto read = value.read_string();
            if (!read)
                return fail(std::move(read.error()));
            auto decoded = decode_base64(read->text);
            if (!decoded)
                return fail(value.message_at(at, "expected " + std::string(SIGNATURE_TEXT)));
            signature = std::move(*decoded);
        } else {
            // Unknown values are skipped whole, nested objects and arrays included.
            auto skipped = value.skip_value();
            if (!skipped)
                return fail(std::move(skipped.error()));
        }
    }
    // Absent members are reported in this order, so a manifest missing several names version
    // first.
    if (!version)
        return fail(members->missing_key("version"));
    if (!url)
        return fail(members->missing_key("url"));
    if (!signature)
        return fail(members->missing_key("signature"));
    // Refuses anything other than white space after the object, such as the tests' trailing " x".
    if (auto finished = reader.finish(); !finished)
        return fail(std::move(finished.error()));
    return UpdateManifest{std::move(*version), std::move(*url), std::move(*signature)};
}

} // namespace

Result<UpdateManifest> read_update_manifest(std::string_view text) {
    JsonReader reader(text);
    Result<UpdateManifest> manifest = read_manifest(reader);
    if (!manifest)
        return fail(std::string(MANIFEST_INVALID) + manifest.error());
    return manifest;
}

} // namespace ulvenard::update
