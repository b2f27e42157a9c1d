// The version filter at typing speed, on a busy machine: from a key typed into the Installations page's
// filter to the next frame the engine draws, and to the first frame in which the history is right for the
// query (every drawn row one the query lets through, at its place, and the window's part of the list
// without a hole), with a release list of a thousand versions. The launcher runs as its test build in the
// real window at its first size, with fixture replies for the native side; the keys are real key presses into
// the window (xdotool), a key every 300 ms, a word typed and taken back again and again, while six busy loops
// (`sh -c 'while :; do
// :; done'`) keep the processors occupied, as other programs of a player's machine do. The page itself
// times each key: from the moment the key reaches the page (the first listener of its keydown) to the task
// that runs once the frame that follows the filter's work has been drawn, and from the key to the first
// frame whose rows are all right; every frame after the first one following a key is checked until the
// next key. (The event's own time stamp is not on the page's clock in this engine.) The goals: every key's
// rows right by the second frame after it, and in every later frame; a 90th percentile of the key to its
// next frame under 100 ms, the time within which an answer to a key still feels immediate. Needs a
// display. Exit code 0: the goals met; 1: one missed; 2: the measure could not be made.
//
// Usage: bench_page_filter [releases, 1,000 unless given] [rounds, 6] [busy loops, 6]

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

constexpr double P90_GOAL_MS = 100;
// Every key's rows are right by this frame after it, counting the first frame that follows it as 1.
constexpr int RIGHT_BY_FRAME = 2;
constexpr int KEY_GAP_MS = 300;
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

// Processes that keep a processor busy until they are dropped (a Child is killed when dropped).
std::vector<platform::Child> busy_loops(int count) {
    std::vector<platform::Child> loops;
    for (int i = 0; i < count; ++i) {
        platform::SpawnOptions options;
        options.program = "/bin/sh";
        options.arguments = {"-c", "while :; do :; done"};
        options.stdin_mode = platform::Stdio::Null;
        if (platform::OsResult<platform::Child> loop = platform::Child::spawn(options)) {
            loops.push_back(std::move(*loop));
        }
    }
    return loops;
}

