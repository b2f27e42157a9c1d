// Start-up of the launcher against the floor: the time from starting the program to the page's first
// answered command, and the memory of the whole process tree (the program and the web view's processes)
// at that moment. The launcher runs as its test build; the floor is a bare WebKitGTK window that serves
// one page (bare_window.cpp). Needs a display. Usage: bench_startup [runs]

#include "core/temp.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace ulvenard;
using Clock = std::chrono::steady_clock;

struct Memory {
    long rss_kib = 0;
    long pss_kib = 0;
};

struct Sample {
    double milliseconds = 0;
    Memory memory;
};

// Every descendant of `root`, found through the parent ids in /proc.
std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        std::size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [begin, end] = children.equal_range(tree[i]);
        for (auto it = begin; it != end; ++it) {
            tree.push_back(it->second);
        }
    }
    return tree;
}

long field_kib(const std::filesystem::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key)) {
            return std::stol(line.substr(key.size()));
        }
    }
    return 0;
}

Memory tree_memory(pid_t root) {
    Memory memory;
    for (pid_t pid : process_tree(root)) {
        std::filesystem::path proc = "/proc/" + std::to_string(pid);
        memory.rss_kib += field_kib(proc / "status", "VmRSS:");
        memory.pss_kib += field_kib(proc / "smaps_rollup", "Pss:");
    }
    return memory;
}

std::vector<std::string> environment_in(const std::filesystem::path& home) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.starts_with("HOME=") || text.starts_with("XDG_")) {
            continue;
        }
        environment.push_back(text);
    }
    environment.push_back("HOME=" + home.string());
    environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
    environment.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    environment.push_back("XDG_STATE_HOME=" + (home / "state").string());
    return environment;
}

// Reads lines from `fd` until one starts with `prefix`; false at end of file or after a minute.
bool read_until(int fd, std::string& pending, const std::string& prefix) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (true) {
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.starts_with(prefix)) {
                return true;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wait{fd, POLLIN, 0};
        if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        std::byte buffer[4096];
        auto count = platform::read_some(fd, buffer);
        if (!count || *count == 0) {
            return false;
        }
        pending.append(reinterpret_cast<const char*>(buffer), *count);
    }
}

std::optional<Sample> run_once(bool launcher) {
    auto home = TempFolder::create(std::filesystem::temp_directory_path(), "bench-startup-");
    if (!home) {
        return std::nullopt;
    }
    platform::SpawnOptions options;
    options.program = launcher ? ULVENARD_LAUNCHER_TEST_PATH : ULVENARD_FLOOR_PATH;
    options.environment = environment_in(home->path());
    options.stdin_mode = platform::Stdio::Pipe;
    options.stdout_mode = platform::Stdio::Pipe;
    auto start = Clock::now();
    auto child = platform::Child::spawn(options);
    if (!child) {
        return std::nullopt;
    }
    platform::UniqueFd in = child->take_stdin();
    platform::UniqueFd out = child->take_stdout();
    std::string pending;
    bool answered = false;
    if (launcher) {
        // The document's load, as the floor's: PAGE_READY would also wait for the page's whole start-up.
        answered = read_until(out.get(), pending, "PAGE_LOADED") &&
                   platform::write_all(in.get(),
                                       "await window.ulvenardBridge.invoke('patch_notes'); return true\n") &&
                   read_until(out.get(), pending, "RESULT 1 ");
    } else {
        answered = read_until(out.get(), pending, "ANSWERED");
    }
    Sample sample;
    sample.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    sample.memory = tree_memory(child->pid());
    // The launcher closes its window when its input ends; the floor has no such rule.
    in = platform::UniqueFd();
    if (!launcher) {
        ::kill(child->pid(), SIGTERM);
    }
    (void)child->wait_for(std::chrono::seconds(30));
    if (!answered) {
        return std::nullopt;
    }
    return sample;
}

template <typename T> T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "bench_startup needs a display (DISPLAY)\n");
        return 2;
    }
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    platform::ignore_sigpipe();
    std::vector<double> launcher_ms, floor_ms;
    std::vector<long> launcher_rss, floor_rss, launcher_pss, floor_pss;
    // Alternating, so a slow moment of the machine falls on both alike.
    for (int i = 0; i < runs; ++i) {
        for (bool launcher : {false, true}) {
            std::optional<Sample> sample = run_once(launcher);
            if (!sample) {
                std::fprintf(stderr, "the %s did not answer\n", launcher ? "launcher" : "floor");
                return 1;
            }
            (launcher ? launcher_ms : floor_ms).push_back(sample->milliseconds);
            (launcher ? launcher_rss : floor_rss).push_back(sample->memory.rss_kib);
            (launcher ? launcher_pss : floor_pss).push_back(sample->memory.pss_kib);
        }
    }
    double lm = median(launcher_ms), fm = median(floor_ms);
    long lr = median(launcher_rss), fr = median(floor_rss), lp = median(launcher_pss), fp = median(floor_pss);
    std::printf("runs: %d each, medians\n", runs);
    std::printf("start-up to the first answered command: launcher %.0f ms, floor %.0f ms, ratio %.2f\n", lm,
                fm, lm / fm);
    std::printf("process tree memory (RSS): launcher %.1f MiB, floor %.1f MiB, ratio %.2f\n", lr / 1024.0,
                fr / 1024.0, static_cast<double>(lr) / static_cast<double>(fr));
    std::printf("process tree memory (PSS): launcher %.1f MiB, floor %.1f MiB, ratio %.2f\n", lp / 1024.0,
                fp / 1024.0, static_cast<double>(lp) / static_cast<double>(fp));
    std::printf("target: within 1.2 times the floor for both\n");
    return 0;
}
