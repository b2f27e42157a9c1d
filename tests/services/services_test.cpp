// The stand-in services checked with the launcher's own code: the release catalog fetched by curl and
// verified against the stand-in release key, its releases installed in full and through the patch by the
// stand-in patch tool, the launcher-update manifest and installer verified by the self-update, every
// request of the launcher's Friends client answered with a signed-in token from the real sign-in helper,
// and the program itself started, serving and stopped.

#include "core/temp.hpp"
#include "download_service.hpp"
#include "friends_world.hpp"
#include "install/game.hpp"
#include "install/record.hpp"
#include "install/verify.hpp"
#include "official/catalogs.hpp"
#include "official/install_release.hpp"
#include "platform/fd.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "services_program.hpp"
#include "social/friends_request.hpp"
#include "social/presence.hpp"
#include "social/social.hpp"
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace ulvenard::stand_in {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string EOS_SETTINGS =
    "[eos]\nproduct_id=\"p\"\nsandbox_id=\"s\"\ndeployment_id=\"d\"\nclient_id=\"c\"\n"
    "client_secret=\"x\"\n";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process whose standard output the test reads as it comes, ended by SIGTERM.
class ReadChild {
public:
    explicit ReadChild(platform::SpawnOptions options) {
        options.stdin_mode = platform::Stdio::Null;
        options.stdout_mode = platform::Stdio::Pipe;
        auto child = platform::Child::spawn(options);
        if (!child)
            throw std::runtime_error(options.program.string() + " did not start: " + child.error().text());
        m_child.emplace(std::move(*child));
        m_out = m_child->take_stdout();
    }

    // Everything written up to and including `marker`, or what came before the output ended.
    std::string read_until(std::string_view marker) {
        char buffer[4096];
        while (m_text.find(marker) == std::string::npos) {
            const ssize_t got = ::read(m_out.get(), buffer, sizeof buffer);
            if (got <= 0)
                return m_text;
            m_text.append(buffer, static_cast<std::size_t>(got));
        }
        return m_text.substr(0, m_text.find(marker) + marker.size());
    }

    // The exit code after SIGTERM; none when a signal ended it or it was still running after 30 s.
    std::optional<int> end() {
        if (::kill(m_child->pid(), SIGTERM) != 0)
            return std::nullopt;
        auto ended = m_child->wait_for(std::chrono::seconds(30));
        if (!ended || !*ended)
            return std::nullopt;
        return (*ended)->code;
    }

private:
    std::optional<platform::Child> m_child;
    platform::UniqueFd m_out;
    std::string m_text;
};

// One set of keys, made by the same script a stand-in build runs, and the two services over them for the
// whole test program: making the releases takes a moment.
class StandInWorld {
public:
    StandInWorld() {
        const fs::path keys_folder = m_folder.path() / "keys";
        platform::SpawnOptions script;
        script.program = CMAKE_TOOL;
        script.arguments = {"-DFOLDER=" + keys_folder.string(), "-P", STAND_IN_KEYS_SCRIPT};
        script.stdin_mode = platform::Stdio::Null;
        script.stdout_mode = platform::Stdio::Null;
        auto made = platform::Child::spawn(script);
        if (!made)
            throw std::runtime_error("cmake did not start: " + made.error().text());
        auto ended = made->wait();
        if (!ended || !ended->success())
            throw std::runtime_error("the stand-in keys script failed");
        auto read = read_stand_in_keys(keys_folder);
        if (!read)
            throw std::runtime_error(read.error());
        keys = *read;
        certificate = testing::issue_test_certificate(keys.authority(), m_folder.path());
        downloads = make_downloads("releases", "0.4.3-alpha");
        friends = std::make_unique<FriendsWorld>(certificate);
        if (!downloads->start(0) || !friends->start(0))
            throw std::runtime_error("the stand-in services did not start");
    }

    std::unique_ptr<DownloadService> make_downloads(const std::string& name,
                                                    const std::string& launcher_version) {
        DownloadServiceOptions options{STAND_IN_BUTLER,
                                       STAND_IN_GAME,
                                       official::built_in_catalog_settings().signed_prefix,
                                       launcher_version,
                                       m_folder.path() / (name + "-installer-report"),
                                       0};
        auto service = DownloadService::make(keys, certificate, m_folder.path() / name, options);
        if (!service)
            throw std::runtime_error(service.error());
        return std::move(*service);
    }

    fs::path folder() const { return m_folder.path(); }

    official::OfficialCatalogSettings catalog_settings() const {
        return {downloads->origin(), keys.release_key, official::built_in_catalog_settings().signed_prefix};
    }
    install::Downloader downloader() const {
        return install::Downloader(fs::path(install::SYSTEM_CURL), keys.authority().certificate);
    }

private:
    TempFolder m_folder = TempFolder::create(platform::temp_folder(), "stand-in-services-test-").value();

public:
    StandInKeys keys;
    testing::TestCertificate certificate;
    std::unique_ptr<DownloadService> downloads;
    std::unique_ptr<FriendsWorld> friends;
};

class StandInServices : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        platform::ignore_sigpipe();
        s_world = new StandInWorld();
    }
    static void TearDownTestSuite() {
        delete s_world;
        s_world = nullptr;
    }

