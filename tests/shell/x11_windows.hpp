#pragma once
// The test display as the window manager sees it: the managed windows of a process, their state and
// frame geometry, the active window, and requests that go through the window manager the way a user's
// clicks do (iconify, maximize, fullscreen, move, resize, close). Waits follow the display's events and
// end at a generous safety limit, never after a fixed pause.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Xlib's own header defines macros (None, Status, Bool) that collide with the test framework's names, so
// it stays in the .cpp.
struct _XDisplay;

namespace ulvenard::testing {

// An X window id.
using Window = unsigned long;

struct FrameGeometry {
    int x = 0; // the window manager's frame, in root coordinates
    int y = 0;
    int width = 0; // the window's own area, without the frame
    int height = 0;

    bool operator==(const FrameGeometry&) const = default;
};

std::string describe(const FrameGeometry& geometry);

class X11Windows {
public:
    // Opens $DISPLAY; throws when there is none.
    X11Windows();
    ~X11Windows();
    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    // The windows the window manager manages (its client list) that belong to the process `pid`.
    std::vector<Window> managed_windows(pid_t pid);
    // The one managed window of `pid`, waiting for it to appear; nothing when none came.
    std::optional<Window> wait_for_window(pid_t pid);

    // WM_STATE: 1 normal, 3 iconic, 0 withdrawn; nothing when the property is absent.
    std::optional<long> wm_state(Window window);
    bool viewable(Window window);
    bool has_net_state(Window window, const std::string& atom);
    std::optional<Window> active_window();
    FrameGeometry geometry(Window window);
    // The height of the frame above the window's own area (its title bar); 0 for an undecorated window.
    int frame_top(Window window);
    std::pair<int, int> screen_size();

    void iconify(Window window);
    // _NET_WM_STATE add or remove of one or two states ("_NET_WM_STATE_FULLSCREEN").
    void change_state(Window window, bool add, const std::string& first, const std::string& second = {});
    // Moves the frame to (x, y) and makes the window's own area width x height.
    void move_resize(Window window, int x, int y, int width, int height);
    // Asks the window manager to close the window, as its close button does.
    void close(Window window);

    // Follows the display's events until `done` holds; false when the safety limit passed first.
    bool wait_until(const std::function<bool()>& done);

private:
    unsigned long atom(const std::string& name);
    void send_to_root(Window window, unsigned long type, long a, long b, long c, long d, long e);
    void follow(Window window);

    _XDisplay* m_display = nullptr;
    Window m_root = 0;
};

} // namespace ulvenard::testing
