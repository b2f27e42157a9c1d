// The system's pickers under the test display: a worker asks, the main loop shows the dialog, and the
// test closes it the way a user would, through the dialog's own buttons.

#include "framework/gtk/dialogs.hpp"

#include "core/temp.hpp"
#include "framework/gtk/main_thread.hpp"
#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <stdexcept>
#include <thread>

namespace ulvenard::framework::gtk {
namespace {

using Answer = Result<std::optional<PickedLocation>>;

// The label of the window the pickers belong to.
constexpr std::string_view OWNER = "main";

// Opens one dialog from a worker thread and runs the main loop until the worker has its answer. `close`
// runs on the main thread with the dialog once it is on screen.
Answer pick_with(PickKind kind, const DialogSpec& dialog_spec,
                 std::function<void(GtkFileChooserDialog*)> close) {
    struct Run {
        std::function<void(GtkFileChooserDialog*)> close;
        bool closed = false;
        guint safety = 0;
    } run{std::move(close)};

    NativeDialogs dialogs(main_thread_poster(), std::string(OWNER));
    std::optional<Answer> answer;
    std::thread worker([&] {
        answer = dialogs.pick(kind, dialog_spec);
        g_main_context_invoke(
            nullptr,
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    });
    // The dialog appears once the posted work has run; look for it as each frame goes by.
    guint looking = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            auto* run = static_cast<Run*>(data);
            GList* windows = gtk_window_list_toplevels();
            GtkFileChooserDialog* found = nullptr;
            for (GList* item = windows; item != nullptr; item = item->next) {
                if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                    found = GTK_FILE_CHOOSER_DIALOG(item->data);
            }
            g_list_free(windows);
            if (found == nullptr)
                return G_SOURCE_CONTINUE;
            run->closed = true;
            run->close(found);
            return G_SOURCE_REMOVE;
        },
        &run);
    run.safety = g_timeout_add_seconds(
        120,
        [](gpointer) -> gboolean {
            ADD_FAILURE() << "the dialog never appeared";
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    g_source_remove(run.safety);
    if (!run.closed) {
        g_source_remove(looking);
        worker.detach();
        return fail("no dialog");
    }
    worker.join();
    return *answer;
}

gboolean accept(gpointer dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_object_unref(dialog);
    return G_SOURCE_REMOVE;
}

// Accepts once the chooser shows the folder `wanted` points to.
void accept_once_loaded(GtkFileChooser* chooser, gpointer wanted) {
    char* current = gtk_file_chooser_get_current_folder(chooser);
    const bool there = current != nullptr && *static_cast<const std::string*>(wanted) == current;
    g_free(current);
    if (!there)
        return;
    g_signal_handlers_disconnect_by_func(chooser, reinterpret_cast<gpointer>(accept_once_loaded), wanted);
    g_idle_add(accept, g_object_ref(chooser));
}

class NativeDialogsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The portal would hand the dialog to another process, out of the test's reach.
        g_setenv("GTK_USE_PORTAL", "0", TRUE);
        // The chooser remembers its settings; keep them in memory rather than in the user's dconf.
        g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
        claim_main_thread();
    }
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(NativeDialogsTest, TheCatalogPickerOffersOnlyCatalogFilesAndCancelGivesNothing) {
    DialogSpec dialog_spec{"Choose an Ulvenard catalog", {FileFilter{"Private preview catalog", {"json"}}}};
    Answer answer = pick_with(PickKind::File, dialog_spec, [](GtkFileChooserDialog* dialog) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose an Ulvenard catalog");
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        EXPECT_EQ(g_slist_length(filters), 1u);
        if (filters != nullptr) {
            GtkFileFilter* filter = GTK_FILE_FILTER(filters->data);
            EXPECT_STREQ(gtk_file_filter_get_name(filter), "Private preview catalog");
            struct Case {
                const char* name;
                bool shown;
            };
            for (Case c : {Case{"preview.json", true}, Case{"PREVIEW.JSON", true}, Case{"a.Json", true},
                           Case{"preview.json.txt", false}, Case{"notes.txt", false}, Case{"json", false}}) {
                SCOPED_TRACE(c.name);
                GtkFileFilterInfo info{};
                info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
                info.display_name = c.name;
                info.filename = c.name;
                EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, c.shown);
            }
        }
        g_slist_free(filters);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(*answer);
}

TEST_F(NativeDialogsTest, TheFolderPickerGivesTheChosenFolderAsAPath) {
    auto folder = TempFolder::create(platform::temp_folder(), "dialog-test-");
    ASSERT_TRUE(folder) << folder.error();
    const std::string chosen = folder->path().string();
    DialogSpec dialog_spec{"Choose the folder for new Ulvenard installations", {}};
    Answer answer = pick_with(PickKind::Folder, dialog_spec, [&](GtkFileChooserDialog* dialog) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        EXPECT_EQ(filters, nullptr);
        g_slist_free(filters);
        // The chooser loads a folder in the background; accept once it shows the one asked for, as a
        // user clicking "Select" would.
        g_signal_connect(chooser, "current-folder-changed", G_CALLBACK(accept_once_loaded),
                         const_cast<std::string*>(&chosen));
        gtk_file_chooser_set_current_folder(chooser, chosen.c_str());
    });
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(*answer);
    EXPECT_EQ(**answer, (PickedLocation{PickedLocation::Form::Path, chosen}));
}

// Runs the main loop until `done` holds, looking as each frame goes by; false when it never did.
bool run_until(const std::function<bool()>& done) {
    struct Wait {
        const std::function<bool()>* done;
        bool held = false;
    } wait{&done};
    if (done())
        return true;
    guint looking = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            auto* wait = static_cast<Wait*>(data);
            if (!(*wait->done)())
                return G_SOURCE_CONTINUE;
            wait->held = true;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        &wait);
    guint safety = g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_main();
    g_source_remove(safety);
    if (!wait.held)
        g_source_remove(looking);
    return wait.held;
}

