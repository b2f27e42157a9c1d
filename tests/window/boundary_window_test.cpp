// The page boundary in the real window, through the launcher's test build: what the page receives is what
// the native side wrote, byte for byte; messages posted straight to the channel, however hostile, are
// answered and leave the launcher answering; and the argument readers refuse what would name another
// path or action than the page meant, leaving install.json and the disk as they were.

#include "launcher_driver.hpp"

#include "core/temp.hpp"
#include "support/files.hpp"
#include "support/install_exports.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace ulvenard::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// What the page's line returns, as the page's own JSON.stringify wrote it: ["value", text] or
// ["error", text].
struct PageReply {
    bool ok = false;
    std::string text;
    std::size_t at = 0;
};

class Boundary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display";
        ASSERT_TRUE(m_launcher.ready());
        fs::create_directories(parent());
    }

    fs::path home() const { return m_launcher.home(); }
    fs::path parent() const { return home() / "games"; }
    fs::path record() const { return m_launcher.test_home().install_record(); }

    // Calls a command through the bridge; `args` is page script.
    PageReply invoke(const std::string& command, const std::string& args) {
        Answer answer =
            m_launcher.run("try { const v = await ulvenardBridge.invoke(" + js_text(command) + ", " + args +
                           "); return ['value', JSON.stringify(v)]; }"
                           " catch (e) { return ['error', JSON.stringify(e)]; }");
        EXPECT_TRUE(answer.ok) << answer.text;
        Json result = Json::parse(answer.text, nullptr, false);
        if (!result.is_array() || result.size() != 2 || !result[1].is_string()) {
            ADD_FAILURE() << answer.text;
            return {};
        }
        return PageReply{result[0] == "value", result[1].get<std::string>(), answer.at};
    }

    // The answer of `command` as the native side wrote it, printed just before the page's line answered.
    std::string native_reply(const std::string& command, std::size_t before) const {
        const std::string prefix = "REPLY " + js_text(command) + " ";
        std::vector<std::string> lines = m_launcher.lines();
        for (std::size_t i = std::min(before, lines.size()); i-- > 0;) {
            if (lines[i].starts_with(prefix)) {
                std::string rest = lines[i].substr(prefix.size());
                return rest.substr(rest.find(' ') + 1);
            }
        }
        return "(no reply of " + command + " printed)";
    }

    void install_an_export() {
        fs::path source = install::testing::make_export(home() / "exports" / "build");
        PageReply installed = invoke("install_game", "{ source: " + js_text(source.string()) +
                                                         ", parent: " + js_text(parent().string()) + " }");
        ASSERT_TRUE(installed.ok) << installed.text;
    }

    LauncherDriver m_launcher;
};

TEST_F(Boundary, RepliesReachThePageExactlyAsTheNativeWriterWroteThem) {
    install_an_export();
    const fs::path catalog = home() / "preview.json";
    const std::string digest_a(64, 'a');
    const std::string digest_b(64, 'b');
    const std::string relay = "http://127.0.0.1:9000/0123456789abcdef0123456789abcdef/preview/windows-x64/";
    install::testing::write_bytes(catalog, R"({"schema":1,"releases":[)"
                                           R"({"version":"0.2.0-preview.1","full":{"patch":{"url":")" +
                                               relay + digest_a + R"(.pwr","bytes":1,"sha256":")" + digest_a +
                                               R"("},"signature":{"url":")" + relay + digest_b +
                                               R"(.pwr.sig","bytes":1,"sha256":")" + digest_b +
                                               R"("}}},)"
                                               R"({"version":"0.1.0","full":{"patch":{"url":")" +
                                               relay + digest_b + R"(.pwr","bytes":2,"sha256":")" + digest_b +
                                               R"("},"signature":{"url":")" + relay + digest_a +
                                               R"(.pwr.sig","bytes":2,"sha256":")" + digest_a + R"("}}}]})");

    // The installed export becomes the catalog's 0.1.0 as a download would have recorded it, so that
    // download_release finds an intact copy and answers without a download.
    Json library = Json::parse(install::testing::read_bytes(record()));
    for (Json* entry : {&library["versions"][0], &library["current"]}) {
        (*entry)["version"] = "0.1.0";
        (*entry)["download_id"] = digest_a;
    }
    install::testing::write_bytes(record(), library.dump());

    struct Case {
        std::string command;
        std::string args;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"launcher_status", "{}", true},
        {"patch_notes", "{}", true},
        {"list_downloads", "{ catalog: " + js_text(catalog.string()) + " }", true},
        {"download_release",
         "{ catalog: " + js_text(catalog.string()) +
             ", version: '0.1.0', parent: " + js_text(parent().string()) + ", repair: false }",
         true},
        {"download_release",
         "{ catalog: " + js_text((home() / "gone.json").string()) +
             ", version: '0.1.0', parent: " + js_text(parent().string()) + ", repair: false }",
         false},
    };
    // The web view's own value transport reordered keys differently on each call, so each is asked
    // several times.
    for (int round = 0; round < 4; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command + " round " + std::to_string(round));
            PageReply reply = invoke(c.command, c.args);
            EXPECT_EQ(reply.ok, c.ok) << reply.text;
            EXPECT_EQ(reply.text, native_reply(c.command, reply.at));
        }
    }
    // The status holds the installation, so nested objects crossed too, and the copy was reused.
    PageReply status = invoke("launcher_status", "{}");
    Json parsed = Json::parse(status.text);
    ASSERT_EQ(parsed["installed_versions"].size(), 1u) << status.text;
    EXPECT_EQ(parsed["installed_versions"][0].size(), 9u);
    EXPECT_EQ(invoke("download_release", cases[3].args).text,
              R"({"method":"cached","patch_bytes":0,"full_bytes":4})");
    EXPECT_EQ(m_launcher.finish(), 0);
}

