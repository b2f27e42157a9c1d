/*
 * Tests for the launcher's self-update. They check how download progress is throttled, and how
 * `install_launcher_update` treats settings: unusable settings switch it off quietly, a busy game
 * state refuses it, and a read-only lock folder does not stop it. They also check how
 * `read_updater_settings` words each refusal and how `is_newer_launcher` orders versions. Settings
 * that would work point at an endpoint nobody serves, so a `CHECK_FAILED` error shows that a
 * request was tried. A `RecordingEmitter` that stays empty shows that no event reached the UI.
 */
#include "update/self_update.hpp"

#include "core/temp.hpp"
#include "framework/testing.hpp"
#include "install/game.hpp"
#include "update/testing_keys.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace ulvenard::update {
namespace {

using framework::AppHandle;
using framework::AppInfo;
using framework::RecordingEmitter;
using framework::UiThread;
using namespace std::chrono_literals;

// An endpoint nothing listens on: a request to it would fail, so success proves none was made.
constexpr const char* DEAD_ENDPOINT = "https://127.0.0.1:9/windows-x64/launcher-update.json";

// A complete updater entry with the signed-version rule on; tests copy it and then erase or
// replace single fields to make each faulty shape.
Json updater_entry(std::string pubkey) {
    return Json{{"endpoints", Json::array({DEAD_ENDPOINT})},
                {"pubkey", std::move(pubkey)},
                {"requireSignedVersion", true}};
}

// One throttled report reduced to its byte count and total, comparable as a whole so a case's
// expected list is checked with one equality.
struct Report {
    std::uint64_t bytes;
    std::optional<std::uint64_t> total;
    friend bool operator==(const Report&, const Report&) = default;
};

// Bytes add up across chunks. In the first case, 30 and 89 ms fall inside the interval; 90 ms
// reports 40 bytes; 179 ms is 89 ms after that report; 180 and 400 ms report 60 and 70. In the
// fourth case, 125 bytes at 100 ms is reported only because 100 ms have passed, although 110
// already passed the total. In the last case, 120 ms reports 3 bytes because 120 ms have passed
// since the report at 0, while only 60 ms have passed since the previous chunk.
TEST(ProgressThrottle, ReportsTheFirstChunkTheCompletedTotalAndThenEvery90Milliseconds) {
    struct Chunk {
        std::size_t length;
        std::optional<std::uint64_t> total;
        int at_ms;
    };
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        std::vector<Report> reports;
    };
    const std::vector<Case> cases = {
        {"no total: first chunk, then 90 ms apart",
         {{10, {}, 0}, {10, {}, 30}, {10, {}, 89}, {10, {}, 90}, {10, {}, 179}, {10, {}, 180}, {10, {}, 400}},
         {{10, {}}, {40, {}}, {60, {}}, {70, {}}}},
        {"the chunk that completes a known total within 90 ms",
         {{40, 100, 0}, {50, 100, 20}, {10, 100, 40}},
         {{40, 100}, {100, 100}}},
        {"a single chunk that is the whole file", {{100, 100, 0}}, {{100, 100}}},
        {"past the total without meeting it follows the interval",
         {{60, 100, 0}, {50, 100, 10}, {10, 100, 50}, {5, 100, 100}},
         {{60, 100}, {125, 100}}},
        {"the interval counts from the last report, not the last chunk",
         {{1, {}, 0}, {1, {}, 60}, {1, {}, 120}, {1, {}, 150}},
         {{1, {}}, {3, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressThrottle throttle;
        // Every chunk time is an offset from this point, one hour past the clock's zero time
        // point.
        const auto start = ProgressThrottle::Clock::time_point{} + 1h;
        std::vector<Report> reports;
        for (const Chunk& chunk : c.chunks) {
            auto report =
                throttle.on_chunk(chunk.length, chunk.total, start + std::chrono::milliseconds(chunk.at_ms));
            if (report) {
                EXPECT_EQ(report->label, DOWNLOADING_LABEL);
                reports.push_back({report->bytes, report->total});
            }
        }
        EXPECT_EQ(reports, c.reports);
    }
}

// Builds an app with a default `install::Game` as managed state and a recording emitter, so each
// test can check both the game lock and any events sent.
class SelfUpdateOff : public ::testing::Test {
protected:
    AppHandle make_app() {
        AppHandle app = AppHandle::create(AppInfo{"com.ulvenard.launcher", "0.4.3-alpha"}, m_ui.poster(),
                                          m_events.emitter());
        app.manage(std::make_shared<install::Game>());
        return app;
    }

    UiThread m_ui;
    RecordingEmitter m_events;
};

// Every faulty shape must count as "self-update off": the call succeeds and emits nothing. An
// unusable key here means no pubkey, an empty one or one that is not text. A key that is present
// but malformed is refused instead, as `TheLauncherPassesOnTheFacilitysRefusal` shows.
TEST_F(SelfUpdateOff, WithoutUsableSettingsNothingIsAskedAndNothingSent) {
    const std::string key = testing::SodiumKeys::make(1).pubkey_setting();
    // The updater entry is an array here, not an object.
    Json not_object = Json::object({{"updater", Json::array({DEAD_ENDPOINT})}});
    Json no_key = Json::object({{"updater", updater_entry(key)}});
    no_key["updater"].erase("pubkey");
    struct Case {
        const char* name;
        Json facility_settings;
    };
    const std::vector<Case> cases = {
        {"no facility settings at all", nullptr},
        {"facility settings that are no object", Json::array()},
        {"no updater entry", Json::object({{"dialog", Json::object()}})},
        {"an updater entry that is no object", not_object},
        {"no pubkey", no_key},
        {"an empty pubkey", Json::object({{"updater", updater_entry("")}})},
        {"a pubkey that is no text",
         Json::object({{"updater", Json{{"endpoints", Json::array({DEAD_ENDPOINT})}, {"pubkey", 42}}}})},
    };
    AppHandle app = make_app();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the facility settings vary; the second member stays default.
        SelfUpdateSettings settings{c.facility_settings, {}};
        Result<void> done = install_launcher_update(app, settings);
        EXPECT_TRUE(done) << done.error();
    }
    EXPECT_TRUE(m_events.events().empty());

    // The same settings with a usable key do reach for the endpoint, which is how the cases above are
    // known to have made no request.
    SelfUpdateSettings usable{Json::object({{"updater", updater_entry(key)}}), {}};
    Result<void> asked = install_launcher_update(app, usable);
    ASSERT_FALSE(asked);
    EXPECT_TRUE(asked.error().starts_with(CHECK_FAILED)) << asked.error();
    EXPECT_TRUE(m_events.events().empty());
}

// Two prologue refusals are checked in turn: another holder of the operation lock gives
// `OPERATION_ACTIVE`, and a tracked game process gives `CLOSE_BEFORE_UPDATING`.
TEST_F(SelfUpdateOff, RefusesWhileAnotherOperationRunsOrTheGameRuns) {
    AppHandle app = make_app();
    install::Game& game = *app.state<install::Game>();
    // Settings that would fail loudly if the body ever got past its prologue.
    SelfUpdateSettings settings{
        Json::object({{"updater", updater_entry(testing::SodiumKeys::make(1).pubkey_setting())}}), {}};
    {
        // The lock is held only inside this block and is released when `held` goes out of scope.
        Result<install::Game::Operation> held = game.take_operation(install::LockMode::Try);
        ASSERT_TRUE(held);
        Result<void> refused = install_launcher_update(app, settings);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), install::OPERATION_ACTIVE);
    }