// Neither picker opens on the chooser's recent files, a view where a typed folder cannot be chosen.
TEST_F(NativeDialogsTest, BothPickersOpenInTheHomeFolder) {
    const std::string home = g_get_home_dir();
    for (PickKind kind : {PickKind::Folder, PickKind::File}) {
        SCOPED_TRACE(kind == PickKind::Folder ? "folder" : "file");
        Answer answer = pick_with(kind, DialogSpec{"Choose", {}}, [&](GtkFileChooserDialog* dialog) {
            // The chooser names its folder once it has begun to load it.
            std::string current;
            EXPECT_TRUE(run_until([&] {
                char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
                current = folder != nullptr ? folder : "";
                g_free(folder);
                return !current.empty();
            })) << "the chooser shows no folder";
            EXPECT_EQ(current, home);
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        });
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_FALSE(*answer);
    }
}

TEST_F(NativeDialogsTest, ThePickerBelongsToTheMainWindowWhicheverWindowIsActive) {
    GtkWindow* main = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    set_window_label(main, OWNER);
    gtk_window_set_title(main, "Ulvenard Launcher");
    gtk_widget_show(GTK_WIDGET(main));
    GtkWindow* other = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(other, "another window");
    gtk_widget_show(GTK_WIDGET(other));
    gtk_window_present(other);
    ASSERT_TRUE(run_until([&] { return gtk_window_is_active(other) != FALSE; }))
        << "the other window never took the focus";
    EXPECT_EQ(find_labelled_window(OWNER), main);

    for (PickKind kind : {PickKind::Folder, PickKind::File}) {
        SCOPED_TRACE(kind == PickKind::Folder ? "folder" : "file");
        Answer answer = pick_with(kind, DialogSpec{"Choose", {}}, [&](GtkFileChooserDialog* dialog) {
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), main);
            EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        });
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_FALSE(*answer);
        gtk_window_present(other);
        ASSERT_TRUE(run_until([&] { return gtk_window_is_active(other) != FALSE; }));
    }
    gtk_widget_destroy(GTK_WIDGET(other));
    gtk_widget_destroy(GTK_WIDGET(main));
}

TEST_F(NativeDialogsTest, AskingOnTheMainThreadIsAFault) {
    NativeDialogs dialogs(main_thread_poster(), std::string(OWNER));
    EXPECT_THROW((void)dialogs.pick(PickKind::Folder, DialogSpec{"x", {}}), std::logic_error);
}

} // namespace
} // namespace ulvenard::framework::gtk
