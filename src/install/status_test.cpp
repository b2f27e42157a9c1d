/*
 * Exercises launcher_status and its JSON writers end to end: each test lays out builds and an
 * install.json in a BuildLocation, asks for the status with a fixed launcher version and a
 * launch-at-sign-in reader, writes the reply and compares it with expected JSON whose paths are
 * placeholders. Further tests pin the key order, the order of installations, each entry's verdict
 * under the side-by-side checks, UTF-8 rules for the default location and for exact texts, the
 * running flag against a tracked process, and the failure texts of a bad record or a broken game
 * check.
 */
#include "install/status.hpp"

#include "support/install_exports.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace ulvenard::install {
namespace {

using Json = nlohmann::ordered_json;
using testing::activated;
using testing::BuildLocation;
using testing::complete_files;
using testing::version;
using testing::write_bytes;

// Entries whose source is this string show source null in the expected replies.
const std::string OFFICIAL(OFFICIAL_SOURCE);
// Two distinct download ids, so each row's id can be told apart from the current one's.
const std::string DIGEST_A(64, 'a');
const std::string DIGEST_B(64, 'b');

// The default reader, which is why every expected reply below has launch_at_startup false.
Result<bool> sign_in_off() {
    return false;
}

// The reply as the dispatcher sends it, or the command's error text.
Result<Json> status_reply(const BuildLocation& at, Game& game,
                          const LaunchAtStartupReader& reader = sign_in_off) {
    // The build metadata here is what every expected launcher_version drops, leaving 0.4.3-alpha.
    Result<LauncherStatus> status =
        launcher_status(at.record(), version("0.4.3-alpha+build.7"), game, reader);
    // A failed read or game check comes back as its text, so tests can match it against the error
    // constants.
    if (!status)
        return fail(status.error());
    return write_launcher_status(*status);
}

// The expected reply, written with @BASE@ (the test's folder), @GAMES@ (the install location) and
// @MANAGED@ (its managed folder) in place of the paths.
Json expected_reply(const BuildLocation& at, std::string text) {
    auto replace_all = [&](std::string_view from, const std::string& to) {
        for (std::size_t at_pos = text.find(from); at_pos != std::string::npos;
             at_pos = text.find(from, at_pos))
            text.replace(at_pos, from.size(), to);
    };
    replace_all("@MANAGED@", at.managed().string());
    replace_all("@GAMES@", at.location().string());
    replace_all("@BASE@", at.base().string());
    // Parsed as ordered_json, the same type the writer returns, so the comparison is between like
    // values.
    return Json::parse(text);
}

// ordered_json iterates in insertion order, so this yields the keys in the order the writer set
// them.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

TEST(LauncherStatus, KeysComeInThePagesOrder) {
    BuildLocation at;
    Installed current = at.make_build("0.8.0", version("0.8.0"), OFFICIAL);
    current.download_id = DIGEST_A;
    at.save(activated({current}));
    Game game;
    Result<Json> reply = status_reply(at, game);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(keys_of(*reply),
              (std::vector<std::string>{"source", "archive", "download_catalog", "download_id",
                                        "official_downloads", "launcher_version", "launch_at_startup",
                                        "version", "parent", "installed_versions", "play_target", "build",
                                        "problem", "running"}));
    // One installation is enough for the row's own key order to be checked as well.
    ASSERT_EQ(reply->at("installed_versions").size(), 1u);
    EXPECT_EQ(keys_of(reply->at("installed_versions")[0]),
              (std::vector<std::string>{"id", "path", "version", "bytes", "active", "source", "download_id",
                                        "rolling", "problem"}));
}

TEST(LauncherStatus, RepliesFromRecords) {
    struct Case {
        std::string name;
        // Makes the builds and returns the record to save; none when the case wrote install.json itself
        // or wants none.
        std::function<std::optional<Library>(BuildLocation&)> setup;
        std::string expected;
    };
    // With no current and no preferred location, parent falls back to the Games folder beside the
    // record, which shows that the record lies in @BASE@/data/com.ulvenard.launcher.
    const std::string nothing_installed = R"({
        "source": null, "archive": null, "download_catalog": null, "download_id": null,
        "official_downloads": true, "launcher_version": "0.4.3-alpha", "launch_at_startup": false,
        "version": null, "parent": "@BASE@/data/com.ulvenard.launcher/Games", "installed_versions": [],
        "play_target": null, "build": null, "problem": null, "running": false})";
    std::vector<Case> cases = {
        {"no install.json at all", [](BuildLocation&) { return std::nullopt; }, nothing_installed},
        {"an empty object",
         [](BuildLocation& at) {
             // An empty object reads as an empty library and gives the same reply as no file.
             write_bytes(at.record(), "{}");
             return std::nullopt;
         },
         nothing_installed},
        {"official installations",
         [](BuildLocation& at) {
             Installed older = at.make_build("0.7.3", version("0.7.3"), OFFICIAL);
             older.download_id = DIGEST_B;
             // Activated last, so the expected reply makes it the current build: active, first in
             // the list and the source of the top-level version, build and download_id.
             Installed rolling = at.make_build("0.8.0", version("0.8.0"), OFFICIAL,
                                               complete_files("a longer game executable"));
             rolling.download_id = DIGEST_A;
             rolling.rolling = true;
             return activated({older, rolling});
         },
         R"({
        "source": null, "archive": null, "download_catalog": null, "download_id": ")" +
             DIGEST_A + R"(",
        "official_downloads": true, "launcher_version": "0.4.3-alpha", "launch_at_startup": false,
        "version": "0.8.0", "parent": "@GAMES@", "installed_versions": [
          {"id": "@MANAGED@/0.8.0", "path": "@MANAGED@/0.8.0", "version": "0.8.0", "bytes": 34,
           "active": true, "source": null, "download_id": ")" +
             DIGEST_A + R"(", "rolling": true,
           "problem": false},
          {"id": "@MANAGED@/0.7.3", "path": "@MANAGED@/0.7.3", "version": "0.7.3", "bytes": 14,
           "active": false, "source": null, "download_id": ")" +
             DIGEST_B + R"(", "rolling": false,
           "problem": false}],
        "play_target": null, "build": "@MANAGED@/0.8.0", "problem": null, "running": false})"},
        {"a private catalog installation",
         [](BuildLocation& at) {
             // A source outside the official catalog shows as the row's source and, with a
             // download id, as download_catalog too.
             Installed entry = at.make_build("0.9.0-rc.1", version("0.9.0-rc.1"), at.base() / "preview.json");
             entry.download_id = DIGEST_A;
             // Never shown: archive_folder returns none whenever the current build has a download
             // id, whatever archive holds.
             entry.archive = at.base() / "ignored archive";
             return activated({entry});
         },
         R"({
        "source": "@BASE@/preview.json", "archive": null, "download_catalog": "@BASE@/preview.json",
        "download_id": ")" +
             DIGEST_A + R"(", "official_downloads": true, "launcher_version": "0.4.3-alpha",
        "launch_at_startup": false, "version": "0.9.0-rc.1", "parent": "@GAMES@", "installed_versions": [
          {"id": "@MANAGED@/0.9.0-rc.1", "path": "@MANAGED@/0.9.0-rc.1", "version": "0.9.0-rc.1",
           "bytes": 14, "active": true, "source": "@BASE@/preview.json", "download_id": ")" +
             DIGEST_A + R"(", "rolling": false, "problem": false}],
        "play_target": null, "build": "@MANAGED@/0.9.0-rc.1", "problem": null, "running": false})"},
        {"an export whose folder names its version",
         [](BuildLocation& at) {
             // No version is recorded, yet the expected reply shows 1.2.0; with that version and
             // neither a download id nor a recorded archive, the archive is the source's parent,
             // @BASE@/exports.
             return activated({at.make_build("1.2.0", std::nullopt, at.base() / "exports" / "1.2.0")});
         },
         R"({
        "source": "@BASE@/exports/1.2.0", "archive": "@BASE@/exports", "download_catalog": null,
        "download_id": null, "official_downloads": true, "launcher_version": "0.4.3-alpha",
        "launch_at_startup": false, "version": "1.2.0", "parent": "@GAMES@", "installed_versions": [
          {"id": "@MANAGED@/1.2.0", "path": "@MANAGED@/1.2.0", "version": "1.2.0", "bytes": 14,
           "active": true, "source": "@BASE@/exports/1.2.0", "download_id": null, "rolling": false,
           "problem": false}],
        "play_target": null, "build": "@MANAGED@/1.2.0", "problem": null, "running": false})"},
        {"an export in a folder without a version",
         [](BuildLocation& at) {
             // Here no version is found, so archive_folder has nothing to fall back on and archive
             // stays null, while the row sorts with version null.
             return activated({at.make_build("Local build", std::nullopt, at.base() / "exports" / "build")});
         },
         R"({
        "source": "@BASE@/exports/build", "archive": null, "download_catalog": null, "download_id": null,
        "official_downloads": true, "launcher_version": "0.4.3-alpha", "launch_at_startup": false,
        "version": null, "parent": "@GAMES@", "installed_versions": [
          {"id": "@MANAGED@/Local build", "path": "@MANAGED@/Local build", "version": null, "bytes": 14,
           "active": true, "source": "@BASE@/exports/build", "download_id": null, "rolling": false,
           "problem": false}],
        "play_target": null, "build": "@MANAGED@/Local build", "problem": null, "running": false})"},
        {"a build chosen from an archive folder, the location chosen elsewhere, a play target as stored",
         [](BuildLocation& at) {
             // The recorded archive wins over the source's parent, preferred_parent wins over the
             // current build's parent, and play_target passes through with its doubled and
             // trailing slashes untouched.
             Installed entry = at.make_build("0.6.1", version("0.6.1"), at.base() / "archive" / "0.6.1-win");
             entry.archive = at.base() / "archive";
             Library library = activated({entry});
             library.preferred_parent = at.base() / "elsewhere";
             library.play_target = "/not//listed/build/";
             return library;
         },
         R"({
        "source": "@BASE@/archive/0.6.1-win", "archive": "@BASE@/archive", "download_catalog": null,
        "download_id": null, "official_downloads": true, "launcher_version": "0.4.3-alpha",
        "launch_at_startup": false, "version": "0.6.1", "parent": "@BASE@/elsewhere", "installed_versions": [
          {"id": "@MANAGED@/0.6.1", "path": "@MANAGED@/0.6.1", "version": "0.6.1", "bytes": 14,
           "active": true, "source": "@BASE@/archive/0.6.1-win", "download_id": null, "rolling": false,
           "problem": false}],
        "play_target": "/not//listed/build/", "build": "@MANAGED@/0.6.1", "problem": null,
        "running": false})"},
        {"installations but none current",
         [](BuildLocation& at) {
             // Entries without a current: nothing is active, the top-level fields stay null and
             // parent again falls back to the default location.
             Library library;
             library.versions.push_back(at.make_build("0.5.0", version("0.5.0"), OFFICIAL));
             return library;
         },
         R"({
        "source": null, "archive": null, "download_catalog": null, "download_id": null,
        "official_downloads": true, "launcher_version": "0.4.3-alpha", "launch_at_startup": false,
        "version": null, "parent": "@BASE@/data/com.ulvenard.launcher/Games", "installed_versions": [
          {"id": "@MANAGED@/0.5.0", "path": "@MANAGED@/0.5.0", "version": "0.5.0", "bytes": 14,
           "active": false, "source": null, "download_id": null, "rolling": false, "problem": false}],
        "play_target": null, "build": null, "problem": null, "running": false})"},
        {"a current build with a missing file, and an intact older one",
         [](BuildLocation& at) {
             Installed older = at.make_build("0.7.0", version("0.7.0"), OFFICIAL);
             Installed current = at.make_build("0.7.1", version("0.7.1"), OFFICIAL);
             // Only the current build is damaged, so only its row has problem true and the
             // top-level problem carries the check's text.
             std::filesystem::remove(current.build / "Ulvenard.pck");
             return activated({older, current});
         },
         R"({
        "source": null, "archive": null, "download_catalog": null, "download_id": null,
        "official_downloads": true, "launcher_version": "0.4.3-alpha", "launch_at_startup": false,
        "version": "0.7.1", "parent": "@GAMES@", "installed_versions": [
          {"id": "@MANAGED@/0.7.1", "path": "@MANAGED@/0.7.1", "version": "0.7.1", "bytes": 14,
           "active": true, "source": null, "download_id": null, "rolling": false, "problem": true},
          {"id": "@MANAGED@/0.7.0", "path": "@MANAGED@/0.7.0", "version": "0.7.0", "bytes": 14,
           "active": false, "source": null, "download_id": null, "rolling": false, "problem": false}],
        "play_target": null, "build": "@MANAGED@/0.7.1",
        "problem": "Ulvenard.pck is missing or damaged. Choose Repair.", "running": false})"},
        {"a current record that differs from its entry is checked on its own",
         [](BuildLocation& at) {
             Installed entry = at.make_build("0.7.2", version("0.7.2"), OFFICIAL);
             Library library = activated({entry});
             // The current record gains a file that its list entry lacks, so no entry equals it
             // and check_current verifies it on its own: the row stays intact at 14 bytes while
             // the top-level problem names the extra file.
             library.current->files.push_back({"data/extra.pak", 3, DIGEST_A});
             return library;
         },
         R"({
        "source": null, "archive": null, "download_catalog": null, "download_id": null,
        "official_downloads": true, "launcher_version": "0.4.3-alpha", "launch_at_startup": false,
        "version": "0.7.2", "parent": "@GAMES@", "installed_versions": [
          {"id": "@MANAGED@/0.7.2", "path": "@MANAGED@/0.7.2", "version": "0.7.2", "bytes": 14,
           "active": true, "source": null, "download_id": null, "rolling": false, "problem": false}],
        "play_target": null, "build": "@MANAGED@/0.7.2",
        "problem": "data/extra.pak is missing or damaged. Choose Repair.", "running": false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case keeps one case's record and builds out of the next.
        BuildLocation at;
        // Cases that wrote install.json themselves, or want none, return nothing to save.
        if (std::optional<Library> library = c.setup(at))
            at.save(*library);
        Game game;
        Result<Json> reply = status_reply(at, game);
        ASSERT_TRUE(reply) << reply.error();
        // On a mismatch the whole actual reply is printed beside the traced case name.
        EXPECT_EQ(*reply, expected_reply(at, c.expected)) << reply->dump(2);
    }
}

