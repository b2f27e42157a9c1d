// Times the catalog's read, the strict reading of its text together with the validation of every release
// and file and the rewriting of file addresses, at 10, 100 and 1,000 releases, for the official form (with
// an origin) and the private preview form (relay addresses), against Python's `json.loads` of the very
// same text, timed inside one Python process in the same run. The goal: the catalog's read costs at most
// 2 times `json.loads`. Then the install record's read against `json.loads` of its text, for a record of
// 5 builds of 200 files and one of 5 builds of 10,000 files (the goal: at most 1.5 times `json.loads`).
//
// Each figure is the best of ROUNDS x SAMPLES timed samples, each sample the mean of enough calls to take a
// few milliseconds, after one untimed call; the same for Python, whose samples are taken in the same
// rounds, between ours. The best, not the median, because a shared machine only ever adds time to a sample.
//
// Python is looked for as `python3` on PATH; without it the comparison cannot be made, and the program
// says so and prints its own figures alone (exit code 3). Exit code 0: every goal met; 1: one missed; 2: a
// step failed.
//
// Times on a shared machine wander; instruction counts do not. `bench_catalog once RELEASES FORM [CALLS]`
// (FORM "official" or "private") reads that one catalog CALLS times (default 1) and nothing else, for
// running under callgrind with --toggle-collect on parse_release_catalog; `bench_catalog text RELEASES
// FORM` writes the catalog's text to standard output, for timing or counting `json.loads` of it alike.

#include "../goals.hpp"
#include "../need.hpp"
#include "install/record.hpp"
#include "official/catalog.hpp"
#include "platform/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ulvenard;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 3;
constexpr int SAMPLES = 5;
// About this many seconds per sample, on either side.
constexpr double SAMPLE_SECONDS = 0.004;
constexpr double CATALOG_GOAL = 2.0;
// The install record's read shares the reader and has its own goals in bench/status; here it is a guard
// against a change to the shared reader that slows it (0.1 to 1.0 of json.loads when this was written).
constexpr double RECORD_GOAL = 1.5;
// Without Python nothing is judged, which is neither a goal met nor one missed.
constexpr int NO_PYTHON = 3;
const std::string ORIGIN = "https://downloads.ulvenard.example/";
const std::string RELAY = "http://127.0.0.1:47113/0123456789abcdef0123456789abcdef/preview/";

// Reads texts separated by NUL bytes from standard input; for each prints the best time of one call in
// seconds, over the given number of samples of the given number of calls. The texts are decoded before
// timing: json.loads of a str is the call a Python program makes.
constexpr const char* PYTHON_TIMER = R"(import json, sys, time
texts = sys.stdin.buffer.read().decode('utf-8').split('\0')
samples = int(sys.argv[1])
for text, calls in zip(texts, sys.argv[2:]):
    calls = int(calls)
    json.loads(text)
    best = None
    for _ in range(samples):
        start = time.perf_counter()
        for _ in range(calls):
            json.loads(text)
        took = (time.perf_counter() - start) / calls
        best = took if best is None or took < best else best
    print(best)
)";

using ulvenard::bench::GiveUp;
using ulvenard::bench::need;

// 64 hexadecimal digits that differ from file to file.
std::string digest(std::size_t file) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::uint64_t state = 0x9E3779B97F4A7C15ull * (file + 1);
    std::string text;
    while (text.size() < 64) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        text += HEX[state >> 60];
    }
    return text;
}

enum class Form { Official, Private };

std::string artifact(Form form, const std::string& sha256, std::string_view extension, std::uint64_t bytes) {
    std::string name = "windows-x64/" + sha256 + "." + std::string(extension);
    std::string url = form == Form::Official ? name : RELAY + name;
    return R"({"url":")" + url + R"(","bytes":)" + std::to_string(bytes) + R"(,"sha256":")" + sha256 +
           R"("})";
}

