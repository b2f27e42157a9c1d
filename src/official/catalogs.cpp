#include "official/catalogs.hpp"

#include "core/hex.hpp"
#include "core/temp.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

#include <sodium.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>

namespace ulvenard::official {

namespace {

// Two digits a byte, high digit first; any other length or character is refused.
template <std::size_t N> std::optional<std::array<unsigned char, N>> decode_hex(std::string_view hex) {
    if (hex.size() != 2 * N)
        return std::nullopt;
    std::array<unsigned char, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        int high = core::hex_digit_value(hex[2 * i]);
        int low = core::hex_digit_value(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return bytes;
}

// RFC 8032 decoding refuses two encodings that libsodium's point addition takes: a y coordinate of p or
// more (p = 2^255 - 19), and the sign bit set where x is 0, which happens only for y = 1 and y = p - 1.
// Such a key would decode here and then fail every signature, with the wrong text.
bool is_canonical_encoding(const CatalogKey& key) {
    // y, little-endian in the low 255 bits, against p: ed ff .. ff 7f.
    bool y_all_ones_above_first = (key[31] & 0x7f) == 0x7f;
    for (std::size_t i = 1; i < 31 && y_all_ones_above_first; ++i)
        y_all_ones_above_first = key[i] == 0xff;
    if (y_all_ones_above_first && key[0] >= 0xed)
        return false;
    const bool sign = (key[31] & 0x80) != 0;
    if (!sign)
        return true;
    bool y_is_one = key[0] == 0x01 && (key[31] & 0x7f) == 0;
    for (std::size_t i = 1; i < 31 && y_is_one; ++i)
        y_is_one = key[i] == 0;
    const bool y_is_p_minus_one = y_all_ones_above_first && key[0] == 0xec;
    return !y_is_one && !y_is_p_minus_one;
}

Result<void> ensure_sodium() {
    // Safe to call from any thread, any number of times.
    if (sodium_init() < 0)
        return fail(std::string(SIGNATURE_FAILED));
    return {};
}

Result<core::Url> parse_origin(std::string_view text) {
    auto origin = core::parse_url(text);
    if (!origin || origin->scheme != "https" || !origin->host ||
        origin->host->kind == core::UrlHostKind::Empty || origin->opaque_path || origin->path_text() != "/" ||
        !origin->username.empty() || !origin->password.empty() || origin->query || origin->fragment)
        return fail(std::string(INVALID_ORIGIN));
    return std::move(*origin);
}

// How long the sweep waits for a fetch that is making its folder at that moment (it holds the parent
// shared for as long as that takes).
constexpr auto LISTING_PATIENCE = std::chrono::seconds(2);

std::vector<CatalogRelease> to_catalog_releases(const std::vector<Release>& releases) {
    std::vector<CatalogRelease> items;
    items.reserve(releases.size());
    for (const auto& release : releases)
        items.push_back(CatalogRelease{release.version.text(), release.download_id()});
    return items;
}

// The fetch's own folder in `root`, beside install.json, where the next start finds what a killed fetch
// left. A data folder the player cannot write (a read-only home, a full disk) must not cost the release
// list, so the fetch then works in a private folder of the system's temporary folder, as it did before
// there was a folder of its own; what a kill leaves there goes with the system's own clean-up.
Result<TempFolder> make_download_folder(const std::filesystem::path& root) {
    if (!root.empty() && platform::make_folders(root)) {
        if (auto folder = TempFolder::create(root, CATALOG_DOWNLOAD_PREFIX))
            return folder;
    }
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error)
        return fail(platform::os_error_text(error.value()));
    return TempFolder::create(temp, CATALOG_DOWNLOAD_PREFIX);
}

} // namespace

Result<CatalogKey> decode_verification_key(std::string_view hex) {
    auto key = decode_hex<32>(hex);
    if (!key)
        return fail(std::string(INVALID_HEX));
    if (auto ok = ensure_sodium(); !ok)
        return std::unexpected(ok.error());
    if (!is_canonical_encoding(*key))
        return fail(std::string(INVALID_KEY));
    // Adding the base point only decodes the key. libsodium's own validity test would also refuse a key of
    // small order, which is the signature check's refusal to make, with its own text.
    unsigned char sum[crypto_core_ed25519_BYTES];
    static constexpr unsigned char BASE_POINT[crypto_core_ed25519_BYTES] = {
        0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    if (crypto_core_ed25519_add(sum, key->data(), BASE_POINT) != 0)
        return fail(std::string(INVALID_KEY));
    return *key;
}

framework::Json catalog_releases_json(const std::vector<CatalogRelease>& releases) {
    framework::Json list = framework::Json::array();
    for (const auto& release : releases) {
        framework::Json item = framework::Json::object();
        item["version"] = release.version;
        item["id"] = release.id;
        list.push_back(std::move(item));
    }
    return list;
}

Result<std::string> read_catalog_file(const std::filesystem::path& path, std::uint64_t limit) {
    auto file = platform::File::open_regular(path);
    if (!file)
        return fail(std::string(CATALOG_UNREADABLE) + file.error().text());
    std::string bytes;
    std::array<std::byte, 65536> buffer;
    // One byte past the limit is enough to know the file is too large; nothing more is read.
    while (bytes.size() <= limit) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit + 1 - bytes.size()));
        auto got = file->read(std::span(buffer.data(), want));
        if (!got)
            return fail(std::string(CATALOG_UNREADABLE) + got.error().text());
        if (*got == 0)
            break;
        bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    if (bytes.size() > limit)
        return fail(std::string(CATALOG_TOO_LARGE));
    return bytes;
}

