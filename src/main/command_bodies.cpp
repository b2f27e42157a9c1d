#include "main/command_bodies.hpp"

#include "config/patch_notes.hpp"

namespace ulvenard::main {

namespace {

Json built_in_patch_notes() {
    std::vector<config::PatchNote> notes = config::patch_notes(config::RELEASE_NOTES);
    // Read back from the writer of the notes, so the reply has exactly its form and key order.
    return Json::parse(config::patch_notes_json(notes));
}

} // namespace

CommandBodies launcher_command_bodies() {
    CommandBodies bodies;
    // Each body joins here as its module provides it; the others answer body_missing_error.
    bodies.patch_notes = built_in_patch_notes;
    return bodies;
}

std::string body_missing_error(std::string_view command) {
    return "This launcher build cannot run `" + std::string(command) + "` yet.";
}

} // namespace ulvenard::main