protected:
    StandInWorld& world() const { return *s_world; }

private:
    static inline StandInWorld* s_world = nullptr;
};

TEST_F(StandInServices, CatalogVerifiesWithTheLaunchersCheckAndOffersThreeReleasesNewestFirst) {
    official::ReleaseCatalogs catalogs(world().catalog_settings(), world().downloader(), world().folder());
    auto listed = catalogs.list_downloads(std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> versions;
    for (const auto& release : *listed)
        versions.push_back(release.version);
    EXPECT_EQ(versions, (std::vector<std::string>{"0.8.0-alpha", "0.7.3-alpha", "0.7.2-alpha"}));

    auto releases = catalogs.fetch_official_catalog();
    ASSERT_TRUE(releases) << releases.error();
    ASSERT_TRUE((*releases)[0].delta);
    EXPECT_EQ((*releases)[0].delta->from.text(), "0.7.3-alpha");
    EXPECT_FALSE((*releases)[1].delta);

    // The check is a real one: another key refuses the same catalog, and without the stand-in authority
    // curl refuses the service.
    auto settings = world().catalog_settings();
    settings.verification_key = std::string(64, '7');
    EXPECT_FALSE(official::ReleaseCatalogs(settings, world().downloader(), world().folder())
                     .list_downloads(std::nullopt));
    auto untrusted = official::ReleaseCatalogs(
                         world().catalog_settings(),
                         install::Downloader(fs::path(install::SYSTEM_CURL), std::nullopt), world().folder())
                         .list_downloads(std::nullopt);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error(), install::OFFICIAL_DOWNLOAD_FAILED);
}

TEST_F(StandInServices, ReleasesInstallInFullAndTheNewestThroughThePatch) {
    official::ReleaseCatalogs catalogs(world().catalog_settings(), world().downloader(), world().folder());
    TempFolder root = TempFolder::create(world().folder(), "install-").value();
    const fs::path location = root.path() / "Games";
    const fs::path record = root.path() / "install.json";
    fs::create_directories(location);
    install::Game game;
    const official::CommandPaths paths{[] { return Result<fs::path>(fs::path(STAND_IN_BUTLER)); },
                                       [&] { return Result<fs::path>(record); }};
    std::uint64_t reported = 0;
    const install::ProgressSink progress = [&](const install::DownloadProgress& report) {
        reported = std::max(reported, report.bytes);
    };
    auto install = [&](const char* version) {
        return official::download_release(
            game, catalogs, world().downloader(), paths, progress,
            {std::nullopt, core::Version::parse(version).value(), location, false});
    };

    struct Case {
        const char* version;
        install::InstallMethod method;
    };
    for (const Case& c : {Case{"0.7.3-alpha", install::InstallMethod::Download},
                          Case{"0.8.0-alpha", install::InstallMethod::DownloadPatch}}) {
        SCOPED_TRACE(c.version);
        auto outcome = install(c.version);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->method, c.method);
        auto library = install::read_library(record);
        ASSERT_TRUE(library) << library.error();
        ASSERT_TRUE(library->current);
        EXPECT_TRUE(install::verify_installation(*library->current, install::WithHashes::Yes));
        // The stand-in game reads its version from the pack file.
        EXPECT_EQ(read_text(library->current->build / "Ulvenard.pck"),
                  "Ulvenard stand-in pack\nversion " + std::string(c.version) + "\n");
    }
    EXPECT_GT(reported, 0u);

    // The patch tool kept the game executable, and the game, without a display, says which one it is.
    auto library = install::read_library(record);
    ASSERT_TRUE(library && library->current);
    platform::SpawnOptions options;
    options.program = library->current->build / "Ulvenard.exe";
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    ReadChild game_process(options);
    EXPECT_EQ(game_process.read_until("\n"),
              "Ulvenard 0.8.0-alpha is running without a display; end it with SIGTERM.\n");
    EXPECT_EQ(game_process.end(), 0);
}

