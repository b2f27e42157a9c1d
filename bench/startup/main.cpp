// Start-up of the launcher against the floor: the time from starting the program to the first frame of
// its window that shows the page drawn, and the memory of the whole process tree (the program and the web
// view's processes) at that moment. The frames are read from the display as the player sees them
// (page_drawn.hpp), so whatever holds the page back after its document has loaded (a body kept hidden
// until an answer, a late first layout) counts. The launcher runs as its test build; the floor is a bare
// WebKitGTK window that serves one page (bare_window.cpp). Runs alternate between the two, so that a busy
// machine slows both alike: the start-up goal is judged on the median of the runs' pairs, launcher over
// floor, the memory on the medians of each; the spread (quartiles) says how far one run can be trusted.
// For the launcher it also prints where the time went: when the page began to load (everything before
// is the native start-up), the page's own timing of its files, parse, scripts and first paint, when each
// command reached the native side and was answered, and when its start-up had finished; for the floor its
// first paint too. Needs a display. Usage: bench_startup [runs]
//
// The goals: start-up within START_UP_GOAL times the floor, and the process tree's memory within
// MEMORY_GOAL times. Exit code 0: every goal met; 1: one missed, named on the last lines; 2: nothing to
// judge (no display, or a program whose page was never drawn).

#include "../goals.hpp"
#include "../need.hpp"
#include "core/temp.hpp"
#include "page_drawn.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace ulvenard;
using Clock = std::chrono::steady_clock;

struct Memory {
    long rss_kib = 0;
    long pss_kib = 0;
};

// Milliseconds from the start of the program, by name; for the launcher only.
using Phases = std::map<std::string, double>;

constexpr const char* PAGE_ORIGIN = "page began to load";

constexpr double START_UP_GOAL = 1.1;
constexpr double MEMORY_GOAL = 1.2;

struct Sample {
    double milliseconds = 0;
    Memory memory;
    Phases phases;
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

// Whether `pid` still runs: a process that has ended but is not reaped yet (its parent gone) does not.
bool still_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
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
    // A state folder of its own: the single-instance guard lives there, so a launcher the user has open
    // neither answers for this one nor gets its requests to show the window.
    environment.push_back("XDG_STATE_HOME=" + (home / "state").string());
    environment.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    return environment;
}

// The program's output, read line by line; each line is stamped with the moment it was read.
class Output {
public:
    Output(int fd, Clock::time_point start) : m_fd(fd), m_start(start) {}

    // The first line that starts with `prefix`, read before or, waiting at most a minute, now; none at end
    // of file or after the minute.
    std::optional<std::string> until(const std::string& prefix) {
        if (std::optional<std::string> line = seen(prefix)) {
            return line;
        }
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            std::size_t lines = m_lines.size();
            if (!pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
                return std::nullopt;
            }
            for (std::size_t i = lines; i < m_lines.size(); ++i) {
                if (m_lines[i].first.starts_with(prefix)) {
                    return m_lines[i].first;
                }
            }
        }
        return std::nullopt;
    }

    // Reads what arrives within `wait`, line by line; false at end of file.
    bool pump(std::chrono::milliseconds wait) {
        pollfd ready{m_fd, POLLIN, 0};
        int got =
            poll(&ready, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count())));
        if (got <= 0) {
            return got == 0;
        }
        std::byte buffer[4096];
        auto count = platform::read_some(m_fd, buffer);
        if (!count || *count == 0) {
            return false;
        }
        m_pending.append(reinterpret_cast<const char*>(buffer), *count);
        const double at = since(m_start);
        std::size_t end;
        while ((end = m_pending.find('\n')) != std::string::npos) {
            m_lines.emplace_back(m_pending.substr(0, end), at);
            m_pending.erase(0, end + 1);
        }
        return true;
    }

    // Every line read so far with the moment it was read, in order.
    const std::vector<std::pair<std::string, double>>& lines() const { return m_lines; }

    // When the line that first started with `prefix` was read.
    std::optional<double> first(const std::string& prefix) const {
        for (const auto& [line, at] : m_lines) {
            if (line.starts_with(prefix)) {
                return at;
            }
        }
        return std::nullopt;
    }

