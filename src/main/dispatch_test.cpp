/*
 * Tests `dispatch_command` through a harness that delivers each call on a UI thread and records
 * every answer by its tag. The `Dispatch` fixture builds an `AppHandle` posting to that thread and
 * manages a `Game` and a `Social`. Its `dispatch` helper runs the dispatcher there, and `call`
 * waits for the tagged reply. `recording_bodies` write what they received into a thread-safe
 * `Log`, and `valid_args` supplies a correct object per command that each case edits. Later tests
 * swap in bodies that take the game's operation lock, and finally check that the launcher's own
 * table wires all 13 commands.
 */
#include "main/dispatch.hpp"

#include <gtest/gtest.h>

#include "platform/latch.hpp"
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/temp.hpp"
#include "framework/errors.hpp"
#include "framework/gtk/dialogs.hpp"
#include "framework/testing.hpp"
#include "install/game.hpp"

namespace ulvenard::main {
namespace {

using framework::CommandCall;
using framework::RecordedReply;
using framework::ReplyRecorder;
using framework::UiThread;
using install::Game;
using install::LockMode;

// What the bodies saw, in the order they saw it. Shared by the UI thread and the command threads.
class Log {
public:
    // Both vectors grow under one lock, so entry i and argument i always stay paired, even when
    // several command threads add at once.
    void add(std::string entry, Json args = nullptr) {
        std::lock_guard lock(m_mutex);
        m_entries.push_back(std::move(entry));
        m_args.push_back(std::move(args));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    // What the body of `command` was given, or "missing" when it was never started.
    Json args_of(std::string_view command) const {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            if (m_entries[i] == command)
                return m_args[i];
        return "missing";
    }
    // Gives the first position of an entry, or -1. The lock tests compare such positions to order
    // events that happened on different threads.
    std::ptrdiff_t index_of(std::string_view entry) const {
        std::lock_guard lock(m_mutex);
        auto found = std::find(m_entries.begin(), m_entries.end(), entry);
        return found == m_entries.end() ? -1 : found - m_entries.begin();
    }

private:
    mutable std::mutex m_mutex; // guards both vectors
    std::vector<std::string> m_entries;
    std::vector<Json> m_args;
};

// An empty optional becomes JSON null; otherwise the path's string is used, so the log shows
// exactly what the reader produced.
Json optional_json(const std::optional<fs::path>& value) {
    return value ? Json(value->string()) : Json(nullptr);
}

// Bodies that write down the arguments they were given and answer something recognisable.
CommandBodies recording_bodies(Log& log) {
    CommandBodies bodies;
    bodies.launcher_status = [&log](const AppHandle&, Game&) -> Result<Json> {
        log.add("launcher_status");
        // A fixed, recognisable reply, so tests can tell this body answered rather than the
        // launcher's real one.
        return Json{{"running", false}};
    };
    bodies.patch_notes = [&log] {
        log.add("patch_notes");
        return Json::array({Json{{"version", "0.4.3-alpha"}, {"text", "Notes"}}});
    };
    bodies.set_launch_at_startup = [&log](const AppHandle&, bool enabled) -> Result<void> {
        log.add("set_launch_at_startup", Json{{"enabled", enabled}});
        return {};
    };
    bodies.list_downloads = [&log](std::optional<fs::path> catalog) -> Result<Json> {
        log.add("list_downloads", Json{{"catalog", optional_json(catalog)}});
        return Json::array();
    };
    bodies.list_releases = [&log](fs::path root) -> Result<Json> {
        log.add("list_releases", Json{{"root", root.string()}});
        return Json::array({Json{{"version", "1.0.0"}, {"source", root.string()}}});
    };
    bodies.download_release = [&log](AppHandle, std::optional<fs::path> catalog,
                                     std::optional<core::Version> version, fs::path parent,
                                     bool repair) -> Result<install::InstallOutcome> {
        log.add("download_release", Json{{"catalog", optional_json(catalog)},
                                         {"version", version ? Json(version->text()) : Json(nullptr)},
                                         {"parent", parent.string()},
                                         {"repair", repair}});
        // Expected back as `{"method":"download_patch","patch_bytes":10,"full_bytes":200}`, which
        // shows the outcome is converted to JSON on the way out.
        return install::InstallOutcome{install::InstallMethod::DownloadPatch, 10, 200};
    };
    bodies.switch_release = [&log](AppHandle, fs::path root, core::Version version, fs::path parent,
                                   bool repair) -> Result<install::InstallOutcome> {
        log.add("switch_release", Json{{"root", root.string()},
                                       {"version", version.text()},
                                       {"parent", parent.string()},
                                       {"repair", repair}});
        return install::InstallOutcome{install::InstallMethod::Full, 0, 123};
    };
    bodies.install_game = [&log](AppHandle, fs::path source, fs::path parent) -> Result<void> {
        log.add("install_game", Json{{"source", source.string()}, {"parent", parent.string()}});
        return {};
    };
    bodies.manage_installation = [&log](AppHandle, install::InstallationAction action,
                                        std::optional<fs::path> installation) -> Result<void> {
        log.add("manage_installation", Json{{"action", install::installation_action_text(action)},
                                            {"path", optional_json(installation)}});
        return {};
    };
    bodies.play_game = [&log](AppHandle, std::optional<fs::path> build) -> Result<void> {
        log.add("play_game", Json{{"build", optional_json(build)}});
        return {};
    };
    bodies.choose_folder = [&log](AppHandle, std::string title,
                                  std::optional<bool> catalog) -> Result<std::optional<std::string>> {
        log.add("choose_folder",
                Json{{"title", title}, {"catalog", catalog ? Json(*catalog) : Json(nullptr)}});
        // The title "cancel" makes the body return no path, which exercises the null reply for a
        // cancelled picker.
        if (title == "cancel")
            return std::optional<std::string>();
        return std::optional<std::string>("/home/player/Games");
    };
    bodies.install_launcher_update = [&log](AppHandle) -> Result<void> {
        log.add("install_launcher_update");
        return {};
    };
    bodies.friends_request = [&log](social::Social&, Json action) -> Result<Json> {
        log.add("friends_request", Json{{"action", action}});
        // Only an object with `op` equal to "fail" returns an error. A null or other non-object
        // action skips the check and succeeds, which the null-action case relies on.
        if (action.is_object() && action.value("op", "") == "fail")
            return fail("Friends are unavailable right now.");
        return Json{{"friends", Json::array()}};
    };
    return bodies;
}

// A complete, valid argument object for each command.
Json valid_args(std::string_view command) {
    // Built once on first use. `at()` throws for a name not listed, so a misspelt command in a
    // test fails loudly instead of dispatching empty arguments.
    static const std::map<std::string_view, Json> args = {
        {"launcher_status", Json::object()},
        {"patch_notes", Json::object()},
        {"set_launch_at_startup", Json{{"enabled", true}}},
        {"list_downloads", Json{{"catalog", "/tmp/preview.json"}}},
        {"list_releases", Json{{"root", "/srv/archive"}}},
        {"download_release", Json{{"catalog", nullptr},
                                  {"version", "1.2.0-beta.1+build.5"},
                                  {"parent", "/games"},
                                  {"repair", false}}},
        {"switch_release",
         Json{{"root", "/srv/archive"}, {"version", "1.0.0"}, {"parent", "/games"}, {"repair", true}}},
        {"install_game", Json{{"source", "/exports/1.0"}, {"parent", "/games"}}},
        {"manage_installation", Json{{"action", "select"}, {"path", "/games/Ulvenard/1.0.0"}}},
        {"play_game", Json{{"build", nullptr}}},
        {"choose_folder", Json{{"title", "Choose an install location"}}},
        {"install_launcher_update", Json::object()},
        {"friends_request", Json{{"action", Json{{"op", "snapshot"}}}}},
    };
    return args.at(command);
}

// The text the harness rejects a call with when `dispatch_command` returned false, so the recorder
// still sees exactly one reply per dispatch.
constexpr std::string_view LEFT_UNANSWERED = "(left unanswered by the dispatcher)";

class Dispatch : public ::testing::Test {
protected:
    // `ui` is declared before `app`, and members are built in declaration order, so its poster
    // exists when the handle is created. Game and Social are managed so the Game and Social state
    // checks pass.
    Dispatch()
        : app(framework::AppHandle::create({"com.ulvenard.launcher", "0.4.3-alpha"}, ui.poster())),
          replies(&ui) {
        app.manage(game);
        app.manage(social);
    }
    ~Dispatch() override {
        // Waits for every spawned task first, so no body is still using the log or the game while
        // members are destroyed.
        app.runtime().wait_idle();
        // Answers still queued for the UI thread run before the recorder goes.
        ui.run([] {});
    }

