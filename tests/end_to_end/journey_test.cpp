// The player's whole journey through the real window of a test build that talks to the local stand-in
// services: the page's own controls are clicked, and after each step the test reads what the page shows,
// what is on disk and what install.json holds. Each step leaves a screenshot in the build folder.

#include "core/result.hpp"
#include "install/in_use.hpp"
#include "player.hpp"
#include "services/friends_world.hpp"
#include "services/services_program.hpp"
#include "support/first_frames.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace ulvenard::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string CHOOSE_LOCATION = "Choose the folder for new Ulvenard installations";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Json read_record(const TestHome& home) {
    return Json::parse(read_text(home.install_record()), nullptr, false);
}

// The entry of `versions` recorded for `version`, rolling or not; null when there is none.
Json recorded(const Json& record, const std::string& version, bool rolling) {
    if (!record.is_object() || !record.contains("versions")) {
        return nullptr;
    }
    for (const Json& entry : record["versions"]) {
        if (entry.value("version", Json()) == version && entry.value("rolling", false) == rolling) {
            return entry;
        }
    }
    return nullptr;
}

fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
}

// The processes this user can see whose working folder is `folder`: how a game started there is found.
std::vector<pid_t> processes_in(const fs::path& folder) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code gone;
        fs::path cwd = fs::read_symlink(entry.path() / "cwd", gone);
        if (!gone && cwd == folder) {
            found.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return found;
}