private:
    static double since(Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    std::optional<std::string> seen(const std::string& prefix) const {
        for (const auto& [line, at] : m_lines) {
            if (line.starts_with(prefix)) {
                return line;
            }
        }
        return std::nullopt;
    }

    int m_fd;
    Clock::time_point m_start;
    std::string m_pending;
    std::vector<std::pair<std::string, double>> m_lines;
};

// The page's own timing, in milliseconds from the document's time origin, with the origin itself as
// milliseconds since the epoch, as "name value" pairs joined by "|"; a step still to come reads 0 and is
// left out. The web view keeps no resource timing for the app's own scheme, so the files have no entries.
constexpr const char* PAGE_TIMING =
    "const n = performance.getEntriesByType('navigation')[0]; const t = {origin: performance.timeOrigin,"
    " 'index.html': n.responseEnd, 'HTML parsed': n.domInteractive,"
    " 'scripts run': n.domContentLoadedEventStart, 'document loaded': n.loadEventStart};"
    " for (const p of performance.getEntriesByType('paint')) t[p.name] = p.startTime;"
    " return Object.entries(t).filter(([, v]) => v > 0).map(([k, v]) => k + ' ' + v).join('|');\n";

double epoch_milliseconds() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads the page's timing from the RESULT line of PAGE_TIMING, relative to the program's start.
void add_page_timing(const std::string& result, double started_epoch, Phases& phases) {
    std::size_t open = result.find('"');
    std::size_t close = result.rfind('"');
    if (open == std::string::npos || close <= open) {
        return;
    }
    std::istringstream entries(result.substr(open + 1, close - open - 1));
    std::string entry;
    std::map<std::string, double> page;
    while (std::getline(entries, entry, '|')) {
        std::size_t space = entry.rfind(' ');
        if (space != std::string::npos) {
            page[entry.substr(0, space)] = std::atof(entry.c_str() + space + 1);
        }
    }
    if (!page.contains("origin")) {
        return;
    }
    double origin = page["origin"] - started_epoch;
    phases[PAGE_ORIGIN] = origin;
    page.erase("origin");
    for (const auto& [name, at] : page) {
        phases[name] = origin + at;
    }
}

// When each command first reached the native side and when the native side answered it, by the driver's
// DISPATCH and REPLY lines as they were read; the Friends calls share one name. A page whose first layout
// holds its scripts or its answers back shows it here.
void add_commands(const Output& output, Phases& phases) {
    for (const auto& [line, at] : output.lines()) {
        for (const auto& [prefix, phase] :
             {std::pair{"DISPATCH ", "asked "}, std::pair{"REPLY ", "answered "}}) {
            if (!line.starts_with(prefix)) {
                continue;
            }
            std::string rest = line.substr(std::strlen(prefix));
            std::string name = rest.substr(0, rest.find(' '));
            name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
            phases.try_emplace(phase + name, at);
        }
    }
}

