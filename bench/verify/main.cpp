// Times installation verification on builds written for the purpose into a temporary folder (under the
// folder given as the first argument, else the system's temporary folder), removed at the end:
//
// - the full check of a build of 2 GiB in 500 files against `sha256sum` over the same files, printed as
//   milliseconds and the ratio (the goal: at least 3 times faster);
// - the quick check of a build of 20,000 small files nine folders deep, in milliseconds and in processor
//   time, against the floor: one thread calling fstatat once per file (the goal: within twice the floor's
//   time and 4 times its processor time; about 25 ms when the machine is quiet);
// - the install's own listing of the same 2 GiB build (the walk, each file's size and SHA-256), which
//   hashes as many files at a time as the full check: the goal is at most 1.5 times the full check. The
//   two are timed in turn, run by run, and each pair gives its own ratio, so a busy stretch of a shared
//   machine meets both sides of it; the goal is judged on the median of those ratios (a best against a
//   best would set two runs that met different machines against each other).
//
// Every run reads warm from the page cache, so the figures compare the work, not the disk. A second
// argument "quick" or "full" runs only that half ("all" both); a third, "canonical", makes the checks
// resolve every file by canonicalising its path, the slow way the quick check's goal must fail. Exit code
// 0: every goal met; 1: one missed; 2: a step failed.

#include "../floor.hpp"
#include "../goals.hpp"
#include "../need.hpp"
#include "../processor_time.hpp"
#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "install/export_install.hpp"
#include "install/managed_folder.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ulvenard;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t FULL_BUILD_BYTES = std::uint64_t{2} << 30;
constexpr std::size_t FULL_BUILD_FILES = 500;
constexpr std::size_t QUICK_BUILD_FILES = 20'000;
constexpr std::size_t QUICK_LEAF_FOLDERS = 100;
constexpr std::size_t QUICK_DEPTH = 9;
constexpr int RUNS = 5;
// The quick check spreads over threads and takes milliseconds, so on a machine busy with other work most of
// its runs wait for cores; more runs make it likelier that one meets the free cores it is timed for.
constexpr int QUICK_RUNS = 25;
// sha256sum takes far longer than the full check, so fewer of its runs already give a steady best.
constexpr int TOOL_RUNS = 3;
constexpr double FULL_GOAL_TIMES_FASTER = 3.0;
// The quick check against the floor, as in bench/status: what a system call costs differs with the machine
// and its load (one fstatat took 2 microseconds here at first, 4 once other builds kept every core busy),
// so no number of milliseconds holds everywhere. Measured here, loaded: 0.5 to 0.9 of the floor's time and
// 1.0 to 1.1 of its processor time; canonicalising every file, 4.9 to 7 and 10.8 to 11.5. The check splits
// the list over threads, so with free cores its time comes in well under the floor's.
constexpr double QUICK_FLOOR_FACTOR = 2.0;
constexpr double QUICK_CPU_FACTOR = 4.0;
constexpr double LISTING_GOAL_TIMES_FULL = 1.5;
const char* const SHA256SUM = "/usr/bin/sha256sum";

using ulvenard::bench::GiveUp;
using ulvenard::bench::need;