// A catalog as the download service writes it: newest first, compact, every release but the oldest with an
// update patch from the one before it, a pre-release before every fifth.
std::string make_catalog(Form form, std::size_t releases) {
    std::vector<std::string> versions;
    for (std::size_t i = 0; i < releases; ++i)
        versions.push_back("1." + std::to_string(i / 5) + "." + std::to_string(i % 5) +
                           (i % 5 == 0 ? "-rc." + std::to_string(i % 3 + 1) : ""));
    std::string text = R"({"schema":1,"releases":[)";
    for (std::size_t n = releases; n-- > 0;) {
        std::string signature = digest(3 * n);
        text += R"({"version":")" + versions[n] + R"(","full":{"patch":)" +
                artifact(form, digest(3 * n + 1), "pwr", 700'000'000 + n) + R"(,"signature":)" +
                artifact(form, signature, "pwr.sig", 90'000 + n) + "}";
        if (n > 0)
            text += R"(,"delta":{"from":")" + versions[n - 1] + R"(","patch":)" +
                    artifact(form, digest(3 * n + 2), "pwr", 40'000'000 + n) + R"(,"signature":)" +
                    artifact(form, signature, "pwr.sig", 90'000 + n) + "}";
        text += n > 0 ? "}," : "}";
    }
    return text + "]}";
}

// A record of `builds` official builds of `files` files each, the last one current, as save_library writes.
std::string make_record(std::size_t builds, std::size_t files) {
    install::Library library;
    for (std::size_t b = 0; b < builds; ++b) {
        install::Installed entry;
        entry.source = install::OFFICIAL_SOURCE;
        entry.parent = "/home/player/Games";
        entry.version = need(core::Version::parse("0.8." + std::to_string(b)));
        entry.build = "/home/player/Games/Ulvenard/" + entry.version->text();
        entry.download_id = digest(b);
        for (std::size_t f = 0; f < files; ++f)
            entry.files.push_back({fs::path("data") / std::to_string(f / 100) / ("file-" + std::to_string(f)),
                                   1000 + f, digest(b * files + f)});
        library.versions.push_back(std::move(entry));
    }
    library.current = library.versions.back();
    return need(install::write_library(library));
}

std::size_t calls_for(double seconds_per_call) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(SAMPLE_SECONDS / seconds_per_call));
}

// The best time of one call in seconds, with the number of calls per sample it chose.
std::pair<double, std::size_t> best_seconds(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    std::size_t calls = calls_for(std::chrono::duration<double>(Clock::now() - start).count());
    double best = 1e300;
    for (int sample = 0; sample < SAMPLES; ++sample) {
        start = Clock::now();
        for (std::size_t call = 0; call < calls; ++call)
            work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() /
                                  static_cast<double>(calls));
    }
    return {best, calls};
}

std::optional<fs::path> find_python() {
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        auto colon = folders.find(':');
        fs::path candidate = fs::path(folders.substr(0, colon)) / "python3";
        if (!candidate.parent_path().empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    }
    return std::nullopt;
}

// Python's best time per call of json.loads for each text, timed with as many calls per sample as ours took
// for the same text, so both sides run alike.
std::vector<double> python_seconds(const fs::path& python, const std::vector<std::string>& texts,
                                   const std::vector<std::size_t>& calls) {
    platform::SpawnOptions options;
    options.program = python;
    options.arguments = {"-c", PYTHON_TIMER, std::to_string(SAMPLES)};
    for (std::size_t count : calls)
        options.arguments.push_back(std::to_string(count));
    options.stdin_mode = platform::Stdio::Pipe;
    options.stdout_mode = platform::Stdio::Pipe;
    auto child = need(platform::Child::spawn(options));
    platform::CommunicateOptions communicate;
    for (std::size_t i = 0; i < texts.size(); ++i)
        communicate.input += (i ? std::string(1, '\0') : std::string()) + texts[i];
    auto done = need(child.communicate(communicate));
    if (!done.status || !done.status->success())
        throw GiveUp{"python3 failed: " + done.err};
    std::vector<double> seconds;
    for (std::size_t at = 0; at < done.out.size();) {
        std::size_t end = done.out.find('\n', at);
        seconds.push_back(std::stod(done.out.substr(at, end - at)));
        at = end == std::string::npos ? done.out.size() : end + 1;
    }
    if (seconds.size() != texts.size())
        throw GiveUp{"python3 printed " + std::to_string(seconds.size()) + " figures for " +
                     std::to_string(texts.size()) + " texts"};
    return seconds;
}