std::optional<Sample> run_once(bool launcher) {
    auto home = TempFolder::create(std::filesystem::temp_directory_path(), "bench-startup-");
    if (!home) {
        return std::nullopt;
    }
    std::error_code made;
    std::filesystem::create_directory(home->path() / "runtime", made);
    if (made) {
        return std::nullopt;
    }
    std::filesystem::permissions(home->path() / "runtime", std::filesystem::perms::owner_all, made);
    if (made) {
        return std::nullopt;
    }
    platform::SpawnOptions options;
    options.program = launcher ? ULVENARD_LAUNCHER_TEST_PATH : ULVENARD_FLOOR_PATH;
    options.environment = environment_in(home->path());
    options.stdin_mode = platform::Stdio::Pipe;
    options.stdout_mode = platform::Stdio::Pipe;
    // Watching before the start, so that the window's first frames are not missed.
    bench::PageDrawn page;
    double started_epoch = epoch_milliseconds();
    auto start = Clock::now();
    auto child = platform::Child::spawn(options);
    if (!child) {
        return std::nullopt;
    }
    page.watch(child->pid(), start);
    platform::UniqueFd in = child->take_stdin();
    platform::UniqueFd out = child->take_stdout();
    Output output(out.get(), start);
    // The output is read meanwhile, so that each line is stamped when it came.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!page.drawn() && Clock::now() < deadline && output.pump(std::chrono::milliseconds(5))) {
    }
    std::optional<double> drawn = page.wait(std::chrono::milliseconds(0));
    Sample sample;
    if (drawn) {
        sample.milliseconds = *drawn;
        sample.memory = tree_memory(child->pid());
        sample.phases["page drawn"] = *drawn;
        if (std::optional<double> shown = page.shown()) {
            sample.phases["window shown"] = *shown;
        }
    }
    if (drawn && launcher) {
        if (std::optional<double> at = output.first("DISPATCH")) {
            sample.phases["first command dispatched"] = *at;
        }
        if (output.until("PAGE_LOADED")) {
            sample.phases["PAGE_LOADED read"] = *output.first("PAGE_LOADED");
            std::optional<std::string> timing;
            if (platform::write_all(in.get(), PAGE_TIMING)) {
                timing = output.until("RESULT 1 ");
            }
            if (timing) {
                add_page_timing(*timing, started_epoch, sample.phases);
            }
        }
        if (output.until("PAGE_READY")) {
            sample.phases["start-up finished"] = *output.first("PAGE_READY");
        }
        add_commands(output, sample.phases);
    } else if (drawn) {
        if (std::optional<std::string> line = output.until("ANSWERED ")) {
            // The floor answers with its document's time origin.
            sample.phases[PAGE_ORIGIN] = std::atof(line->c_str() + std::strlen("ANSWERED ")) - started_epoch;
            sample.phases["command answered"] = *output.first("ANSWERED ");
            if (std::optional<std::string> paint = output.until("PAINTED ")) {
                if (double at = std::atof(paint->c_str() + std::strlen("PAINTED ")); at > 0) {
                    sample.phases["first-contentful-paint"] = sample.phases[PAGE_ORIGIN] + at;
                }
            }
        }
    }
    // The launcher closes its window when its input ends; the floor has no such rule.
    std::vector<pid_t> tree = process_tree(child->pid());
    in = platform::UniqueFd();
    if (!launcher) {
        ::kill(child->pid(), SIGTERM);
    }
    (void)child->wait_for(std::chrono::seconds(30));
    // The web view's processes outlive their program by a moment and write into its home meanwhile, so the
    // home goes only once they have gone.
    auto gone_by = Clock::now() + std::chrono::seconds(10);
    for (pid_t pid : tree) {
        while (still_running(pid) && Clock::now() < gone_by) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!drawn) {
        return std::nullopt;
    }
    return sample;
}

// The value at fraction `at` (0 to 1) of the sorted values, the nearest one below.
template <typename T> T quantile(std::vector<T> values, double at) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(at * static_cast<double>(values.size() - 1))];
}

template <typename T> T median(const std::vector<T>& values) {
    return quantile(values, 0.5);
}

struct Runs {
    std::vector<double> milliseconds;
    std::vector<long> rss_kib, pss_kib;
    // From the program's start, and from the moment the same run's page began to load.
    std::map<std::string, std::vector<double>> phases, in_page;

    void add(const Sample& sample) {
        milliseconds.push_back(sample.milliseconds);
        rss_kib.push_back(sample.memory.rss_kib);
        pss_kib.push_back(sample.memory.pss_kib);
        auto origin = sample.phases.find(PAGE_ORIGIN);
        for (const auto& [name, at] : sample.phases) {
            phases[name].push_back(at);
            if (origin != sample.phases.end()) {
                in_page[name].push_back(at - origin->second);
            }
        }
    }
};

std::string spread(const std::vector<double>& values) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f-%.0f", quantile(values, 0.25), quantile(values, 0.75));
    return text;
}