TEST_F(Boundary, AProtoMemberArrivesAsAnOwnMemberUnderTheOrdinaryPrototype) {
    const std::string written =
        R"({"b":1,"__proto__":{"polluted":true},"a":[{"z":1,"y":{"__proto__":null}}]})";
    Answer answer = m_launcher.run(
        "const v = await ulvenardBridge.invoke('driver_echo', { value: JSON.parse(" + js_text(written) +
        ") });"
        "return [JSON.stringify(v), Object.keys(v), Object.getPrototypeOf(v) === Object.prototype,"
        " Object.getPrototypeOf(v.a[0].y) === Object.prototype, v.polluted === undefined,"
        " ({}).polluted === undefined]");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(Json::parse(answer.text),
              Json::array({written, Json::array({"b", "__proto__", "a"}), true, true, true, true}));
    EXPECT_EQ(m_launcher.finish(), 0);
}

TEST_F(Boundary, HostileMessagesAreAnsweredAndTheLauncherGoesOn) {
    const std::string unreadable = R"({"ok":false,"error":"The launcher could not read this call."})";
    struct Case {
        std::string name;
        std::string message; // page script giving the posted value
    };
    const std::vector<Case> cases = {
        {"a million nested arrays as arguments",
         R"('{"cmd":"launcher_status","args":' + '['.repeat(1000000) + ']'.repeat(1000000) + '}')"},
        {"a million nested arrays alone", "'['.repeat(1000000) + ']'.repeat(1000000)"},
        {"one byte over the size limit",
         R"((() => { const head = '{"cmd":"patch_notes","args":{"t":"'; const tail = '"}}';)"
         " return head + 'x'.repeat(16 * 1024 * 1024 + 1 - head.length - tail.length) + tail; })()"},
        {"no text at all", "[1, 2, 3]"},
        // The page's own JSON.stringify never writes these; only a hand-written text can.
        {"a repeated key at the top of the arguments",
         R"('{"cmd":"set_launch_at_startup","args":{"enabled":true,"enabled":false}}')"},
        {"a repeated key one level down", R"('{"cmd":"driver_echo","args":{"value":{"kept":1,"kept":2}}}')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The native side's answer is the text of the channel's rejection.
        Answer posted = m_launcher.run("const m = " + c.message +
                                       "; return await window.webkit.messageHandlers.ulvenard.postMessage(m)"
                                       ".then((v) => ['resolved', v], (e) => e.message)");
        ASSERT_TRUE(posted.ok) << posted.text;
        EXPECT_EQ(posted.text, js_text(unreadable));
        PageReply next = invoke("patch_notes", "{}");
        EXPECT_TRUE(next.ok) << next.text;
        EXPECT_TRUE(next.text.starts_with("[{\"version\":")) << next.text;
    }
    EXPECT_EQ(m_launcher.finish(), 0);
}

TEST_F(Boundary, PathsHoldingNulAreRefusedAndNothingChanges) {
    install_an_export();
    const std::string before_record = install::testing::read_bytes(record());
    ASSERT_FALSE(before_record.empty());
    const auto before_disk = install::testing::tree_of(home() / "games");
    fs::create_directories(home() / "archive");

    // A text that names this folder, then NUL, then another folder: cut at the NUL it would name the first.
    const std::string archive = js_text((home() / "archive").string() + std::string(1, '\0') + "/etc");
    const std::string games = js_text(parent().string() + std::string(1, '\0') + "/etc");
    const std::string source = js_text((home() / "exports" / "build").string() + std::string(1, '\0') + "x");
    struct Case {
        std::string command;
        std::string key;
        std::string args;
    };
    const std::vector<Case> cases = {
        {"list_releases", "root", "{ root: " + archive + " }"},
        {"list_downloads", "catalog", "{ catalog: " + archive + " }"},
        {"manage_installation", "path", "{ action: 'location', path: " + games + " }"},
        {"manage_installation", "path", "{ action: 'uninstall', path: " + games + " }"},
        {"install_game", "source", "{ source: " + source + ", parent: " + js_text(parent().string()) + " }"},
        {"install_game", "parent", "{ source: " + js_text(home().string()) + ", parent: " + games + " }"},
        {"switch_release", "root",
         "{ root: " + archive + ", version: '1.0.0', parent: " + js_text(parent().string()) +
             ", repair: false }"},
        {"switch_release", "parent",
         "{ root: " + js_text(home().string()) + ", version: '1.0.0', parent: " + games + ", repair: true }"},
        {"download_release", "catalog", "{ catalog: " + archive + ", parent: " + games + ", repair: false }"},
        {"download_release", "parent", "{ catalog: null, parent: " + games + ", repair: false }"},
        {"play_game", "build", "{ build: " + games + " }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.key);
        PageReply reply = invoke(c.command, c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text, js_text("invalid args `" + c.key + "` for command `" + c.command +
                                      "`: the path holds a NUL character"));
    }
    EXPECT_EQ(install::testing::read_bytes(record()), before_record);
    EXPECT_EQ(install::testing::tree_of(home() / "games"), before_disk);
    EXPECT_EQ(m_launcher.finish(), 0);
}

TEST_F(Boundary, AnInstallationActionMayBeItsNameOrAnObjectOfItsNameAndNull) {
    install_an_export();
    Json status = Json::parse(invoke("launcher_status", "{}").text);
    const std::string id = status["installed_versions"][0]["id"];

    struct Case {
        std::string action;
        std::optional<std::string> error; // the reason after the argument error's prefix
    };
    const std::string names = "`location`, `select`, `repair`, `uninstall`, `latest`";
    const std::vector<Case> cases = {
        {"'select'", std::nullopt},
        {"{ select: null }", std::nullopt},
        {"{ select: 1 }", "invalid type: integer `1`, expected null"},
        {"{ select: null, latest: null }", "invalid value: map, expected map with a single key"},
        {"'Select'", "unknown variant `Select`, expected one of " + names},
        {"{ Select: null }", "unknown variant `Select`, expected one of " + names},
    };
    std::optional<std::string> selected_record;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const std::string before = install::testing::read_bytes(record());
        PageReply reply =
            invoke("manage_installation", "{ action: " + c.action + ", path: " + js_text(id) + " }");
        if (!c.error) {
            EXPECT_TRUE(reply.ok) << reply.text;
            EXPECT_EQ(reply.text, "null");
            // Both forms leave the same record behind.
            std::string after = install::testing::read_bytes(record());
            if (selected_record) {
                EXPECT_EQ(after, *selected_record);
            }
            selected_record = after;
            continue;
        }
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.text,
                  js_text("invalid args `action` for command `manage_installation`: " + *c.error));
        EXPECT_EQ(install::testing::read_bytes(record()), before);
    }
    EXPECT_EQ(m_launcher.finish(), 0);
}