    // Delivers the call on the UI thread, as the bridge does; returns what dispatch_command said.
    bool dispatch(const CommandBodies& bodies, std::string name, Json args, std::string tag = {}) {
        // Both creating the call and dispatching it happen inside `ui.run`, so `dispatch_command`
        // runs on the UI thread as its contract says.
        bool handled = false;
        ui.run([&] {
            CommandCall call = replies.call(std::move(name), std::move(args), std::move(tag));
            handled = dispatch_command(bodies, app, call);
            if (!handled) {
                EXPECT_FALSE(call.answered());
                // Consumed here, so that the drop does not answer for the dispatcher.
                call.reject(std::string(LEFT_UNANSWERED));
            } else {
                // Whatever is left of the call here was handed on; dropping it must not answer.
                call = CommandCall("moved-from", nullptr, nullptr);
            }
        });
        // The return value is the dispatcher's own; the sentinel reply for an unhandled call is
        // recorded either way.
        return handled;
    }

    // Dispatches one call and waits for its answer.
    RecordedReply call(const CommandBodies& bodies, std::string name, Json args) {
        // The tag pairs the reply with this call: with 3 replies already recorded, a
        // `list_releases` call is tagged `list_releases#3`.
        std::size_t before = replies.count();
        std::string tag = name + "#" + std::to_string(before);
        EXPECT_TRUE(dispatch(bodies, name, std::move(args), tag));
        // Waits for one more reply than before, so it assumes no other call's answer is still
        // pending.
        EXPECT_TRUE(replies.wait_for(before + 1));
        return replies.reply(tag);
    }

