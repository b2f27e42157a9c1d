// A 1 GiB file from a loopback HTTPS server, fetched by the launcher's curl download with its 90 ms size
// watch and by plain curl with the same protocol options, best of a few rounds each, printed as a ratio;
// beside it the time of the SHA-256 verification of the downloaded file. The goal: the launcher's download
// takes at most 1.05 times plain curl's. Exit code 0: met; 1: missed; 2: a step failed.

#include "../goals.hpp"
#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "install/download.hpp"
#include "platform/process.hpp"
#include "support/tls_server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 1 GiB is exactly 16 blocks of 64 MiB. The digest loop below hashes whole blocks, so it matches
// the served file only while FILE_BYTES stays a multiple of BLOCK_BYTES.
constexpr std::uint64_t FILE_BYTES = std::uint64_t{1} << 30;
constexpr std::size_t BLOCK_BYTES = 64u << 20;
constexpr int ROUNDS = 3;
constexpr double GOAL_TIMES_CURL = 1.05;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The file's content: one 64 MiB block of varied bytes, repeated.
std::string make_block() {
    std::string block(BLOCK_BYTES, '\0');
    // This is a xorshift generator: any nonzero seed keeps the state nonzero, so the block never
    // turns into a run of zeros.
    std::uint32_t state = 2463534242u;
    for (char& byte : block) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Only the state's low 8 bits go into each byte.
        byte = static_cast<char>(state);
    }
    return block;
}

int report_failure(const std::string& what) {
    std::fprintf(stderr, "bench_download: %s\n", what.c_str());
    return ulvenard::bench::GAVE_UP;
}

} // namespace

int main() {
    using namespace ulvenard;

    auto folder = TempFolder::create(fs::temp_directory_path(), "bench-download-");
    if (!folder)
        return report_failure(folder.error());
    const auto certificate = testing::make_test_certificate(folder->path());
    ::setenv("CURL_CA_BUNDLE", certificate.authority.c_str(), 1);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);

    const std::string block = make_block();
    // Hashing the one block 16 times gives the digest of the whole served file without building 1
    // GiB in memory. The digest then names the file in the URL and checks each download.
    Sha256 streamed;
    for (std::uint64_t done = 0; done < FILE_BYTES; done += BLOCK_BYTES)
        streamed.update(block);
    const std::string digest = to_hex(streamed.finish());

    testing::TestHttpsServer server(certificate);
    server.server().Get(
        "/windows-x64/" + digest + ".pwr", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(
                FILE_BYTES, "application/octet-stream",
                [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // A file offset maps to its place in the repeated block. Each write is capped
                    // at what is asked, the block's end and 1 MiB. For example, offset 67,108,000
                    // is 864 bytes before the block's end (67,108,864), so at most 864 bytes go
                    // out.
                    std::size_t at = offset % BLOCK_BYTES;
                    std::size_t piece = std::min({length, BLOCK_BYTES - at, std::size_t{1} << 20});
                    return sink.write(block.data() + at, piece);
                });
        });
    server.start();
    const std::string url = server.origin() + "windows-x64/" + digest + ".pwr";
    const fs::path output = folder->path() / "download.pwr";
    const install::Downloader downloader;

    // Starting at 1e9 lets the first round's time replace each best.
    double best_plain = 1e9, best_launcher = 1e9, best_verify = 1e9;
    for (int round = 0; round < ROUNDS; ++round) {
        // The old file is removed before each fetch so neither tool finds a previous round's
        // output.
        fs::remove(output);
        platform::SpawnOptions plain;
        plain.program = install::SYSTEM_CURL;
        // --disable skips curl's config file and --fail turns an HTTP error into a failed exit.
        // The timing includes starting the process, as the launcher's download does.
        plain.arguments = {"--disable", "--fail",   "--silent",      "--globoff", "--proto",
                           "=https",    "--output", output.string(), "--url",     url};
        auto start = Clock::now();
        auto child = platform::Child::spawn(plain);
        if (!child)
            return report_failure("curl: " + child.error().text());
        auto status = child->wait();
        if (!status || !status->success())
            return report_failure("plain curl failed");
        best_plain = std::min(best_plain, seconds_since(start));

        fs::remove(output);
        std::uint64_t reports = 0;
        // The report count is printed each round to show that the size watch ran during the
        // download.
        const install::SizeCallback on_size = [&](std::uint64_t) { ++reports; };
        start = Clock::now();
        auto downloaded =
            downloader.run_curl_download(url, output, FILE_BYTES, install::GAME_FILE_MAX_TIME, &on_size);
        if (!downloaded)
            return report_failure(downloaded.error());
        best_launcher = std::min(best_launcher, seconds_since(start));

        start = Clock::now();
        // The hash is read back from disk; a mismatch with the digest computed above ends the run
        // with the gave-up status.
        auto hashed = sha256_file(output);
        if (!hashed || *hashed != digest)
            return report_failure("the downloaded file does not verify");
        best_verify = std::min(best_verify, seconds_since(start));
        std::printf("round %d: %llu size reports\n", round + 1, static_cast<unsigned long long>(reports));
    }

    // The ratio compares best times: 2.000 s for plain curl and 2.080 s for the launcher give
    // 1.04, within the 1.05 goal.
    const double ratio = best_launcher / best_plain;
    std::printf("1 GiB over loopback HTTPS, best of %d\n", ROUNDS);
    std::printf("  plain curl:               %.3f s\n", best_plain);
    std::printf("  launcher download (watch): %.3f s\n", best_launcher);
    std::printf("  ratio:                    %.3f (goal: at most %.2f)\n", ratio, GOAL_TIMES_CURL);
    // The rate is in decimal gigabytes: 1,073,741,824 bytes in 0.5 s prints 2.15 GB/s.
    std::printf("  SHA-256 verification:     %.3f s (%.2f GB/s)\n", best_verify,
                FILE_BYTES / best_verify / 1e9);
    bench::Goals goals("bench_download");
    goals.at_most("launcher download against plain curl", ratio, GOAL_TIMES_CURL, "times curl's time");
    return goals.verdict();
}
