#include "services_program.hpp"

#include "platform/fd.hpp"

#include <signal.h>

#include <stdexcept>

namespace ulvenard::stand_in {

namespace {

platform::Child spawn(const std::filesystem::path& program, std::vector<std::string> arguments) {
    platform::SpawnOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.stdin_mode = platform::Stdio::Null;
    options.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::Child::spawn(options);
    if (!child)
        throw std::runtime_error(program.string() + " did not start: " + child.error().text());
    return std::move(*child);
}

} // namespace

ServicesProgram::ServicesProgram(const std::filesystem::path& program, std::vector<std::string> arguments)
    : m_child(spawn(program, std::move(arguments))) {
    // The program prints nothing after "ready", so its pipe is closed once that has come.
    platform::UniqueFd out = m_child.take_stdout();
    std::string text;
    std::size_t line_start = 0;
    std::byte buffer[1024];
    for (;;) {
        const std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string::npos) {
            auto count = platform::read_some(out.get(), buffer);
            if (!count || *count == 0)
                throw std::runtime_error(program.string() + " ended before it was ready: " + text);
            text.append(reinterpret_cast<const char*>(buffer), *count);
            continue;
        }
        const std::string line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        if (line == "ready")
            return;
        const std::size_t space = line.find(' ');
        if (space != std::string::npos)
            m_values[line.substr(0, space)] = line.substr(space + 1);
    }
}

ServicesProgram::~ServicesProgram() {
    if (!m_ended)
        (void)end();
}

std::string ServicesProgram::value(const std::string& key) const {
    auto found = m_values.find(key);
    return found == m_values.end() ? "" : found->second;
}

std::optional<int> ServicesProgram::end() {
    m_ended = true;
    if (::kill(m_child.pid(), SIGTERM) != 0)
        return std::nullopt;
    auto ended = m_child.wait_for(END_LIMIT);
    if (!ended || !*ended)
        return std::nullopt;
    return (*ended)->code;
}

} // namespace ulvenard::stand_in
