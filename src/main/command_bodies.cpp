#include "main/command_bodies.hpp"

namespace ulvenard::main {

CommandBodies launcher_command_bodies() {
    CommandBodies bodies;
    // Each body joins here as its module provides it.
    return bodies;
}

std::string body_missing_error(std::string_view command) {
    return "This launcher build cannot run `" + std::string(command) + "` yet.";
}

} // namespace ulvenard::main
