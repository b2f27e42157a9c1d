// Times an export install and the uninstall of the build it made, one after the other, a number of times,
// for a build of many small files and one large pack (2,000 files of 16 KiB and a 64 MiB pack unless
// given), and counts the file layer's flushes of each: what durability costs a player per operation.
//
// Usage: bench_library_operations [parent folder [runs [files]]]. Everything is made in a temporary folder
// under the parent folder (else /var/tmp, a disk: flushes cost nothing in memory) and removed at the end.
// The medians are printed. The goal: each operation's median within 30 seconds of wall time, far above what
// a disk shared with other builds needs, so that only a flush per byte or a walk gone wrong misses it.
// Exit code 0: every goal met; 1: one missed; 2: a step failed.

#include "../goals.hpp"
#include "core/temp.hpp"
#include "install/export_install.hpp"
#include "install/record.hpp"
#include "install/repair.hpp"
#include "platform/files.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ulvenard;
using Clock = std::chrono::steady_clock;

constexpr double GOAL_SECONDS = 30;
constexpr std::size_t SMALL_FILE_BYTES = 16 << 10;
constexpr std::size_t PACK_BYTES = 64 << 20;

void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const fs::path parent = argc > 1 ? fs::path(argv[1]) : fs::path("/var/tmp");
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const int files = argc > 3 ? std::atoi(argv[3]) : 2000;
    auto root = TempFolder::create(parent, "bench-library-");
    if (!root) {
        std::fprintf(stderr, "no working folder: %s\n", root.error().c_str());
        return bench::GAVE_UP;
    }
    const fs::path source = root->path() / "export";
    write(source / "Ulvenard.exe", "#!/bin/sh\n");
    fs::permissions(source / "Ulvenard.exe", fs::perms(0755));
    write(source / "Ulvenard.pck", std::string(PACK_BYTES, 'p'));
    write(source / "ulvenard_eos.dll", "eos");
    write(source / "EOSSDK-Win64-Shipping.dll", "sdk");
    for (int i = 0; i < files; ++i)
        write(source / "data" / std::to_string(i / 100) / (std::to_string(i) + ".bin"),
              std::string(SMALL_FILE_BYTES, static_cast<char>('a' + i % 26)));
    const fs::path location = root->path() / "Games";
    const fs::path record = root->path() / "data" / "install.json";
    fs::create_directories(location);

    std::vector<double> install_seconds;
    std::vector<double> uninstall_seconds;
    std::size_t install_flushes = 0;
    std::size_t uninstall_flushes = 0;
    for (int run = 0; run < runs; ++run) {
        fs::path build;
        // Each operation starts with everything written out, as a player's does: an uninstall of a build
        // installed days ago deletes files on the disk, not ones still waiting in memory.
        ::sync();
        {
            platform::FileFaults counted;
            const auto begun = Clock::now();
            auto installed = install::install_from_export(source, location, record, std::nullopt,
                                                          std::nullopt, install::Reuse::No);
            install_seconds.push_back(std::chrono::duration<double>(Clock::now() - begun).count());
            install_flushes = counted.count(platform::FileOp::Fsync);
            if (!installed) {
                std::fprintf(stderr, "install: %s\n", installed.error().c_str());
                return bench::GAVE_UP;
            }
            build = installed->entry.build;
        }
        ::sync();
        {
            platform::FileFaults counted;
            const auto begun = Clock::now();
            auto removed = install::uninstall_installation(record, build);
            uninstall_seconds.push_back(std::chrono::duration<double>(Clock::now() - begun).count());
            uninstall_flushes = counted.count(platform::FileOp::Fsync);
            if (!removed) {
                std::fprintf(stderr, "uninstall: %s\n", removed.error().c_str());
                return bench::GAVE_UP;
            }
        }
    }
    std::printf("%d files of %zu KiB and a %zu MiB pack, %d runs, medians:\n", files, SMALL_FILE_BYTES >> 10,
                PACK_BYTES >> 20, runs);
    std::printf("  install   %.3f s wall, %zu flushes\n", median(install_seconds), install_flushes);
    std::printf("  uninstall %.3f s wall, %zu flushes\n", median(uninstall_seconds), uninstall_flushes);
    bench::Goals goals("bench_library_operations");
    goals.at_most("install median", median(install_seconds), GOAL_SECONDS, "s");
    goals.at_most("uninstall median", median(uninstall_seconds), GOAL_SECONDS, "s");
    return goals.verdict();
}
