// Times an export install, the quick and the full check and the uninstall of a build whose folders nest
// one inside the other, at two depths (800 and 2,000 folders unless given), each folder named by one
// letter: at 2,000 the deepest paths pass what one system call takes, at 800 they do not, so that a walk
// by paths can be timed there too. A file lies at the top, every 100 folders and at the bottom, so the
// work grows with the depth and not with a pile of files.
//
// Usage: bench_deep [parent folder [depth...]]. Everything is made in a temporary folder under the parent
// folder (else the system's temporary folder) and removed at the end. The goal: each step at 2,000
// folders within 5 seconds of processor time, and processor time of the install and the uninstall that grows
// linearly with depth: the ratio of the two depths' times stays within twice the ratio of the depths (a
// walk that costs a step per folder above it grows with the square, 6.25 times for 2.5 times the depth).
// The two checks take milliseconds, too few for a ratio to mean anything; they are held to the 5 seconds.
// Wall time also shows what the disk adds, which on a disk shared with other builds is seconds for the
// uninstall. Exit code 0: every goal met; 1: one missed; 2: a step failed.

#include "../goals.hpp"
#include "../need.hpp"
#include "../processor_time.hpp"
#include "core/temp.hpp"
#include "install/export_install.hpp"
#include "install/managed_folder.hpp"
#include "install/record.hpp"
#include "install/repair.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ulvenard;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FILE_EVERY = 100;
constexpr double GOAL_STEP_SECONDS = 5;
// The processor time ratio of two depths may be this many times the ratio of the depths.
constexpr double GOAL_LINEAR_SLACK = 2;
const std::string FOLDER_NAME = "d";

using ulvenard::bench::GiveUp;

// Wall time, and the processor time of the whole process meanwhile (worker threads included), which a
// busy disk does not inflate.
struct Spent {
    double wall = 0;
    double cpu = 0;
};

Spent seconds(const std::function<void()>& work) {
    auto start = Clock::now();
    const double cpu = bench::processor_seconds();
    work();
    return {std::chrono::duration<double>(Clock::now() - start).count(), bench::processor_seconds() - cpu};
}

void put(int folder, const char* name, const std::string& content, mode_t mode = 0644) {
    int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw GiveUp{std::string("cannot write ") + name};
    ::close(fd);
}

// The export: the game's four files at the top, then the chain, written by descriptors.
void make_export(const fs::path& folder, std::size_t depth) {
    fs::create_directories(folder);
    int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    put(at, "Ulvenard.exe", "#!/bin/sh\n", 0755);
    put(at, "Ulvenard.pck", std::string(4096, 'p'));
    put(at, "ulvenard_eos.dll", "eos");
    put(at, "EOSSDK-Win64-Shipping.dll", "sdk");
    for (std::size_t level = 1; level <= depth; ++level) {
        if (::mkdirat(at, FOLDER_NAME.c_str(), 0755) != 0)
            throw GiveUp{"cannot make the chain"};
        int next = ::openat(at, FOLDER_NAME.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
        if (at < 0)
            throw GiveUp{"cannot open the chain"};
        if (level % FILE_EVERY == 0 || level == depth)
            put(at, "level.dat", "level " + std::to_string(level));
    }
    ::close(at);
}

struct Times {
    Spent install;
    Spent quick;
    Spent full;
    Spent uninstall;
};

Times run(const fs::path& parent, std::size_t depth) {
    auto root = TempFolder::create(parent, "bench-deep-");
    if (!root)
        throw GiveUp{root.error()};
    const fs::path source = root->path() / "export";
    make_export(source, depth);
    const fs::path record = root->path() / "data" / install::INSTALL_RECORD_FILE;
    fs::create_directories(record.parent_path());
    Times times;
    install::Installed entry;
    times.install = seconds([&] {
        auto installed = install::install_from_export(source, root->path() / "Games", record, std::nullopt,
                                                      std::nullopt, install::Reuse::No);
        if (!installed)
            throw GiveUp{"install: " + installed.error()};
        entry = installed->entry;
    });
    times.quick = seconds([&] {
        if (auto checked = install::verify_installation(entry, install::WithHashes::No); !checked)
            throw GiveUp{"quick check: " + checked.error()};
    });
    times.full = seconds([&] {
        if (auto checked = install::verify_installation(entry, install::WithHashes::Yes); !checked)
            throw GiveUp{"full check: " + checked.error()};
    });
    times.uninstall = seconds([&] {
        if (auto removed = install::uninstall_installation(record, entry.build); !removed)
            throw GiveUp{"uninstall: " + removed.error()};
    });
    if (auto removed = platform::remove_tree(source); !removed)
        throw GiveUp{"cannot remove the export: " + removed.error().text()};
    return times;
}

} // namespace

int main(int argc, char** argv) {
    platform::ignore_sigpipe();
    try {
        const fs::path parent = argc > 1 ? fs::path(argv[1]) : platform::temp_folder();
        std::vector<std::size_t> depths;
        for (int i = 2; i < argc; ++i)
            depths.push_back(std::stoul(argv[i]));
        if (depths.empty())
            depths = {800, 2000};
        std::vector<Times> all;
        for (std::size_t depth : depths) {
            Times times = run(parent, depth);
            all.push_back(times);
            std::printf(
                "%zu folders deep (wall / processor seconds): install %.2f / %.2f, quick check %.3f / "
                "%.3f, full check %.3f / %.3f, uninstall %.2f / %.2f\n",
                depth, times.install.wall, times.install.cpu, times.quick.wall, times.quick.cpu,
                times.full.wall, times.full.cpu, times.uninstall.wall, times.uninstall.cpu);
        }
        bench::Goals goals("bench_deep");
        const Times& deepest = all.back();
        const std::string at = " at " + std::to_string(depths.back()) + " folders";
        goals.at_most("processor time of the install" + at, deepest.install.cpu, GOAL_STEP_SECONDS, "s");
        goals.at_most("processor time of the quick check" + at, deepest.quick.cpu, GOAL_STEP_SECONDS, "s");
        goals.at_most("processor time of the full check" + at, deepest.full.cpu, GOAL_STEP_SECONDS, "s");
        goals.at_most("processor time of the uninstall" + at, deepest.uninstall.cpu, GOAL_STEP_SECONDS, "s");
        if (all.size() >= 2) {
            const double depth_ratio =
                static_cast<double>(depths.back()) / static_cast<double>(depths.front());
            const double install_ratio = all.back().install.cpu / all.front().install.cpu;
            const double uninstall_ratio = all.back().uninstall.cpu / all.front().uninstall.cpu;
            const double limit = GOAL_LINEAR_SLACK * depth_ratio;
            std::printf(
                "processor time ratio for %.1f times the depth: install %.1f, uninstall %.1f (goal: at "
                "most %.1f; at %zu deep each step within %.0f s)\n",
                depth_ratio, install_ratio, uninstall_ratio, limit, depths.back(), GOAL_STEP_SECONDS);
            goals.at_most("install's processor time, deepest against shallowest", install_ratio, limit,
                          "times");
            goals.at_most("uninstall's processor time, deepest against shallowest", uninstall_ratio, limit,
                          "times");
        }
        return goals.verdict();
    } catch (const GiveUp& give_up) {
        std::fprintf(stderr, "bench_deep: %s\n", give_up.what.c_str());
        return bench::GAVE_UP;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_deep: %s\n", error.what());
        return bench::GAVE_UP;
    }
}
