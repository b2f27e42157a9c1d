#pragma once
// Drives the launcher's test build as a child process: starts it in a fresh home folder, sends page
// script lines on its standard input and waits for the answers it prints. Waits never sleep; each has a
// generous safety limit so a hung launcher fails the test instead of stalling the suite.

#include "core/temp.hpp"
#include "platform/process.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ulvenard::testing {

struct Answer {
    bool ok = false;    // RESULT (true) or ERROR (false)
    std::string text;   // the JSON of the value, or the error text
    std::size_t at = 0; // the index of the answer among every line the launcher printed
};

class LauncherDriver {
public:
    // Starts the test build with `arguments` and waits for PAGE_READY.
    explicit LauncherDriver(std::vector<std::string> arguments = {});
    ~LauncherDriver();
    LauncherDriver(const LauncherDriver&) = delete;
    LauncherDriver& operator=(const LauncherDriver&) = delete;

    bool ready() const { return m_ready; }
    pid_t pid() const { return m_child->pid(); }
    const std::filesystem::path& home() const { return m_home->path(); }

    // Sends one line and returns its number.
    int send(const std::string& body);
    // Waits for the answer of line `number`.
    Answer answer(int number);
    Answer run(const std::string& body) { return answer(send(body)); }

    // Waits for a printed line equal to `line`; its index, or nothing when the limit passed.
    std::optional<std::size_t> wait_for_line(const std::string& line);
    std::vector<std::string> lines() const;

    // Closes standard input, as a test ends; the launcher then closes its window. Its exit code.
    std::optional<int> finish();
    // Sends SIGTERM instead and waits. Its exit code.
    std::optional<int> terminate();

private:
    std::optional<std::size_t> wait_until(const std::function<std::optional<std::size_t>()>& found);
    std::optional<int> wait_exit();
    void read_output(platform::UniqueFd out);

    std::optional<TempFolder> m_home;
    std::optional<platform::Child> m_child;
    platform::UniqueFd m_stdin;
    std::thread m_reader;
    int m_sent = 0;
    bool m_ready = false;

    mutable std::mutex m_mutex; // guards m_lines and m_ended
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_ended = false;
};

// Runs a program to its end and returns its standard output (xdotool).
std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& arguments);

} // namespace ulvenard::testing
