#pragma once
// The window-state keeper: restores each window's saved size, position, maximized and fullscreen state as
// it opens, follows what the user does with it, and writes it back to a JSON file when the window closes
// or on demand. Which of the properties are kept is a selection of flags.

#include "core/result.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ulvenard::framework::gtk {

// The properties a keeper may keep, in the encoding the launcher's settings use. 8 and 16 (visibility
// and decorations) are not kept by this keeper: those come from the configuration at every start.
using StateFlags = unsigned;
inline constexpr StateFlags STATE_SIZE = 1;
inline constexpr StateFlags STATE_POSITION = 2;
inline constexpr StateFlags STATE_MAXIMIZED = 4;
inline constexpr StateFlags STATE_FULLSCREEN = 32;

// One window's saved state. Size and position are those of the window when it is neither maximized nor
// fullscreen, so leaving either state gives back the window the user had; the position is that of the
// window manager's frame.
struct SavedWindow {
    std::optional<int> width;
    std::optional<int> height;
    std::optional<int> x;
    std::optional<int> y;
    std::optional<bool> maximized;
    std::optional<bool> fullscreen;
};

using SavedWindows = std::map<std::string, SavedWindow, std::less<>>;

// The file of the program `identifier`: <state home>/<identifier>/window-state.json.
std::optional<std::filesystem::path> default_window_state_file(std::string_view identifier);

// Reads the file's text: an object of window labels. A text that is no such object gives nothing; a
// member that is missing, of the wrong type or out of range is left out on its own.
SavedWindows read_window_states(std::string_view text);
// Writes only the properties in `selection`.
std::string write_window_states(const SavedWindows& windows, StateFlags selection);

// Lives on the main thread, longer than every window it follows.
class WindowStateKeeper {
public:
    // Reads `file` now; a missing or unreadable file means nothing was saved.
    WindowStateKeeper(std::filesystem::path file, StateFlags selection);
    WindowStateKeeper(const WindowStateKeeper&) = delete;
    WindowStateKeeper& operator=(const WindowStateKeeper&) = delete;

    StateFlags selection() const { return m_selection; }
    const std::filesystem::path& file() const { return m_file; }

    // Applies the saved state of `label` to a window that has not been shown yet, then follows it; its
    // state is saved when it is destroyed. A saved position on no monitor of the display is not applied,
    // so a window is never restored out of reach.
    void attach(GtkWindow* window, const std::string& label);

    // Writes the state of every window, with `selection` of its properties, through a temporary file in
    // the same folder. Windows not opened in this run keep what the file held.
    Result<void> save(StateFlags selection);
    Result<void> save() { return save(m_selection); }

private:
    struct Followed {
        WindowStateKeeper* keeper;
        std::string label;
    };
    static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data);
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);

    std::filesystem::path m_file;
    StateFlags m_selection;
    SavedWindows m_windows; // what the file held, updated as the followed windows change
};

} // namespace ulvenard::framework::gtk
