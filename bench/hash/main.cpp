// Hashes one 1 GiB file with sha256_file and with `sha256sum`, checks that both agree and prints how
// many times faster the launcher's routine is. The file is written once into a temporary folder (under
// the folder given as the first argument, else the system's temporary folder) and removed at the end;
// both read it warm from the page cache, so the figure compares the hashing, not the disk. Each side's
// figure is the best of a few runs taken in turn, so a busy stretch of a shared machine meets both.
//
// The goal: at least 4 times faster than sha256sum. With the CPU's SHA extensions OpenSSL runs about 5 to
// 7 times faster than coreutils here; without them (OPENSSL_ia32cap=:~0x20000000 turns them off) about
// 2.4 times, which the goal must fail.

#include "../goals.hpp"
#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr std::size_t FILE_BYTES = std::size_t{1} << 30;
constexpr std::size_t CHUNK = std::size_t{1} << 20;
const char* const SHA256SUM = "/usr/bin/sha256sum";
constexpr int RUNS = 3;
constexpr double GOAL_TIMES_FASTER = 4.0;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int give_up(const std::string& what) {
    std::fprintf(stderr, "bench_hash: %s\n", what.c_str());
    return ulvenard::bench::GAVE_UP;
}

} // namespace

int main(int argc, char** argv) {
    using namespace ulvenard;
    platform::ignore_sigpipe();
    std::filesystem::path parent = argc > 1 ? std::filesystem::path(argv[1]) : platform::temp_folder();
    auto folder = TempFolder::create(parent, "bench-hash-");
    if (!folder)
        return give_up(folder.error());
    std::filesystem::path path = folder->path() / "one-gibibyte.bin";

    {
        // Not constant bytes, so nothing along the way can shortcut the work.
        auto file = platform::File::open(path, platform::OpenMode::CreateNew);
        if (!file)
            return give_up(file.error().text());
        std::string chunk(CHUNK, '\0');
        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        for (std::size_t written = 0; written < FILE_BYTES; written += CHUNK) {
            for (auto& byte : chunk) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                byte = static_cast<char>(state >> 56);
            }
            if (auto put = file->write(chunk); !put)
                return give_up(put.error().text());
        }
        if (auto closed = file->close(); !closed)
            return give_up(closed.error().text());
    }

    // One untimed pass puts the file in the page cache for both contenders.
    if (auto warm = sha256_file(path); !warm)
        return give_up(warm.error().text());

    platform::SpawnOptions options;
    options.program = SHA256SUM;
    options.arguments = {path.string()};
    options.stdout_mode = platform::Stdio::Pipe;
    double ours_seconds = 1e300, tool_seconds = 1e300;
    std::string ours, theirs;
    for (int run = 0; run < RUNS; ++run) {
        auto ours_start = Clock::now();
        auto digest = sha256_file(path);
        ours_seconds = std::min(ours_seconds, seconds_since(ours_start));
        if (!digest)
            return give_up(digest.error().text());
        ours = *digest;

        auto tool_start = Clock::now();
        auto child = platform::Child::spawn(options);
        if (!child)
            return give_up(std::string("could not start sha256sum: ") + child.error().text());
        auto done = child->communicate({});
        tool_seconds = std::min(tool_seconds, seconds_since(tool_start));
        if (!done || !done->status || !done->status->success() || done->out.size() < 64)
            return give_up("sha256sum did not finish cleanly");
        theirs = done->out.substr(0, 64);
        if (theirs != ours)
            return give_up("digests differ: " + ours + " against sha256sum's " + theirs);
    }

    double gib = static_cast<double>(FILE_BYTES) / (1 << 30);
    std::printf("digest      %s (best of %d runs each)\n", ours.c_str(), RUNS);
    std::printf("sha256_file %.3f s  %.2f GiB/s\n", ours_seconds, gib / ours_seconds);
    std::printf("sha256sum   %.3f s  %.2f GiB/s\n", tool_seconds, gib / tool_seconds);
    const double ratio = tool_seconds / ours_seconds;
    std::printf("ratio       %.2fx faster than sha256sum (goal: at least %.0fx)\n", ratio, GOAL_TIMES_FASTER);
    bench::Goals goals("bench_hash");
    goals.at_least("sha256_file against sha256sum", ratio, GOAL_TIMES_FASTER, "times faster");
    return goals.verdict();
}
