// The stand-in services on 127.0.0.1: the download service (release catalog, game files, launcher update)
// and the friends service, over HTTPS with a server certificate that the stand-in authority signs at each
// start, plus the stand-in SDK's scenario under which the sign-in helper signs in to them. A build of the
// stand-in preset names their ports and keys; started without options the program serves that build.
//
//   ulvenard-stand-in-services [--keys FOLDER] [--downloads-port N] [--friends-port N] [--offer-update]
//
// Once both listen it prints, one per line: "downloads <origin>", "friends <origin>", "authority <file>",
// "sdk-scenario <file>", "installer-report <file>", "friends-log <file>" (every request the friends service
// answered, as FriendsWorld::keep_log writes it), and last "ready". It serves until SIGTERM or SIGINT,
// then stops both services, removes what it made and ends with 0.

#include "config/app_config.hpp"
#include "core/temp.hpp"
#include "download_service.hpp"
#include "friends_world.hpp"
#include "official/catalogs.hpp"
#include "platform/folders.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using namespace ulvenard;

struct Options {
    fs::path keys = STAND_IN_KEYS;
    int downloads_port = STAND_IN_DOWNLOADS_PORT;
    int friends_port = STAND_IN_FRIENDS_PORT;
    bool offer_update = false;
};

int refuse(const std::string& text) {
    std::fprintf(stderr, "ulvenard-stand-in-services: %s\n", text.c_str());
    return 2;
}

std::optional<int> port_number(std::string_view text) {
    int port = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
        return std::nullopt;
    return port;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool has_value = i + 1 < argc;
        if (argument == "--offer-update") {
            options.offer_update = true;
        } else if (argument == "--keys" && has_value) {
            options.keys = argv[++i];
        } else if ((argument == "--downloads-port" || argument == "--friends-port") && has_value) {
            auto port = port_number(argv[++i]);
            if (!port)
                return refuse("not a port number: " + std::string(argv[i]));
            (argument == "--downloads-port" ? options.downloads_port : options.friends_port) = *port;
        } else {
            return refuse("usage: ulvenard-stand-in-services [--keys FOLDER] [--downloads-port N] "
                          "[--friends-port N] [--offer-update]");
        }
    }
    if (options.keys.empty())
        return refuse("this build names no keys folder (ULVENARD_STAND_IN_KEYS): give --keys FOLDER");

    // Signals are taken by sigwait below, on this thread; every server thread starts with them blocked.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto keys = stand_in::read_stand_in_keys(options.keys);
    if (!keys)
        return refuse(keys.error());
    auto work = TempFolder::create(platform::temp_folder(), "ulvenard-stand-in-services-");
    if (!work)
        return refuse(work.error());
    const fs::path folder = work->path();

    try {
        const testing::TestCertificate certificate =
            testing::issue_test_certificate(keys->authority(), folder);
        stand_in::DownloadServiceOptions download_options;
        download_options.butler = STAND_IN_BUTLER;
        download_options.game = STAND_IN_GAME;
        download_options.signed_prefix = official::built_in_catalog_settings().signed_prefix;
        download_options.launcher_version =
            options.offer_update ? stand_in::OFFERED_LAUNCHER_VERSION : std::string(config::VERSION_TEXT);
        download_options.installer_report = folder / "installer-report.txt";
        auto downloads =
            stand_in::DownloadService::make(*keys, certificate, folder / "releases", download_options);
        if (!downloads)
            return refuse(downloads.error());
        stand_in::FriendsWorld friends(certificate);
        const fs::path friends_log = folder / "friends-requests.log";
        friends.keep_log(friends_log);

        // The scenario holds nothing secret, and a launcher of another account on this machine signs in
        // under it too, so it lies in a folder of its own that every account may read; the work folder
        // beside it holds the server's key and stays private.
        auto shared = TempFolder::create(platform::temp_folder(), "ulvenard-stand-in-scenario-");
        if (!shared)
            return refuse(shared.error());
        const fs::path scenario = shared->path() / "sdk-scenario.json";
        std::ofstream(scenario) << stand_in::sdk_scenario();
        if (::chmod(shared->path().c_str(), 0755) != 0 || ::chmod(scenario.c_str(), 0644) != 0)
            return refuse("cannot share the scenario " + scenario.string() + ": " + std::strerror(errno));

        if (!(*downloads)->start(options.downloads_port))
            return refuse("port " + std::to_string(options.downloads_port) +
                          " of the download service is taken: is another copy running?");
        if (!friends.start(options.friends_port))
            return refuse("port " + std::to_string(options.friends_port) +
                          " of the friends service is taken: is another copy running?");

        std::printf("downloads %s\nfriends %s\nauthority %s\nsdk-scenario %s\ninstaller-report %s\n"
                    "friends-log %s\nready\n",
                    (*downloads)->origin().c_str(), friends.base().c_str(),
                    keys->authority().certificate.c_str(), scenario.c_str(),
                    download_options.installer_report.c_str(), friends_log.c_str());
        std::fflush(stdout);

        int received = 0;
        sigwait(&ending, &received);
    } catch (const std::exception& failure) {
        return refuse(failure.what());
    }
    return 0;
}
