// Times the sweep a launcher start runs over 5,000 remembered install locations (each with a marked
// managed folder holding nothing to clean) and one note of 16 MiB, made for the purpose in a temporary
// folder (under the folder given as the first argument, else the system's temporary folder) and removed
// at the end. Prints the time of reading the notes alone and of the whole sweep, and the processor time of
// each (the goal: under 1 s for both, linear in the number of notes; judged on the processor time, which a
// machine busy with other work does not inflate) and the peak resident size, which the huge note must not
// raise (the goal: under 48 MiB). Exit code 0: every goal met; 1: one missed; 2: a step failed.

#include "../goals.hpp"
#include "../processor_time.hpp"
#include "core/sha256.hpp"
#include "core/temp.hpp"
#include "install/journal/recovery.hpp"
#include "install/managed_folder.hpp"
#include "install/record.hpp"
#include "platform/folders.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace ulvenard;
using Clock = std::chrono::steady_clock;

constexpr int LOCATIONS = 5000;
constexpr std::size_t HUGE_NOTE = 16u << 20;
constexpr double GOAL_S = 1.0;
// The sweep peaks at about 40 MiB here; a note read whole before its length is judged takes it to 60.
constexpr long GOAL_PEAK_KIB = 48 * 1024;

void write(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const fs::path under = argc > 1 ? fs::path(argv[1]) : platform::temp_folder();
    auto root = TempFolder::create(under, "bench-location-notes-");
    if (!root) {
        std::fprintf(stderr, "bench_location_notes: %s\n", root.error().c_str());
        return bench::GAVE_UP;
    }
    const fs::path base = fs::canonical(root->path());
    const fs::path record = base / "data" / "install.json";
    const fs::path notes = record.parent_path() / install::WORK_LOCATIONS_FOLDER;
    fs::create_directories(notes);
    for (int i = 0; i < LOCATIONS; ++i) {
        const fs::path location = base / "places" / std::to_string(i);
        fs::create_directories(location);
        if (!install::ensure_managed_folder(install::managed_folder_of(location))) {
            std::fprintf(stderr, "bench_location_notes: could not make a managed folder\n");
            return bench::GAVE_UP;
        }
        write(notes / sha256_hex(location.native()), location.native());
    }
    write(notes / "huge", "/" + std::string(HUGE_NOTE, 'a'));

    const Clock::time_point reading = Clock::now();
    double cpu = bench::processor_seconds();
    const std::size_t found = install::remembered_locations(record).size();
    const double read_s = seconds_since(reading);
    const double read_cpu_s = bench::processor_seconds() - cpu;

    const Clock::time_point sweeping = Clock::now();
    cpu = bench::processor_seconds();
    install::remove_leftovers(record);
    const double sweep_s = seconds_since(sweeping);
    const double sweep_cpu_s = bench::processor_seconds() - cpu;

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%zu of %d locations read in %.3f s, %.3f s of processor time (goal: under %.1f s)\n", found,
                LOCATIONS, read_s, read_cpu_s, GOAL_S);
    std::printf("sweep of all of them in %.3f s, %.3f s of processor time (goal: under %.1f s)\n", sweep_s,
                sweep_cpu_s, GOAL_S);
    std::printf("peak resident size %ld KiB (goal: under %ld KiB)\n", usage.ru_maxrss, GOAL_PEAK_KIB);
    bench::Goals goals("bench_location_notes");
    goals.at_least("locations read", static_cast<double>(found), LOCATIONS, "locations");
    goals.at_most("processor time reading the notes", read_cpu_s, GOAL_S, "s");
    goals.at_most("processor time of the whole sweep", sweep_cpu_s, GOAL_S, "s");
    goals.at_most("peak resident size", static_cast<double>(usage.ru_maxrss), GOAL_PEAK_KIB, "KiB");
    return goals.verdict();
}