TEST_F(StandInServices, UpdateManifestOffersNothingNewerUnlessToldAndItsInstallerVerifies) {
    auto offering = world().make_downloads("offering", OFFERED_LAUNCHER_VERSION);
    ASSERT_TRUE(offering->start(0));
    auto check = [&](const DownloadService& service) {
        const Json entry{{"endpoints", Json::array({service.origin() + "windows-x64/launcher-update.json"})},
                         {"pubkey", world().keys.update_pubkey},
                         {"requireSignedVersion", true}};
        update::UpdaterOptions options;
        options.ca_file = world().keys.authority().certificate;
        auto updater = update::Updater::create(entry, core::Version::parse("0.4.3-alpha").value(),
                                               std::chrono::seconds(10), options);
        if (!updater)
            throw std::runtime_error(updater.error());
        return updater->check();
    };

    auto nothing = check(*world().downloads);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(*nothing);

    auto offered = check(*offering);
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(*offered);
    EXPECT_EQ((*offered)->version().text(), OFFERED_LAUNCHER_VERSION);
    auto installer = (*offered)->download([](std::uint64_t, std::optional<std::uint64_t>) {}, [] {});
    ASSERT_TRUE(installer) << installer.error();
    std::ifstream program(installer->program(), std::ios::binary);
    std::string first_line;
    std::getline(program, first_line);
    EXPECT_EQ(first_line, "#!/bin/sh");
}

// The launcher's Friends client as the launcher builds it, signing in through the real helper under the
// scenario the services write.
class StandInFriends : public StandInServices {
protected:
    void SetUp() override {
        m_scenario = world().folder() / "sdk-scenario.json";
        std::ofstream(m_scenario) << sdk_scenario();
        ::setenv("ULVENARD_SDK_SCENARIO", m_scenario.c_str(), 1);
        auto social = social::create_social_state(social::SocialSettings{
            world().friends->base(),
            social::HttpClientSettings{std::chrono::milliseconds(9000), world().keys.authority().certificate},
            social::SignInSettings{EOS_SETTINGS, fs::path(SIGN_IN_HELPER), social::SIGN_IN_TIMEOUT, {}}});
        ASSERT_TRUE(social) << social.error();
        m_social = std::move(*social);
    }
    void TearDown() override { ::unsetenv("ULVENARD_SDK_SCENARIO"); }

    Result<Json> request(const Json& action) { return social::friends_request(*m_social, action); }

    fs::path m_scenario;
    std::shared_ptr<social::Social> m_social;
};

std::vector<std::string> names(const Json& players) {
    std::vector<std::string> found;
    for (const auto& player : players)
        found.push_back(player.value("name", ""));
    return found;
}

