#pragma once
// The launcher's own steps of its self-update: the command body `install_launcher_update` (the library's
// operation lock, the refusal while the game runs) and `update_launcher`, which drives the self-updater
// facility from the check to the installer, sending `download-progress` to the page on the way.

#include "core/result.hpp"
#include "framework/app.hpp"
#include "install/download.hpp"
#include "update/updater.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace ulvenard::update {

inline constexpr std::string_view INSECURE_DOWNLOAD_URL = "Launcher updates require a secure download URL.";
inline constexpr std::string_view DOWNLOADING_LABEL = "Downloading launcher update";
inline constexpr std::string_view INSTALLING_LABEL = "Verifying and installing launcher update";

inline constexpr std::chrono::milliseconds CHECK_TIME_LIMIT{10'000};
inline constexpr std::chrono::milliseconds DOWNLOAD_TIME_LIMIT{120'000};
// Progress events come at least this far apart, except the first and the one that completes a known total.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{90};

// What the self-update needs from the launcher's configuration and surroundings. The launcher passes its
// built-in facility settings and the defaults; tests pass their own endpoint, key, certificate authority
// and shorter limits.
struct SelfUpdateSettings {
    // The configuration's facility settings by facility name (the self-update reads "updater"); null when
    // the configuration has none.
    Json facility_settings;
    UpdaterOptions options;
    std::chrono::milliseconds check_limit = CHECK_TIME_LIMIT;
    std::chrono::milliseconds download_limit = DOWNLOAD_TIME_LIMIT;
};

// The window-state keeper's save of every window with the selection start-up gave it. Start-up registers
// it as managed state once the windows exist; the self-update runs it on the UI thread and waits for it.
// Without it nothing is saved. Its result is not the self-update's business.
struct WindowStateSave {
    std::function<void()> save_all;
};

// How long the launcher waits, before its installer takes over, for the windows to draw the progress it was
// sent: the page shows the update before the process ends, and a window that cannot draw (minimized, say)
// never holds the update up for longer than this. A machine under heavy load has been seen to take more
// than four seconds over the window's first paint, so the limit leaves it room several times over.
inline constexpr std::chrono::milliseconds PAGE_DRAWN_LIMIT{15'000};
// Once drawn, the progress stays this long before the installer takes over: a frame shown for a few
// milliseconds is one no player sees.
inline constexpr std::chrono::milliseconds PAGE_SHOWN_FOR{1'000};

// Calls its argument once every window has drawn a frame of its page after everything sent to it so far
// (the progress events of the update among them). Start-up registers it as managed state once the windows
// exist; the callback may be dropped unrun when the windows have gone. Without it nothing is waited for.
struct PageDrawn {
    std::function<void(std::function<void()> drawn)> after_next_frames;
};

// How long the end of the launcher waits for an update past its download to start its installer: long
// enough to read back a large installer for its signature, short enough that a launcher whose disk
// stalls still ends.
inline constexpr std::chrono::milliseconds INSTALL_AT_EXIT_LIMIT{30'000};

// The end of the launcher as an update past its download meets it. Once the download is complete the page
// says the update is installing, and the update goes on to its installer even when the window closes (or a
// signal ends the launcher the same way): the update leaves what is left of its wait for the page and starts
// the installer, which ends the process, and the exit waits for that. A close during the download ends
// the update with the launcher. Start-up registers it; without it, nothing waits. Shared between the
// update's thread and the UI thread.
class InstallAtExit : public std::enable_shared_from_this<InstallAtExit> {
public:
    // The update's thread, once the download is complete: from here on the exit waits for it.
    void begin_install();
    // The update's thread, when the update ends without an installer that ends the process.
    void end_install();
    // The update's thread: waits until `done` holds (checked at each wake()), `limit` has passed, or the
    // launcher is ending; true when the launcher is ending.
    bool wait(std::chrono::milliseconds limit, const std::function<bool()>& done = {});
    // Lets the update's wait check `done` again; from any thread.
    void wake();
    // The UI thread, once its event loop has ended: tells the update, and when one is past its download
    // waits at most `limit` for it to start its installer (the process then ends here) or to fail.
    void before_exit(std::chrono::milliseconds limit = INSTALL_AT_EXIT_LIMIT);

private:
    std::mutex m_mutex; // guards the two flags
    std::condition_variable m_changed;
    bool m_installing = false;
    bool m_ending = false;
};

// Turns the chunks of one download into progress reports. Lives for one download; not shared.
class ProgressThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // The report for this chunk, when one is due: at the first chunk, when a known total is reached
    // exactly, and otherwise once PROGRESS_INTERVAL has passed since the last report.
    std::optional<install::DownloadProgress> on_chunk(std::size_t length, std::optional<std::uint64_t> total,
                                                      Clock::time_point now);

    std::uint64_t count() const { return m_count; }

private:
    std::uint64_t m_count = 0;
    std::optional<Clock::time_point> m_last_emitted;
};

// Checks for a newer launcher and, when there is one, downloads, verifies and installs it; the process
// ends in the install. Success when the settings turn the self-update off or nothing newer is offered.
Result<void> update_launcher(const framework::AppHandle& app, const SelfUpdateSettings& settings);

// The command body: removes what earlier updates left of their downloads and installers
// (remove_dead_installer_folders), so none survives between calls, then takes the operation lock without
// waiting, refuses while the game runs, and runs `update_launcher` on the calling thread with the lock
// held.
Result<void> install_launcher_update(const framework::AppHandle& app, const SelfUpdateSettings& settings);

} // namespace ulvenard::update
