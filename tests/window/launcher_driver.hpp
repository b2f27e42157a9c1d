#pragma once
// The launcher's test build in a fresh home of its own, driven through the page driver's client of the
// test-support library: started, waited for until PAGE_READY (or PAGE_LOADED), sent page script lines, read
// for answers.

#include "support/page_driver_client.hpp"
#include "support/test_home.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ulvenard::testing {

// How far a start waits: PAGE_READY, or PAGE_LOADED alone for a test that acts on the page while its
// start-up sequence still waits for a held fixture reply.
enum class StartWait { Ready, Loaded };

// What a test puts into the fresh home before the launcher starts there: builds, an install record.
using HomeSetup = std::function<void(const TestHome&)>;

class LauncherDriver {
public:
    // Starts the test build with `arguments` and waits for PAGE_READY (or PAGE_LOADED).
    explicit LauncherDriver(std::vector<std::string> arguments = {}, StartWait wait = StartWait::Ready);
    // The same, once `setup` has prepared the home.
    LauncherDriver(const HomeSetup& setup, std::vector<std::string> arguments,
                   StartWait wait = StartWait::Ready);

    bool ready() const { return m_ready; }
    pid_t pid() const { return m_client.pid(); }
    const std::filesystem::path& home() const { return m_home.path(); }
    // The home with the launcher's own paths in it: install.json, the window state.
    const TestHome& test_home() const { return m_home; }
    PageDriverClient& client() { return m_client; }

    // Sends one line and returns its number.
    int send(const std::string& body) { return m_client.send(body); }
    // Waits for the answer of line `number`.
    Answer answer(int number) { return m_client.answer(number); }
    Answer run(const std::string& body) { return m_client.run(body); }

    // Waits for a printed line equal to `line`; its index, or nothing when the limit passed.
    std::optional<std::size_t> wait_for_line(const std::string& line) { return m_client.wait_for_line(line); }
    std::vector<std::string> lines() const { return m_client.lines(); }

    // Closes standard input, as a test ends; the launcher then closes its window. Its exit code.
    std::optional<int> finish() { return m_client.finish(); }
    // Sends SIGTERM instead and waits. Its exit code.
    std::optional<int> terminate() { return m_client.terminate(); }

private:
    TestHome m_home; // outlives the launcher that uses it
    PageDriverClient m_client;
    bool m_ready = false;
};

} // namespace ulvenard::testing
