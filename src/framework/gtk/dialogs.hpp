#pragma once
// The native dialogs: the system's folder and file pickers (GtkFileChooserNative), shown on the main
// thread while the thread that asked waits for the answer, and a scriptable stand-in for tests. A picker
// yields nothing (cancelled or closed), a local path, or a URL for a location that has no local path.

#include "core/result.hpp"
#include "framework/runtime.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::framework::gtk {

struct FileFilter {
    std::string name;
    // Without the dot: "json". Matched without regard to case, as the user would expect of a name.
    std::vector<std::string> extensions;
};

struct DialogSpec {
    std::string title;
    std::vector<FileFilter> filters;
};

struct PickedLocation {
    enum class Form { Path, Url };
    Form form = Form::Path;
    std::string text;

    friend bool operator==(const PickedLocation&, const PickedLocation&) = default;
};

enum class PickKind { Folder, File };

// The text when the main thread drops the dialog before it could be shown (the loop has ended).
inline constexpr std::string_view DIALOG_NOT_SHOWN = "The dialog could not be shown.";

// Thread-safe. Each pick blocks the calling thread until the dialog closes, so it is never called on
// the main thread, which has to run the dialog.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual Result<std::optional<PickedLocation>> pick(PickKind kind, const DialogSpec& dialog_spec) = 0;
};

// Marks a top-level window with its label, so that a dialog can find the window it belongs to. Main
// thread only.
void set_window_label(GtkWindow* window, std::string_view label);
// The open top-level window marked with `label`, or null. Main thread only.
GtkWindow* find_labelled_window(std::string_view label);

// The system's pickers, each transient for and modal to the window `owner` while it is open; without
// that window a picker stands on its own. Each opens in the user's home folder.
class NativeDialogs final : public Dialogs {
public:
    // `post_to_main` runs work on the GTK main thread (main_thread_poster()); `owner` is the label of the
    // window a picker belongs to, whichever window is active when it opens.
    NativeDialogs(UiPoster post_to_main, std::string owner);
    Result<std::optional<PickedLocation>> pick(PickKind kind, const DialogSpec& dialog_spec) override;

private:
    UiPoster m_post_to_main;
    std::string m_owner;
};

// Tests script it: each pick records what was asked and waits until the test answers it, so a test can
// look at a dialog that is "open" and decide how it closes.
class ScriptedDialogs final : public Dialogs {
public:
    struct Request {
        PickKind kind;
        DialogSpec dialog_spec;
    };

    Result<std::optional<PickedLocation>> pick(PickKind kind, const DialogSpec& dialog_spec) override;

    // Waits until a pick is open (within a generous safety limit) and returns what it asked for.
    std::optional<Request> wait_for_request();
    // Closes the oldest open pick with this answer.
    void answer(Result<std::optional<PickedLocation>> answer);
    // Every pick asked for so far, in order.
    std::vector<Request> requests() const;

private:
    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_changed;
    std::vector<Request> m_requests;
    // How many requests wait_for_request has handed out.
    std::size_t m_handed_out = 0;
    // The answer to the nth request is the nth answer given.
    std::vector<Result<std::optional<PickedLocation>>> m_answers;
};

} // namespace ulvenard::framework::gtk