    platform::SpawnOptions options;
    options.program = "/bin/sh";
    // The shell waits for one line on its standard input, so it stays alive as long as `input`
    // keeps the pipe's write end open.
    options.arguments = {"-c", "read line"};
    options.stdin_mode = platform::Stdio::Pipe;
    options.lifetime = platform::Lifetime::OutlivesLauncher;
    auto child = platform::Child::spawn(options);
    ASSERT_TRUE(child) << child.error().text();
    platform::UniqueFd input = child->take_stdin();
    {
        Result<install::Game::Operation> operation = game.take_operation(install::LockMode::Try);
        ASSERT_TRUE(operation);
        // The process is tracked under the operation, and the operation is released when the block
        // ends, so the refusal below comes from the running game and not from the lock.
        ASSERT_TRUE(game.track_game_process(*operation, std::move(*child)));
    }
    Result<void> refused = install_launcher_update(app, settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), install::CLOSE_BEFORE_UPDATING);
    // The refusal released the lock again.
    EXPECT_TRUE(game.take_operation(install::LockMode::Try));
    // Closing the write end gives the shell end-of-file, so it exits.
    input.reset();
    EXPECT_TRUE(m_events.events().empty());
}

// The update changes nothing of the library: where the record's folder is read-only and no lock file
// could be made there, the check still runs (and here fails only for want of a listening endpoint).
TEST(SelfUpdateLock, AReadOnlyRecordFolderStillLetsTheCheckRun) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes in a read-only folder all the same";
    TempFolder folder = TempFolder::create(std::filesystem::temp_directory_path(), "update-lock-").value();
    // Makes the folder read-only, so the lock file cannot be created inside it.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
    UiThread ui;
    AppHandle app = AppHandle::create(AppInfo{"com.ulvenard.launcher", "0.4.3-alpha"}, ui.poster());
    app.manage(std::make_shared<install::Game>(folder.path() / install::OPERATION_LOCK_FILE));
    SelfUpdateSettings settings{
        Json::object({{"updater", updater_entry(testing::SodiumKeys::make(1).pubkey_setting())}}), {}};
    Result<void> asked = install_launcher_update(app, settings);
    ::chmod(folder.path().c_str(), 0755);
    ASSERT_FALSE(asked);
    EXPECT_TRUE(asked.error().starts_with(CHECK_FAILED)) << asked.error();
}

