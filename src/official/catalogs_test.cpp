/*
 * Tests the catalog layer: signed envelopes checked against fresh libsodium key pairs,
 * verification keys decoded from hex, private catalog files read from a per-test temporary folder,
 * and the official fetch refusing bad built-in settings. Most tests are tables of cases run under
 * SCOPED_TRACE, so a failure names its case. Helpers build catalogs and envelopes as text, and
 * every signature is made over exactly the bytes the verifier gets once the envelope's payload
 * string is decoded. No test reaches the network: the downloader points at a curl path that does
 * not exist.
 */
#include "official/catalogs.hpp"

#include "core/temp.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace ulvenard::official {
namespace {

namespace fs = std::filesystem;

// 39 characters plus the line feed give the 40 bytes the settings call for; it is put before the
// payload when signing, so a signature over the payload alone fails (the "without the prefix line"
// case).
const std::string PREFIX = "Test catalog signature line, 39 chars.\n";

// Lower-case hexadecimal, two digits per byte, high nibble first: the byte 0xAB gives "ab". The
// upper- and mixed-case variants in the tests are made from this output.
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += DIGITS[bytes[i] >> 4];
        text += DIGITS[bytes[i] & 0xF];
    }
    return text;
}

// A fresh Ed25519 pair per instance, so "another key" is simply a second KeyPair. sodium_init runs
// in every constructor because it must come before any other libsodium call; repeated calls return
// 1, which EXPECT_GE still accepts.
struct KeyPair {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];

    KeyPair() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key, secret_key);
    }
    std::string public_hex() const { return hex(public_key, sizeof public_key); }
    // The raw public-key bytes copied straight into a CatalogKey, so the envelope tests do not
    // depend on decode_verification_key.
    CatalogKey key() const {
        CatalogKey key;
        std::copy(std::begin(public_key), std::end(public_key), key.begin());
        return key;
    }
    // A detached 64-byte signature; the length output pointer is null because that length is
    // fixed.
    std::array<unsigned char, crypto_sign_BYTES> sign(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> signature;
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_key);
        return signature;
    }
    std::string sign_hex(std::string_view message) const {
        auto signature = sign(message);
        return hex(signature.data(), signature.size());
    }
};

// The payload goes in as a JSON string, so dump escapes its quotes; the verifier has to unescape
// it to get back the bytes that were signed.
std::string envelope(std::string_view payload, std::string_view signature_hex) {
    framework::Json json = framework::Json::object();
    json["payload"] = std::string(payload);
    json["signature"] = std::string(signature_hex);
    return json.dump();
}

// The same 64 characters serve as both the sha256 and the file stem, so each release's files can
// be traced by one letter.
std::string digest(char digit) {
    return std::string(64, digit);
}

std::string catalog_text(const std::vector<std::string>& versions) {
    std::string text = R"({"schema":1,"releases":[)";
    for (std::size_t i = 0; i < versions.size(); ++i) {
        char patch = static_cast<char>('a' + 2 * i), signature = static_cast<char>('b' + 2 * i);
        text += (i ? "," : "") + std::string(R"({"version":")") + versions[i] +
                R"(","full":{"patch":{"url":"windows-x64/)" + digest(patch) +
                R"(.pwr","bytes":5,"sha256":")" + digest(patch) + R"("},"signature":{"url":"windows-x64/)" +
                digest(signature) + R"(.pwr.sig","bytes":5,"sha256":")" + digest(signature) + R"("}}})";
    }
    return text + "]}";
}

// The character written as a JSON escape of its code, the way a digit can hide in a string.
std::string unicode_escape(char c) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    return text;
}

// Loopback with a port and the path "/"; the expected URLs in the signature table start with this
// exact text.
core::Url test_origin() {
    return *core::parse_url("https://127.0.0.1:8443/");
}

// S is the second half of a signature, little-endian. Adding the group order L gives the same point
// equation with a scalar that is not reduced.
std::array<unsigned char, crypto_sign_BYTES>
add_group_order(std::array<unsigned char, crypto_sign_BYTES> signature) {
    static constexpr unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Byte-wise addition from the least significant byte, carrying into the next. Only bytes 32 to
    // 63 (S) change, so R stays as signed.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned sum = signature[32 + i] + L[i] + carry;
        signature[32 + i] = static_cast<unsigned char>(sum & 0xFF);
        carry = sum >> 8;
    }
    return signature;
}

