#include "page_drawn.hpp"

#include "../need.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <vector>

namespace ulvenard::bench {
namespace {

// A frame counts as the page drawn once this many of its pixels differ from its centre: a line of text
// is hundreds, while a window that has one colour only has none.
constexpr std::size_t DRAWN_PIXELS = 16;

// A window read just as it goes away, or as it is resized, fails the read; that is no fault of the bench,
// and the next read tries again. Nothing else in the program uses Xlib.
int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

std::optional<pid_t> pid_of(Display* display, ::Window window, Atom wm_pid) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::optional<pid_t> pid;
    if (type == XA_CARDINAL && format == 32 && count == 1)
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
    return pid;
}

// The viewable window of `pid`, looked for through the whole tree (the window manager puts each client in
// a frame of its own).
std::optional<::Window> find_window(Display* display, pid_t pid, Atom wm_pid) {
    std::vector<::Window> pending = {DefaultRootWindow(display)};
    while (!pending.empty()) {
        ::Window window = pending.back();
        pending.pop_back();
        if (pid_of(display, window, wm_pid) == pid) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable)
                return window;
        }
        ::Window root = 0, parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count) != 0 && children != nullptr) {
            pending.insert(pending.end(), children, children + count);
            XFree(children);
        }
    }
    return std::nullopt;
}

// The pixel values themselves are compared, so no colour conversion is needed.
bool holds_a_page(XImage* image) {
    const unsigned long centre = XGetPixel(image, image->width / 2, image->height / 2);
    std::size_t other = 0;
    const bool direct = image->bits_per_pixel == 32;
    for (int y = 0; y < image->height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(
            image->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line));
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = direct ? row[x] : XGetPixel(image, x, y);
            if ((pixel & 0xffffff) != (centre & 0xffffff) && ++other >= DRAWN_PIXELS)
                return true;
        }
    }
    return false;
}

} // namespace

PageDrawn::PageDrawn() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        throw GiveUp{"cannot open the display to watch the window"};
    XSetErrorHandler(ignore_errors);
    m_thread = std::thread([this, display] {
        run(display);
        XCloseDisplay(display);
    });
}

PageDrawn::~PageDrawn() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void PageDrawn::watch(pid_t pid, Clock::time_point start) {
    // The watching thread reads the start only once it has read the process, which is stored after it.
    m_start = start;
    m_pid = pid;
}

std::optional<double> PageDrawn::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_drawn.has_value(); });
    return m_drawn;
}

std::optional<double> PageDrawn::drawn() const {
    std::lock_guard lock(m_mutex);
    return m_drawn;
}

std::optional<double> PageDrawn::shown() const {
    std::lock_guard lock(m_mutex);
    return m_shown;
}

std::size_t PageDrawn::frames() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
}

void PageDrawn::run(Display* display) {
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    ::Window window = 0; // none yet
    auto since_start = [&] {
        return std::chrono::duration<double, std::milli>(Clock::now() - m_start).count();
    };
    while (!m_stop) {
        if (window == 0) {
            if (m_pid != 0)
                window = find_window(display, m_pid, wm_pid).value_or(0);
            if (window == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) {
            window = 0;
            continue;
        }
        XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image == nullptr)
            continue;
        const double at = since_start();
        const bool page = holds_a_page(image);
        XDestroyImage(image);
        {
            std::lock_guard lock(m_mutex);
            ++m_frames;
            if (!m_shown)
                m_shown = at;
            if (page && !m_drawn) {
                m_drawn = at;
                m_changed.notify_all();
            }
        }
        if (page)
            return;
    }
}

} // namespace ulvenard::bench