// Each phase of the launcher's runs as a median from the program's start and from the moment its page
// began to load (taken run by run, so that a slow start does not blur the page's own steps), in the order
// of their medians, beside the floor's where it has one.
void print_phases(const Runs& launcher, const Runs& floor) {
    std::vector<std::pair<double, std::string>> order;
    for (const auto& [name, values] : launcher.phases) {
        order.emplace_back(median(values), name);
    }
    std::sort(order.begin(), order.end());
    std::printf("launcher phases, median ms from the program's start, then from its page's start "
                "(quartiles, runs):\n");
    for (const auto& [at, name] : order) {
        std::printf("  %-34s %6.0f", name.c_str(), at);
        if (auto in_page = launcher.in_page.find(name); in_page != launcher.in_page.end()) {
            std::printf("  %+6.0f (%s, %zu)", median(in_page->second), spread(in_page->second).c_str(),
                        in_page->second.size());
        }
        if (auto found = floor.phases.find(name); found != floor.phases.end()) {
            std::printf("   floor %.0f", median(found->second));
            if (auto in_page = floor.in_page.find(name); in_page != floor.in_page.end()) {
                std::printf(" %+.0f", median(in_page->second));
            }
        }
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "bench_startup needs a display (DISPLAY)\n");
        return bench::GAVE_UP;
    }
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    platform::ignore_sigpipe();
    Runs launcher, floor;
    double load_before = 0;
    if (std::ifstream loadavg("/proc/loadavg"); loadavg) {
        loadavg >> load_before;
    }
    // Alternating, so a slow moment of the machine falls on both alike.
    try {
        for (int i = 0; i < runs; ++i) {
            for (bool is_launcher : {false, true}) {
                std::optional<Sample> sample = run_once(is_launcher);
                if (!sample) {
                    std::fprintf(stderr, "bench_startup: the %s's page was never drawn\n",
                                 is_launcher ? "launcher" : "floor");
                    return bench::GAVE_UP;
                }
                (is_launcher ? launcher : floor).add(*sample);
            }
        }
    } catch (const bench::GiveUp& failure) {
        std::fprintf(stderr, "bench_startup: %s\n", failure.what.c_str());
        return bench::GAVE_UP;
    }
    double load_after = 0;
    if (std::ifstream loadavg("/proc/loadavg"); loadavg) {
        loadavg >> load_after;
    }
    double lm = median(launcher.milliseconds), fm = median(floor.milliseconds);
    // Each launcher run over the floor's run before it, which met the machine as it was then.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < launcher.milliseconds.size(); ++i) {
        ratios.push_back(launcher.milliseconds[i] / floor.milliseconds[i]);
    }
    const double start_up = median(ratios);
    long lr = median(launcher.rss_kib), fr = median(floor.rss_kib);
    long lp = median(launcher.pss_kib), fp = median(floor.pss_kib);
    const double rss = static_cast<double>(lr) / static_cast<double>(fr);
    const double pss = static_cast<double>(lp) / static_cast<double>(fp);
    std::printf("runs: %d each, alternating, medians; load average %.1f before, %.1f after\n", runs,
                load_before, load_after);
    std::printf("start-up to the page drawn: launcher %.0f ms (%s), floor %.0f ms (%s); pairs, launcher over "
                "floor: median %.2f (%.2f-%.2f, %.2f to %.2f) (goal: at most %.1f)\n",
                lm, spread(launcher.milliseconds).c_str(), fm, spread(floor.milliseconds).c_str(), start_up,
                quantile(ratios, 0.25), quantile(ratios, 0.75), quantile(ratios, 0.0), quantile(ratios, 1.0),
                START_UP_GOAL);
    std::printf("process tree memory (RSS): launcher %.1f MiB, floor %.1f MiB, ratio %.2f\n", lr / 1024.0,
                fr / 1024.0, rss);
    std::printf("process tree memory (PSS): launcher %.1f MiB, floor %.1f MiB, ratio %.2f\n", lp / 1024.0,
                fp / 1024.0, pss);
    print_phases(launcher, floor);
    bench::Goals goals("bench_startup");
    goals.at_most("start-up to the page drawn", start_up, START_UP_GOAL, "times the floor's");
    goals.at_most("process tree memory (RSS)", rss, MEMORY_GOAL, "times the floor's");
    goals.at_most("process tree memory (PSS)", pss, MEMORY_GOAL, "times the floor's");
    return goals.verdict();
}
