// The version filter at typing speed: the time from a key typed into the Installations page's filter to the
// end of the next frame the engine draws, with a release list of several hundred versions. The launcher runs
// as its test build in the real window at its first size, with fixture replies for the native side; the keys
// are real key presses into the window (xdotool), a word typed and taken back again and again. The page
// itself times each key: from the moment the key reaches the page (the first listener of its keydown) to
// the task that runs once the frame that follows the filter's work has been drawn. (The event's own time
// stamp is not on the page's clock in this engine.) Prints the median, the quartiles and the 90th
// percentile. The goals: a median under one frame budget of 50 ms, and a 90th percentile under 100 ms, the
// time within which an answer to a key still feels immediate: the keys that show or hide most of the
// list, a third of those typed, must not lag where the others do not. Needs a display. Exit code 0: both
// goals met; 1: one missed; 2: the measure could not be made.
//
// Usage: bench_page_filter [releases, 1,000 unless given] [rounds]

#include "../goals.hpp"
#include "launcher_driver.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace ulvenard;
using Json = nlohmann::ordered_json;

constexpr double MEDIAN_GOAL_MS = 50;
constexpr double P90_GOAL_MS = 100;
const std::string PARENT = "/home/player/Games";

Json installation(const std::string& version, bool rolling) {
    std::string path = PARENT + "/Ulvenard/" + (rolling ? std::string("latest") : version);
    return Json{{"id", path},      {"path", path},      {"version", version},     {"bytes", 700000000},
                {"active", false}, {"source", nullptr}, {"download_id", nullptr}, {"rolling", rolling},
                {"problem", false}};
}

// Versions newest first, with the pre-release words a real list carries, so that a filter word matches some
// rows and not others.
Json release_list(int count) {
    const char* words[] = {"alpha", "beta", "rc"};
    Json list = Json::array();
    for (int i = count; i > 0; --i) {
        std::string version =
            "0." + std::to_string(i / 10) + "." + std::to_string(i % 10) + "-" + words[i % 3];
        list.push_back(Json{{"version", version}, {"id", "release-" + std::to_string(i)}});
    }
    return list;
}

Json replies(const Json& releases) {
    Json installed = Json::array({installation(releases[0]["version"], true)});
    for (int i = 1; i < 6; ++i) {
        installed.push_back(installation(releases[i * 7]["version"], false));
    }
    Json status{{"source", nullptr},
                {"archive", nullptr},
                {"download_catalog", nullptr},
                {"official_downloads", true},
                {"launcher_version", "0.4.3-alpha"},
                {"launch_at_startup", true},
                {"parent", PARENT},
                {"installed_versions", installed},
                {"play_target", nullptr},
                {"running", false}};
    return Json{{"launcher_status", {{"value", status}}},
                {"list_downloads", {{"value", releases}}},
                {"install_launcher_update", {{"value", nullptr}}},
                {"friends notifications", {{"value", {{"unread", Json::object()}, {"incoming", 0}}}}},
                {"friends snapshot", {{"error", "Ulvenard Friends is not part of this measure."}}}};
}

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    double at = q * static_cast<double>(values.size() - 1);
    std::size_t low = static_cast<std::size_t>(at);
    std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