TEST(LauncherStatus, ListsNewestFirstWithEqualVersionsMostRecentlyActivatedFirst) {
    BuildLocation at;
    // In activation order, oldest first; folder names are only there to tell the entries apart.
    const std::vector<std::pair<std::string, std::optional<std::string>>> activations = {
        {"a", "1.0.0"},          {"b", "2.0.0-beta"}, {"c", std::nullopt},   {"d", "2.0.0"},
        {"e", "2.0.0+build.10"}, {"f", "1.0.0"},      {"g", "2.0.0-beta.2"}, {"h", std::nullopt},
        {"i", "2.0.0+build.5"},  {"j", "2.0.0-rc.1"}, {"k", "10.0.0-alpha"}, {"l", "1.0.0"},
    };
    std::vector<Installed> entries;
    for (const auto& [name, text] : activations) {
        std::optional<core::Version> recorded;
        if (text)
            recorded = version(*text);
        entries.push_back(at.make_build(name, recorded, at.base() / "exports" / name));
    }
    at.save(activated(entries));
    Game game;
    Result<Json> reply = status_reply(at, game);
    ASSERT_TRUE(reply) << reply.error();
    std::vector<std::string> order;
    for (const Json& item : reply->at("installed_versions"))
        order.push_back(std::filesystem::path(item.at("id").get<std::string>()).filename().string());
    // The walk starts at the most recently activated build: l, k, j, down to a. Stable sorting
    // then gives k first (10.0.0-alpha beats every 2.0.0). The 2.0.0 builds follow, with e above i
    // above d, as the expected list ranks their build metadata. Then come rc.1, beta.2 and beta,
    // then the three 1.0.0 builds l, f and a in walk order, and last the unversioned h and c,
    // again in walk order.
    EXPECT_EQ(order, (std::vector<std::string>{"k", "e", "i", "d", "j", "g", "b", "l", "f", "a", "h", "c"}));
    // Index 0 is k, so index 1 is the first 2.0.0 row, and the reply keeps its build metadata in
    // the text.
    const Json& newest = reply->at("installed_versions")[1];
    EXPECT_EQ(newest.at("version"), "2.0.0+build.10");
    // The top-level version is that of l, the last activated and so the current build, even though
    // it sorts eighth.
    EXPECT_EQ(reply->at("version"), "1.0.0");
}