int give_up(const std::string& text) {
    std::fprintf(stderr, "bench_page_filter: %s\n", text.c_str());
    return bench::GAVE_UP;
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 6;
    int loops = argc > 3 ? std::atoi(argv[3]) : 6;
    if (count < 50 || rounds < 1 || loops < 0) {
        return give_up("usage: bench_page_filter [releases, at least 50] [rounds] [busy loops]");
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
    const Json releases = release_list(count);
    std::ofstream(file) << replies(releases).dump();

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

    // Each key's times run from its keydown, caught before any listener of the page: to a task posted from
    // the next animation frame, which runs once that frame has been drawn; and to the first animation
    // frame at which the history is right for the query. A frame's callbacks run before it is drawn and the
    // page changes no row from them, so what they read is what that frame shows; the first frame is read
    // once it has been drawn, so that reading it is no part of its time. The history is right when every
    // drawn row is one the query lets through, at its place among them (and says that place and the
    // list's size, where it says them), and the rows in the window between the header and the footer
    // follow each other without a hole, from the list's first row where its top is in the window to its last
    // where its end is: what the player sees, whether the page keeps the other rows hidden or not drawn.
    Json labels = Json::array();
    for (const Json& release : releases) {
        labels.push_back(release["version"].get<std::string>());
    }
    testing::Answer armed = launcher.run(
        "document.getElementById('tab-installations').click();"
        " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
        " const filter = document.getElementById('version-filter'); window.keyTimes = [];"
        " const list = document.getElementById('installation-list');"
        " const labels = " +
        labels.dump() +
        ";"
        " const topbar = document.querySelector('.topbar'); const footer = document.querySelector('.footer');"
        " const drawnState = (row) => (row.checkVisibility ? row.checkVisibility() :"
        "   getComputedStyle(row).display !== 'none') && row.offsetHeight > 0;"
        " const allRight = () => { const query = filter.value.trim().toLowerCase();"
        "   const want = labels.filter((label) => label.toLowerCase().includes(query));"
        "   const place = new Map(want.map((label, index) => [label, index + 1]));"
        "   const top = topbar.getBoundingClientRect().bottom; const bottom = "
        "footer.getBoundingClientRect().top;"
        "   const seen = [];"
        "   for (const row of list.querySelectorAll('.installation-row')) { if (!drawnState(row)) continue;"
        "     const at = place.get(row.querySelector('strong').textContent); if (at === undefined) return "
        "false;"
        "     if (row.hasAttribute('aria-posinset') && Number(row.getAttribute('aria-posinset')) !== at) "
        "return false;"
        "     if (row.hasAttribute('aria-setsize') && Number(row.getAttribute('aria-setsize')) !== "
        "want.length)"
        "       return false;"
        "     const box = row.getBoundingClientRect(); if (box.bottom > top && box.top < bottom) "
        "seen.push([at, box]); }"
        "   const box = list.getBoundingClientRect(); const from = Math.max(box.top, top);"
        "   const to = Math.min(box.bottom, bottom); if (want.length === 0 || to <= from) return true;"
        "   if (seen.length === 0 || seen[0][1].top > from + 1 || seen.at(-1)[1].bottom < to - 8) return "
        "false;"
        "   if (box.top >= top && seen[0][0] !== 1) return false;"
        "   if (box.bottom <= bottom && seen.at(-1)[0] !== want.length) return false;"
        "   return seen.every(([at, box], index) => index === 0 || (at === seen[index - 1][0] + 1 &&"
        "     box.top - seen[index - 1][1].bottom <= 8)); };"
        " let current;"
        " addEventListener('keydown', () => { const key = { start: performance.now(), next: null,"
        "   right: null, rightFrame: null, wrongLater: 0 }; current = key; keyTimes.push(key); let frame = 0;"
        "   const judge = (frame) => { const right = allRight();"
        "     if (right && key.right === null) { key.right = performance.now() - key.start; key.rightFrame = "
        "frame; }"
        "     if (!right && frame > 1) key.wrongLater += 1; };"
        "   const watch = () => { if (current !== key || window.stopped) return; frame += 1;"
        "     if (frame === 1) { const after = new MessageChannel();"
        "       after.port1.onmessage = () => { key.next = performance.now() - key.start; judge(1); };"
        "       after.port2.postMessage(0); } else judge(frame);"
        "     requestAnimationFrame(watch); };"
        "   requestAnimationFrame(watch);"
        " }, true);"
        " filter.focus(); return list.querySelectorAll('.installation-row').length");
    if (!armed.ok) {
        return give_up("the page could not be armed: " + armed.text);
    }

    // A word typed and taken back: each key shows or hides rows.
    std::vector<std::string> keys = {"windowactivate",          "--sync", window, "key", "--delay",
                                     std::to_string(KEY_GAP_MS)};
    for (int round = 0; round < rounds; ++round) {
        for (const char* key : {"a", "l", "p", "h", "a", "BackSpace", "BackSpace", "BackSpace", "BackSpace",
                                "BackSpace", "0", "period", "2", "BackSpace", "BackSpace", "BackSpace"}) {
            keys.push_back(key);
        }
    }
    const std::size_t typed = keys.size() - 6;
    std::vector<platform::Child> busy = busy_loops(loops);
    const bool sent = testing::run_tool("/usr/bin/xdotool", keys).has_value();
    // The last key's frames are watched for a key gap too, as every other key's are.
    testing::Answer times = launcher.run(
        "const end = Date.now() + 120000; while ((keyTimes.length < " + std::to_string(typed) +
        " || keyTimes.some((key) => key.next === null)) && Date.now() < end)"
        " await new Promise((r) => setTimeout(r, 50));"
        " await new Promise((r) => setTimeout(r, " +
        std::to_string(KEY_GAP_MS) +
        ")); const taken = keyTimes.map((key) => [key.next, key.right, key.rightFrame, key.wrongLater]);"
        " window.stopped = true; return taken");
    const std::size_t started = busy.size();
    busy.clear();
    if (!sent) {
        return give_up("xdotool could not type");
    }
    Json samples = Json::parse(times.text, nullptr, false);
    if (!times.ok || !samples.is_array() || samples.empty()) {
        return give_up("no key was timed: " + times.text);
    }
    std::vector<double> next;
    std::vector<double> right;
    int right_in_time = 0;
    int wrong_later = 0;
    // A key whose rows were still not all right when the next key came counts as a miss.
    int never_right = 0;
    for (const Json& sample : samples) {
        if (!sample[0].is_number()) {
            return give_up("a key's next frame was not timed: " + sample.dump());
        }
        next.push_back(sample[0].get<double>());
        if (!sample[1].is_number()) {
            ++never_right;
            continue;
        }
        right.push_back(sample[1].get<double>());
        right_in_time += sample[2].get<int>() <= RIGHT_BY_FRAME && sample[3].get<int>() == 0 ? 1 : 0;
        wrong_later += sample[3].get<int>();
    }
    const double p90 = quantile(next, 0.9);
    const double share_right = 100.0 * right_in_time / static_cast<double>(samples.size());
    std::printf("releases: %d (history rows drawn: %s), busy loops: %zu; a key every %d ms\n", count,
                armed.text.c_str(), started, KEY_GAP_MS);
    std::printf("keys timed: %zu\n", next.size());
    std::printf("key to next frame: median %.1f ms, quartiles %.1f / %.1f ms, 90th percentile %.1f ms, worst "
                "%.1f ms\n",
                quantile(next, 0.5), quantile(next, 0.25), quantile(next, 0.75), p90,
                *std::max_element(next.begin(), next.end()));
    if (!right.empty()) {
        std::printf(
            "key to every row right: median %.1f ms, 75th percentile %.1f ms, 90th percentile %.1f ms, "
            "worst %.1f ms (keys never right before the next: %d)\n",
            quantile(right, 0.5), quantile(right, 0.75), quantile(right, 0.9),
            *std::max_element(right.begin(), right.end()), never_right);
    } else {
        std::printf("key to every row right: no key's rows were all right before the next key\n");
    }
    std::printf("keys with every row right from frame %d on: %d of %zu (%.0f%%); later frames wrong: %d\n",
                RIGHT_BY_FRAME, right_in_time, samples.size(), share_right, wrong_later);
    launcher.finish();
    bench::Goals goals("bench_page_filter");
    goals.at_least("keys with every row right from their second frame on", share_right, 100, "%");
    goals.at_most("90th percentile key to next frame", p90, P90_GOAL_MS, "ms");
    return goals.verdict();
}
