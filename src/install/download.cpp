#include "install/download.hpp"

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "platform/process.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace ulvenard::install {

namespace {

// Only the exact lower-case prefix counts: anything else is the private relay's plain http.
bool is_official_address(std::string_view url) {
    return url.starts_with("https://");
}

std::string curl_failure_text(std::string_view url) {
    return std::string(is_official_address(url) ? OFFICIAL_DOWNLOAD_FAILED : PREVIEW_DOWNLOAD_FAILED);
}

// The size of the file at `path`, or 0 while it does not exist yet (or cannot be looked at).
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

Result<void> finished(const platform::ExitStatus& status, std::string_view url) {
    if (status.success())
        return {};
    return fail(curl_failure_text(url));
}

} // namespace

framework::Json download_progress_json(const DownloadProgress& progress) {
    framework::Json json = framework::Json::object();
    json["label"] = std::string(progress.label);
    json["bytes"] = progress.bytes;
    if (progress.total)
        json["total"] = *progress.total;
    else
        json["total"] = nullptr;
    return json;
}

void emit_download_progress(const framework::AppHandle& app, const DownloadProgress& progress) {
    app.emit(DOWNLOAD_PROGRESS_EVENT, download_progress_json(progress));
}

ProgressSink app_progress_sink(framework::AppHandle app) {
    return
        [app = std::move(app)](const DownloadProgress& progress) { emit_download_progress(app, progress); };
}

std::vector<std::string> curl_arguments(std::string_view url, const std::filesystem::path& output,
                                        std::uint64_t max_bytes, std::string_view max_time,
                                        const std::optional<std::filesystem::path>& ca_file) {
    std::vector<std::string> arguments{"--disable", "--fail", "--silent", "--globoff"};
    if (is_official_address(url)) {
        arguments.insert(arguments.end(), {"--proto", "=https"});
        // Added to curl's own store, not in place of it: the system's certificate folder stays trusted.
        if (ca_file)
            arguments.insert(arguments.end(), {"--cacert", ca_file->string()});
    } else {
        arguments.insert(arguments.end(), {"--proto", "=http", "--noproxy", "*"});
    }
    arguments.insert(arguments.end(), {"--connect-timeout", "8"});
    arguments.insert(arguments.end(), {"--max-time", std::string(max_time)});
    arguments.insert(arguments.end(), {"--max-filesize", std::to_string(max_bytes)});
    arguments.insert(arguments.end(), {"--output", strip_verbatim_prefix(output).string()});
    arguments.insert(arguments.end(), {"--url", std::string(url)});
    return arguments;
}

std::optional<std::filesystem::path> built_in_ca_file() {
    constexpr std::string_view configured = ULVENARD_CA_FILE;
    if (configured.empty())
        return std::nullopt;
    return std::filesystem::path(configured);
}

Downloader::Downloader(std::filesystem::path curl, std::optional<std::filesystem::path> ca_file)
    : m_curl(std::move(curl)), m_ca_file(std::move(ca_file)) {}

Result<void> Downloader::run_curl_download(std::string_view url, const std::filesystem::path& output,
                                           std::uint64_t max_bytes, std::string_view max_time,
                                           const SizeCallback* on_size) const {
    platform::SpawnOptions options;
    options.program = m_curl;
    options.arguments = curl_arguments(url, output, max_bytes, max_time, m_ca_file);
    // curl must not outlive the launcher: a download nobody waits for would keep writing.
    options.lifetime = platform::Lifetime::DiesWithLauncher;
    auto spawned = platform::Child::spawn(options);
    if (!spawned) {
        if (spawned.error().code == ENOENT)
            return fail(std::string(CURL_MISSING));
        return fail(std::string(CURL_START_FAILED) + spawned.error().text());
    }
    platform::Child curl = std::move(*spawned);

    // The file is watched with or without a callback: curl caps only a body whose length was announced,
    // so the launcher itself stops one that was not as soon as it passes its limit.
    const bool reporting = on_size && *on_size;
    std::uint64_t reported = 0;
    // A body that passed its limit between two looks and then ended well was still too large: the last
    // look comes after curl has ended, so the outcome does not hang on when the polls fell.
    const auto ended_with = [&](const auto& status) -> Result<void> {
        if (status.success() && file_size_or_zero(output) > max_bytes)
            return fail(std::string(DOWNLOAD_TOO_LARGE));
        return finished(status, url);
    };
    for (;;) {
        auto ended = curl.try_wait();
        if (!ended)
            return fail(std::string(CURL_CHECK_FAILED) + ended.error().text());
        if (*ended)
            return ended_with(**ended);

        std::uint64_t size = file_size_or_zero(output);
        if (size > max_bytes) {
            (void)curl.kill();
            (void)curl.wait();
            return fail(std::string(DOWNLOAD_TOO_LARGE));
        }
        if (size != reported) {
            if (reporting)
                (*on_size)(size);
            reported = size;
        }
        // Waiting on the process rather than sleeping lets a finished download return at once instead
        // of up to one interval later.
        auto waited = curl.wait_for(DOWNLOAD_POLL_INTERVAL);
        if (!waited)
            return fail(std::string(CURL_CHECK_FAILED) + waited.error().text());
        if (*waited)
            return ended_with(**waited);
    }
}

Result<void> Downloader::download_artifact(const Artifact& artifact, const std::filesystem::path& output,
                                           const SizeCallback& on_size) const {
    auto downloaded = run_curl_download(artifact.url, output, artifact.bytes, GAME_FILE_MAX_TIME, &on_size);
    if (!downloaded)
        return downloaded;

    struct stat status {};
    if (::stat(output.c_str(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) != artifact.bytes)
        return fail(std::string(GAME_FILE_FAILED_VERIFICATION));
    auto digest = sha256_file(output);
    if (!digest || *digest != artifact.sha256)
        return fail(std::string(GAME_FILE_FAILED_VERIFICATION));

    if (on_size)
        on_size(artifact.bytes);
    return {};
}

} // namespace ulvenard::install
