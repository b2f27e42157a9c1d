#pragma once
// Stopping a process in a test and knowing it has stopped. `kill(pid, SIGSTOP)` returns before the target
// stops: a thread of the target that is already running, or is woken by what the test does next, goes on
// until the thread that takes the signal has been scheduled, which on a busy machine can be long after.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ulvenard::testing {

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', ...), or 0 when the process is gone.
inline char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The name in parentheses may hold spaces and parentheses; the state follows the last ')'.
    std::string::size_type close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) {
        return 0;
    }
    return line[close + 2];
}

// Sends SIGSTOP and waits until every thread of the process has stopped; false when it did not within the
// limit (or the signal could not be sent).
inline bool stop_process(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (::kill(pid, SIGSTOP) != 0) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    while (std::chrono::steady_clock::now() < end) {
        bool all = process_state(pid) == 'T';
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream in(task.path() / "stat");
            std::string line;
            std::getline(in, line);
            std::string::size_type close = line.rfind(')');
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') {
                all = false;
                break;
            }
        }
        if (all && !error) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace ulvenard::testing
