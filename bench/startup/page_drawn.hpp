#pragma once
// When a program's window first shows a drawn page, seen from outside as the player sees it: a thread of
// its own looks on the display for the top-level window of a given process (its _NET_WM_PID) and, once that
// is viewable, reads the window's pixels again and again until one frame holds more than one colour. Until
// the page draws, a web view's window shows one colour only (the window's unpainted black, the theme's
// background, the web view's or the document's background filled in before the page draws); a page with
// anything on it (a word, an edge, a picture) does not.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <thread>

// Xlib's own header defines macros that collide with common names, so it stays in the .cpp.
struct _XDisplay;

namespace ulvenard::bench {

class PageDrawn {
public:
    using Clock = std::chrono::steady_clock;

    // Watches from now on for the window of the process given to `watch`. Throws a GiveUp when there is no
    // display.
    PageDrawn();
    ~PageDrawn();
    PageDrawn(const PageDrawn&) = delete;
    PageDrawn& operator=(const PageDrawn&) = delete;

    // The process whose window to watch, known once it has been started at `start`, which every time below
    // is counted from.
    void watch(pid_t pid, Clock::time_point start);

    // Milliseconds from the start until a frame read showed the page drawn (the moment that read came
    // back), waiting at most `limit` for it; none if it did not come in time.
    std::optional<double> wait(std::chrono::milliseconds limit);
    // The same without waiting.
    std::optional<double> drawn() const;
    // When the window's first frame was read, if it has been.
    std::optional<double> shown() const;
    // Frames read so far.
    std::size_t frames() const;

private:
    void run(_XDisplay* display);

    Clock::time_point m_start;
    std::atomic<pid_t> m_pid{0};
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex; // guards the three below
    std::condition_variable m_changed;
    std::optional<double> m_shown;
    std::optional<double> m_drawn;
    std::size_t m_frames = 0;
    std::thread m_thread;
};

} // namespace ulvenard::bench
