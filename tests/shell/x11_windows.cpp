/*
 * Opens one Xlib connection in the constructor and uses it for every call: queries read window
 * properties through `property` and turn them into plain values, while requests travel as client
 * messages to the root window, where the window manager picks them up. `managed_windows` finds a
 * process's windows by matching `_NET_WM_PID` against the client list, and it selects events on
 * each match. Together with the root's selection, those events are what wake `wait_until`.
 * `wait_until` empties Xlib's queue, checks the condition, then sleeps on the connection's socket
 * for at most `RECHECK_MS`.
 */
#include "x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <chrono>
#include <stdexcept>

namespace ulvenard::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The deadline each `wait_until` gets, counted from its own start.
constexpr auto SAFETY_LIMIT = std::chrono::seconds(60);
// Not every change the tests wait for sends an event to a window they follow (a window of a process
// that has just started, for one), so the condition is looked at again at least this often.
constexpr int RECHECK_MS = 200;
// _NET_WM_STATE actions and the source indication of a request made on a user's behalf.
constexpr long STATE_REMOVE = 0;
constexpr long STATE_ADD = 1;
constexpr long FROM_USER = 2;

// A window property as a list of 32-bit items (Xlib hands them over as longs).
std::vector<long> property(Display* display, Window window, Atom name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> items;
    // Asks for at most 1024 32-bit items from offset 0 and leaves the property in place. A
    // property of another type or format comes back as an empty list.
    if (XGetWindowProperty(display, window, name, 0, 1024, False, type, &actual, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32) {
        // At format 32, Xlib hands the items over as an array of `long`, even where `long` is 64
        // bits, so the cast matches its layout.
        auto* values = reinterpret_cast<long*>(data);
        items.assign(values, values + count);
    }
    // Xlib's buffer is freed even when its format was not 32 and nothing was copied.
    if (data != nullptr) {
        XFree(data);
    }
    return items;
}

// Requests for a window that has just gone fail with BadWindow; a test then sees the window missing.
int ignore_errors(Display*, XErrorEvent*) {
    // Xlib ignores the handler's return value; the failed request simply yields nothing, such as
    // no attributes or an empty property.
    return 0;
}

} // namespace

std::string describe(const FrameGeometry& geometry) {
    return std::to_string(geometry.width) + "x" + std::to_string(geometry.height) + " at " +
           std::to_string(geometry.x) + "," + std::to_string(geometry.y);
}

X11Windows::X11Windows() {
    m_display = XOpenDisplay(nullptr);
    if (m_display == nullptr) {
        throw std::runtime_error("cannot open the test display");
    }
    // The handler applies to every Xlib connection in the process, not only this one.
    XSetErrorHandler(ignore_errors);
    m_root = DefaultRootWindow(m_display);
    // Property changes on the root report new client lists and active windows, and substructure
    // events report top-level windows that appear. Both wake `wait_until`.
    XSelectInput(m_display, m_root, PropertyChangeMask | SubstructureNotifyMask);
}

X11Windows::~X11Windows() {
    XCloseDisplay(m_display);
}

unsigned long X11Windows::atom(const std::string& name) {
    return XInternAtom(m_display, name.c_str(), False);
}

void X11Windows::follow(Window window) {
    // A repeated selection from this connection replaces the earlier mask, so following a window
    // twice does no harm.
    XSelectInput(m_display, window, PropertyChangeMask | StructureNotifyMask);
}

std::vector<Window> X11Windows::managed_windows(pid_t pid) {
    std::vector<Window> found;
    for (long client : property(m_display, m_root, atom("_NET_CLIENT_LIST"), XA_WINDOW)) {
        auto window = static_cast<Window>(client);
        std::vector<long> owner = property(m_display, window, atom("_NET_WM_PID"), XA_CARDINAL);
        // Windows without `_NET_WM_PID` give an empty list and are skipped.
        if (!owner.empty() && owner.front() == pid) {
            follow(window);
            found.push_back(window);
        }
    }
    return found;
}

std::optional<Window> X11Windows::wait_for_window(pid_t pid) {
    std::optional<Window> window;
    // Takes the first match in client-list order. It returns nothing when `SAFETY_LIMIT` passes
    // first.
    wait_until([&] {
        std::vector<Window> windows = managed_windows(pid);
        if (!windows.empty()) {
            window = windows.front();
        }
        return window.has_value();
    });
    return window;
}

std::optional<long> X11Windows::wm_state(Window window) {
    Atom wm_state = atom("WM_STATE");
    // The WM_STATE property's type is the WM_STATE atom itself; its first item is the state.
    std::vector<long> state = property(m_display, window, wm_state, wm_state);
    if (state.empty()) {
        return std::nullopt;
    }
    return state.front();
}