// The entries are checked side by side; each verdict must still land on its own row, and the current
// build's problem must be its own, whichever check ends first.
TEST(LauncherStatus, EachInstallationKeepsItsOwnVerdictWhenCheckedSideBySide) {
    BuildLocation at;
    const std::vector<std::string> versions = {"0.1.0", "0.2.0", "0.3.0", "0.4.0", "0.5.0",
                                               "0.6.0", "0.7.0", "0.8.0", "0.9.0", "1.0.0"};
    const std::set<std::string> damaged = {"0.2.0", "0.5.0", "0.6.0", "1.0.0"};
    // Enough files that the checks are shared out among threads.
    std::vector<testing::FileSpec> files = complete_files();
    // Forty extra files per build, across ten builds, give at least 400 files. That is enough for
    // files / FILES_PER_ENTRY_WORKER to allow four workers or more where the cores permit.
    for (int i = 0; i < 40; ++i)
        files.push_back({"data/file-" + std::to_string(i) + ".bin", "data " + std::to_string(i)});
    std::vector<Installed> entries;
    for (const std::string& text : versions) {
        entries.push_back(at.make_build(text, version(text), OFFICIAL, files));
        if (damaged.contains(text))
            std::filesystem::remove(entries.back().build / "Ulvenard.pck");
    }
    at.save(activated(entries));
    // Several rounds, because which thread checks which entry changes from run to run, and a
    // verdict landing on the wrong row would show up in one of them.
    for (int round = 0; round < 5; ++round) {
        Game game;
        Result<Json> reply = status_reply(at, game);
        ASSERT_TRUE(reply) << reply.error();
        std::map<std::string, bool> problems;
        for (const Json& item : reply->at("installed_versions"))
            problems[item.at("version").get<std::string>()] = item.at("problem").get<bool>();
        // Distinct versions key the rows, so ten keys prove that no row was lost or duplicated.
        ASSERT_EQ(problems.size(), versions.size());
        for (const std::string& text : versions)
            EXPECT_EQ(problems[text], damaged.contains(text)) << text;
        // 1.0.0 is activated last and is damaged, so the top-level problem must be its text, not
        // another entry's.
        EXPECT_EQ(reply->at("problem"), "Ulvenard.pck is missing or damaged. Choose Repair.");
    }
}