    UiThread ui;
    std::shared_ptr<Game> game = std::make_shared<Game>();
    // A Social built from fixed constructor values, present only so the state check for
    // `friends_request` passes.
    std::shared_ptr<social::Social> social =
        std::make_shared<social::Social>("0123456789abcdef0123456789abcdef", nullptr, "https://127.0.0.1:9");
    AppHandle app;
    ReplyRecorder replies;
    Log log;
};

// The 13 names must each be handled, answered successfully on the UI thread, and reach their body.
// Near misses must be left unanswered by the dispatcher, then be answered by the framework with
// its not-found error.
TEST_F(Dispatch, HandlesExactlyTheThirteenNames) {
    CommandBodies bodies = recording_bodies(log);
    // A duplicate name would shrink the set below 13 and would leave the second table entry
    // unreachable.
    std::set<std::string_view> distinct(COMMAND_NAMES.begin(), COMMAND_NAMES.end());
    EXPECT_EQ(distinct.size(), 13u);
    for (std::string_view name : COMMAND_NAMES) {
        SCOPED_TRACE(name);
        RecordedReply reply = call(bodies, std::string(name), valid_args(name));
        EXPECT_TRUE(reply.reply.ok) << reply.reply.value.dump();
        EXPECT_TRUE(reply.on_ui_thread);
        EXPECT_NE(log.args_of(name), Json("missing"));
    }
    // Covers case changes, leading and trailing spaces, a dash, a newline, the empty name, a
    // prefix, an extra letter, and "install_game" followed by a NUL. The explicit length of 13
    // keeps that NUL in the string, and the exact comparison must refuse it.
    const std::vector<std::string> near_misses = {"Launcher_status",
                                                  "launcher_status ",
                                                  " patch_notes",
                                                  "PLAY_GAME",
                                                  "play-game",
                                                  "play_game\n",
                                                  "",
                                                  "friends",
                                                  "list_download",
                                                  "list_downloadss",
                                                  std::string("install_game\0", 13)};
    for (const std::string& name : near_misses) {
        SCOPED_TRACE(Json(name).dump());
        std::size_t before = replies.count();
        EXPECT_FALSE(dispatch(bodies, name, Json::object()));
        // Exactly one new reply, and it is the harness's sentinel, which proves the dispatcher
        // sent nothing of its own.
        ASSERT_EQ(replies.count(), before + 1);
        EXPECT_EQ(replies.replies().back().reply.value, Json(LEFT_UNANSWERED));
        // The framework answers what the dispatcher leaves.
        ui.run([&] {
            // Goes through the handler the application is built with, so this checks the path from
            // an unknown name to the framework's error.
            framework::deliver_command(make_command_handler(bodies), app,
                                       replies.call(name, Json::object(), "nf"));
        });
        ASSERT_TRUE(replies.wait_for(before + 2));
        EXPECT_EQ(replies.replies().back().reply.value, Json(framework::command_not_found_error(name)));
    }
}

// Each case spoils one key of an otherwise valid call and expects the full error text: key,
// command, then the reader's reason. It also requires that the body never started and that no task
// is left running.
TEST_F(Dispatch, ReaderFailuresNameKeyAndCommandAndStartNothing) {
    // The version reasons come from `core::Version::parse` itself, so the test pins where the
    // reason appears rather than its wording.
    const std::string bad_version_reason = core::Version::parse("1.2").error();
    const std::string leading_zero_reason = core::Version::parse("01.0.0").error();
    // Guards against the version cases passing on an empty reason, which would only test the
    // prefix.
    ASSERT_FALSE(bad_version_reason.empty());
    struct Case {
        std::string command;
        std::string key;
        // Replaces the key's value; a missing value removes the key.
        std::optional<Json> value;
        std::string error;
    };
    // The list of accepted action names, in the order the reader reports them.
    const std::string actions = "expected one of `location`, `select`, `repair`, `uninstall`, `latest`";
    // The cases cover every reader kind: a missing key, null, the wrong JSON type, and a bad
    // value. The action reader also accepts a map with one key whose value must be null, so maps
    // with a wrong value, no keys or two keys each get their own error.
    const std::vector<Case> cases = {
        // path
        {"install_game", "source", std::nullopt,
         "invalid args `source` for command `install_game`: command install_game missing required key "
         "source"},
        {"install_game", "parent", nullptr,
         "invalid args `parent` for command `install_game`: invalid type: null, expected a string"},
        {"list_releases", "root", 5,
         "invalid args `root` for command `list_releases`: invalid type: integer `5`, expected a string"},
        {"switch_release", "parent", Json::array(),
         "invalid args `parent` for command `switch_release`: invalid type: sequence, expected a string"},
        // optional path
        {"list_downloads", "catalog", true,
         "invalid args `catalog` for command `list_downloads`: invalid type: boolean `true`, expected a "
         "string"},
        {"manage_installation", "path", 1.5,
         "invalid args `path` for command `manage_installation`: invalid type: floating point `1.5`, "
         "expected a string"},
        {"play_game", "build", Json::object(),
         "invalid args `build` for command `play_game`: invalid type: map, expected a string"},
        {"download_release", "catalog", 0,
         "invalid args `catalog` for command `download_release`: invalid type: integer `0`, expected a "
         "string"},
        // text
        {"choose_folder", "title", std::nullopt,
         "invalid args `title` for command `choose_folder`: command choose_folder missing required key "
         "title"},
        {"choose_folder", "title", nullptr,
         "invalid args `title` for command `choose_folder`: invalid type: null, expected a string"},
        // boolean
        {"set_launch_at_startup", "enabled", std::nullopt,
         "invalid args `enabled` for command `set_launch_at_startup`: command set_launch_at_startup missing "
         "required "
         "key enabled"},
        {"set_launch_at_startup", "enabled", "true",
         "invalid args `enabled` for command `set_launch_at_startup`: invalid type: string \"true\", "
         "expected a "
         "boolean"},
        {"download_release", "repair", nullptr,
         "invalid args `repair` for command `download_release`: invalid type: null, expected a boolean"},
        {"switch_release", "repair", 1,
         "invalid args `repair` for command `switch_release`: invalid type: integer `1`, expected a boolean"},
        // optional boolean
        {"choose_folder", "catalog", "yes",
         "invalid args `catalog` for command `choose_folder`: invalid type: string \"yes\", expected a "
         "boolean"},
        // semantic version
        {"switch_release", "version", std::nullopt,
         "invalid args `version` for command `switch_release`: command switch_release missing required key "
         "version"},
        {"switch_release", "version", nullptr,
         "invalid args `version` for command `switch_release`: invalid type: null, expected a string"},
        {"switch_release", "version", "01.0.0",
         "invalid args `version` for command `switch_release`: " + leading_zero_reason},
        // optional semantic version
        {"download_release", "version", "1.2",
         "invalid args `version` for command `download_release`: " + bad_version_reason},
        {"download_release", "version", 120,
         "invalid args `version` for command `download_release`: invalid type: integer `120`, expected a "
         "string"},
        // InstallationAction
        {"manage_installation", "action", std::nullopt,
         "invalid args `action` for command `manage_installation`: command manage_installation missing "
         "required key "
         "action"},
        {"manage_installation", "action", "delete",
         "invalid args `action` for command `manage_installation`: unknown variant `delete`, " + actions},
        {"manage_installation", "action", "Select",
         "invalid args `action` for command `manage_installation`: unknown variant `Select`, " + actions},
        {"manage_installation", "action", nullptr,
         "invalid args `action` for command `manage_installation`: invalid type: null, expected string or "
         "map"},
        {"manage_installation", "action", 3,
         "invalid args `action` for command `manage_installation`: invalid type: integer `3`, expected "
         "string or map"},
        {"manage_installation", "action", Json{{"select", 1}},
         "invalid args `action` for command `manage_installation`: invalid type: integer `1`, expected "
         "null"},
        {"manage_installation", "action", Json{{"select", Json::object()}},
         "invalid args `action` for command `manage_installation`: invalid type: map, expected null"},
        {"manage_installation", "action", Json{{"select", nullptr}, {"latest", nullptr}},
         "invalid args `action` for command `manage_installation`: invalid value: map, expected map with a "
         "single key"},
        {"manage_installation", "action", Json::object(),
         "invalid args `action` for command `manage_installation`: invalid value: map, expected map with a "
         "single key"},
        {"manage_installation", "action", Json{{"Select", nullptr}},
         "invalid args `action` for command `manage_installation`: unknown variant `Select`, " + actions},
        {"manage_installation", "action", Json::array({"select"}),
         "invalid args `action` for command `manage_installation`: invalid type: sequence, expected string "
         "or map"},
        // the raw Action
        {"friends_request", "action", std::nullopt,
         "invalid args `action` for command `friends_request`: command friends_request missing required key "
         "action"},
    };
    CommandBodies bodies = recording_bodies(log);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.key);
        Json args = valid_args(c.command);
        // A case's value replaces the key; a case without a value removes the key, to test
        // "missing required key".
        if (c.value)
            args[c.key] = *c.value;
        else
            args.erase(c.key);
        RecordedReply reply = call(bodies, c.command, args);
        EXPECT_FALSE(reply.reply.ok);
        EXPECT_EQ(reply.reply.value, Json(c.error));
        EXPECT_TRUE(reply.on_ui_thread);
        // A failed read must not start the body, so its log has no entry.
        EXPECT_EQ(log.args_of(c.command), Json("missing"));
    }
    // With every call refused before a task was spawned, the runtime has nothing running.
    EXPECT_EQ(app.runtime().running(), 0u);
}

// The operating system takes a path as a C string: a NUL inside would end it early and name another
// file, so every key read as a path refuses it before any work starts.
TEST_F(Dispatch, APathHoldingNulIsRefusedForEveryKeyReadAsAPath) {
    // Every key read as a path is tried with three texts: a NUL in the middle, a NUL alone, and a
    // NUL at the end.
    struct Case {
        std::string command;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"list_downloads", "catalog"},  {"list_releases", "root"},  {"download_release", "catalog"},
        {"download_release", "parent"}, {"switch_release", "root"}, {"switch_release", "parent"},
        {"install_game", "source"},     {"install_game", "parent"}, {"manage_installation", "path"},
        {"play_game", "build"},
    };
    CommandBodies bodies = recording_bodies(log);
    for (const Case& c : cases) {
        for (std::string text :
             {std::string("/srv/a\0/etc", 11), std::string("\0", 1), std::string("/games/", 7) + '\0'}) {
            SCOPED_TRACE(c.command + " " + c.key + " " + Json(text).dump());
            Json args = valid_args(c.command);
            args[c.key] = text;
            RecordedReply reply = call(bodies, c.command, args);
            EXPECT_FALSE(reply.reply.ok);
            EXPECT_EQ(reply.reply.value, Json("invalid args `" + c.key + "` for command `" + c.command +
                                              "`: the path holds a NUL character"));
            EXPECT_EQ(log.args_of(c.command), Json("missing"));
        }
    }
    // Text that is no path keeps its NUL: a dialog title is shown, not opened.
    RecordedReply title = call(bodies, "choose_folder", Json{{"title", std::string("a\0b", 3)}});
    ASSERT_TRUE(title.reply.ok) << title.reply.value.dump();
    EXPECT_EQ(log.args_of("choose_folder")["title"], std::string("a\0b", 3));
}

