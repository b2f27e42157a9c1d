// Hashes one 1 GiB file with sha256_file and with `sha256sum`, checks that both agree and prints how
// many times faster the launcher's routine is. The file is written once into a temporary folder (under
// the folder given as the first argument, else the system's temporary folder) and removed at the end;
// both read it warm from the page cache, so the figure compares the hashing, not the disk.
//
// The two are timed in turn, run by run, and each pair gives its own ratio; the goal is judged on the
// median of the pairs' ratios of processor time (the routine's own thread, and sha256sum as its parent
// accounts for it once it has ended, each with the kernel's time to read the file). On a shared machine
// either side may wait for a core as long as the others keep it busy, which its time shows and its
// processor time does not; the time's ratios are printed beside. Both hash on one thread, so a slower
// digest shows in both.
//
// The goal: at least 4 times faster than sha256sum. With the CPU's SHA extensions OpenSSL runs about 5 to
// 7 times faster than coreutils here; without them (OPENSSL_ia32cap=:~0x20000000 turns them off) about
// 2.4 times, which the goal must fail. Exit code 0: the goal met; 1: missed; 2: a step failed.

#include "../goals.hpp"
#include "../processor_time.hpp"
#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::size_t FILE_BYTES = std::size_t{1} << 30;
constexpr std::size_t CHUNK = std::size_t{1} << 20;
const char* const SHA256SUM = "/usr/bin/sha256sum";
constexpr int RUNS = 5;
constexpr double GOAL_TIMES_FASTER = 4.0;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of processor time used by the children that have ended and been waited for.
double children_processor_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double smallest(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

double largest(const std::vector<double>& values) {
    return *std::max_element(values.begin(), values.end());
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
    std::vector<double> ours_seconds, tool_seconds, ours_cpu, tool_cpu, ratios, cpu_ratios;
    std::string ours, theirs;
    for (int run = 0; run < RUNS; ++run) {
        const double ours_cpu_start = bench::processor_seconds();
        auto ours_start = Clock::now();
        auto digest = sha256_file(path);
        ours_seconds.push_back(seconds_since(ours_start));
        ours_cpu.push_back(bench::processor_seconds() - ours_cpu_start);
        if (!digest)
            return give_up(digest.error().text());
        ours = *digest;

        const double tool_cpu_start = children_processor_seconds();
        auto tool_start = Clock::now();
        auto child = platform::Child::spawn(options);
        if (!child)
            return give_up(std::string("could not start sha256sum: ") + child.error().text());
        auto done = child->communicate({});
        tool_seconds.push_back(seconds_since(tool_start));
        tool_cpu.push_back(children_processor_seconds() - tool_cpu_start);
        if (!done || !done->status || !done->status->success() || done->out.size() < 64)
            return give_up("sha256sum did not finish cleanly");
        theirs = done->out.substr(0, 64);
        if (theirs != ours)
            return give_up("digests differ: " + ours + " against sha256sum's " + theirs);
        ratios.push_back(tool_seconds.back() / ours_seconds.back());
        cpu_ratios.push_back(tool_cpu.back() / ours_cpu.back());
    }

    const double gib = static_cast<double>(FILE_BYTES) / (1 << 30);
    std::printf("digest      %s (%d runs each, in turn; medians, then the least and the most)\n",
                ours.c_str(), RUNS);
    std::printf("sha256_file %.3f s (%.3f-%.3f)  %.2f GiB/s; processor time %.3f s (%.3f-%.3f)\n",
                median(ours_seconds), smallest(ours_seconds), largest(ours_seconds),
                gib / median(ours_seconds), median(ours_cpu), smallest(ours_cpu), largest(ours_cpu));
    std::printf("sha256sum   %.3f s (%.3f-%.3f)  %.2f GiB/s; processor time %.3f s (%.3f-%.3f)\n",
                median(tool_seconds), smallest(tool_seconds), largest(tool_seconds),
                gib / median(tool_seconds), median(tool_cpu), smallest(tool_cpu), largest(tool_cpu));
    const double ratio = median(cpu_ratios);
    std::printf(
        "ratio       %.2fx faster than sha256sum in processor time, pair by pair (%.2f-%.2f; goal: at "
        "least %.0fx); in time %.2fx (%.2f-%.2f)\n",
        ratio, smallest(cpu_ratios), largest(cpu_ratios), GOAL_TIMES_FASTER, median(ratios), smallest(ratios),
        largest(ratios));
    bench::Goals goals("bench_hash");
    goals.at_least("sha256_file against sha256sum in processor time", ratio, GOAL_TIMES_FASTER,
                   "times faster");
    return goals.verdict();
}