TEST(LauncherStatus, SignInStateIsPassedOnAndAFailedReadOnlyMakesItNull) {
    BuildLocation at;
    // One folder and one game serve every case; only the reader changes.
    Game game;
    struct Case {
        std::string name;
        LaunchAtStartupReader reader;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"on", [] { return Result<bool>(true); }, true},
        {"off", [] { return Result<bool>(false); }, false},
        {"unreadable", [] { return Result<bool>(fail("Permission denied")); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failing reader still gives a reply; only launch_at_startup turns null.
        Result<Json> reply = status_reply(at, game, c.reader);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->at("launch_at_startup"), c.expected);
    }
}

TEST(LauncherStatus, AnUnreadableRecordGivesItsText) {
    struct Case {
        std::string name;
        std::function<void(const BuildLocation&)> make;
        std::string prefix;
    };
    // An array, an entry missing its fields, and a folder where the file should be: the first two
    // fail to read, the last fails to open.
    const std::vector<Case> cases = {
        {"not an object", [](const BuildLocation& at) { write_bytes(at.record(), "[]"); },
         std::string(RECORD_READ_FAILED)},
        {"a broken entry",
         [](const BuildLocation& at) { write_bytes(at.record(), R"({"versions": [{"source": "x"}]})"); },
         std::string(RECORD_READ_FAILED)},
        {"a folder in its place",
         [](const BuildLocation& at) { std::filesystem::create_directories(at.record()); },
         std::string(RECORD_OPEN_FAILED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildLocation at;
        c.make(at);
        Game game;
        Result<Json> reply = status_reply(at, game);
        ASSERT_FALSE(reply);
        // Matched by prefix, since the constant begins the error text.
        EXPECT_TRUE(reply.error().starts_with(c.prefix)) << reply.error();
    }
}

// The page hands the offered location back for every install, so a path with its invalid bytes replaced
// would install into a second folder nobody chose: a default that cannot be said in UTF-8 is offered as
// none, while one that can is offered as it is.
TEST(LauncherStatus, TheDefaultLocationIsOfferedOnlyWhenItCanBeSaidInUtf8) {
    BuildLocation at;
    struct Case {
        std::string name;
        std::string data_folder;
        Json parent;
    };
    const std::vector<Case> cases = {
        {"not UTF-8", "data-\xff\xfe", nullptr},
        {"UTF-8", "data-\xc3\xa9", (at.base() / "data-\xc3\xa9" / "Games").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No install.json is created here, so there is neither a current build nor a preferred
        // location, and launcher_status falls to the default beside the record.
        const std::filesystem::path folder = at.base() / c.data_folder;
        std::filesystem::create_directories(folder);
        Game game;
        // Called directly because this record lies outside at.record().
        Result<LauncherStatus> status =
            launcher_status(folder / "install.json", version("0.4.3-alpha"), game, sign_in_off);
        ASSERT_TRUE(status) << status.error();
        Result<Json> reply = write_launcher_status(*status);
        ASSERT_TRUE(reply) << reply.error();
        // Bytes ff and fe are never valid UTF-8, so parent is null; the valid sequence is offered
        // as the path itself.
        EXPECT_EQ(reply->at("parent"), c.parent);
    }
}

TEST(LauncherStatus, RunningFollowsTheTrackedGame) {
    BuildLocation at;
    Game game;
    Result<Json> before = status_reply(at, game);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->at("running"), false);

    testing::StandInGame running = testing::start_stand_in_game();
    // A duplicate of the child's pidfd, kept because the child itself is moved into game below and
    // the test must still wait for its exit.
    platform::UniqueFd pidfd(::dup(running.child.pidfd()));
    {
        // Tracking the process needs an operation of game, held only for this block.
        Result<Game::Operation> operation = game.take_operation(LockMode::Try);
        ASSERT_TRUE(operation);
        ASSERT_TRUE(game.track_game_process(*operation, std::move(running.child)));
    }
    // Two calls show that polling does not clear the running state.
    for (int call = 0; call < 2; ++call) {
        Result<Json> during = status_reply(at, game);
        ASSERT_TRUE(during) << during.error();
        EXPECT_EQ(during->at("running"), true);
    }

    running.input.reset();
    pollfd ended{pidfd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, -1), 1);
    // Only after the exit has been seen does the reply turn false.
    Result<Json> after = status_reply(at, game);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->at("running"), false);
}

