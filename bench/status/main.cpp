// Times `launcher_status` as the UI thread answers it, reply written and serialised, over 5 installations
// of 10,000 small files each, made for the purpose in a temporary folder (under the folder given as the
// first argument, else the system's temporary folder) and removed at the end; then the same call over a
// realistic library of 5 installations of 200 files.
//
// What a status call costs is mostly system calls, one per recorded file at least, and what one costs
// differs tenfold between machines (about 2 microseconds under this host's sandbox, a few hundred
// nanoseconds on a plain kernel). So the goal is not a number of milliseconds but a ratio to the floor:
// one thread calling fstatat once for every recorded file of every installation, below an open handle of
// its build folder, which is the least any check of those files can do. Both are timed in the same run,
// call by call in turn, so a busy machine slows both alike; each figure is the median of 40 calls. Beside
// the time, the processor time of each call (every thread of the process) is taken: the status spreads its
// checks over threads, so its time depends on how many cores are free at the moment, its processor time
// only on the work it does.
//
// The goals: for the large library a time within FLOOR_FACTOR x the floor's; for the realistic one a time,
// less what the machine made the floor wait when shared out over the status's threads, within
// REALISTIC_FLOOR_FACTOR x the floor's processor time or one REALISTIC_FRAME_MS frame, whichever is longer;
// and for both libraries a processor time within CPU_FACTOR x the floor's (see those constants for why). The
// medians of reading the record alone and of the quick checks alone are printed too, so a slow figure says
// where the time goes. Exit code 0: every goal met; 1: one missed; 2: a step failed.
//
// A second argument "canonical" makes the checks resolve every file the way kernels without openat2 need
// (a canonicalisation per file): a status that is not at the floor, which the goal must then fail.

#include "../floor.hpp"
#include "../goals.hpp"
#include "../need.hpp"
#include "../processor_time.hpp"
#include "core/temp.hpp"
#include "install/managed_folder.hpp"
#include "install/record.hpp"
#include "install/side_by_side.hpp"
#include "install/status.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ulvenard;
using Clock = std::chrono::steady_clock;

constexpr std::size_t INSTALLATIONS = 5;
constexpr std::size_t FILES_PER_INSTALLATION = 10'000;
constexpr std::size_t REALISTIC_FILES_PER_INSTALLATION = 200;
constexpr std::size_t FILES_PER_FOLDER = 100;
constexpr int CALLS = 40;
// Besides the floor's work the status reads and parses install.json (7 MB for the large library, about a
// sixth of the floor's time here) and writes the reply; the current installation's second check reuses its
// entry's verdict. It spreads the checks over threads, so with free cores it comes in under the floor.
// Measured on this host, loaded by other builds (a load of 20 to 40 on 8 cores): 0.72 to 1.44 of the
// floor; with the checks resolving every file by canonicalising its path (the second argument below) 2.9
// to 4.8. 2 passes the first and fails the second.
constexpr double FLOOR_FACTOR = 2.0;
// With 200 files an installation the fixed part weighs far more (parsing the 145 KB record, starting and
// waking the check threads, the reply), and how long the threads wait for a core decides the time:
// measured 1.1 to 4.7 of the floor, 3.1 to 10.7 with the canonicalising checks. A bound on the time that
// tells those two apart would fail a busy machine, so the processor time tells them apart (below), and the
// time has a goal of its own: what the player waits for, since the status answers on the UI thread. It
// must leave room for what a busy machine makes any status wait, yet fail one that waits on anything of its
// own (a sleep, a lock, a disk) while the page waits for its answer. So the time, less what the machine
// made the side-by-side floor wait beyond the floor's work (its time less the floor's processor time),
// must stay within REALISTIC_FLOOR_FACTOR x the floor's processor time or one REALISTIC_FRAME_MS frame,
// whichever is longer: a page drawn late by one frame is the least a player can see. The floor's own time
// is no measure here: on a machine whose cores are all busy it measured 20 ms for 3.7 ms of work, and
// eight times that would let a status through that sleeps 100 ms. Under six busy loops on the cores it
// runs on, beside other builds (a load of 35 to 40), the status took 24 to 45 ms and the side-by-side
// floor 25 to 30 ms, leaving 3 to 18 ms against a bound of 23 to 30; with the builds alone, 8 to 12 ms and
// 4 to 6 left. A status that sleeps 100 ms on every read of install.json is left more than 100.
constexpr double REALISTIC_FLOOR_FACTOR = 8.0;
constexpr double REALISTIC_FRAME_MS = 16.0;
// The side-by-side floor shares its work out as launcher_status shares its checks: a thread for each 100
// files, at most 8, and no more than the builds or the cores.
constexpr std::size_t STATUS_FILES_PER_ENTRY_WORKER = 100;
constexpr std::size_t STATUS_ENTRY_WORKERS = 8;
// The processor time measured 1.3 to 1.5 of the floor's for the
// large library and 1.8 to 2.0 for the realistic one; with the canonicalising checks 7.2 to 8.9. 4 passes
// the first and fails the second.
constexpr double CPU_FACTOR = 4.0;

