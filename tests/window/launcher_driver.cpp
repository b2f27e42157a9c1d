#include "launcher_driver.hpp"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace ulvenard::testing {
namespace {

constexpr auto SAFETY_LIMIT = std::chrono::seconds(90);

std::vector<std::string> environment_with_home(const std::filesystem::path& home) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        if (name == "HOME" || name.starts_with("XDG_")) {
            continue;
        }
        environment.push_back(text);
    }
    // Everything the launcher and its web view write goes below the test's own home.
    environment.push_back("HOME=" + home.string());
    environment.push_back("XDG_DATA_HOME=" + (home / "data").string());
    environment.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    environment.push_back("XDG_STATE_HOME=" + (home / "state").string());
    environment.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    environment.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    return environment;
}

} // namespace

LauncherDriver::LauncherDriver(std::vector<std::string> arguments) {
    Result<TempFolder> home = TempFolder::create(std::filesystem::temp_directory_path(), "launcher-home-");
    if (!home) {
        throw std::runtime_error(home.error());
    }
    m_home.emplace(std::move(*home));
    std::filesystem::create_directories(m_home->path() / "runtime");
    std::filesystem::permissions(m_home->path() / "runtime", std::filesystem::perms::owner_all);

    platform::SpawnOptions options;
    options.program = ULVENARD_LAUNCHER_TEST_PATH;
    options.arguments = std::move(arguments);
    options.environment = environment_with_home(m_home->path());
    options.stdin_mode = platform::Stdio::Pipe;
    options.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::Child::spawn(options);
    if (!child) {
        throw std::runtime_error("could not start the launcher's test build");
    }
    m_child.emplace(std::move(*child));
    m_stdin = m_child->take_stdin();
    m_reader = std::thread([this, out = m_child->take_stdout()]() mutable { read_output(std::move(out)); });
    m_ready = wait_for_line("PAGE_READY").has_value();
}

LauncherDriver::~LauncherDriver() {
    if (m_stdin.get() >= 0 || (m_child && !m_child->has_ended())) {
        finish();
    }
    if (m_child && !m_child->has_ended()) {
        (void)m_child->kill();
        (void)m_child->wait();
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void LauncherDriver::read_output(platform::UniqueFd out) {
    std::string pending;
    std::byte buffer[4096];
    while (true) {
        auto count = platform::read_some(out.get(), buffer);
        if (!count || *count == 0) {
            break;
        }
        pending.append(reinterpret_cast<const char*>(buffer), *count);
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            m_changed.notify_all();
        }
    }
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

std::optional<std::size_t>
LauncherDriver::wait_until(const std::function<std::optional<std::size_t>()>& found) {
    std::unique_lock lock(m_mutex);
    std::optional<std::size_t> index;
    m_changed.wait_for(lock, SAFETY_LIMIT, [&] {
        index = found();
        return index.has_value() || m_ended;
    });
    if (!index) {
        index = found();
    }
    return index;
}

std::optional<std::size_t> LauncherDriver::wait_for_line(const std::string& line) {
    return wait_until([&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            if (m_lines[i] == line) {
                return i;
            }
        }
        return std::nullopt;
    });
}

std::vector<std::string> LauncherDriver::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

int LauncherDriver::send(const std::string& body) {
    (void)platform::write_all(m_stdin.get(), body + "\n");
    return ++m_sent;
}

Answer LauncherDriver::answer(int number) {
    std::string result = "RESULT " + std::to_string(number) + " ";
    std::string error = "ERROR " + std::to_string(number) + " ";
    Answer answer;
    std::optional<std::size_t> index = wait_until([&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            if (m_lines[i].starts_with(result) || m_lines[i].starts_with(error)) {
                return i;
            }
        }
        return std::nullopt;
    });
    if (!index) {
        answer.text = "(no answer to line " + std::to_string(number) + ")";
        return answer;
    }
    std::lock_guard lock(m_mutex);
    const std::string& line = m_lines[*index];
    answer.ok = line.starts_with(result);
    answer.text = line.substr(answer.ok ? result.size() : error.size());
    answer.at = *index;
    return answer;
}

std::optional<int> LauncherDriver::wait_exit() {
    auto status = m_child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(SAFETY_LIMIT));
    if (!status || !*status) {
        return std::nullopt;
    }
    return (*status)->code;
}

std::optional<int> LauncherDriver::finish() {
    m_stdin = platform::UniqueFd();
    return wait_exit();
}

std::optional<int> LauncherDriver::terminate() {
    ::kill(m_child->pid(), SIGTERM);
    std::optional<int> code = wait_exit();
    m_stdin = platform::UniqueFd();
    return code;
}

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

} // namespace ulvenard::testing