// One key pair signs PREFIX plus a two-release payload. Each case changes the envelope, the hex
// text, the payload or the signature. Each case that succeeds must give two releases, newest
// first.
TEST(VerifyCatalogEnvelope, SignatureTable) {
    const KeyPair pair;
    const KeyPair other;
    const core::Url origin = test_origin();
    const std::string payload = catalog_text({"1.0.0", "1.2.0"});
    const std::string good = pair.sign_hex(PREFIX + payload);

    // Hex digits are accepted in either case: one copy is fully upper-cased, the other upper-cases
    // every even index only.
    std::string upper = good;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = good;
    for (std::size_t i = 0; i < mixed.size(); i += 2)
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));

    // Turns "1.2.0" into "2.2.0". The catalog is still valid, so the refusal can only come from
    // the signature.
    std::string changed = payload;
    changed[changed.find("1.2.0")] = '2';

    // The same R with a scalar that is not reduced; the case expects SIGNATURE_FAILED, so only the
    // canonical S passes.
    auto s_plus_l = add_group_order(pair.sign(PREFIX + payload));

    // A catalog padded with spaces (allowed after the top-level value) to exactly the payload limit.
    std::string at_limit = payload + std::string(MAX_PAYLOAD_BYTES - payload.size(), ' ');
    // One byte over MAX_PAYLOAD_BYTES yet correctly signed; the table pins SIGNATURE_FAILED for
    // it, not a size error.
    std::string past_limit = at_limit + " ";

    struct Case {
        std::string name;
        std::string bytes;
        // The error, or nothing for the two releases.
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"valid", envelope(payload, good), {}},
        {"upper-case hexadecimal", envelope(payload, upper), {}},
        {"mixed-case hexadecimal", envelope(payload, mixed), {}},
        {"payload changed by one byte", envelope(changed, good), std::string(SIGNATURE_FAILED)},
        {"signature of another key", envelope(payload, other.sign_hex(PREFIX + payload)),
         std::string(SIGNATURE_FAILED)},
        {"signature without the prefix line", envelope(payload, pair.sign_hex(payload)),
         std::string(SIGNATURE_FAILED)},
        {"S replaced by S + L", envelope(payload, hex(s_plus_l.data(), s_plus_l.size())),
         std::string(SIGNATURE_FAILED)},
        {"127 digits", envelope(payload, good.substr(1)), std::string(INVALID_HEX)},
        {"129 digits", envelope(payload, good + "0"), std::string(INVALID_HEX)},
        {"a letter past f", envelope(payload, "g" + good.substr(1)), std::string(INVALID_HEX)},
        {"a space", envelope(payload, " " + good.substr(1)), std::string(INVALID_HEX)},
        {"escape in the signature",
         R"({"payload":)" + framework::Json(payload).dump() + R"(,"signature":")" + unicode_escape(good[0]) +
             good.substr(1) + R"("})",
         std::string(INVALID_ENVELOPE)},
        {"not an envelope", "<html>redirected</html>", std::string(INVALID_ENVELOPE)},
        {"empty file", "", std::string(INVALID_ENVELOPE)},
        {"payload at the limit", envelope(at_limit, pair.sign_hex(PREFIX + at_limit)), {}},
        {"payload past the limit", envelope(past_limit, pair.sign_hex(PREFIX + past_limit)),
         std::string(SIGNATURE_FAILED)},
        {"signed catalog that is invalid", envelope("{}", pair.sign_hex(PREFIX + "{}")),
         std::string(INVALID_CATALOG) + R"( missing key "schema" at line 1 column 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same key, prefix and origin, so only the bytes differ.
        auto releases = verify_catalog_envelope(c.bytes, pair.key(), PREFIX, origin);
        if (c.error) {
            ASSERT_FALSE(releases);
            EXPECT_EQ(releases.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(releases) << releases.error();
        ASSERT_EQ(releases->size(), 2u);
        // 1.2.0 is second in the payload but comes first here, because releases are ordered newest
        // first.
        EXPECT_EQ(releases->front().version.text(), "1.2.0");
        EXPECT_EQ(releases->front().full.patch.url,
                  "https://127.0.0.1:8443/windows-x64/" + digest('c') + ".pwr");
    }
}

// The signature covers the decoded payload, not the envelope bytes as written; a check over the
// raw text would fail here.
TEST(VerifyCatalogEnvelope, EscapesInThePayloadAreResolvedFirst) {
    const KeyPair pair;
    const std::string payload = catalog_text({"1.0.0"});
    // The same catalog with every brace written as a Unicode escape inside the envelope's string.
    std::string escaped_json = framework::Json(payload).dump();
    std::string written;
    for (char c : escaped_json)
        written += c == '{' ? std::string("\\u007b") : std::string(1, c);
    const std::string bytes =
        R"({"payload":)" + written + R"(,"signature":")" + pair.sign_hex(PREFIX + payload) + R"("})";
    auto releases = verify_catalog_envelope(bytes, pair.key(), PREFIX, test_origin());
    ASSERT_TRUE(releases) << releases.error();
    EXPECT_EQ(releases->size(), 1u);
}

TEST(DecodeVerificationKey, PointsAndSmallOrder) {
    ASSERT_GE(sodium_init(), 0);
    const KeyPair pair;
    // The identity point decodes; it is the signature check that refuses it, with the verification text,
    // even for the signature (R = identity, S = 0) that a lax check would accept for any message.
    const std::string identity = "01" + std::string(62, '0');
    auto key = decode_verification_key(identity);
    ASSERT_TRUE(key) << key.error();
    const std::string forged = envelope(catalog_text({"1.0.0"}), identity + std::string(64, '0'));
    auto releases = verify_catalog_envelope(forged, *key, PREFIX, test_origin());
    ASSERT_FALSE(releases);
    EXPECT_EQ(releases.error(), SIGNATURE_FAILED);

    // A value whose y coordinate has no x on the curve is no point at all.
    std::optional<std::string> not_a_point;
    // Candidate y values sit in the first byte with the rest zero. crypto_core_ed25519_add fails
    // when an input is not a valid point, so the first failing candidate is taken as a non-point.
    // The search starts at 2 because 1 is the identity, and the ASSERT after it stops the test if
    // no candidate fails.
    for (unsigned char y = 2; y < 255 && !not_a_point; ++y) {
        unsigned char candidate[32] = {y};
        unsigned char sum[32];
        unsigned char base[32];
        // The scalar {1} is one little-endian, so base is the base point itself.
        crypto_scalarmult_ed25519_base_noclamp(base, std::array<unsigned char, 32>{1}.data());
        if (crypto_core_ed25519_add(sum, candidate, base) != 0)
            not_a_point = hex(candidate, 32);
    }
    ASSERT_TRUE(not_a_point);

    struct Case {
        std::string hex;
        std::optional<std::string> error;
    };
    // Length and digits are checked before the point is decoded: 62 digits, 66 digits and "zz"
    // with the right length all give INVALID_HEX, not INVALID_KEY.
    const Case cases[] = {
        {pair.public_hex(), {}},
        {identity, {}},
        {*not_a_point, std::string(INVALID_KEY)},
        {pair.public_hex().substr(2), std::string(INVALID_HEX)},
        {pair.public_hex() + "00", std::string(INVALID_HEX)},
        // Encodings RFC 8032 refuses although libsodium's addition takes them: x = 0 with the sign bit set
        // (y = p - 1, y = 1), and y of p or more (p + 5, p + 1).
        {"ec" + std::string(60, 'f') + "ff", std::string(INVALID_KEY)},
        {"01" + std::string(60, '0') + "80", std::string(INVALID_KEY)},
        {"f2" + std::string(60, 'f') + "7f", std::string(INVALID_KEY)},
        {"ee" + std::string(60, 'f') + "7f", std::string(INVALID_KEY)},
        // Their canonical neighbours decode: y = p - 1 without the sign bit here, y = 1 without it is the
        // identity above (both of small order, for the signature check to refuse).
        {"ec" + std::string(60, 'f') + "7f", {}},
        {"zz" + pair.public_hex().substr(2), std::string(INVALID_HEX)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto decoded = decode_verification_key(c.hex);
        if (c.error) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), *c.error);
        } else {
            EXPECT_TRUE(decoded) << decoded.error();
        }
    }
}

