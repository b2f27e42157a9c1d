// Installs, checks, starts and repairs a build of many folders through the game library, for the test that
// starts this program under the usual desktop limit of 1,024 open files: a check that kept a descriptor per
// folder would call an intact build damaged there.
//
//   check_under_file_limit WORK     (WORK: an empty folder this program may write in)
//
// Prints one line per step (what passed, or the error or fault, then stops) and exits 0 only when every
// step passes. Exits 3 when the open-file limit is above 1,024, since the run would then prove nothing.

#include "core/semver.hpp"
#include "install/export_install.hpp"
#include "install/game.hpp"
#include "install/play.hpp"
#include "install/record.hpp"
#include "install/repair.hpp"
#include "install/status.hpp"
#include "install/verify.hpp"
#include "support/files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace ulvenard;

constexpr rlim_t DESKTOP_LIMIT = 1024;
constexpr int FOLDERS = 5000;
// The stand-in game writes the folder it was started in to the file this variable names.
constexpr const char* PLAYED_AT_VARIABLE = "ULVENARD_TEST_PLAYED_AT";

struct StepFailed {
    std::string what;
};

void need(const Result<void>& step, const char* passed) {
    if (!step)
        throw StepFailed{step.error()};
    std::puts(passed);
}

// The export: the game with its pack, and one small file in each of FOLDERS folders.
void write_export(const fs::path& source) {
    fs::create_directories(source);
    testing::write_bytes(source / "Ulvenard.exe",
                         "#!/bin/sh\npwd > \"$" + std::string(PLAYED_AT_VARIABLE) + "\"\n");
    ::chmod((source / "Ulvenard.exe").c_str(), 0755);
    testing::write_bytes(source / "Ulvenard.pck", "pack");
    for (int i = 0; i < FOLDERS; ++i) {
        const fs::path folder = source / ("d" + std::to_string(i));
        fs::create_directory(folder);
        testing::write_bytes(folder / "f0", "file " + std::to_string(i));
    }
}

install::Installed current_of(const fs::path& record) {
    auto library = install::read_library(record);
    if (!library)
        throw StepFailed{library.error()};
    if (!library->current)
        throw StepFailed{"no current installation"};
    return *library->current;
}

void check_both_ways(const install::Installed& entry, const char* when) {
    need(install::verify_installation(entry, install::WithHashes::No),
         (std::string("quick check passed ") + when).c_str());
    need(install::verify_installation(entry, install::WithHashes::Yes),
         (std::string("full check passed ") + when).c_str());
}

// Starts the current build and waits for the stand-in game to have ended.
void play(install::Game& game, const fs::path& record, const fs::path& played_at) {
    need(install::play_game(game, record, std::nullopt), "started");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto running = install::is_game_running(game);
        if (!running)
            throw StepFailed{running.error()};
        if (!*running)
            break;
        if (std::chrono::steady_clock::now() > deadline)
            throw StepFailed{"the game did not end"};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("played in %s\n", testing::read_bytes(played_at) == current_of(record).build.string() + "\n"
                                      ? "the build folder"
                                      : "another folder");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: check_under_file_limit WORK\n", stderr);
        return 2;
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > DESKTOP_LIMIT) {
        std::puts("the open-file limit is above the desktop's");
        return 3;
    }

    const fs::path work = argv[1];
    const fs::path source = work / "export";
    const fs::path location = work / "Games";
    const fs::path record = work / "data" / "install.json";
    const fs::path played_at = work / "played-at";
    ::setenv(PLAYED_AT_VARIABLE, played_at.c_str(), 1);
    const auto record_path = [&]() -> Result<fs::path> { return record; };
    install::Game game;
    try {
        write_export(source);
        // Twice, so that the status checks two such builds side by side.
        need(install::install_game(game, record_path, source, location), "installed");
        need(install::install_game(game, record_path, source, location), "installed again");
        const install::Installed installed = current_of(record);
        check_both_ways(installed, "after the install");

        auto status = install::launcher_status(record, *core::Version::parse("1.0.0"), game,
                                               []() -> Result<bool> { return false; });
        if (!status)
            throw StepFailed{status.error()};
        int damaged = 0;
        for (const install::InstalledVersion& version : status->installed_versions)
            damaged += version.problem ? 1 : 0;
        std::printf("status: %zu installations, %d damaged, %s\n", status->installed_versions.size(), damaged,
                    status->problem ? status->problem->c_str() : "no problem");

        play(game, record, played_at);

        const install::RepairSources sources{
            {},
            install::Downloader(),
            [](const std::optional<fs::path>&, const core::Version&) -> Result<install::Package> {
                return fail(std::string("no catalog here"));
            },
            [](const install::DownloadProgress&) {}};
        need(install::repair_installation(record, installed.build, sources), "repaired");
        check_both_ways(current_of(record), "after the repair");
    } catch (const StepFailed& failed) {
        std::printf("%s\n", failed.what.c_str());
        return 1;
    } catch (const std::exception& fault) {
        std::printf("fault: %s\n", fault.what());
        return 1;
    }
    return 0;
}