// Each action name is sent both as a bare string and as `{name: null}`, and both must reach the
// body as the same action.
TEST_F(Dispatch, AnInstallationActionIsANameOrAnObjectOfTheNameAndNull) {
    CommandBodies bodies = recording_bodies(log);
    for (std::string_view name : install::INSTALLATION_ACTION_TEXTS) {
        for (const Json& action : {Json(name), Json{{std::string(name), nullptr}}}) {
            SCOPED_TRACE(action.dump());
            // A fresh Log per case, because `args_of` returns the first matching entry and would
            // otherwise show the first case's action every time.
            Log case_log;
            CommandBodies case_bodies = recording_bodies(case_log);
            RecordedReply reply =
                call(case_bodies, "manage_installation", Json{{"action", action}, {"path", "/g/U/1"}});
            ASSERT_TRUE(reply.reply.ok) << reply.reply.value.dump();
            EXPECT_EQ(case_log.args_of("manage_installation"),
                      (Json{{"action", std::string(name)}, {"path", "/g/U/1"}}));
        }
    }
}

// Each case names the key the error must mention: the first key in row order that fails, even when
// a later key is also bad. E.g. `{"catalog":5,"version":"bad"}` reports `catalog`, and a missing
// `parent` is reported before a bad `repair`.
TEST_F(Dispatch, ReadsKeysInOrderAndStopsAtTheFirstFailure) {
    struct Case {
        std::string command;
        Json args;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"install_game", Json::object(), "source"},
        {"install_game", Json{{"source", "/e"}}, "parent"},
        {"download_release", Json{{"catalog", 5}, {"version", "bad"}}, "catalog"},
        {"download_release", Json{{"version", "bad"}}, "version"},
        {"download_release", Json{{"version", "1.0.0"}, {"repair", "x"}}, "parent"},
        {"switch_release", Json{{"version", nullptr}, {"repair", nullptr}}, "root"},
        {"switch_release", Json{{"root", "/a"}, {"parent", 1}}, "version"},
        {"manage_installation", Json{{"action", "x"}, {"path", 5}}, "action"},
        {"choose_folder", Json{{"catalog", "x"}}, "title"},
        // Arguments that are not an object at all have none of their keys.
        {"play_game", Json::array({"/b"}), "missing:none"},
        {"install_game", nullptr, "source"},
    };
    CommandBodies bodies = recording_bodies(log);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        RecordedReply reply = call(bodies, c.command, c.args);
        // "missing:none" marks the case where no error is expected at all.
        if (c.key == "missing:none") {
            // Every key of play_game is optional.
            EXPECT_TRUE(reply.reply.ok);
            continue;
        }
        ASSERT_FALSE(reply.reply.ok);
        const std::string prefix = "invalid args `" + c.key + "` for command `" + c.command + "`: ";
        // `rfind(prefix, 0) == 0` is a starts-with check; only the prefix is compared, because the
        // reason differs by reader.
        EXPECT_EQ(reply.reply.value.get<std::string>().rfind(prefix, 0), 0u) << reply.reply.value.dump();
        EXPECT_EQ(log.args_of(c.command), Json("missing"));
    }
}

