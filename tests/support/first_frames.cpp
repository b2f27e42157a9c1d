/*
 * Watches a window's first frames from a thread with its own Xlib connection. The constructor
 * opens the display and starts watch_on, which keeps walking the window tree until a viewable
 * window with the title shows up. It then grabs that window's whole area each round and records
 * the frame counts, the first matching pixel and the first frame's centre in m_seen. stop sets the
 * atomic flag and joins the thread, so m_seen is read only after the thread has stopped writing
 * it. While any watcher runs, Xlib errors are swallowed through a process-wide handler counted
 * under a mutex.
 */
#include "support/first_frames.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace ulvenard::testing {
namespace {

// A window read just as it goes away fails the read; that is no fault of the test.
int ignore_errors(Display*, XErrorEvent*) {
    // Returning 0 keeps Xlib's default handler, which ends the process, from running; the failed
    // call simply reports failure to its caller.
    return 0;
}

// Xlib's error handler belongs to the whole process, so watchers that run at once share one: the first to
// start sets it, the last to stop gives back what was there before.
std::mutex handler_mutex;
int watchers = 0;                     // guarded by handler_mutex
XErrorHandler kept_handler = nullptr; // guarded by handler_mutex

void begin_ignoring_errors() {
    std::lock_guard lock(handler_mutex);
    // Post-increment: only the watcher that finds the count at 0 installs the handler and keeps
    // the previous one; a second watcher just raises the count to 2.
    if (watchers++ == 0) {
        kept_handler = XSetErrorHandler(ignore_errors);
    }
}

void end_ignoring_errors() {
    std::lock_guard lock(handler_mutex);
    // Pre-decrement: only the watcher that brings the count back to 0 restores the kept handler,
    // so one watcher stopping early leaves the others covered.
    if (--watchers == 0) {
        XSetErrorHandler(kept_handler);
    }
}

bool titled(Display* display, ::Window window, const std::string& title) {
    char* name = nullptr;
    // A window with no name, or one whose name cannot be fetched, never matches.
    if (XFetchName(display, window, &name) == 0 || name == nullptr) {
        return false;
    }
    bool same = title == name;
    // The name string is allocated by Xlib, so it is freed once the comparison is done.
    XFree(name);
    return same;
}

// The viewable window with this title, looked for through the whole tree (the window manager puts each
// client in a frame of its own).
std::optional<::Window> find_window(Display* display, const std::string& title) {
    // Depth-first walk with an explicit stack from the default root; a window is checked before
    // its children, and a titled window that is not viewable is still searched below.
    std::vector<::Window> pending = {DefaultRootWindow(display)};
    while (!pending.empty()) {
        ::Window window = pending.back();
        pending.pop_back();
        if (titled(display, window, title)) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, window, &attributes) != 0 &&
                attributes.map_state == IsViewable) {
                return window;
            }
        }
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        // A failed query, say of a window that went away mid-walk, just skips that subtree.
        if (XQueryTree(display, window, &root, &parent, &children, &count) != 0 && children != nullptr) {
            pending.insert(pending.end(), children, children + count);
            XFree(children);
        }
    }
    return std::nullopt;
}