TEST(LauncherStatus, AFailedGameCheckFailsTheCommand) {
    BuildLocation at;
    Game game;
    // A fault while the game-process lock is held leaves it broken for good.
    EXPECT_THROW(game.with_game_process([](std::optional<platform::Child>&) -> Result<void> {
        throw std::runtime_error("fault");
    }),
                 std::runtime_error);
    // No record exists, so the game check is the only failure, and its text is returned unchanged.
    Result<Json> reply = status_reply(at, game);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), GAME_CHECK_FAILED);
}

TEST(LauncherStatus, LauncherVersionDropsOnlyBuildMetadata) {
    struct Case {
        std::string version;
        std::string shown;
    };
    // The pre-release stays and everything from '+' on goes; a version with no '+' is unchanged
    // because the erase then starts at its size.
    for (const Case& c : std::vector<Case>{{"0.4.3-alpha", "0.4.3-alpha"},
                                           {"0.4.3-alpha+build.7", "0.4.3-alpha"},
                                           {"1.0.0+exp.sha.5114f85", "1.0.0"},
                                           {"2.1.0", "2.1.0"}}) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(launcher_version_text(version(c.version)), c.shown);
    }
}

TEST(StatusWriters, TextsThatAreNotDisplayFormsMustBeUtf8) {
    LauncherStatus status;
    status.launcher_version = "0.4.3-alpha";
    status.parent = "/games";
    InstalledVersion installed;
    installed.id = "/games/Ulvenard/0.8.0";
    installed.path = "/games/Ulvenard/0.8.0";
    status.installed_versions.push_back(installed);
    // The unspoiled status writes, so each failure below comes from its one spoiled field.
    ASSERT_TRUE(write_launcher_status(status));

    struct Case {
        std::string name;
        std::function<void(LauncherStatus&)> spoil;
        std::string_view error;
    };
    // A bare ff, a lead byte c3 with nothing after it, and lone 80 and fe are not valid UTF-8; ids
    // and play_target fail as paths, download ids as texts.
    const std::vector<Case> cases = {
        {"id", [](LauncherStatus& s) { s.installed_versions[0].id = "/games/\xff"; }, PATH_NOT_UTF8},
        {"play_target", [](LauncherStatus& s) { s.play_target = "/games/\xc3"; }, PATH_NOT_UTF8},
        {"download_id", [](LauncherStatus& s) { s.download_id = "\x80"; }, TEXT_NOT_UTF8},
        {"an entry's download_id", [](LauncherStatus& s) { s.installed_versions[0].download_id = "\xfe"; },
         TEXT_NOT_UTF8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils its own copy of the valid status.
        LauncherStatus spoiled = status;
        c.spoil(spoiled);
        Result<Json> written = write_launcher_status(spoiled);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), c.error);
    }
}

TEST(StatusWriters, OptionalValuesAreNullNeverLeftOut) {
    InstalledVersion installed;
    installed.id = "/g/U/b";
    installed.path = "/g/U/b";
    // The largest uint64_t must come out digit for digit.
    installed.bytes = 18446744073709551615u;
    Result<Json> written = write_installed_version(installed);
    ASSERT_TRUE(written);
    // Every absent optional appears as null, in the page's key order.
    EXPECT_EQ(written->dump(),
              R"({"id":"/g/U/b","path":"/g/U/b","version":null,"bytes":18446744073709551615,)"
              R"("active":false,"source":null,"download_id":null,"rolling":false,"problem":false})");
}

} // namespace
} // namespace ulvenard::install