// The engine reads each reply in a script context of its own, which it drops after ten idle seconds and
// makes anew at the next message. Calls held over such a renewal, answered with a large value after other
// calls came and went, then a burst of calls that keeps the engine's collector busy: every held call gets
// its value and the launcher runs on. Answered with script values made in each message's context, this
// ended the launcher with the engine's allocator panic (SIGTRAP) in three of five runs.
TEST(LateReplies, CallsAnsweredAfterTheEngineRenewedItsReplyContextArriveWhole) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the window tests need a display";
    Result<TempFolder> folder = TempFolder::create(fs::temp_directory_path(), "late-replies-");
    ASSERT_TRUE(folder) << folder.error();
    // The page itself never asks for an archive's releases, so only the test's calls are held.
    const fs::path replies = folder->path() / "replies.json";
    write_bytes(replies, R"({"list_releases": {"hold": true}})");
    LauncherDriver launcher({"--replies", replies.string()});
    ASSERT_TRUE(launcher.ready());
    constexpr int HELD = 20;
    constexpr int BURST = 300;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(launcher
                        .run("window.held = Promise.all(Array.from({ length: " + std::to_string(HELD) +
                             " }, () => ulvenardBridge.invoke('list_releases', { root: '/nowhere' })"
                             ".then((v) => v.text.length, (e) => String(e)))); return true")
                        .ok);
        // Nothing crosses meanwhile: the page's own polls stay away while no game runs, and the Friends
        // module's come 25 s apart.
        std::this_thread::sleep_for(std::chrono::seconds(13));
        ASSERT_EQ(launcher.run("return await ulvenardBridge.invoke('driver_echo', { value: 1 })").text, "1");
        Answer released = launcher.run(
            "await ulvenardBridge.invoke('driver_reply', { key: 'list_releases', reply: { value: { "
            "text: 'x'.repeat(100000) } } }); return (await window.held).every((n) => n === 100000)");
        ASSERT_TRUE(released.ok) << released.text;
        EXPECT_EQ(released.text, "true");
        Answer burst = launcher.run("let count = 0; for (let i = 0; i < " + std::to_string(BURST) +
                                    "; ++i) count += (await ulvenardBridge.invoke('driver_echo', { value: { "
                                    "i, pad: 'y'.repeat(20000) } "
                                    "})).i === i ? 1 : 0; return count");
        EXPECT_EQ(burst.text, std::to_string(BURST));
        // The next round holds its calls anew.
        ASSERT_TRUE(launcher
                        .run("await ulvenardBridge.invoke('driver_reply', { key: 'list_releases', reply: { "
                             "hold: true } }); return true")
                        .ok);
    }
    EXPECT_EQ(launcher.finish(), 0);
}

} // namespace
} // namespace ulvenard::testing