TEST_F(StandInFriends, AnswersEveryRequestOfTheLauncherInTurn) {
    const std::string maren(32, '1');
    const std::string kasimir(32, '4');
    const std::string runa(32, '5');
    const std::string jonas(32, '7');
    std::uint64_t sent_id = 0;

    // The world changes as it is asked, so the cases run in this order.
    struct Case {
        std::string name;
        Json action;
        std::function<void(const Json&)> check; // null: the call must fail with `error`
        std::string error = "";
    };
    const std::vector<Case> cases = {
        {"the first snapshot makes the default profile",
         {{"op", "snapshot"}},
         [](const Json& reply) {
             ASSERT_TRUE(reply["profile"].is_object());
             EXPECT_EQ(names(reply["social"]["friends"]),
                       (std::vector<std::string>{"Maren Holt", "Tobias Lind", "Ilse Brandt"}));
             EXPECT_EQ(names(reply["social"]["requests"]),
                       (std::vector<std::string>{"Kasimir Vogt", "Runa Berg"}));
             EXPECT_EQ(reply["social"]["requests"][0]["state"], "incoming");
             EXPECT_EQ(reply["social"]["requests"][1]["state"], "outgoing");
             EXPECT_FALSE(reply["social"]["catalog"].empty());
         }},
        {"a profile by friend code with a hyphen, in lower case",
         {{"op", "profile"}, {"target", "marn-4hlt"}},
         [](const Json& reply) {
             EXPECT_EQ(reply["detail"]["name"], "Maren Holt");
             EXPECT_EQ(reply["detail"]["cosmetics"]["title"]["name"], "Wanderer");
             EXPECT_TRUE(reply["detail"]["stats"].is_object());
         }},
        {"a profile by identity whose statistics are for friends only",
         {{"op", "profile"}, {"target", jonas}},
         [](const Json& reply) {
             EXPECT_EQ(reply["detail"]["stats_visible"], false);
             EXPECT_FALSE(reply["detail"].contains("stats"));
         }},
        {"a search by part of a name",
         {{"op", "search"}, {"query", "ma"}},
         [](const Json& reply) {
             EXPECT_EQ(names(reply["matches"]), (std::vector<std::string>{"Maren Holt"}));
         }},
        {"a friend request by code",
         {{"op", "add"}, {"code", "EDDA-6FLK"}},
         [](const Json& reply) { EXPECT_EQ(reply["message"], "Friend request sent to Edda Falk."); }},
        {"a code nobody has",
         {{"op", "add"}, {"code", "ZZZZ2222"}},
         nullptr,
         "No player has that friend code."},
        {"accepting the incoming request",
         {{"op", "respond"}, {"id", kasimir}, {"accept", true}},
         [](const Json& reply) {
             EXPECT_EQ(names(reply["entries"]), (std::vector<std::string>{"Runa Berg", "Edda Falk"}));
         }},
        {"cancelling a sent request",
         {{"op", "respond"}, {"id", runa}, {"accept", false}},
         [](const Json& reply) {
             EXPECT_EQ(names(reply["entries"]), (std::vector<std::string>{"Edda Falk"}));
         }},
        {"profile settings with unlocked cosmetics",
         {{"op", "settings"},
          {"settings",
           {{"name", "Skylar"},
            {"avatar", "moon"},
            {"title", "title-wanderer"},
            {"badge", ""},
            {"icon_border", "border-ice"},
            {"profile_border", ""},
            {"activity_audience", "friends"},
            {"stats_audience", "public"}}}},
         [](const Json& reply) {
             const Json& self = reply["social"]["self"];
             EXPECT_EQ(self["name"], "Skylar");
             EXPECT_EQ(self["cosmetics"]["title"]["name"], "Wanderer");
             EXPECT_EQ(self["selected"]["icon_border"], "border-ice");
             EXPECT_EQ(self["preferences"]["activity_audience"], "friends");
         }},
        {"a cosmetic not yet unlocked",
         {{"op", "settings"},
          {"settings", {{"name", "Skylar"}, {"avatar", "moon"}, {"title", "title-starwalker"}}}},
         nullptr,
         "That cosmetic is not unlocked yet."},
        {"notifications count the unread messages",
         {{"op", "notifications"}},
         [&](const Json& reply) {
             EXPECT_EQ(reply["unread"], (Json{{maren, 2}}));
             EXPECT_EQ(reply["incoming"], 0);
         }},
        {"the conversation so far",
         {{"op", "messages"}, {"id", maren}},
         [](const Json& reply) {
             ASSERT_EQ(reply["messages"].size(), 2u);
             EXPECT_EQ(reply["more"], false);
         }},
        {"a message sent",
         {{"op", "send"}, {"id", maren}, {"body", "On my way"}, {"nonce", "0f0e"}},
         [&](const Json& reply) {
             EXPECT_EQ(reply["message"]["body"], "On my way");
             sent_id = reply["message"]["id"].get<std::uint64_t>();
             // The two earlier messages are 100 and 101; the next case asks after this one.
             EXPECT_EQ(sent_id, 102u);
         }},
        {"the same nonce again stores nothing new",
         {{"op", "send"}, {"id", maren}, {"body", "On my way"}, {"nonce", "0f0e"}},
         [&](const Json& reply) { EXPECT_EQ(reply["message"]["id"], sent_id); }},
        {"the friend's answer comes after it",
         {{"op", "messages"}, {"id", maren}, {"after", 102}},
         [&](const Json& reply) {
             ASSERT_EQ(reply["messages"].size(), 1u);
             EXPECT_EQ(reply["messages"][0]["sender"], maren);
         }},
        {"older messages before one",
         {{"op", "messages"}, {"id", maren}, {"before", 101}},
         [](const Json& reply) { EXPECT_EQ(reply["messages"].size(), 1u); }},
        {"a read mark", {{"op", "read"}, {"id", maren}, {"through", 200}}, [](const Json&) {}},
        {"nothing unread after it",
         {{"op", "notifications"}},
         [](const Json& reply) { EXPECT_EQ(reply["unread"], Json::object()); }},
        {"messages to someone who is not a friend",
         {{"op", "messages"}, {"id", jonas}},
         nullptr,
         "You can only message your friends."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Json> reply = request(c.action);
        if (c.check) {
            ASSERT_TRUE(reply) << reply.error();
            c.check(*reply);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), c.error);
        }
    }
    // The presence report goes through too, now that there is a profile.
    EXPECT_TRUE(social::report_presence(*m_social));
}

