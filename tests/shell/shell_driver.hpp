#pragma once
// Runs the shell's test build of the launcher as a child process in a home folder of the test's own, so
// that several launchers of one test share their per-user folders (window state, single-instance guard)
// the way one user's launchers do. Waits never sleep; each has a generous safety limit.

#include "core/temp.hpp"
#include "platform/process.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ulvenard::testing {

inline constexpr auto SAFETY_LIMIT = std::chrono::seconds(90);

// A fresh home with the XDG folders below it; removed when dropped.
class TestHome {
public:
    TestHome();
    const std::filesystem::path& path() const { return m_folder->path(); }
    std::filesystem::path state_file() const;
    // The launcher's environment: this one's without HOME, XDG_* and, when `display` is false, any display.
    std::vector<std::string> environment(bool display = true) const;

private:
    std::optional<TempFolder> m_folder;
};

struct Finished {
    std::optional<platform::ExitStatus> status; // empty when the safety limit passed
    std::string out;
    std::string err;
};

// Runs the launcher to its end with no input (a start that ends by itself: a second start, a fatal one).
Finished run_to_end(const TestHome& home, const std::vector<std::string>& arguments, bool display = true);

struct Answer {
    bool ok = false;
    std::string text; // the JSON of the value, or the error text
};

// A launcher that runs until the test closes it. The page driver's lines are read as they come.
class RunningLauncher {
public:
    RunningLauncher(const TestHome& home, std::vector<std::string> arguments = {});
    ~RunningLauncher();
    RunningLauncher(const RunningLauncher&) = delete;
    RunningLauncher& operator=(const RunningLauncher&) = delete;

    pid_t pid() const { return m_pid; }
    // Waits for PAGE_READY.
    bool wait_ready();
    // Runs one line of page script and waits for its answer.
    Answer run(const std::string& body);

    // Closes standard input; the driver then closes the window as a user would.
    void close_input();
    // Waits for the end: the status, or nothing when the safety limit passed.
    std::optional<platform::ExitStatus> wait_exit();
    // SIGKILL, as a crash would end it, and the reaping.
    void crash();

    std::vector<std::string> lines() const;

private:
    std::optional<std::size_t> wait_until(const std::function<std::optional<std::size_t>()>& found);
    void read_output(platform::UniqueFd out);

    std::optional<platform::Child> m_child;
    pid_t m_pid = -1;
    platform::UniqueFd m_stdin;
    std::thread m_reader;
    int m_sent = 0;

    mutable std::mutex m_mutex; // guards m_lines and m_ended
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_ended = false;
};

} // namespace ulvenard::testing
