#include "framework/gtk/window_state.hpp"

#include "core/temp.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

namespace ulvenard::framework::gtk {
namespace {

using nlohmann::json;

constexpr std::string_view FILE_NAME = "window-state.json";
// X11 coordinates are 16-bit; anything beyond is a damaged file, not a window.
constexpr int COORDINATE_LIMIT = 32767;
// The saved frame must show at least this much of itself on a monitor to be restored where it was.
constexpr int REACHABLE = 32;
// A window in any of these states does not show the size and place the user gave it.
constexpr int NOT_NORMAL = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                           GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_TILED;

std::optional<int> read_int(const json& object, const char* key, int low, int high) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) {
        return std::nullopt;
    }
    // The reader keeps integers above the signed range as unsigned ones; taken as signed they would wrap
    // (18446744073709551615 would read as -1).
    if (found->is_number_unsigned()) {
        std::uint64_t value = found->get<std::uint64_t>();
        if (high < 0 || value > static_cast<std::uint64_t>(high) || static_cast<long long>(value) < low) {
            return std::nullopt;
        }
        return static_cast<int>(value);
    }
    long long value = found->get<long long>();
    if (value < low || value > high) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<bool> read_bool(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) {
        return std::nullopt;
    }
    return found->get<bool>();
}

bool reachable(GtkWindow* window, int x, int y, int width, int height) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    int monitors = gdk_display_get_n_monitors(display);
    for (int i = 0; i < monitors; ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        int left = std::max(x, area.x);
        int top = std::max(y, area.y);
        int right = std::min(x + width, area.x + area.width);
        int bottom = std::min(y + height, area.y + area.height);
        if (right - left >= REACHABLE && bottom - top >= REACHABLE) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<std::filesystem::path> default_window_state_file(std::string_view identifier) {
    std::optional<std::filesystem::path> state = platform::state_home();
    if (!state || identifier.empty()) {
        return std::nullopt;
    }
    return *state / identifier / FILE_NAME;
}

SavedWindows read_window_states(std::string_view text) {
    SavedWindows windows;
    json all = json::parse(text.begin(), text.end(), nullptr, false);
    if (!all.is_object()) {
        return windows;
    }
    for (const auto& [label, saved] : all.items()) {
        if (!saved.is_object()) {
            continue;
        }
        SavedWindow window;
        window.width = read_int(saved, "width", 1, COORDINATE_LIMIT);
        window.height = read_int(saved, "height", 1, COORDINATE_LIMIT);
        window.x = read_int(saved, "x", -COORDINATE_LIMIT, COORDINATE_LIMIT);
        window.y = read_int(saved, "y", -COORDINATE_LIMIT, COORDINATE_LIMIT);
        window.maximized = read_bool(saved, "maximized");
        window.fullscreen = read_bool(saved, "fullscreen");
        windows.emplace(label, window);
    }
    return windows;
}

std::string write_window_states(const SavedWindows& windows, StateFlags selection) {
    json all = json::object();
    for (const auto& [label, window] : windows) {
        json saved = json::object();
        if ((selection & STATE_SIZE) != 0 && window.width && window.height) {
            saved["width"] = *window.width;
            saved["height"] = *window.height;
        }
        if ((selection & STATE_POSITION) != 0 && window.x && window.y) {
            saved["x"] = *window.x;
            saved["y"] = *window.y;
        }
        if ((selection & STATE_MAXIMIZED) != 0 && window.maximized) {
            saved["maximized"] = *window.maximized;
        }
        if ((selection & STATE_FULLSCREEN) != 0 && window.fullscreen) {
            saved["fullscreen"] = *window.fullscreen;
        }
        all[label] = std::move(saved);
    }
    return all.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

WindowStateKeeper::WindowStateKeeper(std::filesystem::path file, StateFlags selection)
    : m_file(std::move(file)), m_selection(selection) {
    platform::OsResult<platform::File> opened = platform::File::open_regular(m_file);
    if (!opened) {
        return;
    }
    std::string text;
    std::byte buffer[4096];
    while (true) {
        platform::OsResult<std::size_t> got = opened->read(buffer);
        if (!got) {
            return;
        }
        if (*got == 0) {
            break;
        }
        // The file holds a few numbers per window; a huge one is not ours to read.
        if (text.size() + *got > 1024 * 1024) {
            return;
        }
        text.append(reinterpret_cast<const char*>(buffer), *got);
    }
    m_windows = read_window_states(text);
}

void WindowStateKeeper::attach(GtkWindow* window, const std::string& label) {
    SavedWindow& saved = m_windows[label];
    if ((m_selection & STATE_SIZE) != 0 && saved.width && saved.height) {
        gtk_window_set_default_size(window, *saved.width, *saved.height);
    }
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window, &width, &height);
    if ((m_selection & STATE_POSITION) != 0 && saved.x && saved.y &&
        reachable(window, *saved.x, *saved.y, std::max(width, REACHABLE), std::max(height, REACHABLE))) {
        gtk_window_set_position(window, GTK_WIN_POS_NONE);
        gtk_window_move(window, *saved.x, *saved.y);
    }
    if ((m_selection & STATE_MAXIMIZED) != 0 && saved.maximized) {
        *saved.maximized ? gtk_window_maximize(window) : gtk_window_unmaximize(window);
    }
    if ((m_selection & STATE_FULLSCREEN) != 0 && saved.fullscreen) {
        *saved.fullscreen ? gtk_window_fullscreen(window) : gtk_window_unfullscreen(window);
    }
    auto* followed = new Followed{this, label};
    auto forget = [](gpointer data, GClosure*) { delete static_cast<Followed*>(data); };
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), followed);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), followed);
    // The last handler to go frees what the three share.
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), followed, forget, G_CONNECT_DEFAULT);
}

gboolean WindowStateKeeper::on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* followed = static_cast<Followed*>(data);
    GdkWindow* surface = gtk_widget_get_window(widget);
    // While maximized or fullscreen the window shows the screen's size, not the user's; those are kept
    // from before. A window leaving either state reports its old size once more before its own.
    if (surface == nullptr || (gdk_window_get_state(surface) & NOT_NORMAL) != 0) {
        return FALSE;
    }
    SavedWindow& saved = followed->keeper->m_windows[followed->label];
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    saved.width = width;
    saved.height = height;
    saved.x = x;
    saved.y = y;
    return FALSE;
}

gboolean WindowStateKeeper::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // A window being hidden or closed is withdrawn first; that says nothing of how the user left it.
    if ((event->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) != 0) {
        return FALSE;
    }
    auto* followed = static_cast<Followed*>(data);
    SavedWindow& saved = followed->keeper->m_windows[followed->label];
    saved.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    saved.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

void WindowStateKeeper::on_destroy(GtkWidget*, gpointer data) {
    auto* followed = static_cast<Followed*>(data);
    // Closing has no one to tell of a failed write; the window simply opens as configured next time.
    (void)followed->keeper->save();
}

Result<void> WindowStateKeeper::save(StateFlags selection) {
    std::filesystem::path folder = m_file.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return fail(error.message() + " at path \"" + folder.string() + "\"");
    }
    Result<TempFile> temporary = TempFile::create(folder, ".tmp");
    if (!temporary) {
        return fail(temporary.error());
    }
    if (Result<void> written = temporary->write(write_window_states(m_windows, selection)); !written) {
        return written;
    }
    if (Result<void> synced = temporary->sync(); !synced) {
        return synced;
    }
    return temporary->persist(m_file);
}

} // namespace ulvenard::framework::gtk