// Each test gets its own folder under the system temp folder. It is held in an optional because it
// is made in SetUp, where the ASSERT may stop before the emplace.
class CatalogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        auto folder = TempFolder::create(fs::temp_directory_path(), "catalogs-test-");
        ASSERT_TRUE(folder) << folder.error();
        m_folder.emplace(std::move(*folder));
    }
    fs::path folder() const { return m_folder->path(); }
    // Binary mode writes the bytes unchanged, including the '\n' padding, so the size limits count
    // exact bytes.
    fs::path write(const std::string& name, const std::string& bytes) const {
        fs::path path = folder() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // The private-catalog paths exercised here use neither the origin nor the downloader, so these
    // settings only have to exist.
    static ReleaseCatalogs offline_catalogs() {
        // Any use of the network would fail loudly: there is no curl at this path.
        return ReleaseCatalogs(OfficialCatalogSettings{"https://127.0.0.1:1/", std::string(64, '0'), PREFIX},
                               install::Downloader("/nonexistent/curl"));
    }

private:
    std::optional<TempFolder> m_folder;
};

// Absolute http URLs on loopback, unlike the relative ones of the official payload, so private
// files take full URLs as written. The letters follow catalog_text's scheme.
std::string private_catalog(const std::vector<std::string>& versions) {
    std::string text = R"({"schema":1,"releases":[)";
    for (std::size_t i = 0; i < versions.size(); ++i) {
        char patch = static_cast<char>('a' + 2 * i), signature = static_cast<char>('b' + 2 * i);
        auto url = [](char d, const char* ext) {
            return "http://127.0.0.1:9000/0123456789abcdef0123456789abcdef/preview/windows-x64/" + digest(d) +
                   ext;
        };
        text += (i ? "," : "") + std::string(R"({"version":")") + versions[i] +
                R"(","full":{"patch":{"url":")" + url(patch, ".pwr") + R"(","bytes":5,"sha256":")" +
                digest(patch) + R"("},"signature":{"url":")" + url(signature, ".pwr.sig") +
                R"(","bytes":5,"sha256":")" + digest(signature) + R"("}}})";
    }
    return text + "]}";
}

