#pragma once
// Where releases come from: the official catalog, fetched anew with curl on every use and accepted only
// under a strict Ed25519 signature check, and private preview catalog files on this machine. Also the
// `list_downloads` command's work and the lookups the installing commands make.

#include "core/result.hpp"
#include "core/semver.hpp"
#include "core/url.hpp"
#include "framework/call.hpp"
#include "install/download.hpp"
#include "official/catalog.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::official {

// The download service as the build knows it. Production uses built_in_catalog_settings(); tests point
// it at a loopback server and a key pair of their own.
struct OfficialCatalogSettings {
    // https, a host (and perhaps a port), the path "/" and nothing else.
    std::string origin;
    // The public key the service signs its catalogs with: 64 hexadecimal digits.
    std::string verification_key;
    // The 40-byte line (39 ASCII characters and a line feed) put before the payload when it is signed.
    std::string signed_prefix;
};

// The values the build was configured with (CMake cache variables ULVENARD_RELEASE_ORIGIN,
// ULVENARD_RELEASE_KEY and ULVENARD_RELEASE_PREFIX).
OfficialCatalogSettings built_in_catalog_settings();

// The source recorded for installations from the official catalog; it names no folder.
inline constexpr std::string_view OFFICIAL_SOURCE = "ulvenard-official";

// Limits: the envelope as downloaded and read back (2 MiB + 1 KiB), its payload, a private catalog file.
inline constexpr std::uint64_t MAX_ENVELOPE_BYTES = 2098176;
inline constexpr std::uint64_t MAX_PAYLOAD_BYTES = 1048576;
inline constexpr std::uint64_t MAX_CATALOG_FILE_BYTES = 1048576;
// curl's limit on the whole catalog download, in seconds.
inline constexpr std::string_view CATALOG_MAX_TIME = "15";
inline constexpr std::string_view CATALOG_FILE_NAME = "catalog.json";

inline constexpr std::string_view INVALID_ORIGIN = "Invalid Ulvenard release origin.";
inline constexpr std::string_view INVALID_KEY = "Invalid Ulvenard release verification key.";
inline constexpr std::string_view INVALID_HEX = "Invalid hexadecimal release signature or key.";
inline constexpr std::string_view INVALID_ENVELOPE = "Ulvenard returned an invalid release catalog.";
inline constexpr std::string_view SIGNATURE_FAILED =
    "The Ulvenard release catalog failed signature verification.";
inline constexpr std::string_view CATALOG_UNREADABLE = "Could not read the release catalog. ";
inline constexpr std::string_view CATALOG_TOO_LARGE = "The release catalog is too large.";
inline constexpr std::string_view RELEASE_MISSING = "That release is missing from the download catalog.";

// A verification key that decodes as a curve point. Small-order points (the identity among them) decode
// too; the signature check refuses them.
using CatalogKey = std::array<unsigned char, 32>;
Result<CatalogKey> decode_verification_key(std::string_view hex);

// What load_download_catalog gives: where the releases came from and the releases, newest first.
struct DownloadCatalog {
    // OFFICIAL_SOURCE, or the canonical path of the private catalog file.
    std::filesystem::path source;
    std::vector<Release> releases;
};

struct FoundRelease {
    std::filesystem::path source;
    Release release;
};

// One item of the `list_downloads` reply.
struct CatalogRelease {
    std::string version;
    // The release's download id.
    std::string id;
};

// [{"version":...,"id":...}, ...], `[]` when empty.
framework::Json catalog_releases_json(const std::vector<CatalogRelease>& releases);

// The file's bytes, at most `limit` of them, from a regular file; nothing is decoded.
Result<std::string> read_catalog_file(const std::filesystem::path& path, std::uint64_t limit);

// Checks an official catalog file: its form, the signature over `signed_prefix` + payload with `key`, and
// then the catalog under the official rules for `origin`.
Result<std::vector<Release>> verify_catalog_envelope(std::string_view bytes, const CatalogKey& key,
                                                     std::string_view signed_prefix, const core::Url& origin);

// The launcher's own folder, beside install.json, that holds the official catalog downloads under way:
// each one a TempFolder with its owner's lock, so that what a launcher killed during a download left
// there is known for what it is and removed at the next start.
inline constexpr std::string_view CATALOG_DOWNLOADS_FOLDER = "catalog-downloads";
// The prefix of each download's folder, followed by six letters or digits.
inline constexpr std::string_view CATALOG_DOWNLOAD_PREFIX = ".tmp";

// CATALOG_DOWNLOADS_FOLDER in the folder of the record at `record_path`.
std::filesystem::path catalog_downloads_folder(const std::filesystem::path& record_path);

// Removes every download folder directly in `folder` that this user owns and whose owner is gone (its
// lock can be taken). Links are never followed, and nothing else in `folder` is touched. Failures are
// ignored: what stays is tried again at the next start.
void remove_dead_catalog_downloads(const std::filesystem::path& folder);

// remove_dead_catalog_downloads on a thread of its own, so the start never waits for it. Without a thread
// nothing is removed now; the next start tries again.
void sweep_catalog_downloads_at_start(const std::filesystem::path& folder);

// The catalogs of one launcher. Holds settings only: nothing is cached, every call fetches or reads its
// catalog again, and concurrent calls share nothing (each fetch has its own temporary folder).
class ReleaseCatalogs {
public:
    // `temp_root` is where the fetch makes its temporary folder (created when missing); empty means the
    // system's.
    ReleaseCatalogs(OfficialCatalogSettings settings, install::Downloader downloader,
                    std::filesystem::path temp_root = {});

    // Downloads the envelope into a fresh 0700 folder, verifies it and gives its releases, newest first.
    // The folder is gone again on every outcome.
    Result<std::vector<Release>> fetch_official_catalog() const;

    // No path: the official catalog. A path: the private catalog file, made canonical first (a failure is
    // the system's text alone).
    Result<DownloadCatalog> load_download_catalog(const std::optional<std::filesystem::path>& catalog) const;

    // The release whose version equals `version` exactly, build metadata included.
    Result<FoundRelease> find_catalog_release(const std::optional<std::filesystem::path>& catalog,
                                              const core::Version& version) const;

    // The command's work: the official catalog, or the private file read at the path as given.
    Result<std::vector<CatalogRelease>>
    list_downloads(const std::optional<std::filesystem::path>& catalog) const;

private:
    OfficialCatalogSettings m_settings;
    install::Downloader m_downloader;
    std::filesystem::path m_temp_root;
};

} // namespace ulvenard::official