Result<std::vector<Release>> verify_catalog_envelope(std::string_view bytes, const CatalogKey& key,
                                                     std::string_view signed_prefix,
                                                     const core::Url& origin) {
    auto envelope = read_envelope(bytes);
    if (!envelope)
        return fail(std::string(INVALID_ENVELOPE));
    auto signature = decode_hex<crypto_sign_BYTES>(envelope->signature);
    if (!signature)
        return fail(std::string(INVALID_HEX));
    if (envelope->payload.size() > MAX_PAYLOAD_BYTES)
        return fail(std::string(SIGNATURE_FAILED));
    if (auto ok = ensure_sodium(); !ok)
        return std::unexpected(ok.error());

    std::string message;
    message.reserve(signed_prefix.size() + envelope->payload.size());
    message.append(signed_prefix);
    message.append(envelope->payload);
    // libsodium's check is the strict one: a non-canonical S and an R or key of small order all fail.
    if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.data()) != 0)
        return fail(std::string(SIGNATURE_FAILED));
    return parse_release_catalog(envelope->payload, &origin);
}

std::filesystem::path catalog_downloads_folder(const std::filesystem::path& record_path) {
    return record_path.parent_path() / CATALOG_DOWNLOADS_FOLDER;
}

void remove_dead_catalog_downloads(const std::filesystem::path& folder) {
    for (AbandonedFolder& dead : take_abandoned_folders(folder, CATALOG_DOWNLOAD_PREFIX, LISTING_PATIENCE))
        (void)platform::remove_tree(dead.path);
}

void sweep_catalog_downloads_at_start(const std::filesystem::path& folder) {
    try {
        std::thread([folder] {
            try {
                remove_dead_catalog_downloads(folder);
            } catch (const std::exception&) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

ReleaseCatalogs::ReleaseCatalogs(OfficialCatalogSettings settings, install::Downloader downloader,
                                 std::filesystem::path temp_root)
    : m_settings(std::move(settings)), m_downloader(std::move(downloader)),
      m_temp_root(std::move(temp_root)) {}

Result<std::vector<Release>> ReleaseCatalogs::fetch_official_catalog() const {
    auto origin = parse_origin(m_settings.origin);
    if (!origin)
        return std::unexpected(origin.error());
    auto key = decode_verification_key(m_settings.verification_key);
    if (!key)
        return std::unexpected(key.error());
    auto catalog_url =
        core::parse_url(std::string(RELEASE_PLATFORM) + "/" + std::string(CATALOG_FILE_NAME), &*origin);
    if (!catalog_url)
        return std::unexpected(catalog_url.error());

    auto folder = make_download_folder(m_temp_root);
    if (!folder)
        return std::unexpected(folder.error());
    const std::filesystem::path file = folder->path() / CATALOG_FILE_NAME;

    auto downloaded =
        m_downloader.run_curl_download(catalog_url->serialize(), file, MAX_ENVELOPE_BYTES, CATALOG_MAX_TIME);
    // A body past the limit that curl would have let through (its length not announced) is stopped by the
    // download's own watch, and answers in the download's words like every other failed download.
    if (!downloaded)
        return std::unexpected(downloaded.error());
    auto bytes = read_catalog_file(file, MAX_ENVELOPE_BYTES);
    if (!bytes)
        return std::unexpected(bytes.error());
    return verify_catalog_envelope(*bytes, *key, m_settings.signed_prefix, *origin);
    // The folder and its file go with `folder`, whatever the outcome.
}

Result<DownloadCatalog>
ReleaseCatalogs::load_download_catalog(const std::optional<std::filesystem::path>& catalog) const {
    if (!catalog) {
        auto releases = fetch_official_catalog();
        if (!releases)
            return std::unexpected(releases.error());
        return DownloadCatalog{std::filesystem::path(OFFICIAL_SOURCE), std::move(*releases)};
    }
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(*catalog, error);
    if (error)
        return fail(platform::os_error_text(error.value()));
    auto bytes = read_catalog_file(canonical, MAX_CATALOG_FILE_BYTES);
    if (!bytes)
        return std::unexpected(bytes.error());
    auto releases = parse_release_catalog(*bytes, nullptr);
    if (!releases)
        return std::unexpected(releases.error());
    return DownloadCatalog{std::move(canonical), std::move(*releases)};
}

Result<FoundRelease>
ReleaseCatalogs::find_catalog_release(const std::optional<std::filesystem::path>& catalog,
                                      const core::Version& version) const {
    auto loaded = load_download_catalog(catalog);
    if (!loaded)
        return std::unexpected(loaded.error());
    for (auto& release : loaded->releases)
        if (release.version == version)
            return FoundRelease{std::move(loaded->source), std::move(release)};
    return fail(std::string(RELEASE_MISSING));
}

Result<std::vector<CatalogRelease>>
ReleaseCatalogs::list_downloads(const std::optional<std::filesystem::path>& catalog) const {
    if (!catalog) {
        auto releases = fetch_official_catalog();
        if (!releases)
            return std::unexpected(releases.error());
        return to_catalog_releases(*releases);
    }
    auto bytes = read_catalog_file(*catalog, MAX_CATALOG_FILE_BYTES);
    if (!bytes)
        return std::unexpected(bytes.error());
    auto releases = parse_release_catalog(*bytes, nullptr);
    if (!releases)
        return std::unexpected(releases.error());
    return to_catalog_releases(*releases);
}

} // namespace ulvenard::official