// With a limit of 1000, a file of exactly 1000 bytes is read and 1001 is refused. A missing file
// and a folder both give CATALOG_UNREADABLE followed by the system's text.
TEST_F(CatalogFiles, ReadCatalogFileLimits) {
    const fs::path exact = write("exact.json", std::string(1000, 'x'));
    const fs::path over = write("over.json", std::string(1001, 'x'));
    fs::create_directory(folder() / "folder");
    struct Case {
        fs::path path;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {exact, {}},
        {over, std::string(CATALOG_TOO_LARGE)},
        {folder() / "missing.json", std::string(CATALOG_UNREADABLE) + "No such file or directory"},
        {folder() / "folder", std::string(CATALOG_UNREADABLE) + "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto bytes = read_catalog_file(c.path, 1000);
        if (c.error) {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error(), *c.error);
        } else {
            ASSERT_TRUE(bytes) << bytes.error();
            EXPECT_EQ(bytes->size(), 1000u);
        }
    }
}

TEST_F(CatalogFiles, ListDownloadsReadsAPrivateCatalog) {
    const auto catalogs = offline_catalogs();
    // In file order the releases are 1.0.0, 1.2.0+build.5 and 1.2.0. The listing puts build.5
    // before plain 1.2.0, and each id carries the release's signature letter: index 1 gives 'd',
    // index 2 'f', index 0 'b'.
    const fs::path path = write("preview.json", private_catalog({"1.0.0", "1.2.0+build.5", "1.2.0"}));
    auto listed = catalogs.list_downloads(path);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(catalog_releases_json(*listed).dump(),
              R"([{"version":"1.2.0+build.5","id":")" + digest('d') + R"("},{"version":"1.2.0","id":")" +
                  digest('f') + R"("},{"version":"1.0.0","id":")" + digest('b') + R"("}])");
    EXPECT_EQ(catalog_releases_json({}).dump(), "[]");

    // At the limit the file is read; one byte more and it is refused.
    const std::string text = private_catalog({"1.0.0"});
    // The line-feed padding counts toward MAX_CATALOG_FILE_BYTES, and the parser accepts it as
    // whitespace after the value.
    const fs::path at_limit =
        write("at-limit.json", text + std::string(MAX_CATALOG_FILE_BYTES - text.size(), '\n'));
    EXPECT_TRUE(catalogs.list_downloads(at_limit));
    const fs::path past =
        write("past.json", text + std::string(MAX_CATALOG_FILE_BYTES - text.size() + 1, '\n'));
    auto refused = catalogs.list_downloads(past);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CATALOG_TOO_LARGE);

    // A wrong schema gives the bare INVALID_CATALOG text, with no parser detail appended.
    auto invalid = catalogs.list_downloads(write("invalid.json", R"({"schema":2,"releases":[]})"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), INVALID_CATALOG);
}

// list_downloads reads the path as given, so a missing file carries the CATALOG_UNREADABLE prefix.
// load_download_catalog and find_catalog_release make the path canonical first and give the
// system's text alone.
TEST_F(CatalogFiles, MissingFileTextDependsOnTheCaller) {
    const auto catalogs = offline_catalogs();
    const fs::path missing = folder() / "missing.json";
    auto listed = catalogs.list_downloads(missing);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), std::string(CATALOG_UNREADABLE) + "No such file or directory");
    // The installing commands make the path canonical first, which fails with the system's text alone.
    auto loaded = catalogs.load_download_catalog(missing);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "No such file or directory");
    auto found = catalogs.find_catalog_release(missing, *core::Version::parse("1.0.0"));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "No such file or directory");
}