// Each case gives the arguments sent, what the body must see, and the exact reply. Absent and null
// optional keys must both reach the body as empty, an empty string stays a string, and extra keys
// are ignored.
TEST_F(Dispatch, BodiesGetTheValuesReadAndOptionalKeysMayBeAbsentOrNull) {
    struct Case {
        std::string command;
        Json args;
        Json seen;
        Json reply;
    };
    const std::vector<Case> cases = {
        {"list_downloads", Json::object(), Json{{"catalog", nullptr}}, Json::array()},
        {"list_downloads", Json{{"catalog", nullptr}}, Json{{"catalog", nullptr}}, Json::array()},
        {"list_downloads", Json{{"catalog", ""}}, Json{{"catalog", ""}}, Json::array()},
        {"list_releases", Json{{"root", ""}}, Json{{"root", ""}},
         Json::array({Json{{"version", "1.0.0"}, {"source", ""}}})},
        {"download_release", Json{{"parent", "/g"}, {"repair", true}},
         Json{{"catalog", nullptr}, {"version", nullptr}, {"parent", "/g"}, {"repair", true}},
         Json{{"method", "download_patch"}, {"patch_bytes", 10}, {"full_bytes", 200}}},
        {"download_release", valid_args("download_release"),
         Json{{"catalog", nullptr},
              {"version", "1.2.0-beta.1+build.5"},
              {"parent", "/games"},
              {"repair", false}},
         Json{{"method", "download_patch"}, {"patch_bytes", 10}, {"full_bytes", 200}}},
        {"switch_release", valid_args("switch_release"),
         Json{{"root", "/srv/archive"}, {"version", "1.0.0"}, {"parent", "/games"}, {"repair", true}},
         Json{{"method", "full"}, {"patch_bytes", 0}, {"full_bytes", 123}}},
        // Extra keys are ignored.
        {"install_game", Json{{"repair", true}, {"parent", "/g"}, {"source", "C:\\Exports\\1.0"}, {"zzz", 1}},
         Json{{"source", "C:\\Exports\\1.0"}, {"parent", "/g"}}, nullptr},
        {"manage_installation", Json{{"action", "latest"}}, Json{{"action", "latest"}, {"path", nullptr}},
         nullptr},
        {"manage_installation", Json{{"action", "uninstall"}, {"path", "/g/U/1"}},
         Json{{"action", "uninstall"}, {"path", "/g/U/1"}}, nullptr},
        {"play_game", Json::object(), Json{{"build", nullptr}}, nullptr},
        {"play_game", Json{{"build", "/g/U/2"}}, Json{{"build", "/g/U/2"}}, nullptr},
        {"choose_folder", Json{{"title", "Pick"}}, Json{{"title", "Pick"}, {"catalog", nullptr}},
         "/home/player/Games"},
        {"choose_folder", Json{{"title", "cancel"}, {"catalog", true}},
         Json{{"title", "cancel"}, {"catalog", true}}, nullptr},
        {"set_launch_at_startup", Json{{"enabled", false}, {"other", 1}}, Json{{"enabled", false}}, false},
        {"friends_request", Json{{"action", Json{{"op", "snapshot"}, {"extra", Json::array({1})}}}},
         Json{{"action", Json{{"op", "snapshot"}, {"extra", Json::array({1})}}}},
         Json{{"friends", Json::array()}}},
        {"friends_request", Json{{"action", nullptr}}, Json{{"action", nullptr}},
         Json{{"friends", Json::array()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        Log case_log;
        // A fresh Log and table per case, so `args_of` sees only this call.
        CommandBodies bodies = recording_bodies(case_log);
        RecordedReply reply = call(bodies, c.command, c.args);
        ASSERT_TRUE(reply.reply.ok) << reply.reply.value.dump();
        // Compared as dumped text, so key order and JSON types must match exactly. E.g.
        // `set_launch_at_startup` must answer `false`, the requested value.
        EXPECT_EQ(reply.reply.value.dump(), c.reply.dump());
        EXPECT_EQ(case_log.args_of(c.command).dump(), c.seen.dump());
    }
}

// The `patch_notes` row reads nothing, so an object with stray keys, null and an array all get the
// same notes.
TEST_F(Dispatch, PatchNotesIgnoresItsArguments) {
    CommandBodies bodies = recording_bodies(log);
    const std::string expected = R"([{"version":"0.4.3-alpha","text":"Notes"}])";
    for (const Json& args :
         {Json::object(), Json{{"version", 5}, {"x", nullptr}}, Json(nullptr), Json::array({1})}) {
        SCOPED_TRACE(args.dump());
        RecordedReply reply = call(bodies, "patch_notes", args);
        EXPECT_TRUE(reply.reply.ok);
        EXPECT_EQ(reply.reply.value.dump(), expected);
    }
}

// A body's error text must reach the page unchanged, both for UI-thread commands and for commands
// run as a task.
TEST_F(Dispatch, ErrorsOfTheWorkComeBackUnchanged) {
    CommandBodies bodies = recording_bodies(log);
    bodies.set_launch_at_startup = [](const AppHandle&, bool) -> Result<void> {
        return fail("Could not change launch at sign-in. Permission denied");
    };
    bodies.launcher_status = [](const AppHandle&, Game&) -> Result<Json> {
        return fail("Could not read install.json.");
    };
    bodies.list_releases = [](fs::path) -> Result<Json> { return fail("The archive folder is empty."); };
    struct Case {
        std::string command;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"set_launch_at_startup", "Could not change launch at sign-in. Permission denied"},
        {"launcher_status", "Could not read install.json."},
        {"list_releases", "The archive folder is empty."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        RecordedReply reply = call(bodies, c.command, valid_args(c.command));
        EXPECT_FALSE(reply.reply.ok);
        EXPECT_EQ(reply.reply.value, Json(c.error));
    }
    // The "fail" op makes the recording `friends_request` body return its own error.
    RecordedReply friends = call(bodies, "friends_request", Json{{"action", Json{{"op", "fail"}}}});
    EXPECT_EQ(friends.reply.value, Json("Friends are unavailable right now."));
}

// A throw in a UI-thread body is reported with `command_failed_error`. A throw in a task is
// reported by the runtime, with a text starting "task " that quotes the message. A later
// `patch_notes` call proves dispatching still works.
TEST_F(Dispatch, FaultsAreAnsweredAndTheLauncherGoesOn) {
    CommandBodies bodies = recording_bodies(log);
    bodies.launcher_status = [](const AppHandle&, Game&) -> Result<Json> {
        throw std::runtime_error("bad record");
    };
    bodies.install_game = [](AppHandle, fs::path, fs::path) -> Result<void> {
        throw std::logic_error("copy broke");
    };
    RecordedReply status = call(bodies, "launcher_status", Json::object());
    EXPECT_EQ(status.reply.value, Json(framework::command_failed_error("launcher_status", "bad record")));
    RecordedReply install = call(bodies, "install_game", valid_args("install_game"));
    ASSERT_FALSE(install.reply.ok);
    const std::string text = install.reply.value.get<std::string>();
    EXPECT_EQ(text.rfind("task ", 0), 0u) << text;
    EXPECT_NE(text.find(" failed with message \"copy broke\""), std::string::npos) << text;
    EXPECT_TRUE(call(bodies, "patch_notes", Json::object()).reply.ok);
}

// With an empty table, every command is answered with `body_missing_error` after its valid
// arguments are read, and no task is left running.
TEST_F(Dispatch, AMissingBodyAnswersOneClearTextAfterItsArguments) {
    CommandBodies empty;
    for (std::string_view name : COMMAND_NAMES) {
        SCOPED_TRACE(name);
        RecordedReply reply = call(empty, std::string(name), valid_args(name));
        EXPECT_FALSE(reply.reply.ok);
        EXPECT_EQ(reply.reply.value, Json(body_missing_error(name)));
    }
    // Arguments are still read first.
    EXPECT_EQ(call(empty, "install_game", Json::object()).reply.value,
              Json("invalid args `source` for command `install_game`: command install_game missing required "
                   "key source"));
    EXPECT_EQ(app.runtime().running(), 0u);
}

// Uses its own app with nothing managed, outside the fixture, so both state checks fail.
TEST(DispatchState, AMissingManagedStateNamesTheField) {
    UiThread ui;
    AppHandle app = framework::AppHandle::create({"com.ulvenard.launcher", "0.4.3-alpha"}, ui.poster());
    ReplyRecorder replies(&ui);
    Log log;
    CommandBodies bodies = recording_bodies(log);
    struct Case {
        std::string command;
        Json args;
        std::string field;
    };
    // The state is taken before any argument is read.
    const std::vector<Case> cases = {{"launcher_status", Json::object(), "game"},
                                     {"friends_request", Json::object(), "social"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.command);
        ui.run([&] {
            CommandCall call = replies.call(c.command, c.args);
            // The name was found, so the dispatcher reports the call as handled even though it
            // only rejected it.
            EXPECT_TRUE(dispatch_command(bodies, app, call));
        });
        // Each case adds one reply, so the i-th case waits for i + 1 replies in total.
        ASSERT_TRUE(replies.wait_for(i + 1));
        EXPECT_EQ(replies.reply(c.command).reply.value,
                  Json(framework::missing_state_error(c.command, c.field)));
        // The state is checked before the arguments, so `{}` with its missing `action` key is not
        // what gets reported, and the body never runs.
        EXPECT_EQ(log.args_of(c.command), Json("missing"));
    }
}

// Five `list_releases` calls must all be running at once and answered independently. Each body
// blocks at the latch until all five have started, then on its own gate; gates are opened out of
// order, and each reply must carry its own tag and root.
TEST_F(Dispatch, CallsOfOneCommandRunAtOnceEachWithItsOwnAnswer) {
    constexpr int CALLS = 5;
    ulvenard::platform::Latch all_started(CALLS);
    std::vector<std::promise<void>> release(CALLS);
    // Filled before any call is dispatched and only read by the bodies afterwards, so the threads
    // share it without a lock.
    std::map<std::string, std::shared_future<void>> gates;
    for (int i = 0; i < CALLS; ++i)
        gates["/archive/" + std::to_string(i)] = release[i].get_future().share();
    CommandBodies bodies = recording_bodies(log);
    bodies.list_releases = [&](fs::path root) -> Result<Json> {
        all_started.arrive_and_wait();
        gates.at(root.string()).wait();
        return Json::array({Json{{"version", "1.0.0"}, {"source", root.string()}}});
    };
    for (int i = 0; i < CALLS; ++i)
        EXPECT_TRUE(dispatch(bodies, "list_releases", Json{{"root", "/archive/" + std::to_string(i)}},
                             std::to_string(i)));
    // Every call was dispatched and handed off while none had finished.
    all_started.wait();
    // All five bodies are blocked on their gates, so nothing has answered yet.
    EXPECT_EQ(replies.count(), 0u);
    const std::vector<int> order = {3, 0, 4, 1, 2};
    for (std::size_t k = 0; k < order.size(); ++k) {
        release[order[k]].set_value();
        // Waiting after each release pins the order of replies to the order the gates were opened:
        // 3, 0, 4, 1, 2.
        ASSERT_TRUE(replies.wait_for(k + 1));
    }
    std::vector<RecordedReply> got = replies.replies();
    for (std::size_t k = 0; k < order.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(got[k].tag, std::to_string(order[k]));
        EXPECT_EQ(got[k].reply.value[0]["source"], "/archive/" + std::to_string(order[k]));
    }
}

// Library bodies with the real prologue of each command; `hold` runs while the operation lock is held.
struct LibraryBodies {
    std::function<void(std::string_view command)> hold = [](std::string_view) {};

    Result<void> run(Game& game, std::string_view command, LockMode mode, std::string_view refusal) {
        Result<Game::Operation> operation = game.begin_operation(mode, refusal);
        if (!operation)
            return fail(std::move(operation.error()));
        hold(command);
        return {};
    }

    Result<install::InstallOutcome> install(Game& game, std::string_view command,
                                            install::InstallMethod method) {
        // Both install commands try the lock without waiting and share the same refusal text.
        Result<void> done = run(game, command, LockMode::Try, install::CLOSE_BEFORE_SWITCHING);
        if (!done)
            return fail(std::move(done.error()));
        return install::InstallOutcome{method, 0, 5};
    }

    CommandBodies table(Log& log) {
        CommandBodies bodies = recording_bodies(log);
        // Dereferences the managed Game without a check; the fixture always manages one.
        auto game_of = [](const AppHandle& app) -> Game& { return *app.state<Game>(); };
        // Reports whether the game runs without taking the operation lock, which the lock tests
        // rely on when they call it while the lock is held.
        bodies.launcher_status = [](const AppHandle&, Game& game) -> Result<Json> {
            Result<bool> running = install::is_game_running(game);
            if (!running)
                return fail(std::move(running.error()));
            return Json{{"running", *running}};
        };
        bodies.install_game = [this, game_of](AppHandle app, fs::path, fs::path) {
            return run(game_of(app), "install_game", LockMode::Wait, install::CLOSE_BEFORE_INSTALLING);
        };
        bodies.play_game = [this, game_of](AppHandle app, std::optional<fs::path>) {
            return run(game_of(app), "play_game", LockMode::Wait, install::ALREADY_RUNNING);
        };
        bodies.download_release = [this, game_of](AppHandle app, std::optional<fs::path>,
                                                  std::optional<core::Version>, fs::path, bool) {
            return install(game_of(app), "download_release", install::InstallMethod::Download);
        };
        bodies.switch_release = [this, game_of](AppHandle app, fs::path, core::Version, fs::path, bool) {
            return install(game_of(app), "switch_release", install::InstallMethod::Cached);
        };
        bodies.manage_installation = [this, game_of](AppHandle app, install::InstallationAction,
                                                     std::optional<fs::path>) {
            return run(game_of(app), "manage_installation", LockMode::Try, install::CLOSE_BEFORE_MANAGING);
        };
        bodies.install_launcher_update = [this, game_of](AppHandle app) {
            return run(game_of(app), "install_launcher_update", LockMode::Try,
                       install::CLOSE_BEFORE_UPDATING);
        };
        return bodies;
    }
};

// The commands whose bodies try the lock and are refused at once when it is held, and below those
// that wait for it.
const std::vector<std::string> TRYING = {"download_release", "switch_release", "manage_installation",
                                         "install_launcher_update"};
const std::vector<std::string> WAITING = {"install_game", "play_game"};

// A `download_release` holds the lock inside `hold` until `finish` is set. Meanwhile every trying
// command is refused with `OPERATION_ACTIVE`, the status still answers, and `install_game` waits.
// Once the holder releases, the waiting command gets the lock, and the log order proves that.
TEST_F(Dispatch, TryingCommandsAreRefusedAtOnceWhileWaitingOnesQueue) {
    LibraryBodies library;
    ulvenard::platform::Latch holding(1);
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    library.hold = [&](std::string_view command) {
        log.add("holding " + std::string(command));
        if (command == "download_release") {
            holding.count_down();
            finished.wait();
            log.add("releasing download_release");
        }
    };
    CommandBodies bodies = library.table(log);
    // Dispatched without waiting for its reply, because the holder stays blocked until `finish` is
    // set.
    ASSERT_TRUE(dispatch(bodies, "download_release", valid_args("download_release"), "holder"));
    // Only once the holder has counted down is the lock known to be held, so the refusals below
    // are not a race.
    holding.wait();

    for (const std::string& command : TRYING) {
        SCOPED_TRACE(command);
        RecordedReply reply = call(bodies, command, valid_args(command));
        EXPECT_FALSE(reply.reply.ok);
        EXPECT_EQ(reply.reply.value, Json(install::OPERATION_ACTIVE));
    }
    // The status does not take the operation lock.
    EXPECT_EQ(call(bodies, "launcher_status", Json::object()).reply.value, (Json{{"running", false}}));

    // A waiting command queues: wrap its body so the log shows when it asked.
    CommandBodies queued = bodies;
    ulvenard::platform::Latch asked(1);
    queued.install_game = [&, inner = bodies.install_game](AppHandle a, fs::path s, fs::path p) {
        log.add("asking install_game");
        asked.count_down();
        return inner(std::move(a), std::move(s), std::move(p));
    };
    std::size_t before = replies.count();
    ASSERT_TRUE(dispatch(queued, "install_game", valid_args("install_game"), "waiter"));
    asked.wait();
    // The waiter has asked for the lock but is blocked on it, so no new reply has arrived.
    EXPECT_EQ(replies.count(), before);
    finish.set_value();
    // Two replies are expected: the holder's outcome and the waiter's null.
    ASSERT_TRUE(replies.wait_for(before + 2));
    EXPECT_TRUE(replies.reply("holder").reply.ok);
    EXPECT_EQ(replies.reply("holder").reply.value.dump(),
              R"({"method":"download","patch_bytes":0,"full_bytes":5})");
    EXPECT_TRUE(replies.reply("waiter").reply.ok);
    // The waiter asked before the holder released, yet held the lock only afterwards, so it queued
    // rather than being refused.
    EXPECT_LT(log.index_of("asking install_game"), log.index_of("releasing download_release"));
    EXPECT_LT(log.index_of("releasing download_release"), log.index_of("holding install_game"));
}

// A throw while the lock is held marks the game's operation as broken. After that, every library
// command, trying or waiting, is refused in both rounds, while the status still answers.
TEST_F(Dispatch, AFaultHoldingTheLockRefusesEveryLibraryCommandButNotTheStatus) {
    LibraryBodies library;
    library.hold = [](std::string_view command) {
        if (command == "manage_installation")
            throw std::runtime_error("interrupted while moving a build");
    };
    CommandBodies bodies = library.table(log);
    RecordedReply faulted = call(bodies, "manage_installation", valid_args("manage_installation"));
    ASSERT_FALSE(faulted.reply.ok);
    EXPECT_NE(faulted.reply.value.get<std::string>().find("\"interrupted while moving a build\""),
              std::string::npos);
    EXPECT_TRUE(game->operation_broken());

    std::vector<std::string> library_commands = TRYING;
    library_commands.insert(library_commands.end(), WAITING.begin(), WAITING.end());
    // A second round shows the refusal lasts, and that waiting commands are refused instead of
    // blocking forever.
    for (int round = 0; round < 2; ++round) {
        for (const std::string& command : library_commands) {
            SCOPED_TRACE(command);
            RecordedReply reply = call(bodies, command, valid_args(command));
            EXPECT_FALSE(reply.reply.ok);
            EXPECT_EQ(reply.reply.value, Json(install::OPERATION_ACTIVE));
        }
    }
    RecordedReply status = call(bodies, "launcher_status", Json::object());
    EXPECT_TRUE(status.reply.ok);
    EXPECT_EQ(status.reply.value, (Json{{"running", false}}));
}

} // namespace
} // namespace ulvenard::main

namespace ulvenard::main {
namespace {

// The launcher's real table must serve a non-empty array of notes, each an object of exactly two
// keys with `version` first and `text` a string. It also fixes the text of `body_missing_error`.
TEST(LauncherBodies, ServeTheBuiltInPatchNotes) {
    CommandBodies bodies = launcher_command_bodies();
    ASSERT_TRUE(bodies.patch_notes);
    Json notes = bodies.patch_notes();
    ASSERT_TRUE(notes.is_array());
    ASSERT_FALSE(notes.empty());
    for (const Json& note : notes) {
        ASSERT_TRUE(note.is_object());
        ASSERT_EQ(note.size(), 2u);
        EXPECT_EQ(note.begin().key(), "version");
        EXPECT_TRUE(note.at("text").is_string());
    }
    EXPECT_EQ(body_missing_error("play_game"), "This launcher build cannot run `play_game` yet.");
}

// Points the per-user folders into a folder of the test's own while it lives, so the launcher's real
// bodies read and write nothing of the user's.
class PerUserFolders {
public:
    // Saves each variable's previous value, or its absence, before pointing it into `home`, so the
    // destructor can put back exactly what was there.
    explicit PerUserFolders(const fs::path& home) {
        for (const auto& [name, folder] :
             std::vector<std::pair<std::string, fs::path>>{{"HOME", home},
                                                           {"XDG_DATA_HOME", home / "data"},
                                                           {"XDG_CONFIG_HOME", home / "config"},
                                                           {"XDG_STATE_HOME", home / "state"},
                                                           {"XDG_CACHE_HOME", home / "cache"}}) {
            const char* value = std::getenv(name.c_str());
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::setenv(name.c_str(), folder.c_str(), 1);
        }
    }
    // Restores the saved values, and unsets those that were absent before.
    ~PerUserFolders() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    // Copying is deleted, so the saved environment is restored only once.
    PerUserFolders(const PerUserFolders&) = delete;
    PerUserFolders& operator=(const PerUserFolders&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Each of the 13 commands reaches the launcher's own body through the dispatcher: a body left unwired
// would answer body_missing_error. The arguments are valid and chosen so that every body ends quickly and
// touches nothing outside the test's folder: missing files, no install, a cancelled picker, and the
// operation lock held while the commands that would download or move builds try it.
TEST_F(Dispatch, EveryOneOfTheThirteenCommandsReachesALauncherBody) {
    // A temporary folder serves as home and as the parent for every path the real bodies are
    // given.
    auto folder = TempFolder::create(fs::temp_directory_path(), "launcher-bodies-");
    ASSERT_TRUE(folder) << folder.error();
    const fs::path home = folder->path();
    PerUserFolders per_user(home);
    // Scripted dialogs let the test see the picker's request and answer it, instead of showing a
    // system dialog.
    auto dialogs = std::make_shared<framework::gtk::ScriptedDialogs>();
    CommandBodies bodies = launcher_command_bodies(dialogs);

    const std::string missing = (home / "missing").string();
    const std::string games = (home / "games").string();
    struct Case {
        std::string command;
        Json args;
        // The commands that take the operation lock without waiting find it held and refuse.
        bool lock_held = false;
    };
    const std::vector<Case> cases = {
        {"launcher_status", Json::object()},
        {"patch_notes", Json::object()},
        {"set_launch_at_startup", Json{{"enabled", false}}},
        {"list_downloads", Json{{"catalog", missing + "/catalog.json"}}},
        {"list_releases", Json{{"root", missing}}},
        {"download_release",
         Json{{"catalog", missing + "/catalog.json"},
              {"version", nullptr},
              {"parent", games},
              {"repair", false}},
         true},
        {"switch_release",
         Json{{"root", missing}, {"version", "1.0.0"}, {"parent", games}, {"repair", false}}, true},
        {"install_game", Json{{"source", missing}, {"parent", games}}},
        {"manage_installation", Json{{"action", "select"}, {"path", games + "/Ulvenard/1.0.0"}}, true},
        {"play_game", Json{{"build", nullptr}}},
        {"choose_folder", Json{{"title", "Choose a folder"}}},
        {"install_launcher_update", Json::object(), true},
        {"friends_request", Json{{"action", Json{{"op", "snapshot"}}}}},
    };
    // The cases must list every command, and in the order of `COMMAND_NAMES`.
    ASSERT_EQ(cases.size(), COMMAND_NAMES.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.command);
        EXPECT_EQ(c.command, COMMAND_NAMES[i]);
        std::optional<Game::Operation> held;
        // The test takes the lock itself without waiting, so the commands that try it are refused
        // quickly. `held` gives the lock up at the end of each iteration.
        if (c.lock_held) {
            Result<Game::Operation> operation = game->begin_operation(LockMode::Try, "held by the test");
            ASSERT_TRUE(operation) << operation.error();
            held.emplace(std::move(*operation));
        }
        std::size_t before = replies.count();
        std::string tag = c.command + "#" + std::to_string(before);
        ASSERT_TRUE(dispatch(bodies, c.command, c.args, tag));
        // `choose_folder` blocks until the picker is answered; an empty location stands for a
        // cancelled dialog.
        if (c.command == "choose_folder") {
            ASSERT_TRUE(dialogs->wait_for_request());
            dialogs->answer(std::optional<framework::gtk::PickedLocation>());
        }
        ASSERT_TRUE(replies.wait_for(before + 1));
        RecordedReply reply = replies.reply(tag);
        // Any answer other than `body_missing_error` proves the launcher's own body ran.
        EXPECT_NE(reply.reply.value, Json(body_missing_error(c.command))) << reply.reply.value.dump();
        if (c.lock_held) {
            EXPECT_EQ(reply.reply.value, Json(install::OPERATION_ACTIVE));
        }
    }
}

} // namespace
} // namespace ulvenard::main