int give_up(const std::string& text) {
    std::fprintf(stderr, "bench_page_filter: %s\n", text.c_str());
    return bench::GAVE_UP;
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 6;
    if (count < 50 || rounds < 1) {
        return give_up("usage: bench_page_filter [releases, at least 50] [rounds]");
    }
    if (std::getenv("DISPLAY") == nullptr) {
        return give_up("needs a display");
    }
    Result<TempFolder> folder =
        TempFolder::create(std::filesystem::temp_directory_path(), "bench-page-filter-");
    if (!folder) {
        return give_up(folder.error());
    }
    std::filesystem::path file = folder->path() / "replies.json";
    std::ofstream(file) << replies(release_list(count)).dump();

    testing::LauncherDriver launcher({"--replies", file.string()});
    if (!launcher.ready()) {
        return give_up("the launcher did not become ready");
    }
    std::optional<std::string> found = testing::run_tool(
        "/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(launcher.pid()), "--name",
                             "^Ulvenard Launcher$"});
    if (!found || found->empty()) {
        return give_up("the launcher's window was not found");
    }
    std::string window = found->substr(0, found->find('\n'));
    testing::run_tool("/usr/bin/xdotool", {"windowsize", "--sync", window, "990", "740"});

    // Each key's time runs from its keydown, caught before any listener of the page, to a task posted from
    // the next animation frame, which runs once that frame has been drawn.
    testing::Answer armed = launcher.run(
        "document.getElementById('tab-installations').click();"
        " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
        " const filter = document.getElementById('version-filter'); window.keyTimes = [];"
        " addEventListener('keydown', () => { const start = performance.now();"
        " requestAnimationFrame(() => { const after = new MessageChannel();"
        " after.port1.onmessage = () => keyTimes.push(performance.now() - start); "
        "after.port2.postMessage(0); });"
        " }, true);"
        " window.scriptTimes = []; let began = 0;"
        " addEventListener('input', () => { began = performance.now(); }, true);"
        " document.addEventListener('input', () => scriptTimes.push(performance.now() - began));"
        " filter.focus(); return document.querySelectorAll('#installation-list .installation-row').length");
    if (!armed.ok) {
        return give_up("the page could not be armed: " + armed.text);
    }

    // A word typed and taken back: each key shows or hides rows.
    std::vector<std::string> keys = {"windowactivate", "--sync", window, "key", "--delay", "120"};
    for (int round = 0; round < rounds; ++round) {
        for (const char* key : {"a", "l", "p", "h", "a", "BackSpace", "BackSpace", "BackSpace", "BackSpace",
                                "BackSpace", "0", "period", "2", "BackSpace", "BackSpace", "BackSpace"}) {
            keys.push_back(key);
        }
    }
    const std::size_t typed = keys.size() - 6;
    if (!testing::run_tool("/usr/bin/xdotool", keys)) {
        return give_up("xdotool could not type");
    }
    testing::Answer times =
        launcher.run("const end = Date.now() + 120000; while (keyTimes.length < " + std::to_string(typed) +
                     " && Date.now() < end) await new Promise((r) => setTimeout(r, 50)); return keyTimes");
    Json samples = Json::parse(times.text, nullptr, false);
    if (!times.ok || !samples.is_array() || samples.empty()) {
        return give_up("no key was timed: " + times.text);
    }
    std::vector<double> values;
    for (const Json& sample : samples) {
        values.push_back(sample.get<double>());
    }
    double median = quantile(values, 0.5);
    testing::Answer script = launcher.run("return scriptTimes");
    Json script_samples = Json::parse(script.text, nullptr, false);
    std::vector<double> script_values;
    for (const Json& sample : script_samples.is_array() ? script_samples : Json::array()) {
        script_values.push_back(sample.get<double>());
    }
    std::printf("releases: %d (history rows drawn: %s)\n", count, armed.text.c_str());
    std::printf("keys timed: %zu\n", values.size());
    const double p90 = quantile(values, 0.9);
    std::printf("key to next frame: median %.1f ms, quartiles %.1f / %.1f ms, 90th percentile %.1f ms, worst "
                "%.1f ms\n",
                median, quantile(values, 0.25), quantile(values, 0.75), p90,
                *std::max_element(values.begin(), values.end()));
    if (!script_values.empty()) {
        std::printf(
            "the page's script per key (the filter and what it sets off): median %.1f ms, worst %.1f ms\n",
            quantile(script_values, 0.5), *std::max_element(script_values.begin(), script_values.end()));
    }
    std::printf("goals: median under %.0f ms, 90th percentile under %.0f ms\n", MEDIAN_GOAL_MS, P90_GOAL_MS);
    launcher.finish();
    bench::Goals goals("bench_page_filter");
    goals.at_most("median key to next frame", median, MEDIAN_GOAL_MS, "ms");
    goals.at_most("90th percentile key to next frame", p90, P90_GOAL_MS, "ms");
    return goals.verdict();
}