// Waits (on the system, not on the page) until `check` holds, within the safety limit.
template <typename Check> bool eventually(Check check) {
    auto end = std::chrono::steady_clock::now() + SAFETY_LIMIT;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// What the Friends stand-in holds at `path`, asked as the signed-in player over its own HTTPS; null when it
// did not answer with JSON.
Json stand_in_friends(const stand_in::ServicesProgram& services, const std::string& path) {
    httplib::Client client(services.value("friends"));
    client.set_ca_cert_path(services.value("authority"));
    client.enable_server_certificate_verification(true);
    httplib::Result reply =
        client.Get(path, {{"Authorization", "Bearer " + std::string(stand_in::FRIENDS_TOKEN)}});
    if (!reply || reply->status != 200) {
        return nullptr;
    }
    return Json::parse(reply->body, nullptr, false);
}

// A field of the profile edit form as the stand-in's profile of the signed-in player holds it.
std::string held_field(const Json& profile, const std::string& field) {
    const std::string place = field == "name" || field == "avatar" ? "/"
                              : field.ends_with("_audience")       ? "/preferences/"
                                                                   : "/selected/";
    return profile.is_object() ? profile.value(Json::json_pointer(place + field), std::string()) : "";
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the end-to-end journey needs a display";
        m_location = fs::canonical(m_home.path()) / "Games";
        fs::create_directories(m_location);
    }

    // A stand-in game outlives the launcher on purpose, so one left running by a step that failed would
    // stay on the shared test display, where later window tests would find its window. Every process
    // started from this test's install location ends with the test.
    void TearDown() override {
        if (m_location.empty()) {
            return;
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::optional<pid_t> pid = install::process_using_folder(m_location)) {
            ::kill(*pid, SIGKILL);
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "process " << *pid << " of the install location would not end";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::vector<std::string> environment(const stand_in::ServicesProgram& services) const {
        std::vector<std::string> environment = m_home.environment();
        // The folder picker stays in the launcher's own process, where the display can reach it, and
        // remembers nothing outside the test's home.
        environment.push_back("GTK_USE_PORTAL=0");
        environment.push_back("GSETTINGS_BACKEND=memory");
        // The stand-in SDK beside the sign-in helper signs in under the services' scenario.
        environment.push_back("ULVENARD_SDK_SCENARIO=" + services.value("sdk-scenario"));
        return environment;
    }

    std::unique_ptr<PageDriverClient> start(const stand_in::ServicesProgram& services) {
        return std::make_unique<PageDriverClient>(
            DriverStart{ULVENARD_END_TO_END_LAUNCHER, {}, environment(services)});
    }

    fs::path screenshots() const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return fs::path(ULVENARD_END_TO_END_SCREENSHOTS) / info->name();
    }

    TestHome m_home{"end-to-end-home-"};
    fs::path m_location;
};

// The page has its status and its start-up action has ended: Settings needs a status, the install
// location's button is disabled while an action runs.
constexpr const char* STARTED = "!document.querySelector('#open-settings').disabled && "
                                "!document.querySelector('#choose-destination').disabled";

constexpr const char* NEWEST = "0.8.0-alpha";
constexpr const char* OLDER = "0.7.3-alpha";

// The bar as the page drew it for each progress event: the page's own listener runs first, this one
// after it, so each sample is what the player saw for that event.
constexpr std::string_view WATCH_THE_BAR =
    "window.__bar = []; await window.ulvenardBridge.listen('download-progress', (e) => { "
    "const bar = document.querySelector('#download-progress'); "
    "window.__bar.push({label: e.payload.label, bytes: e.payload.bytes, total: e.payload.total, value: "
    "bar.value, max: bar.max, "
    "shown: !document.querySelector('#download-status').hidden}); }); return true";

TEST_F(EndToEnd, InstallPlaySwitchRepairUninstallAndStartAgain) {
    stand_in::ServicesProgram services(ULVENARD_END_TO_END_SERVICES);
    std::unique_ptr<PageDriverClient> launcher = start(services);
    ASSERT_TRUE(launcher->wait_ready());
    Player player(*launcher, screenshots());
    player.prepare();

    // 1. First start: Play offers the newest release; the install folder is chosen in Settings.
    ASSERT_EQ(player.wait_for(STARTED), "");
    EXPECT_EQ(player.wait_for_text("#play-target-summary", std::string("Latest release · ") + NEWEST), "");
    EXPECT_EQ(player.text("#primary"), "Update");
    EXPECT_EQ(player.text("#feedback"), "");
    player.screenshot("first-start");
    ASSERT_EQ(player.click("#open-settings"), "");
    ASSERT_EQ(player.click("#choose-destination"), "");
    ASSERT_TRUE(player.choose_folder(CHOOSE_LOCATION, m_location));
    ASSERT_EQ(player.wait_for_text("#destination", m_location.string()), "");
    player.screenshot("install-folder-chosen");
    EXPECT_EQ(read_record(m_home).value("preferred_parent", Json()), m_location.string());
    ASSERT_EQ(player.click("#close-settings"), "");

    // 2. Install the latest release: the real download moves the bar; the outcome; the Play button.
    ASSERT_EQ(player.page(std::string(WATCH_THE_BAR)), "true");
    ASSERT_EQ(player.click("#primary"), "");
    EXPECT_EQ(player.wait_for("!document.querySelector('#download-status').hidden"), "");
    player.screenshot("downloading");
    ASSERT_EQ(player.wait_for_message(std::string(NEWEST) + " is ready to play."), "");
    EXPECT_EQ(player.wait_for_text("#primary", "Play"), "");
    player.screenshot("latest-installed");
    Json bar = player.value("return window.__bar");
    ASSERT_TRUE(bar.is_array() && bar.size() >= 2) << bar.dump();
    bool moved = false;
    for (std::size_t i = 1; i < bar.size(); ++i) {
        // Each file's download counts up; the next step of the install starts its own count.
        if (bar[i]["label"] == bar[i - 1]["label"] && bar[i]["total"] == bar[i - 1]["total"]) {
            EXPECT_GE(bar[i]["bytes"].get<double>(), bar[i - 1]["bytes"].get<double>()) << bar.dump();
        }
        moved = moved || (bar[i]["value"] != bar[i - 1]["value"] && bar[i]["shown"] == true);
    }
    EXPECT_TRUE(moved) << "the bar never moved: " << bar.dump();
    Json record = read_record(m_home);
    Json latest = recorded(record, NEWEST, true);
    ASSERT_TRUE(latest.is_object()) << record.dump();
    const fs::path latest_build = latest["build"].get<std::string>();
    EXPECT_EQ(latest_build.parent_path(), m_location / "Ulvenard");
    EXPECT_TRUE(fs::exists(m_location / "Ulvenard" / ".ulvenard-launcher"));
    EXPECT_EQ(mode_of(latest_build), fs::perms(0755));
    EXPECT_EQ(mode_of(latest_build / "Ulvenard.exe"), fs::perms(0755));

    // 3. Play: the stand-in game runs from its build folder; the page shows it, then returns to Play.
    ASSERT_EQ(player.click("#primary"), "");
    ASSERT_EQ(player.wait_for_text("#primary", "Playing"), "");
    EXPECT_EQ(player.wait_for_message("Ulvenard launched."), "");
    EXPECT_EQ(player.value("return [document.querySelector('#primary').disabled, "
                           "document.querySelector('#play-target-summary').getAttribute('aria-disabled'), "
                           "document.querySelector('#choose-destination').disabled]"),
              Json::parse("[true, \"true\", true]"));
    std::vector<pid_t> game;
    ASSERT_TRUE(eventually([&] { return !(game = processes_in(latest_build)).empty(); }));
    player.screenshot("playing-latest");
    for (pid_t pid : game) {
        ::kill(pid, SIGTERM);
    }
    EXPECT_EQ(player.wait_for_text("#primary", "Play"), "");
    EXPECT_EQ(player.value("return document.querySelector('#primary').disabled"), Json(false));
    player.screenshot("game-ended");

    // 4. An older release beside it from Installations; chosen with the picker; Play starts that build.
    ASSERT_EQ(player.click("#tab-installations"), "");
    ASSERT_EQ(player.click_in_row("#installation-list", OLDER, "Install"), "");
    ASSERT_EQ(player.wait_for_message(std::string(OLDER) + " is ready to play."), "");
    player.screenshot("older-installed");
    record = read_record(m_home);
    Json older = recorded(record, OLDER, false);
    ASSERT_TRUE(older.is_object()) << record.dump();
    fs::path older_build = older["build"].get<std::string>();
    EXPECT_TRUE(fs::exists(latest_build)) << "the latest build went away";
    EXPECT_EQ(mode_of(older_build / "Ulvenard.exe"), fs::perms(0755));
    ASSERT_EQ(player.click("#tab-play"), "");
    ASSERT_EQ(player.pick_version(OLDER), "");
    ASSERT_EQ(player.wait_for_text("#play-target-summary", OLDER), "");
    EXPECT_EQ(read_record(m_home).value("play_target", Json()), older_build.string());
    ASSERT_EQ(player.click("#primary"), "");
    ASSERT_EQ(player.wait_for_text("#primary", "Playing"), "");
    ASSERT_TRUE(eventually([&] { return !(game = processes_in(older_build)).empty(); }));
    EXPECT_TRUE(processes_in(latest_build).empty());
    player.screenshot("playing-older");
    for (pid_t pid : game) {
        ::kill(pid, SIGTERM);
    }
    ASSERT_EQ(player.wait_for_text("#primary", "Play"), "");

    // 5. A deleted file of a build: the page shows the repair state; Repair restores its bytes and mode.
    const std::string bytes = read_text(older_build / "Ulvenard.exe");
    fs::remove(older_build / "Ulvenard.exe");
    // The page reads the status again when the player picks the version once more.
    ASSERT_EQ(player.pick_version("Latest release · " + std::string(NEWEST)), "");
    ASSERT_EQ(player.wait_for_text("#play-target-summary", "Latest release · " + std::string(NEWEST)), "");
    ASSERT_EQ(player.pick_version(OLDER), "");
    ASSERT_EQ(player.wait_for_text("#primary", "Repair"), "");
    EXPECT_EQ(player.text("#play-detail"), "Installation needs repair");
    player.screenshot("needs-repair");
    ASSERT_EQ(player.click("#primary"), "");
    ASSERT_EQ(player.wait_for_message("Repair complete."), "");
    EXPECT_EQ(player.text("#primary"), "Play");
    player.screenshot("repaired");
    record = read_record(m_home);
    older = recorded(record, OLDER, false);
    ASSERT_TRUE(older.is_object()) << record.dump();
    // A repair may rebuild into a new folder; the record names the one in use.
    older_build = older["build"].get<std::string>();
    EXPECT_EQ(read_text(older_build / "Ulvenard.exe"), bytes);
    EXPECT_EQ(mode_of(older_build / "Ulvenard.exe"), fs::perms(0755));

    // 6 and 7. The game started, the window resized, the launcher closed: the game runs on. Started again,
    // the launcher keeps the state, the window's size and the selection, and a second start only brings
    // the first window back. The build of the running game cannot be uninstalled until the game has ended.
    ASSERT_EQ(player.click("#primary"), "");
    ASSERT_EQ(player.wait_for_text("#primary", "Playing"), "");
    ASSERT_TRUE(eventually([&] { return !(game = processes_in(older_build)).empty(); }));
    std::optional<std::string> window =
        run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(launcher->pid()),
                                      "--name", "^Ulvenard Launcher$"});
    ASSERT_TRUE(window && !window->empty());
    ASSERT_TRUE(run_tool("/usr/bin/xdotool",
                         {"windowsize", "--sync", window->substr(0, window->find('\n')), "1100", "820"}));
    ASSERT_EQ(player.wait_for("innerWidth === 1100 && innerHeight === 820"), "");
    EXPECT_EQ(launcher->finish(), 0);
    EXPECT_FALSE(processes_in(older_build).empty()) << "the game ended with the launcher";
    const std::string record_before = read_text(m_home.install_record());

    launcher = start(services);
    ASSERT_TRUE(launcher->wait_ready());
    Player again(*launcher, screenshots() / "after-restart");
    again.prepare();
    ASSERT_EQ(again.wait_for(STARTED), "");
    EXPECT_EQ(again.value("return [innerWidth, innerHeight]"), Json::parse("[1100, 820]"));
    EXPECT_EQ(again.text("#play-target-summary"), OLDER);
    EXPECT_EQ(again.text("#primary"), "Play");
    again.screenshot("started-again");

    window = run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid",
                                           std::to_string(launcher->pid()), "--name", "^Ulvenard Launcher$"});
    ASSERT_TRUE(window && !window->empty());
    const std::string window_id = window->substr(0, window->find('\n'));
    ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"windowminimize", "--sync", window_id}));
    Finished second = run_to_end(DriverStart{ULVENARD_END_TO_END_LAUNCHER, {}, environment(services)});
    ASSERT_TRUE(second.status);
    EXPECT_EQ(second.status->code, 0);
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(eventually([&] {
        std::optional<std::string> active = run_tool("/usr/bin/xdotool", {"getactivewindow"});
        return active && active->substr(0, active->find('\n')) == window_id;
    })) << "the second start did not bring the first window back";
    again.screenshot("second-start-focused");

    ASSERT_EQ(again.click("#tab-installations"), "");
    ASSERT_EQ(again.click_in_row("#installation-list", OLDER, "Uninstall"), "");
    EXPECT_EQ(again.wait_for_text("#uninstall-title", std::string("Uninstall ") + OLDER + "?"), "");
    ASSERT_EQ(again.click("#confirm-uninstall"), "");
    ASSERT_EQ(
        again.wait_for("__player.trimmed(document.querySelector('#feedback')).startsWith("
                       "'Could not remove the game installation. Close any programs using its files.')"),
        "");
    again.screenshot("uninstall-refused");
    EXPECT_TRUE(fs::exists(older_build / "Ulvenard.exe"));
    EXPECT_EQ(read_text(m_home.install_record()), record_before);
    EXPECT_FALSE(processes_in(older_build).empty()) << "the game was stopped";

    for (pid_t pid : processes_in(older_build)) {
        ::kill(pid, SIGTERM);
    }
    ASSERT_TRUE(eventually([&] { return processes_in(older_build).empty(); }));
    ASSERT_EQ(again.click_in_row("#installation-list", OLDER, "Uninstall"), "");
    ASSERT_EQ(again.click("#confirm-uninstall"), "");
    ASSERT_EQ(again.wait_for_message(std::string("Uninstalled ") + OLDER + "."), "");
    again.screenshot("uninstalled");
    EXPECT_FALSE(fs::exists(older_build));
    record = read_record(m_home);
    EXPECT_FALSE(recorded(record, OLDER, false).is_object()) << record.dump();
    EXPECT_TRUE(recorded(record, NEWEST, true).is_object()) << record.dump();
    EXPECT_TRUE(fs::exists(latest_build / "Ulvenard.exe"));
    EXPECT_EQ(launcher->finish(), 0);
}