TEST_F(StandInServices, TheProgramServesUntilSigtermAndThenRemovesWhatItMade) {
    // Free ports: the build's own may be held by the services scripts/run started from a stand-in build.
    ServicesProgram services(STAND_IN_SERVICES, {"--keys", world().keys.folder.string(), "--downloads-port",
                                                 "0", "--friends-port", "0"});
    EXPECT_EQ(services.value("authority"), world().keys.authority().certificate.string());
    const fs::path scenario = services.value("sdk-scenario");
    EXPECT_EQ(read_text(scenario), sdk_scenario());
    // Another account's launcher signs in under it: every account may read it, nobody else may change it.
    for (const auto& [path, mode] : {std::pair{scenario.parent_path(), 0755u}, std::pair{scenario, 0644u}}) {
        SCOPED_TRACE(path.string());
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
    }

    official::OfficialCatalogSettings settings{services.value("downloads"), world().keys.release_key,
                                               official::built_in_catalog_settings().signed_prefix};
    auto listed = official::ReleaseCatalogs(settings, world().downloader(), world().folder())
                      .list_downloads(std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 3u);

    EXPECT_EQ(services.end(), 0);
    EXPECT_FALSE(fs::exists(scenario.parent_path()));
}

TEST_F(StandInServices, TheProgramRefusesAPortAnotherCopyServesOn) {
    ServicesProgram first(STAND_IN_SERVICES, {"--keys", world().keys.folder.string(), "--downloads-port", "0",
                                              "--friends-port", "0"});
    const std::string origin = first.value("downloads");
    const std::string port = origin.substr(origin.rfind(':') + 1, origin.size() - origin.rfind(':') - 2);

    platform::SpawnOptions options;
    options.program = STAND_IN_SERVICES;
    options.arguments = {"--keys", world().keys.folder.string(), "--downloads-port", port, "--friends-port",
                         "0"};
    options.stdin_mode = platform::Stdio::Null;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    auto second = platform::Child::spawn(options);
    ASSERT_TRUE(second) << second.error().text();
    platform::CommunicateOptions reading;
    reading.deadline = std::chrono::steady_clock::now() + ServicesProgram::END_LIMIT;
    auto ended = second->communicate(reading);
    ASSERT_TRUE(ended && ended->status) << "the second copy served on port " << port;
    EXPECT_EQ(ended->status->code, 2);
    EXPECT_EQ(ended->out, "");
    EXPECT_EQ(ended->err, "ulvenard-stand-in-services: port " + port +
                              " of the download service is taken: is another copy running?\n");
    EXPECT_EQ(first.end(), 0);
}

} // namespace
} // namespace ulvenard::stand_in
