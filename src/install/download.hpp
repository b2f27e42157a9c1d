#pragma once
// Downloads of the game library: curl started with a fixed argument list, the launcher's own watch on the
// growing output file (its size reported, and curl stopped the moment the file passes its limit), the
// size and SHA-256 check of a downloaded catalog file, and the `download-progress` event.

#include "core/result.hpp"
#include "framework/app.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::install {

// One downloadable file as a release catalog lists it. After the catalog was validated, `url` is the
// absolute address and `sha256` is 64 lower-case hexadecimal digits.
struct Artifact {
    std::string url;
    // The file's exact size.
    std::uint64_t bytes = 0;
    std::string sha256;

    friend bool operator==(const Artifact&, const Artifact&) = default;
};

// The payload of the `download-progress` event. The label is borrowed for one report.
struct DownloadProgress {
    std::string_view label;
    std::uint64_t bytes = 0;
    // Absent when no total is known; written as null.
    std::optional<std::uint64_t> total;
};

// {"label":...,"bytes":...,"total":...} in that order.
framework::Json download_progress_json(const DownloadProgress& progress);

inline constexpr std::string_view DOWNLOAD_PROGRESS_EVENT = "download-progress";

// Emits `download-progress` to every window of the application; delivery problems are not the caller's.
void emit_download_progress(const framework::AppHandle& app, const DownloadProgress& progress);

// Takes one report; callable any number of times.
using ProgressSink = std::function<void(const DownloadProgress&)>;
// The sink the installing commands use: every report becomes an event of `app`.
ProgressSink app_progress_sink(framework::AppHandle app);

// Called with the output file's size each time it changes while curl runs.
using SizeCallback = std::function<void(std::uint64_t bytes)>;

inline constexpr std::string_view SYSTEM_CURL = "/usr/bin/curl";
// How often the output file's size is looked at while curl runs.
inline constexpr std::chrono::milliseconds DOWNLOAD_POLL_INTERVAL{90};
// curl's limit on game files, in seconds, passed through as text.
inline constexpr std::string_view GAME_FILE_MAX_TIME = "3600";

inline constexpr std::string_view CURL_MISSING = "Could not find Windows curl.";
inline constexpr std::string_view CURL_START_FAILED = "Could not start the download. ";
inline constexpr std::string_view CURL_CHECK_FAILED = "Could not check the download. ";
inline constexpr std::string_view DOWNLOAD_TOO_LARGE = "The downloaded file is larger than expected.";
inline constexpr std::string_view OFFICIAL_DOWNLOAD_FAILED =
    "Could not download from Ulvenard. Check your connection and try again.";
inline constexpr std::string_view PREVIEW_DOWNLOAD_FAILED =
    "The preview download failed. Check that the private relay is running.";
inline constexpr std::string_view GAME_FILE_FAILED_VERIFICATION =
    "The downloaded game file failed verification.";

// curl's arguments after the program name: 16 for an "https://" address (18 with an extra certificate
// authority, `--cacert`), 18 (plain http without any proxy) for everything else, which is the private relay
// on this machine.
std::vector<std::string> curl_arguments(std::string_view url, const std::filesystem::path& output,
                                        std::uint64_t max_bytes, std::string_view max_time,
                                        const std::optional<std::filesystem::path>& ca_file = std::nullopt);

// The certificate authority the build was configured with (ULVENARD_CA_FILE), or none: trusted besides the
// system store, which curl keeps reading from its certificate folder (/etc/ssl/certs).
std::optional<std::filesystem::path> built_in_ca_file();

// Runs curl downloads. Holds only the program's path and the authority's, so copies are cheap and calls
// share nothing; each call owns its curl process and blocks the calling thread until curl has ended and
// been reaped.
class Downloader {
public:
    explicit Downloader(std::filesystem::path curl = std::filesystem::path(SYSTEM_CURL),
                        std::optional<std::filesystem::path> ca_file = built_in_ca_file());

    const std::filesystem::path& curl() const { return m_curl; }
    const std::optional<std::filesystem::path>& ca_file() const { return m_ca_file; }

    // Downloads `url` into `output`, watching the output file every DOWNLOAD_POLL_INTERVAL: a file past
    // `max_bytes` gets curl killed, reaped and the call failed, whether or not the size was announced.
    // With a size callback each change of the size is reported once (a missing file counts as 0, so 0 is
    // never the first report). The output file is left behind whatever the outcome.
    Result<void> run_curl_download(std::string_view url, const std::filesystem::path& output,
                                   std::uint64_t max_bytes, std::string_view max_time,
                                   const SizeCallback* on_size = nullptr) const;

    // Downloads one catalog file, never larger than its listed size, within GAME_FILE_MAX_TIME, then
    // checks its exact size and digest; reports the listed size last once it is verified.
    Result<void> download_artifact(const Artifact& artifact, const std::filesystem::path& output,
                                   const SizeCallback& on_size) const;

private:
    std::filesystem::path m_curl;
    std::optional<std::filesystem::path> m_ca_file;
};

} // namespace ulvenard::install
