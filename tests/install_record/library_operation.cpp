// Runs one library operation as the launcher's command would, for the test that kills it at a random
// moment. It writes one byte to its standard output just before the operation starts, so the test knows
// when to start its clock, and exits 0 when the operation succeeded.
//
//   library_operation download RECORD CATALOG VERSION LOCATION BUTLER
//   library_operation repair RECORD BUILD
//   library_operation uninstall RECORD BUILD

#include "install/game.hpp"
#include "install/repair.hpp"
#include "official/catalogs.hpp"
#include "official/install_release.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3)
        return usage();
    const std::string& operation = args[0];
    const fs::path record = args[1];

    if (operation == "download" && args.size() == 6) {
        auto version = core::Version::parse(args[3]);
        if (!version)
            return usage();
        const fs::path butler = args[5];
        official::ReleaseCatalogs catalogs{official::built_in_catalog_settings(), install::Downloader()};
        official::CommandPaths paths{[&]() -> Result<fs::path> { return butler; },
                                     [&]() -> Result<fs::path> { return record; }};
        install::Game game;
        if (!started())
            return 1;
        auto outcome = official::download_release(game, catalogs, install::Downloader(), paths,
                                                  [](const install::DownloadProgress&) {},
                                                  {fs::path(args[2]), *version, fs::path(args[4]), false});
        if (!outcome)
            return report(fail(outcome.error()));
        return 0;
    }
    if (operation == "repair" && args.size() == 3) {
        if (!started())
            return 1;
        return report(install::repair_installation(
            record, args[2], install::RepairSources{{}, install::Downloader(), {}, {}}));
    }
    if (operation == "uninstall" && args.size() == 3) {
        if (!started())
            return 1;
        return report(install::uninstall_installation(record, args[2]));
    }
    return usage();
}