TEST_F(CatalogFiles, LoadAndFindInAPrivateCatalog) {
    const auto catalogs = offline_catalogs();
    // The file order differs from the listing test, but build.5 still comes first after loading.
    write("preview.json", private_catalog({"1.2.0+build.5", "1.0.0", "1.2.0"}));
    fs::create_directory(folder() / "sub");
    // The path goes through sub/.. on purpose; the recorded source must be the canonical path with
    // the detour removed.
    const fs::path roundabout = folder() / "sub" / ".." / "preview.json";

    auto loaded = catalogs.load_download_catalog(roundabout);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->source, fs::canonical(folder() / "preview.json"));
    ASSERT_EQ(loaded->releases.size(), 3u);
    EXPECT_EQ(loaded->releases.front().version.text(), "1.2.0+build.5");

    struct Case {
        std::string version;
        std::optional<std::string> id;
    };
    // Only an exact match succeeds, build metadata included: 1.2.0+build.6 and 1.2.0-rc.1 are
    // missing although 1.2.0 exists.
    const Case cases[] = {
        {"1.2.0", digest('f')}, {"1.2.0+build.5", digest('b')},
        {"1.0.0", digest('d')}, {"1.2.0+build.6", {}},
        {"1.2.0-rc.1", {}},     {"2.0.0", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto found = catalogs.find_catalog_release(roundabout, *core::Version::parse(c.version));
        if (!c.id) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), RELEASE_MISSING);
            continue;
        }
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->release.version.text(), c.version);
        EXPECT_EQ(found->release.download_id(), *c.id);
        EXPECT_EQ(found->source, loaded->source);
    }
}

// The origin is checked first, then the key, and only then is curl looked for. Cases that pass
// both checks end with the missing-curl text. An origin with no trailing slash passes, and the
// identity key decodes, so both of those reach curl.
TEST(FetchOfficialCatalog, RefusesBuiltInValuesBeforeDownloading) {
    const KeyPair pair;
    struct Case {
        std::string origin;
        std::string key;
        std::string error;
    };
    const Case cases[] = {
        {"https://127.0.0.1:8443/path/", pair.public_hex(), std::string(INVALID_ORIGIN)},
        {"https://127.0.0.1:8443/?q", pair.public_hex(), std::string(INVALID_ORIGIN)},
        {"https://127.0.0.1:8443/?", pair.public_hex(), std::string(INVALID_ORIGIN)},
        {"https://127.0.0.1:8443/#f", pair.public_hex(), std::string(INVALID_ORIGIN)},
        {"https://user@127.0.0.1:8443/", pair.public_hex(), std::string(INVALID_ORIGIN)},
        {"https://:secret@127.0.0.1:8443/", pair.public_hex(), std::string(INVALID_ORIGIN)},
        {"http://127.0.0.1:8443/", pair.public_hex(), std::string(INVALID_ORIGIN)},
        {"https://127.0.0.1:8443", pair.public_hex(), "Could not find Windows curl."},
        {"downloads.example", pair.public_hex(), std::string(INVALID_ORIGIN)},
        {"https://127.0.0.1:8443/", std::string(63, '0'), std::string(INVALID_HEX)},
        {"https://127.0.0.1:8443/", "01" + std::string(62, '0'), "Could not find Windows curl."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + " " + c.key);
        ReleaseCatalogs catalogs(OfficialCatalogSettings{c.origin, c.key, PREFIX},
                                 install::Downloader("/nonexistent/curl"));
        auto releases = catalogs.fetch_official_catalog();
        ASSERT_FALSE(releases);
        EXPECT_EQ(releases.error(), c.error);
    }
}

// The values the build was configured with must pass the same checks the fetch applies.
TEST(BuiltInCatalogSettings, AreUsable) {
    const OfficialCatalogSettings settings = built_in_catalog_settings();
    EXPECT_EQ(settings.signed_prefix.size(), 40u);
    EXPECT_EQ(settings.signed_prefix.back(), '\n');
    EXPECT_TRUE(decode_verification_key(settings.verification_key));
    auto origin = core::parse_url(settings.origin);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->scheme, "https");
    EXPECT_EQ(origin->path_text(), "/");
}

} // namespace
} // namespace ulvenard::official