struct Case {
    std::string name;
    std::string text;
    std::function<void()> read;
    double goal;
};

int run() {
    const core::Url origin = need(core::parse_url(ORIGIN));
    std::vector<Case> cases;
    for (std::size_t releases : {10, 100, 1000}) {
        for (Form form : {Form::Official, Form::Private}) {
            std::string text = make_catalog(form, releases);
            std::string name =
                std::to_string(releases) + " releases, " + (form == Form::Official ? "official" : "private");
            const core::Url* with = form == Form::Official ? &origin : nullptr;
            cases.push_back({name, text,
                             [text, with, releases] {
                                 auto list = need(official::parse_release_catalog(text, with));
                                 if (list.size() != releases)
                                     throw GiveUp{"the catalog lost releases"};
                             },
                             CATALOG_GOAL});
        }
    }
    for (auto [builds, files] : {std::pair<std::size_t, std::size_t>{5, 200}, {5, 10'000}}) {
        std::string text = make_record(builds, files);
        cases.push_back(
            {"install record, " + std::to_string(builds) + " builds of " + std::to_string(files) + " files",
             text, [text] { need(install::parse_library(text)); }, RECORD_GOAL});
    }

    // Rounds of both sides in turn, each figure the best over all rounds, so that a stretch of a busy machine
    // that hits one side hits the other too.
    auto python = find_python();
    if (!python)
        std::printf("python3 is not on PATH here: json.loads cannot be timed, so no goal is judged\n");
    std::vector<double> ours(cases.size(), 1e300), theirs(cases.size(), 1e300);
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::size_t> calls;
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            ours[i] = std::min(ours[i], best_seconds(cases[i].read).first);
            calls.push_back(calls_for(ours[i]));
            texts.push_back(cases[i].text);
        }
        if (!python)
            break;
        std::vector<double> round_theirs = python_seconds(*python, texts, calls);
        for (std::size_t i = 0; i < cases.size(); ++i)
            theirs[i] = std::min(theirs[i], round_theirs[i]);
    }

    bench::Goals goals("bench_catalog");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::printf("%-38s %8zu bytes: %9.1f us", cases[i].name.c_str(), cases[i].text.size(), ours[i] * 1e6);
        if (python) {
            double ratio = ours[i] / theirs[i];
            std::printf("; json.loads %9.1f us; ratio %5.2f (goal: at most %.1f)", theirs[i] * 1e6, ratio,
                        cases[i].goal);
            goals.at_most(cases[i].name, ratio, cases[i].goal, "times json.loads");
        }
        std::printf("\n");
    }
    if (!python)
        return NO_PYTHON;
    return goals.verdict();
}

} // namespace

// The two modes for counting instructions, or nothing when the arguments ask for neither.
std::optional<int> run_single(int argc, char** argv) {
    if (argc < 4)
        return std::nullopt;
    const std::string_view mode = argv[1], form_name = argv[3];
    if ((mode != "once" && mode != "text") || (form_name != "official" && form_name != "private"))
        return std::nullopt;
    const std::size_t releases = std::stoul(argv[2]);
    const Form form = form_name == "official" ? Form::Official : Form::Private;
    const std::string text = make_catalog(form, releases);
    if (mode == "text") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    const core::Url origin = need(core::parse_url(ORIGIN));
    const std::size_t calls = argc > 4 ? std::stoul(argv[4]) : 1;
    for (std::size_t call = 0; call < calls; ++call)
        if (need(official::parse_release_catalog(text, form == Form::Official ? &origin : nullptr)).size() !=
            releases)
            throw GiveUp{"the catalog lost releases"};
    return 0;
}

int main(int argc, char** argv) {
    platform::ignore_sigpipe();
    try {
        if (auto single = run_single(argc, argv))
            return *single;
        if (argc > 1) {
            std::fprintf(stderr, "usage: bench_catalog [once|text RELEASES official|private [CALLS]]\n");
            return bench::GAVE_UP;
        }
        return run();
    } catch (const GiveUp& give_up) {
        std::fprintf(stderr, "bench_catalog: %s\n", give_up.what.c_str());
        return bench::GAVE_UP;
    }
}
