/*
 * Tests the picker: the path a file URL names, checked case by case, and the `choose_folder`
 * command run through the real dispatcher. Scripted dialogs record each request and answer it when
 * the test says so. A `ReplyRecorder` on a dedicated UI thread collects the answers by tag. The
 * order of calls matters: a test waits for a request before answering it, then waits for the
 * matching count of replies.
 */
#include "main/picker.hpp"

#include "framework/testing.hpp"
#include "main/dispatch.hpp"

#include <gtest/gtest.h>

namespace ulvenard::main {
namespace {

using framework::ReplyRecorder;
using framework::UiThread;
namespace gtk = framework::gtk;

TEST(FileUrlToPath, GivesTheLocalPathOfLocalFileUrls) {
    struct Case {
        const char* url;
        std::optional<std::string> path;
    };
    // Each case with a path must decode to it; each case with `nullopt` must fail with exactly
    // `URL_NOT_A_PATH`. The ".." case expects the URL parser to resolve dot segments before
    // decoding.
    const std::vector<Case> cases = {
        {"file:///home/player/Games", "/home/player/Games"},
        {"file:///home/player/My%20Games/preview.json", "/home/player/My Games/preview.json"},
        {"file://localhost/srv/ulvenard", "/srv/ulvenard"},
        {"FILE:///srv/ulvenard/", "/srv/ulvenard/"},
        {"file:///srv/%C3%BClvenard", "/srv/\xC3\xBClvenard"},
        {"file:///srv/100%25", "/srv/100%"},
        {"file:///srv/50%zz", "/srv/50%zz"},
        {"file:///srv/a/../b", "/srv/b"},
        {"file:///", "/"},
        {"file://fileserver/share/games", std::nullopt},
        {"file:///srv/a%2Fb", std::nullopt},
        {"file:///srv/a%00b", std::nullopt},
        {"file:///srv/a?x=1", std::nullopt},
        {"file:///srv/a#top", std::nullopt},
        {"smb://fileserver/share", std::nullopt},
        {"https://127.0.0.1/srv", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Result<std::filesystem::path> path = file_url_to_path(c.url);
        if (c.path) {
            // The streamed message is built only when the assertion fails, that is when `path`
            // holds an error, so reading `error()` there is valid.
            ASSERT_TRUE(path) << path.error();
            EXPECT_EQ(path->string(), *c.path);
        } else {
            // The same holds here in reverse: `path->string()` is read only when a path came back
            // unexpectedly.
            ASSERT_FALSE(path) << path->string();
            EXPECT_EQ(path.error(), URL_NOT_A_PATH);
        }
    }
}

// The command through the real dispatcher, with the scripted dialogs standing in for the system's.
class ChooseFolder : public ::testing::Test {
protected:
    // Members start in declaration order, and that order is needed: `m_replies` and `m_app` both
    // use `m_ui`, which must already exist.
    ChooseFolder()
        : m_dialogs(std::make_shared<gtk::ScriptedDialogs>()), m_replies(&m_ui),
          m_app(framework::AppHandle::create(framework::AppInfo{"com.ulvenard.launcher", "0.4.3-alpha"},
                                             m_ui.poster())) {
        m_bodies.choose_folder = launcher_choose_folder(m_dialogs);
    }

    // Dispatch happens on the UI thread, as it would in the launcher. `tag` is the key the reply
    // is recorded under.
    void call(const Json& args, const std::string& tag) {
        m_ui.run([&] {
            auto call = m_replies.call("choose_folder", args, tag);
            // True means the dispatcher took the call. Its answer comes later, through the
            // recorder.
            EXPECT_TRUE(dispatch_command(m_bodies, m_app, call));
        });
    }

    std::shared_ptr<gtk::ScriptedDialogs> m_dialogs;
    UiThread m_ui;
    ReplyRecorder m_replies;
    framework::AppHandle m_app;
    CommandBodies m_bodies;
};

// A null `catalog` behaves like an absent one. Only `true` shows the file picker, with the single
// catalog filter.
TEST_F(ChooseFolder, ShowsTheFolderPickerUnlessACatalogIsAskedFor) {
    struct Case {
        Json args;
        gtk::PickKind kind;
    };
    const std::vector<Case> cases = {
        {Json{{"title", "Choose the folder for new Ulvenard installations"}}, gtk::PickKind::Folder},
        {Json{{"title", "Choose the folder for new Ulvenard installations"}, {"catalog", nullptr}},
         gtk::PickKind::Folder},
        {Json{{"title", "Choose the folder for new Ulvenard installations"}, {"catalog", false}},
         gtk::PickKind::Folder},
        {Json{{"title", "Choose an Ulvenard catalog"}, {"catalog", true}}, gtk::PickKind::File},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].args.dump());
        call(cases[i].args, std::to_string(i));
        // The UI thread is free again while the dialog is open: the call came back from it unanswered.
        auto request = m_dialogs->wait_for_request();
        ASSERT_TRUE(request);
        // Before this case is answered, the recorder holds only the `i` replies of the earlier
        // cases.
        EXPECT_EQ(m_replies.count(), i);
        EXPECT_EQ(request->kind, cases[i].kind);
        EXPECT_EQ(request->dialog_spec.title, cases[i].args["title"].get<std::string>());
        if (cases[i].kind == gtk::PickKind::File) {
            ASSERT_EQ(request->dialog_spec.filters.size(), 1u);
            EXPECT_EQ(request->dialog_spec.filters[0].name, "Private preview catalog");
            EXPECT_EQ(request->dialog_spec.filters[0].extensions, std::vector<std::string>{"json"});
        } else {
            EXPECT_TRUE(request->dialog_spec.filters.empty());
        }
        // An empty pick stands for the user cancelling, which closes this case's dialog so the
        // next call can be checked alone.
        m_dialogs->answer(std::optional<gtk::PickedLocation>());
        ASSERT_TRUE(m_replies.wait_for(i + 1));
    }
}

// Each case answers one dialog and checks what the page would receive: null when cancelled,
// display text for a path or a local URL, and the error text unchanged otherwise.
TEST_F(ChooseFolder, RepliesWithTheDisplayFormOrNullOrTheError) {
    using Form = gtk::PickedLocation::Form;
    struct Case {
        const char* name;
        Result<std::optional<gtk::PickedLocation>> picked;
        framework::Reply reply;
    };
    const std::vector<Case> cases = {
        {"cancelled", std::optional<gtk::PickedLocation>(), framework::Reply::success(nullptr)},
        {"a path", gtk::PickedLocation{Form::Path, "/home/player/Games"},
         framework::Reply::success("/home/player/Games")},
        {"a path that is not UTF-8", gtk::PickedLocation{Form::Path, "/home/player/Sp\xE9le"},
         framework::Reply::success("/home/player/Sp\xEF\xBF\xBDle")},
        {"a local file URL with a space",
         gtk::PickedLocation{Form::Url, "file:///home/player/My%20Games/p.json"},
         framework::Reply::success("/home/player/My Games/p.json")},
        {"a URL of another machine", gtk::PickedLocation{Form::Url, "smb://fileserver/share"},
         framework::Reply::error("URL is not a valid path")},
        {"the dialog could not be shown", fail(std::string(gtk::DIALOG_NOT_SHOWN)),
         framework::Reply::error("The dialog could not be shown.")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        call(Json{{"title", "Pick"}}, cases[i].name);
        ASSERT_TRUE(m_dialogs->wait_for_request());
        m_dialogs->answer(cases[i].picked);
        ASSERT_TRUE(m_replies.wait_for(i + 1));
        framework::RecordedReply reply = m_replies.reply(cases[i].name);
        EXPECT_EQ(reply.reply.ok, cases[i].reply.ok);
        EXPECT_EQ(reply.reply.value, cases[i].reply.value);
        // Replies must come back on the UI thread even though the dialog was answered from the
        // test's thread.
        EXPECT_TRUE(reply.on_ui_thread);
    }
}

// Both calls return to the UI thread before either dialog is answered, so two picks are open
// together.
TEST_F(ChooseFolder, TwoDialogsMayBeOpenAtOnce) {
    call(Json{{"title", "First"}}, "first");
    call(Json{{"title", "Second"}, {"catalog", true}}, "second");
    ASSERT_TRUE(m_dialogs->wait_for_request());
    ASSERT_TRUE(m_dialogs->wait_for_request());
    // Answers go to the picks in the order they were asked for.
    std::vector<gtk::ScriptedDialogs::Request> asked = m_dialogs->requests();
    ASSERT_EQ(asked.size(), 2u);
    // The two requests may reach the scripted dialogs in either order, so the answers are arranged
    // to match the order in which they arrived.
    std::size_t first = asked[0].dialog_spec.title == "First" ? 0 : 1;
    std::vector<std::string> paths(2);
    paths[first] = "/first";
    paths[1 - first] = "/second.json";
    m_dialogs->answer(gtk::PickedLocation{gtk::PickedLocation::Form::Path, paths[0]});
    m_dialogs->answer(gtk::PickedLocation{gtk::PickedLocation::Form::Path, paths[1]});
    ASSERT_TRUE(m_replies.wait_for(2));
    // Each reply goes to its own call by tag, whatever order the answers were given in.
    EXPECT_EQ(m_replies.reply("first").reply.value, "/first");
    EXPECT_EQ(m_replies.reply("second").reply.value, "/second.json");
}

} // namespace
} // namespace ulvenard::main
