// Installs one export twice through the game library's command, for the test that starts this program
// under a process limit that leaves no room for another thread: the full check cannot start its extra
// hashing threads, and both installs must still succeed. The limit does not hold for root, so a program
// started as root first becomes the user "nobody".
//
//   install_under_thread_limit WORK     (WORK: a folder this program may write in, as "nobody" too)
//
// Prints one line per install ("installed", or the error or fault) and exits 0 only when both succeed.
// Exits 3 when a thread can still be started, since the run would then prove nothing.
// In an address-sanitizer build the leak checker is off for this program (see below).

#include "install/export_install.hpp"
#include "install/game.hpp"
#include "support/files.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

bool can_start_a_thread() {
    try {
        std::thread([] {}).join();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The leak checker stops the process from a thread of its own at exit, which the limit forbids, so a
// sanitizer build would fail every run there. Leaks of the install code are checked by its other tests.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
    using namespace ulvenard;
    if (argc != 2) {
        std::fputs("usage: install_under_thread_limit WORK\n", stderr);
        return 2;
    }
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
        std::perror("could not become nobody");
        return 2;
    }
    if (can_start_a_thread()) {
        std::puts("threads can still be started");
        return 3;
    }

    // An export of enough files that the full check would hash them on several threads.
    const fs::path work = argv[1];
    const fs::path source = work / "export";
    fs::create_directories(source);
    testing::write_bytes(source / "Ulvenard.exe", "game");
    ::chmod((source / "Ulvenard.exe").c_str(), 0755);
    testing::write_bytes(source / "Ulvenard.pck", "pack");
    for (int i = 0; i < 16; ++i)
        testing::write_bytes(source / ("part-" + std::to_string(i) + ".bin"),
                             std::string(4096, static_cast<char>('a' + i)));
    const fs::path location = work / "Games";
    const fs::path record = work / "data" / "install.json";

    install::Game game;
    int installed = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            auto done = install::install_game(
                game, [&]() -> Result<fs::path> { return record; }, source, location);
            if (done) {
                std::puts("installed");
                ++installed;
            } else {
                std::printf("%s\n", done.error().c_str());
            }
        } catch (const std::exception& fault) {
            std::printf("fault: %s\n", fault.what());
        }
    }
    return installed == 2 ? 0 : 1;
}
