#include "shell_driver.hpp"

#include <csignal>
#include <stdexcept>

extern char** environ;

namespace ulvenard::testing {

TestHome::TestHome() {
    Result<TempFolder> folder = TempFolder::create(std::filesystem::temp_directory_path(), "shell-home-");
    if (!folder) {
        throw std::runtime_error(folder.error());
    }
    m_folder.emplace(std::move(*folder));
    std::filesystem::create_directories(path() / "runtime");
    std::filesystem::permissions(path() / "runtime", std::filesystem::perms::owner_all);
}

std::filesystem::path TestHome::state_file() const {
    return path() / "state" / "com.ulvenard.launcher" / "window-state.json";
}

std::vector<std::string> TestHome::environment(bool display) const {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        if (name == "HOME" || name.starts_with("XDG_")) {
            continue;
        }
        if (!display && (name == "DISPLAY" || name == "WAYLAND_DISPLAY")) {
            continue;
        }
        environment.push_back(text);
    }
    environment.push_back("HOME=" + path().string());
    environment.push_back("XDG_DATA_HOME=" + (path() / "data").string());
    environment.push_back("XDG_CONFIG_HOME=" + (path() / "config").string());
    environment.push_back("XDG_STATE_HOME=" + (path() / "state").string());
    environment.push_back("XDG_CACHE_HOME=" + (path() / "cache").string());
    environment.push_back("XDG_RUNTIME_DIR=" + (path() / "runtime").string());
    return environment;
}

Finished run_to_end(const TestHome& home, const std::vector<std::string>& arguments, bool display) {
    platform::SpawnOptions options;
    options.program = ULVENARD_SHELL_TEST_PATH;
    options.arguments = arguments;
    options.environment = home.environment(display);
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

RunningLauncher::RunningLauncher(const TestHome& home, std::vector<std::string> arguments) {
    platform::SpawnOptions options;
    options.program = ULVENARD_SHELL_TEST_PATH;
    options.arguments = std::move(arguments);
    options.environment = home.environment();
    options.stdin_mode = platform::Stdio::Pipe;
    options.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::Child::spawn(options);
    if (!child) {
        throw std::runtime_error("could not start the launcher's test build: " + child.error().text());
    }
    m_child.emplace(std::move(*child));
    m_pid = m_child->pid();
    m_stdin = m_child->take_stdin();
    m_reader = std::thread([this, out = m_child->take_stdout()]() mutable { read_output(std::move(out)); });
}

RunningLauncher::~RunningLauncher() {
    if (m_child && !m_child->has_ended()) {
        close_input();
        if (!wait_exit()) {
            crash();
        }
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

void RunningLauncher::read_output(platform::UniqueFd out) {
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
RunningLauncher::wait_until(const std::function<std::optional<std::size_t>()>& found) {
    std::unique_lock lock(m_mutex);
    std::optional<std::size_t> index;
    m_changed.wait_for(lock, SAFETY_LIMIT, [&] {
        index = found();
        return index.has_value() || m_ended;
    });
    return index;
}

bool RunningLauncher::wait_ready() {
    return wait_until([&]() -> std::optional<std::size_t> {
               for (std::size_t i = 0; i < m_lines.size(); ++i) {
                   if (m_lines[i] == "PAGE_READY") {
                       return i;
                   }
               }
               return std::nullopt;
           })
        .has_value();
}

Answer RunningLauncher::run(const std::string& body) {
    (void)platform::write_all(m_stdin.get(), body + "\n");
    int number = ++m_sent;
    std::string result = "RESULT " + std::to_string(number) + " ";
    std::string error = "ERROR " + std::to_string(number) + " ";
    std::optional<std::size_t> index = wait_until([&]() -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < m_lines.size(); ++i) {
            if (m_lines[i].starts_with(result) || m_lines[i].starts_with(error)) {
                return i;
            }
        }
        return std::nullopt;
    });
    if (!index) {
        return Answer{false, "(no answer to line " + std::to_string(number) + ")"};
    }
    std::lock_guard lock(m_mutex);
    const std::string& line = m_lines[*index];
    bool ok = line.starts_with(result);
    return Answer{ok, line.substr(ok ? result.size() : error.size())};
}

void RunningLauncher::close_input() {
    m_stdin = platform::UniqueFd();
}

std::optional<platform::ExitStatus> RunningLauncher::wait_exit() {
    auto status = m_child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(SAFETY_LIMIT));
    if (!status || !*status) {
        return std::nullopt;
    }
    return **status;
}

void RunningLauncher::crash() {
    (void)m_child->kill();
    (void)m_child->wait();
}

std::vector<std::string> RunningLauncher::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

} // namespace ulvenard::testing