// `cmake --install` of the stand-in launcher's build into `prefix`: empty, or what went wrong.
std::string install_into(const fs::path& prefix) {
    platform::SpawnOptions options;
    options.program = ULVENARD_CMAKE;
    options.arguments = {"--install", ULVENARD_END_TO_END_BUILD, "--prefix", prefix.string()};
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::Child::spawn(options);
    if (!child) {
        return "cmake did not start: " + child.error().text();
    }
    platform::CommunicateOptions communicate;
    communicate.deadline = std::chrono::steady_clock::now() + SAFETY_LIMIT;
    auto done = child->communicate(communicate);
    if (!done || !done->status || !done->status->success()) {
        return "cmake --install failed: " + (done ? done->out + done->err : std::string("no answer"));
    }
    return "";
}

// The program an application entry starts: its Exec line, which names it alone, in quotes.
fs::path entry_program(const fs::path& entry) {
    std::istringstream lines(read_text(entry));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("Exec=\"") && line.ends_with("\"")) {
            return line.substr(6, line.size() - 7);
        }
    }
    return {};
}

// The visible launcher window of `launcher`, or an error that says why there is none. xdotool's search
// fails outright on an X error when a window goes away while it reads it, as the windows of a launcher that
// just ended or of a web view starting up do, so the search is asked again until the window shows, the
// launcher ends or the time is up.
Result<std::string> launcher_window(platform::Child& launcher) {
    const auto end = std::chrono::steady_clock::now() + SAFETY_LIMIT;
    while (std::chrono::steady_clock::now() < end) {
        std::optional<std::string> found =
            run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(launcher.pid()),
                                          "--name", "^Ulvenard Launcher$"});
        if (found && !found->empty())
            return found->substr(0, found->find('\n'));
        auto ended = launcher.try_wait();
        if (ended && *ended) {
            const platform::ExitStatus& status = **ended;
            return fail(status.code ? "the launcher ended with code " + std::to_string(*status.code)
                                    : "the launcher was ended by signal " +
                                          std::to_string(status.signal.value_or(0)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail("the launcher showed no window");
}

// The centre of the page's Update and Play button in the window, in the window's own pixels, as the test
// build lays the same page out at the same size: the installed launcher has no page driver to ask.
std::optional<std::pair<int, int>> primary_button_centre(Player& player) {
    Json centre = player.value("const r = document.querySelector('#primary').getBoundingClientRect(); "
                               "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]");
    if (!centre.is_array() || centre.size() != 2) {
        return std::nullopt;
    }
    return std::pair<int, int>(centre[0].get<int>(), centre[1].get<int>());
}

// The launcher as a user installs it with `cmake --install` and starts it from the desktop's menu: nothing
// but its own name on the PATH, its helpers and the stand-in patch tool beside it, and a release of the
// stand-in services installed and played by clicking its window.
TEST_F(EndToEnd, InstalledLauncherStartedFromItsMenuEntryInstallsAndPlays) {
    const fs::path prefix = fs::canonical(m_home.path()) / "prefix";
    ASSERT_EQ(install_into(prefix), "");
    std::vector<std::string> in_bin;
    for (const fs::directory_entry& entry : fs::directory_iterator(prefix / "bin")) {
        in_bin.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(in_bin, std::vector<std::string>{"ulvenard-launcher"});
    EXPECT_TRUE(fs::is_symlink(prefix / "bin" / "ulvenard-launcher"));
    for (const char* program : {"ulvenard-launcher", "ulvenard-friends-auth", "butler"}) {
        SCOPED_TRACE(program);
        EXPECT_TRUE(fs::is_regular_file(prefix / "lib" / "ulvenard-launcher" / program));
    }
    const fs::path program =
        entry_program(prefix / "share" / "applications" / "com.ulvenard.launcher.desktop");
    ASSERT_EQ(program, prefix / "bin" / "ulvenard-launcher");

    stand_in::ServicesProgram services(ULVENARD_END_TO_END_SERVICES);
    // Where the buttons are: the test build shows the same page in the same home, and leaves the window's
    // size for the installed launcher to take up.
    std::optional<std::pair<int, int>> button;
    {
        std::unique_ptr<PageDriverClient> measuring = start(services);
        ASSERT_TRUE(measuring->wait_ready());
        Player player(*measuring, screenshots() / "measuring");
        player.prepare();
        ASSERT_EQ(player.wait_for(STARTED), "");
        ASSERT_EQ(player.wait_for_text("#play-target-summary", std::string("Latest release · ") + NEWEST),
                  "");
        button = primary_button_centre(player);
        ASSERT_TRUE(button);
        // The same button once it reads Play: its centre must not have moved off it.
        ASSERT_EQ(player.page("document.querySelector('#primary').textContent = 'Play'; return true"),
                  "true");
        std::optional<std::pair<int, int>> play = primary_button_centre(player);
        ASSERT_TRUE(play);
        EXPECT_LE(std::abs(play->first - button->first), 20) << "the button moves when its text changes";
        EXPECT_EQ(measuring->finish(), 0);
    }

    platform::SpawnOptions options;
    options.program = program;
    options.environment = environment(services);
    options.stdin_mode = platform::Stdio::Null;
    auto launcher = platform::Child::spawn(options);
    ASSERT_TRUE(launcher) << launcher.error().text();
    Result<std::string> found = launcher_window(*launcher);
    ASSERT_TRUE(found) << "installed: " << found.error();
    const std::string window = *found;
    // The button does nothing while it is disabled: until the page has its status and the catalog, and
    // while an action ends. So it is clicked again, a while after each click, until `happened` holds.
    auto click_primary_until = [&](const std::function<bool()>& happened) {
        const auto end = std::chrono::steady_clock::now() + SAFETY_LIMIT;
        while (std::chrono::steady_clock::now() < end) {
            if (!run_tool("/usr/bin/xdotool", {"mousemove", "--window", window, std::to_string(button->first),
                                               std::to_string(button->second), "click", "1"})) {
                return false;
            }
            const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < settle) {
                if (happened()) {
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return false;
    };

    // Update: the download makes the default install location first.
    m_location = m_home.data_folder() / "Games";
    ASSERT_TRUE(click_primary_until([&] { return fs::exists(m_location / "Ulvenard"); }))
        << "clicking Update started no install";
    Json latest;
    ASSERT_TRUE(eventually([&] {
        latest = fs::exists(m_home.install_record()) ? recorded(read_record(m_home), NEWEST, true) : Json();
        return latest.is_object();
    })) << "the installed launcher did not install "
        << NEWEST;
    testing::screenshot(screenshots() / "installed.png");
    const fs::path build = latest["build"].get<std::string>();
    EXPECT_EQ(mode_of(build / "Ulvenard.exe"), fs::perms(0755));

    // Play: the stand-in game runs from the build folder and shows its version.
    std::vector<pid_t> game;
    ASSERT_TRUE(click_primary_until([&] { return !(game = processes_in(build)).empty(); }))
        << "clicking Play started no game";
    EXPECT_TRUE(eventually([&] { return !windows_named(std::string("Ulvenard ") + NEWEST).empty(); }));
    testing::screenshot(screenshots() / "playing.png");
    for (pid_t pid : game) {
        ::kill(pid, SIGTERM);
    }

    ASSERT_TRUE(run_tool("/usr/bin/xdotool",
                         {"windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"}));
    auto ended = launcher->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(SAFETY_LIMIT));
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->code, 0);
}

TEST_F(EndToEnd, FriendsSignedInListSearchRequestMessageAndProfile) {
    stand_in::ServicesProgram services(ULVENARD_END_TO_END_SERVICES);
    std::unique_ptr<PageDriverClient> launcher = start(services);
    ASSERT_TRUE(launcher->wait_ready());
    Player player(*launcher, screenshots());
    player.prepare();

    // 8. Signed in through the sign-in helper and the stand-in SDK: the friend list, a search, a request
    // accepted, a message sent and shown, the own profile edited and read back.
    ASSERT_EQ(player.click("#tab-friends"), "");
    // The first call signs in through the helper, which a loaded machine can keep busy for most of its
    // 28 seconds before the service is asked at all; give it the helper's limit more than once.
    std::string connected;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if ((connected = player.wait_for_text("#friends-status", "Connected to Ulvenard Friends")).empty()) {
            break;
        }
    }
    player.screenshot("friends-tab");
    ASSERT_EQ(connected, "");
    ASSERT_EQ(player.wait_for("document.querySelectorAll('#friends-list .friend-row').length > 0"), "");
    player.screenshot("friends-signed-in");

    ASSERT_EQ(player.fill("#friends-query", "Jonas"), "");
    ASSERT_EQ(player.click("#friends-find"), "");
    ASSERT_EQ(player.wait_for("[...document.querySelectorAll('#friends-matches .friend-name strong')]"
                              ".some((name) => name.textContent === 'Jonas Reed')"),
              "");
    player.screenshot("friends-search");

    ASSERT_EQ(player.click("#friends-view-requests"), "");
    ASSERT_EQ(player.wait_for("[...document.querySelectorAll('#friends-list button')]"
                              ".some((b) => b.textContent === 'Accept')"),
              "");
    const Json accepted = player.value(
        "const row = [...document.querySelectorAll('#friends-list .friend-row')].find((r) => "
        "[...r.querySelectorAll('button')].some((b) => b.textContent === 'Accept')); "
        "const name = row.querySelector('.friend-name strong').textContent; "
        "[...row.querySelectorAll('button')].find((b) => b.textContent === 'Accept').click(); return name");
    ASSERT_TRUE(accepted.is_string());
    ASSERT_EQ(player.wait_for_text("#friends-status", "Friend request accepted."), "");
    ASSERT_EQ(player.click("#friends-view-list"), "");
    ASSERT_EQ(player.wait_for("[...document.querySelectorAll('#friends-list .friend-name strong')]"
                              ".some((name) => name.textContent === " +
                              js_text(accepted.get<std::string>()) + ")"),
              "");
    player.screenshot("friend-accepted");

    ASSERT_EQ(player.click("#friends-list .friend-message-action"), "");
    ASSERT_EQ(player.wait_for("document.querySelector('#friend-messages').open && "
                              "!document.querySelector('#friend-messages-send').disabled"),
              "");
    const std::string message = "See you at the northern base";
    ASSERT_EQ(player.fill("#friend-messages-body", message), "");
    ASSERT_EQ(player.click("#friend-messages-send"), "");
    ASSERT_EQ(player.wait_for("document.querySelector('#friend-messages-log').textContent.includes(" +
                              js_text(message) + ")"),
              "");
    player.screenshot("message-sent");
    ASSERT_EQ(player.click("#friend-messages-close"), "");

    // The own profile: opened from the own card, edited in its dialog, saved, then loaded again from the
    // service. Every field changes from what the launcher's default profile holds (its icon follows the
    // session, so the new one is picked against it); the cosmetics are unlocked ones of the stand-in's
    // catalog.
    const Json before = stand_in_friends(services, "/v1/friends");
    ASSERT_TRUE(before.is_object() && before.contains("profile")) << before.dump();
    const bool was_moon = held_field(before["profile"], "avatar") == "moon";
    struct Setting {
        std::string field;
        std::string value;
    };
    const std::vector<Setting> edited = {
        {"name", "Northern Scout"},       {"avatar", was_moon ? "sun" : "moon"},
        {"title", "title-architect"},     {"badge", "badge-founder"},
        {"icon_border", "border-ice"},    {"profile_border", "border-gold"},
        {"activity_audience", "friends"}, {"stats_audience", "friends"},
    };
    for (const Setting& setting : edited) {
        EXPECT_NE(held_field(before["profile"], setting.field), setting.value)
            << setting.field << ": the edit would change nothing";
    }

    // What the profile dialog shows of the player's own row: name, worn title and badge, borders, icon.
    const std::string shown_profile =
        "const row = document.querySelector('#friend-profile-content .friend-row'); "
        "const icon = row.querySelector('.friend-avatar'); "
        "await __player.until(() => icon.complete, () => 'the icon is still loading'); "
        "return {name: __player.trimmed(row.querySelector('.friend-name strong')), "
        "badges: [...row.querySelectorAll('.friend-badge')].map(__player.trimmed), "
        "profile_border: row.dataset.border, icon_border: icon.dataset.border, "
        "icon: icon.getAttribute('src'), icon_drawn: icon.complete && icon.naturalWidth > 0}";
    const Json expected_profile = {{"name", "Northern Scout"},
                                   {"badges", Json::array({"Architect", "Founder"})},
                                   {"profile_border", "border-gold"},
                                   {"icon_border", "border-ice"},
                                   {"icon", was_moon ? "friends-icons/sun.png" : "moon.png"},
                                   {"icon_drawn", true}};
    const std::string own_profile_loaded = "document.querySelector('#friend-profile').open && "
                                           "document.querySelector('#friend-profile-content .friend-facts')";
    const std::string form_shown = "document.querySelector('#friend-profile-content .friend-profile-form')";
    const std::string form_values = "return Object.fromEntries([...document.querySelector("
                                    "'#friend-profile-content .friend-profile-form').elements]"
                                    ".filter((each) => each.name).map((each) => [each.name, each.value]))";

    ASSERT_EQ(player.click("#friends-self .friend-identity"), "");
    ASSERT_EQ(player.wait_for(own_profile_loaded), "");
    EXPECT_EQ(player.text("#friend-profile-title"), "Player profile");
    player.screenshot("own-profile");
    ASSERT_EQ(player.press("#friend-profile-content", "Edit profile"), "");
    ASSERT_EQ(player.wait_for(form_shown), "");
    EXPECT_EQ(player.text("#friend-profile-title"), "Edit profile");
    for (const Setting& setting : edited) {
        ASSERT_EQ(player.fill("#friend-profile-content [name=" + setting.field + "]", setting.value), "");
    }
    player.screenshot("profile-edited");
    ASSERT_EQ(player.press("#friend-profile-content", "Save profile"), "");
    ASSERT_EQ(player.wait_for_text("#friend-profile-status", "Profile saved."), "");
    EXPECT_EQ(player.text("#friend-profile-title"), "Player profile");
    EXPECT_EQ(player.value(shown_profile), expected_profile);
    EXPECT_EQ(player.text("#friends-self .friend-name strong"), "Northern Scout");
    player.screenshot("profile-saved");

    // Read back: closed, opened again from the own card (a new load from the service), and its edit form
    // offers what was saved.
    ASSERT_EQ(player.click("#friend-profile-close"), "");
    ASSERT_EQ(player.click("#friends-self .friend-identity"), "");
    ASSERT_EQ(player.wait_for(own_profile_loaded), "");
    EXPECT_EQ(player.text("#friend-profile-status"), "");
    EXPECT_EQ(player.value(shown_profile), expected_profile);
    player.screenshot("profile-read-back");
    ASSERT_EQ(player.press("#friend-profile-content", "Edit profile"), "");
    ASSERT_EQ(player.wait_for(form_shown), "");
    Json expected_form = Json::object();
    for (const Setting& setting : edited) {
        expected_form[setting.field] = setting.value;
    }
    EXPECT_EQ(player.value(form_values), expected_form);
    ASSERT_EQ(player.click("#friend-profile-close"), "");

    // And the service holds it.
    const Json after = stand_in_friends(services, "/v1/friends");
    ASSERT_TRUE(after.is_object() && after.contains("profile")) << after.dump();
    for (const Setting& setting : edited) {
        EXPECT_EQ(held_field(after["profile"], setting.field), setting.value) << setting.field;
    }
    EXPECT_EQ(launcher->finish(), 0);
}

// The launcher itself, not its test build, ended by the session: a logout or shutdown (SIGTERM) and a closed
// terminal (SIGHUP) end it as closing its window does. The size the player gave the window is in its
// window-state file, and the presence it reported is withdrawn, as the friends service's own log shows.
TEST_F(EndToEnd, TheLauncherEndedByTheSessionSavesItsWindowAndWithdrawsItsPresence) {
    struct Case {
        const char* name;
        int signal;
        int width;
        int height;
    };
    const std::vector<Case> cases = {{"SIGTERM", SIGTERM, 1111, 777}, {"SIGHUP", SIGHUP, 1033, 701}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code gone;
        fs::remove(m_home.state_file(), gone);
        stand_in::ServicesProgram services(ULVENARD_END_TO_END_SERVICES);
        const fs::path requests = services.value("friends-log");
        auto logged = [&](const std::string& line) {
            std::istringstream lines(read_text(requests));
            for (std::string seen; std::getline(lines, seen);) {
                if (seen == line) {
                    return true;
                }
            }
            return false;
        };
        platform::SpawnOptions options;
        options.program = ULVENARD_END_TO_END_PRODUCTION_LAUNCHER;
        options.environment = environment(services);
        options.stdin_mode = platform::Stdio::Null;
        auto launcher = platform::Child::spawn(options);
        ASSERT_TRUE(launcher) << launcher.error().text();
        Result<std::string> found = launcher_window(*launcher);
        ASSERT_TRUE(found) << found.error();
        const std::string window = *found;
        ASSERT_TRUE(eventually([&] { return logged("PUT /v1/launcher/presence 200"); }))
            << "the launcher reported no presence: " << read_text(requests);
        ASSERT_TRUE(run_tool("/usr/bin/xdotool", {"windowsize", "--sync", window, std::to_string(c.width),
                                                  std::to_string(c.height)}));
        // The window has taken its new size once the page has laid itself out again.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        ASSERT_EQ(::kill(launcher->pid(), c.signal), 0);
        auto ended = launcher->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(SAFETY_LIMIT));
        ASSERT_TRUE(ended && *ended) << "the launcher did not end";
        EXPECT_FALSE((*ended)->signal) << "ended by the signal itself";
        EXPECT_EQ((*ended)->code, 0);
        const Json state = Json::parse(read_text(m_home.state_file()), nullptr, false);
        ASSERT_TRUE(state.is_object() && state.contains("main")) << read_text(m_home.state_file());
        EXPECT_EQ(state["main"].value("width", 0), c.width) << state.dump();
        EXPECT_EQ(state["main"].value("height", 0), c.height) << state.dump();
        EXPECT_TRUE(logged("DELETE /v1/launcher/presence 200")) << read_text(requests);
    }
}

TEST_F(EndToEnd, ANewerLauncherIsInstalledAndTheLauncherEnds) {
    // 9. The manifest offers a newer launcher: the start installs it, the stand-in installer runs, and
    // the launcher ends with exit code 0.
    // Its short run shows the page's dark background from its first frame, never a light one.
    // Before the installer takes over, the page has drawn its download bar: its last event has no total, so
    // the bar is the indeterminate one, striped in two colours of its own.
    stand_in::ServicesProgram services(ULVENARD_END_TO_END_SERVICES, {"--offer-update"});
    FirstFrames frames("Ulvenard Launcher", {0xffffff, 0xf6f5f4});
    FirstFrames bar("Ulvenard Launcher", {0x405477, 0x334568});
    std::unique_ptr<PageDriverClient> launcher = start(services);
    Player player(*launcher, screenshots());
    // Until the page has loaded, or until the update has ended the launcher before it could.
    (void)launcher->wait_for_line("PAGE_LOADED");
    FramesSeen seen = frames.stop();
    std::optional<platform::ExitStatus> ended = launcher->wait_exit();
    FramesSeen bar_seen = bar.stop();
    player.screenshot("launcher-updated");
    EXPECT_GT(seen.frames, 0u) << "the window was never seen";
    EXPECT_EQ(seen.frames_with_colour, 0u) << describe(seen);
    EXPECT_GT(bar_seen.frames_with_colour, 0u) << "the download bar was never drawn: " << describe(bar_seen);
    std::printf("the download bar: %s\n", describe(bar_seen).c_str());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    const fs::path report = services.value("installer-report");
    ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
    EXPECT_TRUE(read_text(report).starts_with("The stand-in launcher installer ran:")) << read_text(report);
}

} // namespace
} // namespace ulvenard::testing
