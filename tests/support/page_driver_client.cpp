/*
 * Runs a launcher test build as a child process and talks to its page driver over pipes. Lines of
 * page script go to the child's standard input, and a reader thread started in the constructor
 * splits the child's standard output into lines kept in m_lines. The waits (wait_for_line, answer)
 * share m_mutex and m_changed with that reader. Each returns when a matching line appears, when
 * the reader has ended, or when SAFETY_LIMIT passes. send numbers lines from 1 in the order sent,
 * and answer finds the RESULT or ERROR line that carries that number. The destructor first lets
 * the child end, then stops the reader through its stop pipe and joins it.
 */
#include "support/page_driver_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace ulvenard::testing {
namespace {

// The page keeps what it is sent under a name of the driver's, so the page's own listeners are untouched.
constexpr std::string_view EVENTS_KEPT = "window.__driverEvents";

} // namespace

// Standard input and output are piped and standard error is left as the spawn options default it;
// a child that cannot start throws before any thread exists, so the destructor has nothing to
// join.
PageDriverClient::PageDriverClient(DriverStart start) {
    platform::SpawnOptions options;
    options.program = std::move(start.program);
    options.arguments = std::move(start.arguments);
    options.environment = std::move(start.environment);
    options.stdin_mode = platform::Stdio::Pipe;
    options.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::Child::spawn(options);
    if (!child) {
        throw std::runtime_error("could not start the launcher's test build " + options.program.string() +
                                 ": " + child.error().text());
    }
    m_child.emplace(std::move(*child));
    m_pid = m_child->pid();
    m_stdin = m_child->take_stdin();
    // The reader polls this pipe's read end next to the child's output; closing the write end,
    // kept in m_stop_reading, makes the read end readable and ends the reader even while another
    // process still holds the child's output open. O_CLOEXEC keeps both ends out of programs
    // spawned later.
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        throw std::runtime_error("could not make the reader's stop pipe");
    }
    platform::UniqueFd stop_read(stop[0]);
    m_stop_reading = platform::UniqueFd(stop[1]);
    // The thread owns the output fd and the stop read end outright; it captures this, which holds
    // only because the destructor joins it before any member goes.
    m_reader = std::thread([this, out = m_child->take_stdout(), stop_read = std::move(stop_read)]() mutable {
        read_output(std::move(out), std::move(stop_read));
    });
}

