// The launcher's own command table answering `launcher_status`, `set_launch_at_startup` and `play_game`
// from the per-user folders, as the page calls them, and the page tests' status fixtures checked against
// the launcher's writer.

#include "framework/testing.hpp"
#include "install/game.hpp"
#include "main/command_bodies.hpp"
#include "main/dispatch.hpp"
#include "main/launch_at_startup.hpp"
#include "status_fixtures.hpp"
#include "support/files.hpp"
#include "support/install_builds.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace ulvenard {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using framework::RecordedReply;
using install::testing::activated;
using install::testing::BuildLocation;
using install::testing::complete_files;
using install::testing::version;

// Points one XDG variable elsewhere for the life of the object.
class ScopedVariable {
public:
    // Keeps the earlier value so the destructor can restore it. A variable that was unset is unset
    // again rather than left empty.
    ScopedVariable(const char* name, const fs::path& value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    // Copies are forbidden so that only one object restores the variable.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class StatusCommands : public ::testing::Test {
protected:
    // `ui` is declared before `app` and `replies`, so it exists when they take it. The game is
    // handed to `app.manage` before any call.
    StatusCommands()
        : app(framework::AppHandle::create({"com.ulvenard.launcher", "0.4.3-alpha"}, ui.poster())),
          replies(&ui) {
        app.manage(game);
    }
    // Waits for the runtime to go idle, then passes once through the UI thread, before the members
    // are destroyed in reverse declaration order.
    ~StatusCommands() override {
        app.runtime().wait_idle();
        ui.run([] {});
    }

    // Delivers the call on the UI thread, as the bridge does, and waits for its answer.
    RecordedReply call(const std::string& name, Json args) {
        // The tag carries the reply count, so with two replies recorded, a `play_game` call gets
        // `play_game#2`. Tags stay distinct while each call is answered before the next one
        // starts.
        std::size_t before = replies.count();
        std::string tag = name + "#" + std::to_string(before);
        ui.run([&] {
            framework::CommandCall call = replies.call(name, std::move(args), tag);
            EXPECT_TRUE(main::dispatch_command(bodies, app, call));
            // Overwrites the call right after dispatch, still on the UI thread, so a command that
            // answers later works without this object staying as it was.
            call = framework::CommandCall("moved-from", nullptr, nullptr);
        });
        // Waits for one more reply than before, then picks this call's reply by its tag.
        EXPECT_TRUE(replies.wait_for(before + 1));
        return replies.reply(tag);
    }

    Json status() {
        RecordedReply reply = call("launcher_status", Json::object());
        EXPECT_TRUE(reply.reply.ok) << reply.reply.value.dump();
        EXPECT_TRUE(reply.on_ui_thread);
        return reply.reply.value;
    }

    BuildLocation at;
    // Both variables are set after `at`, whose base they use, and before `app` and the command
    // bodies are made.
    ScopedVariable data_home{"XDG_DATA_HOME", at.base() / "data"};
    ScopedVariable config_home{"XDG_CONFIG_HOME", at.base() / "config"};
    fs::path entry = at.base() / "config" / "autostart" / "com.ulvenard.launcher.desktop";
    framework::UiThread ui;
    std::shared_ptr<install::Game> game = std::make_shared<install::Game>();
    framework::AppHandle app;
    framework::ReplyRecorder replies;
    main::CommandBodies bodies = main::launcher_command_bodies();
};

TEST_F(StatusCommands, StatusOfAFirstStartAndTheSignInSetting) {
    Json expected = {
        {"source", nullptr},
        {"archive", nullptr},
        {"download_catalog", nullptr},
        {"download_id", nullptr},
        {"official_downloads", true},
        {"launcher_version", "0.4.3-alpha"},
        {"launch_at_startup", false},
        {"version", nullptr},
        {"parent", (at.base() / "data" / "com.ulvenard.launcher" / "Games").string()},
        {"installed_versions", Json::array()},
        {"play_target", nullptr},
        {"build", nullptr},
        {"problem", nullptr},
        {"running", false},
    };
    EXPECT_EQ(status(), expected);

    RecordedReply on = call("set_launch_at_startup", Json{{"enabled", true}});
    ASSERT_TRUE(on.reply.ok) << on.reply.value.dump();
    EXPECT_EQ(on.reply.value, true);
    EXPECT_TRUE(on.on_ui_thread);
    EXPECT_EQ(status().at("launch_at_startup"), true);
    EXPECT_NE(testing::read_bytes(entry).find("\nExec=\""), std::string::npos);

    // An argument that cannot be read leaves the entry alone.
    RecordedReply wrong = call("set_launch_at_startup", Json{{"enabled", "no"}});
    EXPECT_FALSE(wrong.reply.ok);
    EXPECT_TRUE(fs::exists(entry));

    // A second "off", with no entry left, still succeeds and answers false.
    for (int twice = 0; twice < 2; ++twice) {
        RecordedReply off = call("set_launch_at_startup", Json{{"enabled", false}});
        ASSERT_TRUE(off.reply.ok) << off.reply.value.dump();
        EXPECT_EQ(off.reply.value, false);
    }
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(status().at("launch_at_startup"), false);

    // An entry that cannot be read hides the setting; the status itself still answers.
    fs::create_directories(entry);
    EXPECT_EQ(status().at("launch_at_startup"), nullptr);
    RecordedReply blocked = call("set_launch_at_startup", Json{{"enabled", true}});
    EXPECT_FALSE(blocked.reply.ok);
    EXPECT_TRUE(blocked.reply.value.get<std::string>().starts_with(main::LAUNCH_AT_STARTUP_FAILED));
}

TEST_F(StatusCommands, AnUnreadableRecordIsTheStatusError) {
    // A record holding only `versions` cannot be read, so the whole status fails.
    install::testing::write_bytes(at.record(), "{\"versions\": {}}");
    RecordedReply reply = call("launcher_status", Json::object());
    ASSERT_FALSE(reply.reply.ok);
    EXPECT_TRUE(reply.reply.value.get<std::string>().starts_with(install::RECORD_READ_FAILED))
        << reply.reply.value.dump();
}

TEST_F(StatusCommands, PlayStartsTheGameAndTheStatusFollowsIt) {
    // The stand-in game runs until its standard input, inherited from the launcher, reaches its end.
    install::Installed current =
        at.make_build("0.8.0", version("0.8.0"), std::string(install::OFFICIAL_SOURCE),
                      complete_files("#!/bin/sh\nexec /bin/sh -c 'read line'\n"));
    at.save(activated({current}));
    ASSERT_EQ(at.record(), at.base() / "data" / "com.ulvenard.launcher" / "install.json");
    platform::OsResult<platform::Pipe> input = platform::make_pipe();
    ASSERT_TRUE(input);
    // A close-on-exec copy of fd 0 at 3 or above lets stdin be restored after the game inherits
    // the pipe's read end as its fd 0.
    platform::UniqueFd saved_stdin(::fcntl(0, F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(saved_stdin);

    EXPECT_EQ(status().at("running"), false);
    ASSERT_EQ(::dup2(input->read.get(), 0), 0);
    RecordedReply played = call("play_game", Json{{"build", current.build.string() + "/"}});
    ::dup2(saved_stdin.get(), 0);
    // After this, only the game holds the read end. Closing the write end later gives the game
    // end-of-file, and it exits.
    input->read.reset();
    ASSERT_TRUE(played.reply.ok) << played.reply.value.dump();
    EXPECT_EQ(played.reply.value, nullptr);
    EXPECT_EQ(status().at("running"), true);

    // The refusal comes while the game runs, even when no build is named.
    RecordedReply again = call("play_game", Json::object());
    ASSERT_FALSE(again.reply.ok);
    EXPECT_EQ(again.reply.value, install::ALREADY_RUNNING);

    // The pidfd is duplicated inside the slot's callback, so the test owns a descriptor that
    // becomes readable once the game has ended.
    Result<int> pidfd = game->with_game_process(
        [](std::optional<platform::Child>& slot) -> Result<int> { return ::dup(slot->pidfd()); });
    ASSERT_TRUE(pidfd);
    platform::UniqueFd ended_fd(*pidfd);
    input->write.reset();
    pollfd ended{ended_fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, -1), 1);
    EXPECT_EQ(status().at("running"), false);
}

TEST(PageFixtures, AreWhatTheLauncherWrites) {
    for (const auto& fixture : status_fixtures::page_fixtures()) {
        SCOPED_TRACE(fixture.name);
        // Each fixture file must match the writer's text byte for byte.
        fs::path file = fs::path(ULVENARD_PAGE_FIXTURES) / (fixture.name + ".json");
        // Regenerate with: <build>/bin/status_fixtures tests/page/fixtures
        EXPECT_EQ(testing::read_bytes(file), status_fixtures::fixture_text(fixture.status));
    }
}

} // namespace
} // namespace ulvenard