TEST(SelfUpdateBody, WithoutTheGameStateItIsAFault) {
    UiThread ui;
    AppHandle app = AppHandle::create(AppInfo{"com.ulvenard.launcher", "0.4.3-alpha"}, ui.poster());
    // No `install::Game` is managed, which the update treats as a programming fault and signals
    // with `std::logic_error`.
    EXPECT_THROW((void)install_launcher_update(app, SelfUpdateSettings{}), std::logic_error);
}

// Every refusal is `SETTINGS_INVALID` followed by the reason. A missing `requireSignedVersion`
// defaults to true.
TEST(UpdaterSettings, ReadsEndpointsKeyAndTheSignedVersionRule) {
    const std::string key = testing::SodiumKeys::make(4).pubkey_setting();
    auto read = read_updater_settings(updater_entry(key));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->endpoints.size(), 1u);
    EXPECT_EQ(read->endpoints[0].serialize(), DEAD_ENDPOINT);
    EXPECT_TRUE(read->require_signed_version);

    Json without_rule = updater_entry(key);
    without_rule.erase("requireSignedVersion");
    auto defaulted = read_updater_settings(without_rule);
    ASSERT_TRUE(defaulted);
    EXPECT_TRUE(defaulted->require_signed_version);

    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string error;
    };
    // A missing, empty or non-text `endpoints` value all give the same message. A text that is not
    // an https URL is quoted in its own message.
    const std::vector<Case> cases = {
        {"no endpoints", [](Json& e) { e.erase("endpoints"); },
         "`endpoints` must list at least one https URL."},
        {"empty endpoints", [](Json& e) { e["endpoints"] = Json::array(); },
         "`endpoints` must list at least one https URL."},
        {"an endpoint that is no text", [](Json& e) { e["endpoints"] = Json::array({1}); },
         "`endpoints` must list at least one https URL."},
        {"a plain http endpoint", [](Json& e) { e["endpoints"] = Json::array({"http://d.example/u.json"}); },
         "the endpoint \"http://d.example/u.json\" is not an https URL."},
        {"an endpoint that is no URL", [](Json& e) { e["endpoints"] = Json::array({"downloads"}); },
         "the endpoint \"downloads\" is not an https URL."},
        {"a key that is no minisign key",
         [](Json& e) { e["pubkey"] = encode_base64("untrusted comment: x\nAAAA\n"); },
         std::string(INVALID_PUBLIC_KEY)},
        {"a key that is no Base64", [](Json& e) { e["pubkey"] = "RWQ not base64"; },
         std::string(INVALID_PUBLIC_KEY)},
        {"a rule that is no boolean", [](Json& e) { e["requireSignedVersion"] = "yes"; },
         "`requireSignedVersion` must be true or false."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json entry = updater_entry(key);
        c.change(entry);
        auto refused = read_updater_settings(entry);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::string(SETTINGS_INVALID) + c.error);
    }
}

// A pubkey that is present but malformed is refused, unlike the absent or empty keys that switch
// the update off, and the refusal is returned unchanged with no events.
TEST(UpdaterSettings, TheLauncherPassesOnTheFacilitysRefusal) {
    UiThread ui;
    RecordingEmitter events;
    AppHandle app =
        AppHandle::create(AppInfo{"com.ulvenard.launcher", "0.4.3-alpha"}, ui.poster(), events.emitter());
    app.manage(std::make_shared<install::Game>());
    Json entry = updater_entry("not a key");
    Result<void> refused =
        install_launcher_update(app, SelfUpdateSettings{Json::object({{"updater", entry}}), {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(SETTINGS_INVALID) + std::string(INVALID_PUBLIC_KEY));
    EXPECT_TRUE(events.events().empty());
}

// Build metadata after `+` is ignored on both sides, so "0.4.3-alpha+7" equals "0.4.3-alpha". A
// release outranks its prerelease, and "alpha.1" outranks "alpha" because it has one more
// identifier.
TEST(NewerLauncher, ComparesByPrecedenceWithoutBuildMetadata) {
    struct Case {
        const char* offered;
        const char* current;
        bool newer;
    };
    const std::vector<Case> cases = {
        {"0.4.3", "0.4.3-alpha", true},          {"0.4.3-beta", "0.4.3-alpha", true},
        {"0.4.4-alpha", "0.4.3-alpha", true},    {"1.0.0", "0.4.3-alpha", true},
        {"0.4.3-alpha", "0.4.3-alpha", false},   {"0.4.2", "0.4.3-alpha", false},
        {"0.4.3-alpha+7", "0.4.3-alpha", false}, {"0.4.3-alpha", "0.4.3-alpha+7", false},
        {"0.4.3-alpha.1", "0.4.3-alpha", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.offered) + " over " + c.current);
        // Dereferences the parse results unchecked, which every version text in the cases must
        // therefore parse for.
        EXPECT_EQ(is_newer_launcher(*core::Version::parse(c.offered), *core::Version::parse(c.current)),
                  c.newer);
    }
}

} // namespace
} // namespace ulvenard::update