// A child still running gets the normal end first, since closing its input asks the driver to
// close the window; only when it has not ended within SAFETY_LIMIT is it killed.
PageDriverClient::~PageDriverClient() {
    if (m_child && !m_child->has_ended()) {
        close_input();
        if (!wait_exit()) {
            crash();
        }
    }
    // This must come before the join: without it the reader would block in poll until every holder
    // of the child's output closed it.
    m_stop_reading = platform::UniqueFd();
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void PageDriverClient::read_output(platform::UniqueFd out, platform::UniqueFd stop) {
    std::string pending;
    std::byte buffer[4096];
    while (true) {
        // Rebuilt on each turn because poll writes the revents fields.
        pollfd watched[2] = {{out.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The stop pipe is checked before any read, so a stop wins even when output is waiting
        // too.
        if (watched[1].revents != 0) {
            break;
        }
        auto count = platform::read_some(out.get(), buffer);
        // A read error or end of file ends the reader; a last piece without a closing '\n' stays
        // in pending and is never published.
        if (!count || *count == 0) {
            break;
        }
        pending.append(reinterpret_cast<const char*>(buffer), *count);
        std::size_t end;
        // Each complete line is published under the lock and waiters are woken per line. Example:
        // pending "A\nB\nC" publishes "A" and "B" and keeps "C" for the next read.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            m_changed.notify_all();
        }
    }
    // Setting m_ended tells waiters that no more lines can come, so they stop waiting instead of
    // running to the limit.
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

// found runs with m_mutex held, so it may read m_lines directly. It is re-run on every wake, and
// the wait stops once it gives an index or the reader has ended.
std::optional<std::size_t>
PageDriverClient::wait_until(const std::function<std::optional<std::size_t>()>& found) {
    std::unique_lock lock(m_mutex);
    std::optional<std::size_t> index;
    m_changed.wait_for(lock, SAFETY_LIMIT, [&] {
        index = found();
        return index.has_value() || m_ended;
    });
    // After a timeout, found gets one more try, so a line that arrived right at the limit still
    // counts.
    if (!index) {
        index = found();
    }
    return index;
}

// Matches must be the whole line; lines before index `from` are never considered, even if they are
// equal.
std::optional<std::size_t> PageDriverClient::wait_for_line(const std::string& line, std::size_t from) {
    return wait_until([&]() -> std::optional<std::size_t> {
        for (std::size_t i = from; i < m_lines.size(); ++i) {
            if (m_lines[i] == line) {
                return i;
            }
        }
        return std::nullopt;
    });
}

bool PageDriverClient::wait_ready() {
    return wait_for_line("PAGE_READY").has_value();
}

// A copy taken under the lock, so the caller's vector stays still while the reader keeps adding
// lines.
std::vector<std::string> PageDriverClient::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

// The write's result is dropped; when the child has closed its input, answer for this number
// simply finds no line and ends when the reader ends or the limit passes.
int PageDriverClient::send(const std::string& body) {
    (void)platform::write_all(m_stdin.get(), body + "\n");
    // Numbers start at 1 and count every call, whether or not the write succeeded.
    return ++m_sent;
}

// Both prefixes end in a space so that number 1 never matches a line for 12: "RESULT 12 x" does
// not start with "RESULT 1 ".
Answer PageDriverClient::answer(int number) {
    std::string result = "RESULT " + std::to_string(number) + " ";
    std::string error = "ERROR " + std::to_string(number) + " ";
    // The scan starts at index 0 each time, and the first line with either prefix wins.
    std::optional<std::size_t> index = wait_until([&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            if (m_lines[i].starts_with(result) || m_lines[i].starts_with(error)) {
                return i;
            }
        }
        return std::nullopt;
    });
    Answer answer;
    if (!index) {
        // ok stays false and at stays 0 when no answer came.
        answer.text = "(no answer to line " + std::to_string(number) + ")";
        return answer;
    }
    // Locked again because wait_until let the mutex go; lines are only ever appended, so *index
    // still names the same line.
    std::lock_guard lock(m_mutex);
    const std::string& line = m_lines[*index];
    answer.ok = line.starts_with(result);
    // Example: for number 3, "ERROR 3 boom" gives ok false and text "boom".
    answer.text = line.substr(answer.ok ? result.size() : error.size());
    answer.at = *index;
    return answer;
}

// Builds one script line that makes the map under EVENTS_KEPT if it is missing and registers a
// bridge listener only when the event has no list yet, so a second listen for the same name adds
// no second push per event. The name goes through js_text, so quotes in it cannot break the line.
Answer PageDriverClient::listen(const std::string& event) {
    std::string kept = std::string(EVENTS_KEPT);
    std::string name = js_text(event);
    return run(kept + " = " + kept + " || {}; if (!" + kept + "[" + name + "]) { " + kept + "[" + name +
               "] = []; " + "await window.ulvenardBridge.listen(" + name + ", (e) => " + kept + "[" + name +
               "].push(e.payload)); } return true");
}

// An ERROR answer, no answer, or text that is not a JSON array all give an empty list, the same as
// no events so far; parse is called without exceptions, so bad JSON yields a non-array value
// instead of throwing.
std::vector<nlohmann::json> PageDriverClient::events(const std::string& event) {
    Answer kept = run("return (" + std::string(EVENTS_KEPT) + " || {})[" + js_text(event) + "] || []");
    if (!kept.ok) {
        return {};
    }
    nlohmann::json list = nlohmann::json::parse(kept.text, nullptr, false);
    if (!list.is_array()) {
        return {};
    }
    return std::vector<nlohmann::json>(list.begin(), list.end());
}

// Dropping the fd closes the pipe, which the child reads as the end of its input; a second call
// does nothing more.
void PageDriverClient::close_input() {
    m_stdin = platform::UniqueFd();
}

// A failed wait and a wait that ran out of time both give nothing.
std::optional<platform::ExitStatus> PageDriverClient::wait_exit() {
    auto status = m_child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(SAFETY_LIMIT));
    if (!status || !*status) {
        return std::nullopt;
    }
    return **status;
}

std::optional<int> PageDriverClient::finish() {
    close_input();
    std::optional<platform::ExitStatus> status = wait_exit();
    // Nothing both when the wait gave no status and when the status itself carries no code.
    return status ? status->code : std::nullopt;
}

// SIGTERM goes to the stored pid, and input is closed only after the wait, so the child ends by
// the signal and not by end of input.
std::optional<int> PageDriverClient::terminate() {
    ::kill(m_pid, SIGTERM);
    std::optional<platform::ExitStatus> status = wait_exit();
    close_input();
    return status ? status->code : std::nullopt;
}

// Both results are ignored; the wait reaps the killed child.
void PageDriverClient::crash() {
    (void)m_child->kill();
    (void)m_child->wait();
}

// Standard input is the null device, so the child reads end of input at once; output and errors
// are collected until it ends or SAFETY_LIMIT passes. Failing to start or to follow it throws,
// while running past the limit gives a Finished with no status.
Finished run_to_end(const DriverStart& start) {
    platform::SpawnOptions options;
    options.program = start.program;
    options.arguments = start.arguments;
    options.environment = start.environment;
    options.stdin_mode = platform::Stdio::Null;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::Child::spawn(options);
    if (!child) {
        throw std::runtime_error("could not start the launcher's test build: " + child.error().text());
    }
    platform::CommunicateOptions communicate;
    communicate.deadline = std::chrono::steady_clock::now() + SAFETY_LIMIT;
    auto done = child->communicate(communicate);
    if (!done) {
        throw std::runtime_error("could not follow the launcher: " + done.error().text());
    }
    return Finished{done->status, std::move(done->out), std::move(done->err)};
}

// Standard error is discarded, and a failure to start or follow the program, running past the
// limit, or a status that is not success all give nothing.
std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& arguments) {
    platform::SpawnOptions options;
    options.program = program;
    options.arguments = arguments;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Null;
    auto child = platform::Child::spawn(options);
    if (!child) {
        return std::nullopt;
    }
    platform::CommunicateOptions communicate;
    communicate.deadline = std::chrono::steady_clock::now() + SAFETY_LIMIT;
    auto done = child->communicate(communicate);
    if (!done || !done->status || !done->status->success()) {
        return std::nullopt;
    }
    return done->out;
}

// An error making the folder is ignored; the tool then fails to write the file and the result is
// false. ImageMagick's import with -window root takes the whole screen.
bool screenshot(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    return run_tool("/usr/bin/import", {"-window", "root", file.string()}).has_value();
}

// A JSON string literal is also a JavaScript string literal, so dumping the text as JSON quotes
// and escapes it: a"b becomes "a\"b". The replace handler turns invalid UTF-8 into U+FFFD instead
// of throwing.
std::string js_text(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace ulvenard::testing