// Counts the zero bits below the mask's lowest set bit: 0xff0000 gives 16, and a zero mask gives
// 0.
unsigned shift_of(unsigned long mask) {
    unsigned shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Reads the pixels of one image as 0xRRGGBB, straight from its bytes in the display's usual 32-bit form.
class Pixels {
public:
    // The direct path is taken only for 32-bit pixels stored least significant byte first; any
    // other layout is read through XGetPixel.
    explicit Pixels(XImage* image)
        : m_image(image), m_red(shift_of(image->red_mask)), m_green(shift_of(image->green_mask)),
          m_blue(shift_of(image->blue_mask)),
          m_direct(image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {}

    Rgb at(int x, int y) const {
        unsigned long pixel = 0;
        if (m_direct) {
            // Row y starts y*bytes_per_line bytes in, which allows for row padding, and each pixel
            // takes 4 bytes; (2, 1) with 4096 bytes per line is byte 4104.
            const auto* bytes =
                reinterpret_cast<const unsigned char*>(m_image->data) +
                static_cast<std::size_t>(y) * static_cast<std::size_t>(m_image->bytes_per_line) +
                static_cast<std::size_t>(x) * 4;
            pixel = static_cast<unsigned long>(bytes[0]) | (static_cast<unsigned long>(bytes[1]) << 8) |
                    (static_cast<unsigned long>(bytes[2]) << 16) |
                    (static_cast<unsigned long>(bytes[3]) << 24);
        } else {
            pixel = XGetPixel(m_image, x, y);
        }
        auto channel = [&](unsigned long mask, unsigned shift) {
            // Each channel is shifted down to bit 0 and cut to 8 bits; a red mask of 0xff0000 on
            // pixel 0x00123456 gives 0x12.
            return static_cast<Rgb>(((pixel & mask) >> shift) & 0xff);
        };
        // Repacked as 0xRRGGBB, whatever the image's own channel layout.
        return (channel(m_image->red_mask, m_red) << 16) | (channel(m_image->green_mask, m_green) << 8) |
               channel(m_image->blue_mask, m_blue);
    }

private:
    XImage* m_image;
    unsigned m_red;
    unsigned m_green;
    unsigned m_blue;
    bool m_direct;
};

} // namespace

FirstFrames::FirstFrames(std::string title, std::vector<Rgb> watched)
    : m_title(std::move(title)), m_watched(std::move(watched)) {
    // Opened here so that a missing display throws from the constructor; after that the connection
    // is used and closed only on the thread.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        throw std::runtime_error("no display to watch");
    }
    // The thread captures this; the destructor's stop joins it before any member is destroyed.
    m_thread = std::thread([this, display] {
        watch_on(display);
        XCloseDisplay(display);
    });
}

FirstFrames::~FirstFrames() {
    (void)stop();
}

FramesSeen FirstFrames::stop() {
    // The loop checks the flag only between frames, so the frame in progress is finished and
    // counted before the join returns.
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Read after the join, so no write from the thread can race it; a second call finds the thread
    // not joinable and returns the same counts.
    return m_seen;
}

void FirstFrames::watch_on(Display* display) {
    begin_ignoring_errors();
    ::Window window = 0; // none yet
    while (!m_stop) {
        if (window == 0) {
            window = find_window(display, m_title).value_or(0);
            if (window == 0) {
                // Polls every 2 ms until the window appears, so frames shortly after mapping are
                // not missed.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
        }
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) {
            // Gone or hidden: a later window with the title is looked for anew.
            window = 0;
            continue;
        }
        // Grabs the whole client area from its own origin, with all planes, in ZPixmap form.
        XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        // A failed grab is retried at once; if the window is gone, the next attribute check drops
        // it.
        if (image == nullptr) {
            continue;
        }
        Pixels pixels(image);
        // Only the first frame read sets this; later frames never replace it.
        if (!m_seen.first_frame_centre) {
            m_seen.first_frame_centre = pixels.at(image->width / 2, image->height / 2);
        }
        bool holds = false;
        for (int y = 0; y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                Rgb colour = pixels.at(x, y);
                if (std::find(m_watched.begin(), m_watched.end(), colour) == m_watched.end()) {
                    continue;
                }
                // The first match in scan order (top row first, left to right) of the earliest
                // matching frame; frames is read before this frame is counted, so the first frame
                // is 0.
                if (!m_seen.first) {
                    m_seen.first = FramePixel{m_seen.frames, x, y, colour};
                }
                holds = true;
            }
        }
        // Counted per frame, not per pixel: a frame with many matches still adds 1.
        m_seen.frames_with_colour += holds ? 1 : 0;
        ++m_seen.frames;
        XDestroyImage(image);
    }
    // Reached only after m_stop is set, so each watcher lowers the handler count exactly once.
    end_ignoring_errors();
}

std::string describe(const FramesSeen& seen) {
    char text[256];
    std::snprintf(text, sizeof text, "%zu frames read, %zu holding a watched colour", seen.frames,
                  seen.frames_with_colour);
    std::string description = text;
    if (seen.first_frame_centre) {
        // %06x pads to six hex digits, so 0x00ff00 prints as #00ff00.
        std::snprintf(text, sizeof text, "; the first frame's centre #%06x", *seen.first_frame_centre);
        description += text;
    }
    if (seen.first) {
        std::snprintf(text, sizeof text, "; first #%06x at (%d, %d) in frame %zu", seen.first->colour,
                      seen.first->x, seen.first->y, seen.first->frame);
        description += text;
    }
    return description;
}

} // namespace ulvenard::testing
