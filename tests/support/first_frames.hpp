#pragma once
// What a window shows from the moment it is mapped: a thread of its own looks for the top-level window
// with a given title on the test display and, once it is viewable, reads its own area (the frame of the
// window manager left out) again and again until it is stopped, counting the pixels of the colours asked
// about. Started before the program that opens the window, so its first frames are not missed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib's own header defines macros that collide with the test framework's names, so it stays in the .cpp.
struct _XDisplay;

namespace ulvenard::testing {

// 0xRRGGBB.
using Rgb = std::uint32_t;

struct FramePixel {
    std::size_t frame = 0; // from 0, in the order read
    int x = 0;
    int y = 0;
    Rgb colour = 0;
};

struct FramesSeen {
    std::size_t frames = 0;                // frames read while the window was viewable
    std::size_t frames_with_colour = 0;    // of those, frames holding at least one pixel of a watched colour
    std::optional<FramePixel> first;       // the first such pixel
    std::optional<Rgb> first_frame_centre; // the centre pixel of the first frame read
};

class FirstFrames {
public:
    // Throws when there is no display.
    FirstFrames(std::string title, std::vector<Rgb> watched);
    ~FirstFrames();
    FirstFrames(const FirstFrames&) = delete;
    FirstFrames& operator=(const FirstFrames&) = delete;

    // Stops reading (the frame being read is finished first) and says what was seen.
    FramesSeen stop();

private:
    void watch_on(_XDisplay* display);

    std::string m_title;
    std::vector<Rgb> m_watched;
    std::atomic<bool> m_stop{false};
    FramesSeen m_seen;
    std::thread m_thread;
};

std::string describe(const FramesSeen& seen);

} // namespace ulvenard::testing
