// Runs one library operation as the launcher's command would, for the test that kills it at a random
// moment or at a chosen step. It writes one byte to its standard output just before the operation
// starts, so the test knows when to start its clock, and exits 0 when the operation succeeded.
//
//   library_operation download RECORD CATALOG VERSION LOCATION BUTLER   (VERSION "latest": the newest)
//   library_operation install RECORD EXPORT VERSION LOCATION
//   library_operation repair RECORD BUILD
//   library_operation uninstall RECORD BUILD
//
// With LIBRARY_OPERATION_SCOPE set to a folder, the file calls under it pass the file layer's test seam:
// LIBRARY_OPERATION_KILL_AT=N kills the process in place of the Nth of them ("end": once the operation
// returned, before its reply), and LIBRARY_OPERATION_LOG=FILE writes every one, "op path" a line, when
// the operation ends.

#include "install/export_install.hpp"
#include "install/game.hpp"
#include "install/repair.hpp"
#include "official/catalogs.hpp"
#include "official/install_release.hpp"
#include "platform/files.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ulvenard;

int usage() {
    std::fputs("usage: library_operation download RECORD CATALOG VERSION LOCATION BUTLER\n"
               "       library_operation repair|uninstall RECORD BUILD\n",
               stderr);
    return 2;
}

int report(const Result<void>& done) {
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return 0;
}

bool started() {
    return ::write(STDOUT_FILENO, "s", 1) == 1;
}

// The seam as the environment asks for it, for the life of the process.
std::unique_ptr<platform::FileFaults> g_faults;

void watch_file_calls() {
    const char* scope = std::getenv("LIBRARY_OPERATION_SCOPE");
    if (scope == nullptr)
        return;
    g_faults = std::make_unique<platform::FileFaults>();
    g_faults->limit_to(scope);
    const char* kill_at = std::getenv("LIBRARY_OPERATION_KILL_AT");
    if (kill_at != nullptr && std::string_view(kill_at) != "end")
        g_faults->kill_at(std::stoul(kill_at));
}

// The operation has returned: a kill asked for at its end comes now, else the log is written.
void operation_ended() {
    if (!g_faults)
        return;
    const char* kill_at = std::getenv("LIBRARY_OPERATION_KILL_AT");
    if (kill_at != nullptr && std::string_view(kill_at) == "end")
        ::kill(::getpid(), SIGKILL);
    const char* log = std::getenv("LIBRARY_OPERATION_LOG");
    if (log == nullptr)
        return;
    std::ofstream out(log);
    for (const platform::FileCall& call : g_faults->calls())
        out << platform::file_op_name(call.op) << ' ' << call.path << '\n';
}

int finished(const Result<void>& done) {
    operation_ended();
    return report(done);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3)
        return usage();
    const std::string& operation = args[0];
    const fs::path record = args[1];
    watch_file_calls();

    if (operation == "download" && args.size() == 6) {
        std::optional<core::Version> version;
        if (args[3] != "latest") {
            auto parsed = core::Version::parse(args[3]);
            if (!parsed)
                return usage();
            version = std::move(*parsed);
        }
        const fs::path butler = args[5];
        official::ReleaseCatalogs catalogs{official::built_in_catalog_settings(), install::Downloader()};
        official::CommandPaths paths{[&]() -> Result<fs::path> { return butler; },
                                     [&]() -> Result<fs::path> { return record; }};
        install::Game game;
        if (!started())
            return 1;
        auto outcome = official::download_release(game, catalogs, install::Downloader(), paths,
                                                  [](const install::DownloadProgress&) {},
                                                  {fs::path(args[2]), version, fs::path(args[4]), false});
        if (!outcome)
            return finished(fail(outcome.error()));
        return finished({});
    }
    if (operation == "install" && args.size() == 5) {
        auto version = core::Version::parse(args[3]);
        if (!version)
            return usage();
        if (!started())
            return 1;
        auto installed = install::install_from_export(args[2], args[4], record, *version, std::nullopt,
                                                      install::Reuse::No);
        if (!installed)
            return finished(fail(installed.error()));
        return finished({});
    }
    if (operation == "repair" && args.size() == 3) {
        if (!started())
            return 1;
        return finished(install::repair_installation(
            record, args[2], install::RepairSources{{}, install::Downloader(), {}, {}}));
    }
    if (operation == "uninstall" && args.size() == 3) {
        if (!started())
            return 1;
        return finished(install::uninstall_installation(record, args[2]));
    }
    return usage();
}
