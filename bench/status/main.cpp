// Times `launcher_status` as the UI thread answers it, reply written and serialised, over 5 installations
// of 10,000 small files each, made for the purpose in a temporary folder (under the folder given as the
// first argument, else the system's temporary folder) and removed at the end. Prints the median of 100
// calls in milliseconds (the goal: under 5 ms warm), with the median of reading the record alone and of
// the quick checks alone, so a slow figure says where the time goes; then the same call over a realistic
// library of 5 installations of 200 files (the goal: under 2 ms).

#include "core/temp.hpp"
#include "install/managed_folder.hpp"
#include "install/record.hpp"
#include "install/status.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ulvenard;
using Clock = std::chrono::steady_clock;

constexpr std::size_t INSTALLATIONS = 5;
constexpr std::size_t FILES_PER_INSTALLATION = 10'000;
constexpr std::size_t REALISTIC_FILES_PER_INSTALLATION = 200;
constexpr std::size_t FILES_PER_FOLDER = 100;
constexpr int CALLS = 100;
constexpr double GOAL_MS = 5.0;
constexpr double REALISTIC_GOAL_MS = 2.0;

struct GiveUp {
    std::string what;
};

template <typename T, typename E> T need(std::expected<T, E> result) {
    if (!result) {
        if constexpr (std::is_same_v<E, std::string>)
            throw GiveUp{result.error()};
        else
            throw GiveUp{result.error().text()};
    }
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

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

double median_ms(const std::function<void()>& work) {
    std::vector<double> times;
    work(); // the first call warms the page cache and the allocator
    for (int call = 0; call < CALLS; ++call) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::ranges::sort(times);
    return (times[CALLS / 2 - 1] + times[CALLS / 2]) / 2;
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

// The median of CALLS status calls, reply written and serialised.
double status_median_ms(const fs::path& record, std::size_t& reply_bytes) {
    install::Game game;
    core::Version launcher = need(core::Version::parse("0.4.3-alpha"));
    auto sign_in = []() -> Result<bool> { return false; };
    return median_ms([&] {
        install::LauncherStatus status = need(install::launcher_status(record, launcher, game, sign_in));
        if (status.problem || status.installed_versions.size() != INSTALLATIONS)
            throw GiveUp{"the status does not see the installations intact"};
        reply_bytes = need(install::write_launcher_status(status)).dump().size();
    });
}

int run(const fs::path& under) {
    const auto [root, record, library] = make_library(under, FILES_PER_INSTALLATION);
    std::printf("%zu installations of %zu files; install.json %ju bytes\n", INSTALLATIONS,
                FILES_PER_INSTALLATION, static_cast<std::uintmax_t>(fs::file_size(record)));

    std::size_t reply_bytes = 0;
    double status_ms = status_median_ms(record, reply_bytes);
    double read_ms = median_ms([&] { need(install::read_library(record)); });
    double check_ms = median_ms([&] {
        for (const install::Installed& entry : library.versions)
            need(install::verify_installation(entry, install::WithHashes::No));
    });

    std::printf("launcher_status, median of %d calls: %.2f ms (goal: under %.0f ms), reply %zu bytes\n",
                CALLS, status_ms, GOAL_MS, reply_bytes);
    std::printf("  of which reading install.json: %.2f ms, quick checks of all installations: %.2f ms\n",
                read_ms, check_ms);

    const BenchLibrary realistic = make_library(under, REALISTIC_FILES_PER_INSTALLATION);
    double realistic_ms = status_median_ms(realistic.record, reply_bytes);
    std::printf("launcher_status, %zu installations of %zu files, median of %d calls: %.2f ms (goal: under "
                "%.0f ms)\n",
                INSTALLATIONS, REALISTIC_FILES_PER_INSTALLATION, CALLS, realistic_ms, REALISTIC_GOAL_MS);
    return status_ms < GOAL_MS && realistic_ms < REALISTIC_GOAL_MS ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc > 1 ? fs::path(argv[1]) : platform::temp_folder());
    } catch (const GiveUp& failure) {
        std::fprintf(stderr, "bench_status: %s\n", failure.what.c_str());
        return 2;
    }
}