using ulvenard::bench::GiveUp;
using ulvenard::bench::need;

void write_file(const fs::path& path, std::string_view bytes) {
    platform::File file = need(platform::File::open(path, platform::OpenMode::Truncate, 0644));
    need(file.write(bytes));
    need(file.close());
}

// One build of FILES_PER_INSTALLATION files: the executable, its pack, the two libraries, and small data
// files a hundred to a folder.
install::Installed make_build(const fs::path& location, const fs::path& managed, std::size_t index,
                              std::size_t files) {
    install::Installed entry;
    entry.source = install::OFFICIAL_SOURCE;
    entry.parent = location;
    entry.version = need(core::Version::parse("0.8." + std::to_string(index)));
    entry.build = managed / entry.version->text();
    entry.download_id = std::string(64, static_cast<char>('a' + index));
    need(platform::make_folders(entry.build));
    std::vector<std::string> names = {"Ulvenard.exe", "Ulvenard.pck", "ulvenard_eos.dll",
                                      "EOSSDK-Win64-Shipping.dll"};
    for (std::size_t i = names.size(); i < files; ++i)
        names.push_back("data/" + std::to_string(i / FILES_PER_FOLDER) + "/file-" + std::to_string(i) +
                        ".bin");
    for (const std::string& name : names) {
        fs::path path = entry.build / name;
        need(platform::make_folders(path.parent_path()));
        write_file(path, "content of " + name);
        entry.files.push_back(need(install::game_file(entry.build, name)));
    }
    return entry;
}

double elapsed_ms(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
    std::ranges::sort(times);
    return (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
}

double median_ms(const std::function<void()>& work) {
    std::vector<double> times;
    work(); // the first call warms the page cache and the allocator
    for (int call = 0; call < CALLS; ++call) {
        auto start = Clock::now();
        work();
        times.push_back(elapsed_ms(start));
    }
    return median(std::move(times));
}

// The medians of one piece of work: the time it took and the processor time it used.
struct Spent {
    double wall_ms;
    double cpu_ms;
};

// The medians of pieces of work timed in turn, call by call, so that all of them meet the same machine.
std::vector<Spent> paired_medians(const std::vector<std::function<void()>>& works) {
    std::vector<std::vector<double>> walls(works.size()), cpus(works.size());
    for (const std::function<void()>& work : works)
        work();
    for (int call = 0; call < CALLS; ++call) {
        for (std::size_t which = 0; which < works.size(); ++which) {
            const double cpu = 1e3 * bench::processor_seconds();
            auto start = Clock::now();
            works[which]();
            walls[which].push_back(elapsed_ms(start));
            cpus[which].push_back(1e3 * bench::processor_seconds() - cpu);
        }
    }
    std::vector<Spent> spent;
    for (std::size_t which = 0; which < works.size(); ++which)
        spent.push_back(Spent{median(std::move(walls[which])), median(std::move(cpus[which]))});
    return spent;
}

// The floor over every installation of the library.
void stat_every_file(const install::Library& library) {
    for (const install::Installed& entry : library.versions)
        bench::stat_every_file(entry);
}

// The floor's work shared out over as many threads as the status shares its checks of the builds over, a
// build at a time: what the machine makes a status wait for those threads to start, to get a core and to
// be joined, with the least work in them.
void stat_every_file_side_by_side(const install::Library& library) {
    std::atomic<std::size_t> next{0};
    std::size_t files = 0;
    for (const install::Installed& entry : library.versions)
        files += entry.files.size();
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t workers = std::min(
        {library.versions.size(), cores, files / STATUS_FILES_PER_ENTRY_WORKER, STATUS_ENTRY_WORKERS});
    install::run_side_by_side(workers, [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < library.versions.size();)
            bench::stat_every_file(library.versions[i]);
    });
}

// A library of INSTALLATIONS builds of `files` files each, with its install.json, in a folder of its own.
struct BenchLibrary {
    TempFolder root;
    fs::path record;
    install::Library library;
};

BenchLibrary make_library(const fs::path& under, std::size_t files) {
    TempFolder root = need(TempFolder::create(under, "bench-status-"));
    fs::path location = need(install::create_install_location(root.path() / "Games"));
    fs::path managed = install::managed_folder_of(location);
    need(install::ensure_managed_folder(managed));
    fs::path record = root.path() / "com.ulvenard.launcher" / std::string(install::INSTALL_RECORD_FILE);
    install::Library library;
    for (std::size_t i = 0; i < INSTALLATIONS; ++i)
        library.versions.push_back(make_build(location, managed, i, files));
    library.current = library.versions.back();
    need(install::save_library(record, library));
    return {std::move(root), std::move(record), std::move(library)};
}

// One status call, reply written and serialised.
class StatusCall {
public:
    explicit StatusCall(const fs::path& record) : m_record(record) {}