double milliseconds(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The times of two pieces of work timed in turn, run by run, after one untimed run of each.
std::pair<std::vector<double>, std::vector<double>> paired_runs(const std::function<void()>& first,
                                                                const std::function<void()>& second) {
    first();
    second();
    std::vector<double> firsts, seconds;
    for (int run = 0; run < RUNS; ++run) {
        firsts.push_back(milliseconds(first));
        seconds.push_back(milliseconds(second));
    }
    return {firsts, seconds};
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Bytes that are not constant, so nothing along the way can shortcut the hashing.
class Noise {
public:
    void fill(std::string& bytes) {
        for (auto& byte : bytes) {
            m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
            byte = static_cast<char>(m_state >> 56);
        }
    }

private:
    std::uint64_t m_state = 0x9E3779B97F4A7C15ull;
};

install::GameFile write_game_file(const fs::path& build, const fs::path& relative, std::uint64_t bytes,
                                  Noise& noise) {
    fs::create_directories((build / relative).parent_path());
    auto file = need(platform::File::open(build / relative, platform::OpenMode::CreateNew));
    Sha256 digest;
    std::string chunk;
    for (std::uint64_t left = bytes; left > 0;) {
        chunk.resize(std::min<std::uint64_t>(left, 1 << 20));
        noise.fill(chunk);
        need(file.write(chunk));
        digest.update(chunk);
        left -= chunk.size();
    }
    need(file.close());
    return install::GameFile{relative, bytes, to_hex(digest.finish())};
}

install::Installed new_entry(const fs::path& location, const fs::path& build) {
    install::Installed entry;
    entry.source = "/exports/bench";
    entry.parent = location;
    entry.build = build;
    entry.version = core::Version::parse(build.filename().string()).value();
    fs::create_directories(build);
    return entry;
}

const fs::path REQUIRED[] = {"Ulvenard.exe", "Ulvenard.pck", "ulvenard_eos.dll", "EOSSDK-Win64-Shipping.dll"};

void check(const install::Installed& entry, install::WithHashes with_hashes) {
    if (auto verdict = install::verify_installation(entry, with_hashes); !verdict)
        throw GiveUp{"the check failed: " + verdict.error()};
}

void full_check(const fs::path& location, bench::Goals& goals) {
    auto entry = new_entry(location, install::managed_folder_of(location) / "1.0.0");
    Noise noise;
    std::uint64_t each = FULL_BUILD_BYTES / FULL_BUILD_FILES;
    for (std::size_t i = 0; i < FULL_BUILD_FILES; ++i) {
        fs::path relative =
            i < std::size(REQUIRED) ? REQUIRED[i] : fs::path("data") / ("part-" + std::to_string(i));
        std::uint64_t bytes =
            i + 1 < FULL_BUILD_FILES ? each : FULL_BUILD_BYTES - each * (FULL_BUILD_FILES - 1);
        entry.files.push_back(write_game_file(entry.build, relative, bytes, noise));
    }

    auto [checks, listings] =
        paired_runs([&] { check(entry, install::WithHashes::Yes); },
                    [&] {
                        std::vector<install::GameFile> listed;
                        need(install::list_game_files(entry.build, entry.build, listed));
                        if (listed.size() != entry.files.size())
                            throw GiveUp{"the listing missed files"};
                    });

    const double ours = std::ranges::min(checks);
    std::vector<double> listing_ratios;
    for (std::size_t run = 0; run < checks.size(); ++run)
        listing_ratios.push_back(listings[run] / checks[run]);
    const double listing_ratio = median(listing_ratios);

    platform::SpawnOptions options;
    options.program = SHA256SUM;
    for (const auto& file : entry.files)
        options.arguments.push_back((entry.build / file.relative).string());
    options.stdout_mode = platform::Stdio::Null;
    // The files are warm from the runs above.
    double coreutils = 1e300;
    for (int run = 0; run < TOOL_RUNS; ++run) {
        coreutils = std::min(coreutils, milliseconds([&] {
                                 auto child = need(platform::Child::spawn(options));
                                 auto status = need(child.wait());
                                 if (!status.success())
                                     throw GiveUp{"sha256sum failed"};
                             }));
    }

    std::printf(
        "full check of %zu files, %llu MiB: %.0f ms; sha256sum: %.0f ms; %.1f times faster (goal: at least "
        "%.0f)\n",
        FULL_BUILD_FILES, static_cast<unsigned long long>(FULL_BUILD_BYTES >> 20), ours, coreutils,
        coreutils / ours, FULL_GOAL_TIMES_FASTER);
    goals.at_least("full check against sha256sum", coreutils / ours, FULL_GOAL_TIMES_FASTER, "times faster");
    std::printf(
        "listing of the same files: median %.0f ms (full check's %.0f); pair by pair, the median %.2f "
        "times the full check (%.2f to %.2f; goal: at most %.1f)\n",
        median(listings), median(checks), listing_ratio, std::ranges::min(listing_ratios),
        std::ranges::max(listing_ratios), LISTING_GOAL_TIMES_FULL);
    goals.at_most("listing against the full check", listing_ratio, LISTING_GOAL_TIMES_FULL,
                  "times the full check");
    fs::remove_all(entry.build);
}

void quick_check(const fs::path& location, bench::Goals& goals) {
    auto entry = new_entry(location, install::managed_folder_of(location) / "2.0.0");
    Noise noise;
    std::size_t per_folder = QUICK_BUILD_FILES / QUICK_LEAF_FOLDERS;
    for (std::size_t i = 0; i < QUICK_BUILD_FILES; ++i) {
        fs::path relative;
        if (i < std::size(REQUIRED)) {
            relative = REQUIRED[i];
        } else {
            std::size_t leaf = i / per_folder;
            relative = "data";
            for (std::size_t level = 1; level < QUICK_DEPTH; ++level)
                relative /= "level" + std::to_string(level) + "-" + std::to_string(leaf % (level + 3));
            relative /= "leaf-" + std::to_string(leaf) + "-file-" + std::to_string(i) + ".res";
        }
        entry.files.push_back(write_game_file(entry.build, relative, 16, noise));
    }
    // Best of each side, timed in turn: the time, and the processor time of every thread meanwhile.
    check(entry, install::WithHashes::No);
    double ours = 1e300, ours_cpu = 1e300, floor = 1e300, floor_cpu = 1e300;
    for (int run = 0; run < QUICK_RUNS; ++run) {
        double cpu = bench::processor_seconds();
        ours = std::min(ours, milliseconds([&] { check(entry, install::WithHashes::No); }));
        ours_cpu = std::min(ours_cpu, 1e3 * (bench::processor_seconds() - cpu));
        cpu = bench::processor_seconds();
        floor = std::min(floor, milliseconds([&] { bench::stat_every_file(entry); }));
        floor_cpu = std::min(floor_cpu, 1e3 * (bench::processor_seconds() - cpu));
    }
    std::printf(
        "quick check of %zu files, %zu folders deep, warm: %.1f ms; floor (one thread, fstatat of each "
        "file) %.1f ms; %.2f x the floor (goal: at most %.1f)\n",
        QUICK_BUILD_FILES, QUICK_DEPTH, ours, floor, ours / floor, QUICK_FLOOR_FACTOR);
    std::printf("  processor time %.1f ms; the floor's %.1f ms; %.2f x the floor's (goal: at most %.1f)\n",
                ours_cpu, floor_cpu, ours_cpu / floor_cpu, QUICK_CPU_FACTOR);
    goals.at_most("quick check of 20,000 files", ours / floor, QUICK_FLOOR_FACTOR, "times the floor");
    goals.at_most("processor time of the quick check", ours_cpu / floor_cpu, QUICK_CPU_FACTOR,
                  "times the floor's");
}

} // namespace

int main(int argc, char** argv) {
    platform::ignore_sigpipe();
    bench::Goals goals("bench_verify");
    try {
        fs::path parent = argc > 1 ? fs::path(argv[1]) : platform::temp_folder();
        std::string only = argc > 2 ? argv[2] : "all";
        if (only != "all" && only != "quick" && only != "full") {
            std::fprintf(stderr, "usage: bench_verify [parent folder [all|quick|full [canonical]]]\n");
            return bench::GAVE_UP;
        }
        if (argc > 3 && std::string_view(argv[3]) == "canonical")
            install::resolve_by_canonical_path_for_testing(true);
        auto root = need(TempFolder::create(parent, "bench-verify-"));
        fs::path location = need(install::create_install_location(root.path() / "Games"));
        need(install::ensure_managed_folder(install::managed_folder_of(location)));
        if (only != "full")
            quick_check(location, goals);
        if (only != "quick")
            full_check(location, goals);
    } catch (const GiveUp& give_up) {
        std::fprintf(stderr, "bench_verify: %s\n", give_up.what.c_str());
        return bench::GAVE_UP;
    }
    return goals.verdict();
}
