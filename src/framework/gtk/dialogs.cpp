#include "framework/gtk/dialogs.hpp"

#include "framework/gtk/main_thread.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace ulvenard::framework::gtk {
namespace {

using Answer = Result<std::optional<PickedLocation>>;

// What an open dialog answers through. Owned by the dialog's response handler and freed with it, so a
// dialog that is finalized without a response still breaks the promise and the waiting thread goes on.
struct OpenDialog {
    std::shared_ptr<std::promise<Answer>> promise;
    bool answered = false;
};

// GTK 3's patterns are case-sensitive; a name ending in ".JSON" is still a catalog to its owner.
std::string any_case_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        unsigned char letter = static_cast<unsigned char>(c);
        if (std::isalpha(letter)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(letter));
            pattern += static_cast<char>(std::toupper(letter));
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

constexpr const char* WINDOW_LABEL_KEY = "ulvenard-window-label";

std::optional<PickedLocation> chosen_location(GtkFileChooser* chooser) {
    GFile* file = gtk_file_chooser_get_file(chooser);
    if (file == nullptr)
        return std::nullopt;
    std::optional<PickedLocation> location;
    if (char* path = g_file_get_path(file)) {
        location = PickedLocation{PickedLocation::Form::Path, path};
        g_free(path);
    } else if (char* uri = g_file_get_uri(file)) {
        location = PickedLocation{PickedLocation::Form::Url, uri};
        g_free(uri);
    }
    g_object_unref(file);
    return location;
}

gboolean release_dialog(gpointer native) {
    g_object_unref(native);
    return G_SOURCE_REMOVE;
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    if (!open->answered) {
        open->answered = true;
        std::optional<PickedLocation> location;
        if (response == GTK_RESPONSE_ACCEPT)
            location = chosen_location(GTK_FILE_CHOOSER(native));
        open->promise->set_value(std::move(location));
    }
    // Dropped once the signal has returned, not from inside its own emission.
    g_idle_add(release_dialog, native);
}

void free_open_dialog(gpointer data, GClosure*) {
    delete static_cast<OpenDialog*>(data);
}

void show_dialog(std::shared_ptr<std::promise<Answer>> promise, PickKind kind, const DialogSpec& dialog_spec,
                 const std::string& owner) {
    // The owner, not whichever window has the focus: a picker left over another window would let the
    // player go on in the launcher's window as if nothing were asked.
    GtkWindow* parent = find_labelled_window(owner);
    GtkFileChooserAction action =
        kind == PickKind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(dialog_spec.title.c_str(), parent, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), parent != nullptr);
    // The chooser would otherwise open on its recent files, a view that is no folder: there a folder
    // typed into the location field leaves Open greyed out. The home folder is a real one to start from.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), g_get_home_dir());
    for (const FileFilter& filter : dialog_spec.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const std::string& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension).c_str());
        // The chooser takes the filter's floating reference.
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), gtk_filter);
    }
    auto open = std::make_unique<OpenDialog>(OpenDialog{std::move(promise), false});
    g_signal_connect_data(native, "response", G_CALLBACK(on_response), open.release(), free_open_dialog,
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

} // namespace

void set_window_label(GtkWindow* window, std::string_view label) {
    g_object_set_data_full(G_OBJECT(window), WINDOW_LABEL_KEY, g_strndup(label.data(), label.size()), g_free);
}

GtkWindow* find_labelled_window(std::string_view label) {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
        auto* marked = static_cast<const char*>(g_object_get_data(G_OBJECT(item->data), WINDOW_LABEL_KEY));
        if (marked != nullptr && label == marked)
            found = GTK_WINDOW(item->data);
    }
    g_list_free(windows);
    return found;
}

NativeDialogs::NativeDialogs(UiPoster post_to_main, std::string owner)
    : m_post_to_main(std::move(post_to_main)), m_owner(std::move(owner)) {}

Result<std::optional<PickedLocation>> NativeDialogs::pick(PickKind kind, const DialogSpec& dialog_spec) {
    if (on_main_thread())
        throw std::logic_error("a dialog was asked for on the main thread, which has to run it");
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    m_post_to_main([promise, kind, dialog_spec, owner = m_owner]() mutable {
        show_dialog(std::move(promise), kind, dialog_spec, owner);
    });
    promise.reset();
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return fail(std::string(DIALOG_NOT_SHOWN));
    }
}

Result<std::optional<PickedLocation>> ScriptedDialogs::pick(PickKind kind, const DialogSpec& dialog_spec) {
    std::unique_lock lock(m_mutex);
    const std::size_t index = m_requests.size();
    m_requests.push_back(Request{kind, dialog_spec});
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_answers.size() > index; });
    return m_answers[index];
}

std::optional<ScriptedDialogs::Request> ScriptedDialogs::wait_for_request() {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_requests.size() > m_handed_out; }))
        return std::nullopt;
    return m_requests[m_handed_out++];
}

void ScriptedDialogs::answer(Result<std::optional<PickedLocation>> answer) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(answer));
    m_changed.notify_all();
}

std::vector<ScriptedDialogs::Request> ScriptedDialogs::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

} // namespace ulvenard::framework::gtk