    void operator()() {
        auto sign_in = []() -> Result<bool> { return false; };
        install::LauncherStatus status =
            need(install::launcher_status(m_record, m_launcher, m_game, sign_in));
        if (status.problem || status.installed_versions.size() != INSTALLATIONS)
            throw GiveUp{"the status does not see the installations intact"};
        m_reply_bytes = need(install::write_launcher_status(status)).dump().size();
    }
    std::size_t reply_bytes() const { return m_reply_bytes; }

private:
    const fs::path& m_record;
    install::Game m_game;
    core::Version m_launcher = need(core::Version::parse("0.4.3-alpha"));
    std::size_t m_reply_bytes = 0;
};

// How a status call's time is judged (see FLOOR_FACTOR and REALISTIC_FLOOR_FACTOR).
enum class TimeGoal { TimesTheFloor, WaitedFor };

// Prints the status's medians against the floors' and judges its time and its processor time.
void status_against_floor(const BenchLibrary& bench, std::size_t files, TimeGoal time_goal,
                          bench::Goals& goals) {
    StatusCall status(bench.record);
    std::vector<std::function<void()>> works = {[&] { status(); }, [&] { stat_every_file(bench.library); }};
    if (time_goal == TimeGoal::WaitedFor)
        works.push_back([&] { stat_every_file_side_by_side(bench.library); });
    const std::vector<Spent> spent = paired_medians(works);
    const Spent& ours = spent[0];
    const Spent& floor = spent[1];
    const double ratio = ours.wall_ms / floor.wall_ms;
    const double cpu_ratio = ours.cpu_ms / floor.cpu_ms;
    const std::string library =
        std::to_string(INSTALLATIONS) + " installations of " + std::to_string(files) + " files";
    std::printf("%s (install.json %ju bytes, reply %zu bytes):\n", library.c_str(),
                static_cast<std::uintmax_t>(fs::file_size(bench.record)), status.reply_bytes());
    std::printf("  launcher_status %.2f ms; floor (one thread, fstatat of each of the %zu files) %.2f ms; "
                "%.2f x the floor",
                ours.wall_ms, INSTALLATIONS * files, floor.wall_ms, ratio);
    if (time_goal == TimeGoal::TimesTheFloor)
        std::printf(" (goal: at most %.1f)", FLOOR_FACTOR);
    std::printf("\n  processor time: launcher_status %.2f ms, floor %.2f ms; %.2f x the floor (goal: at most "
                "%.1f)\n",
                ours.cpu_ms, floor.cpu_ms, cpu_ratio, CPU_FACTOR);
    if (time_goal == TimeGoal::TimesTheFloor) {
        goals.at_most("launcher_status over " + library, ratio, FLOOR_FACTOR, "times the floor");
    } else {
        const Spent& side_by_side = spent[2];
        const double machine_ms = std::max(0.0, side_by_side.wall_ms - floor.cpu_ms);
        const double waited_ms = ours.wall_ms - machine_ms;
        const double limit_ms = std::max(REALISTIC_FLOOR_FACTOR * floor.cpu_ms, REALISTIC_FRAME_MS);
        std::printf(
            "  the floor side by side on the status's threads %.2f ms, so the machine's wait %.2f ms; "
            "launcher_status less that %.2f ms (goal: at most %.0f x the floor's processor time or "
            "%.0f ms, whichever is longer: %.2f ms)\n",
            side_by_side.wall_ms, machine_ms, waited_ms, REALISTIC_FLOOR_FACTOR, REALISTIC_FRAME_MS,
            limit_ms);
        goals.at_most("launcher_status over " + library + ", less the machine's wait", waited_ms, limit_ms,
                      "ms");
    }
    goals.at_most("processor time of launcher_status over " + library, cpu_ratio, CPU_FACTOR,
                  "times the floor's");
}

int run(const fs::path& under) {
    bench::Goals goals("bench_status");
    const BenchLibrary large = make_library(under, FILES_PER_INSTALLATION);
    status_against_floor(large, FILES_PER_INSTALLATION, TimeGoal::TimesTheFloor, goals);
    double read_ms = median_ms([&] { need(install::read_library(large.record)); });
    double check_ms = median_ms([&] {
        for (const install::Installed& entry : large.library.versions)
            need(install::verify_installation(entry, install::WithHashes::No));
    });
    std::printf("  of which reading install.json: %.2f ms, quick checks of all installations: %.2f ms\n",
                read_ms, check_ms);

    const BenchLibrary realistic = make_library(under, REALISTIC_FILES_PER_INSTALLATION);
    status_against_floor(realistic, REALISTIC_FILES_PER_INSTALLATION, TimeGoal::WaitedFor, goals);
    return goals.verdict();
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string_view(argv[2]) == "canonical")
        install::resolve_by_canonical_path_for_testing(true);
    try {
        return run(argc > 1 ? fs::path(argv[1]) : platform::temp_folder());
    } catch (const GiveUp& failure) {
        std::fprintf(stderr, "bench_status: %s\n", failure.what.c_str());
        return bench::GAVE_UP;
    }
}