bool X11Windows::viewable(Window window) {
    XWindowAttributes attributes{};
    // A window that has gone makes the query fail, so it counts as not viewable.
    return XGetWindowAttributes(m_display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

bool X11Windows::has_net_state(Window window, const std::string& name) {
    Atom wanted = atom(name);
    for (long state : property(m_display, window, atom("_NET_WM_STATE"), XA_ATOM)) {
        if (static_cast<Atom>(state) == wanted) {
            return true;
        }
    }
    return false;
}

std::optional<Window> X11Windows::active_window() {
    std::vector<long> active = property(m_display, m_root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    // A value of 0 means the window manager reports no active window.
    if (active.empty() || active.front() == 0) {
        return std::nullopt;
    }
    return static_cast<Window>(active.front());
}

FrameGeometry X11Windows::geometry(Window window) {
    FrameGeometry geometry;
    XWindowAttributes attributes{};
    // A window that has gone yields an all-zero geometry.
    if (XGetWindowAttributes(m_display, window, &attributes) == 0) {
        return geometry;
    }
    int x = 0;
    int y = 0;
    Window child = 0;
    // Gives the root coordinates of the window's own top-left corner, inside the frame.
    XTranslateCoordinates(m_display, window, m_root, 0, 0, &x, &y, &child);
    // left, right, top, bottom
    std::vector<long> extents = property(m_display, window, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
    // Example: own area at 105,130 with a left extent of 5 and a top extent of 30 puts the frame
    // at 100,100. Without extents, the frame and the window coincide.
    long left = extents.size() == 4 ? extents[0] : 0;
    long top = extents.size() == 4 ? extents[2] : 0;
    geometry.x = x - static_cast<int>(left);
    geometry.y = y - static_cast<int>(top);
    geometry.width = attributes.width;
    geometry.height = attributes.height;
    return geometry;
}

int X11Windows::frame_top(Window window) {
    std::vector<long> extents = property(m_display, window, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);
    return extents.size() == 4 ? static_cast<int>(extents[2]) : 0;
}

std::pair<int, int> X11Windows::screen_size() {
    int screen = DefaultScreen(m_display);
    return {DisplayWidth(m_display, screen), DisplayHeight(m_display, screen)};
}

void X11Windows::send_to_root(Window window, unsigned long type, long a, long b, long c, long d, long e) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = a;
    event.xclient.data.l[1] = b;
    event.xclient.data.l[2] = c;
    event.xclient.data.l[3] = d;
    event.xclient.data.l[4] = e;
    // The event goes to the root with the redirect mask, so the window manager receives it rather
    // than the window.
    XSendEvent(m_display, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Flushes now because a test may wait next, and waiting sends nothing on its own.
    XFlush(m_display);
}

void X11Windows::iconify(Window window) {
    XIconifyWindow(m_display, window, DefaultScreen(m_display));
    XFlush(m_display);
}

void X11Windows::change_state(Window window, bool add, const std::string& first, const std::string& second) {
    // A second item of 0 names no second state.
    send_to_root(window, atom("_NET_WM_STATE"), add ? STATE_ADD : STATE_REMOVE,
                 static_cast<long>(atom(first)), second.empty() ? 0 : static_cast<long>(atom(second)),
                 FROM_USER, 0);
}

void X11Windows::move_resize(Window window, int x, int y, int width, int height) {
    // North-west gravity puts (x, y) at the frame's corner; bits 8 to 11 say that all four values count.
    long flags = NorthWestGravity | (0xfL << 8) | (FROM_USER << 12);
    send_to_root(window, atom("_NET_MOVERESIZE_WINDOW"), flags, x, y, width, height);
}

void X11Windows::close(Window window) {
    send_to_root(window, atom("_NET_CLOSE_WINDOW"), CurrentTime, FROM_USER, 0, 0, 0);
}

bool X11Windows::wait_until(const std::function<bool()>& done) {
    Clock::time_point deadline = Clock::now() + SAFETY_LIMIT;
    while (true) {
        // Events only serve to wake `poll`, so they are discarded. The queue must be emptied
        // first, because events already read into Xlib's queue would not make the socket readable.
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
        }
        if (done()) {
            return true;
        }
        // The deadline is checked only after a last look at the condition.
        if (Clock::now() >= deadline) {
            return false;
        }
        // The `poll` result is not checked: data, a timeout or an interruption all lead to the
        // next check.
        pollfd entry{ConnectionNumber(m_display), POLLIN, 0};
        ::poll(&entry, 1, RECHECK_MS);
    }
}

} // namespace ulvenard::testing
