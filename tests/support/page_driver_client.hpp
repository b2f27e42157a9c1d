#pragma once
// The test side of the launcher test build's page driver: starts a test build as a child process, waits
// for PAGE_READY, sends page script lines on its standard input and reads the RESULT and ERROR lines it
// prints, listens to the launcher's events from inside the page, and takes screenshots of the display.
// Waits never sleep on a clock of their own; each has a generous safety limit so that a hung launcher fails
// the test instead of stalling the suite.

#include "platform/process.hpp"

#include <nlohmann/json.hpp>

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

struct Answer {
    bool ok = false;    // RESULT (true) or ERROR (false)
    std::string text;   // the JSON of the value, or the error text
    std::size_t at = 0; // the index of the answer among every line the launcher printed
};

struct DriverStart {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // Entries "NAME=value" (TestHome::environment).
    std::vector<std::string> environment;
};

// A test build that runs until the test closes it. Not shared between threads, apart from the reader it
// starts itself.
class PageDriverClient {
public:
    explicit PageDriverClient(DriverStart start);
    ~PageDriverClient();
    PageDriverClient(const PageDriverClient&) = delete;
    PageDriverClient& operator=(const PageDriverClient&) = delete;

    pid_t pid() const { return m_pid; }

    // Waits for PAGE_READY.
    bool wait_ready();

    // Sends one line of page script (the body of an async function) and returns its number.
    int send(const std::string& body);
    // Waits for the answer of line `number`.
    Answer answer(int number);
    Answer run(const std::string& body) { return answer(send(body)); }

    // Waits for a printed line equal to `line`, at index `from` or later; its index, or nothing when the
    // limit passed.
    std::optional<std::size_t> wait_for_line(const std::string& line, std::size_t from = 0);
    std::vector<std::string> lines() const;

    // From now on the page keeps every `event` the launcher sends it, in order.
    Answer listen(const std::string& event);
    // The payloads of `event` kept so far (listen first).
    std::vector<nlohmann::json> events(const std::string& event);

    // Closes standard input; the driver then closes the window as a user would.
    void close_input();
    // Waits for the end: the status, or nothing when the safety limit passed.
    std::optional<platform::ExitStatus> wait_exit();
    // Closes standard input and waits. The exit code.
    std::optional<int> finish();
    // Sends SIGTERM instead and waits. The exit code.
    std::optional<int> terminate();
    // SIGKILL, as a crash would end it, and the reaping.
    void crash();

private:
    std::optional<std::size_t> wait_until(const std::function<std::optional<std::size_t>()>& found);
    void read_output(platform::UniqueFd out, platform::UniqueFd stop);

    std::optional<platform::Child> m_child;
    pid_t m_pid = -1;
    platform::UniqueFd m_stdin;
    // A game the launcher started keeps the launcher's output open after the launcher has ended, so the
    // reader cannot wait for the end of it: closing this pipe's write end stops it.
    platform::UniqueFd m_stop_reading;
    std::thread m_reader;
    int m_sent = 0;

    mutable std::mutex m_mutex; // guards m_lines and m_ended
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_ended = false;
};

struct Finished {
    std::optional<platform::ExitStatus> status; // empty when the safety limit passed
    std::string out;
    std::string err;
};

// Runs a test build to its end with no input (a start that ends by itself: a second start, a fatal one).
Finished run_to_end(const DriverStart& start);

// Runs a program to its end and returns its standard output when it succeeded (xdotool, import).
std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& arguments);

// Saves a picture of the whole test display, dialogs and all, as a PNG file; false when that failed.
bool screenshot(const std::filesystem::path& file);

// `text` as a JavaScript string literal, for splicing into a line of page script.
std::string js_text(const std::string& text);

} // namespace ulvenard::testing
