// A stand-in launcher process for the self-update's end: it runs install_launcher_update against the
// endpoint, key and certificate authority on its command line, prints each progress event and each
// window-state save as one line on standard output, and prints "returned: <text>" and exits 3 if the
// command ever comes back. An update that installs ends this process itself, with exit code 0. It starts
// only once its standard input has ended, so a test can first change what the probe's own file is. An empty
// INSTALLER_PARENT leaves the installer's place to the self-update.
//
//   update_probe ENDPOINT PUBKEY CA_FILE INSTALLER_PARENT

#include "framework/testing.hpp"
#include "install/game.hpp"
#include "update/self_update.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using namespace ulvenard;

void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: update_probe ENDPOINT PUBKEY CA_FILE INSTALLER_PARENT\n", stderr);
        return 2;
    }
    char ignored[256];
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    framework::UiThread ui;
    framework::AppHandle app =
        framework::AppHandle::create(framework::AppInfo{"com.ulvenard.launcher", "0.4.3-alpha"}, ui.poster(),
                                     [](std::string_view name, const framework::Json& payload) {
                                         print_line(std::string(name) + " " + payload.dump());
                                     });
    app.manage(std::make_shared<install::Game>());
    app.manage(std::make_shared<update::WindowStateSave>(update::WindowStateSave{[&ui] {
        print_line(ui.is_current() ? "saved window state on the UI thread" : "saved window state elsewhere");
    }}));

    update::SelfUpdateSettings settings;
    settings.facility_settings = framework::Json::object();
    settings.facility_settings["updater"] = framework::Json{{"endpoints", framework::Json::array({argv[1]})},
                                                            {"pubkey", argv[2]},
                                                            {"requireSignedVersion", true}};
    settings.options.ca_file = argv[3];
    settings.options.installer_parent = std::string(argv[4]);

    Result<void> done = update::install_launcher_update(app, settings);
    print_line("returned: " + (done ? std::string("success") : done.error()));
    return 3;
}
