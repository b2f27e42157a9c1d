#pragma once
// The release notes built into the launcher and the `patch_notes` command that serves them, newest release
// first. The table is compiled from the note files under ui/notes/ when the launcher is built.

#include "core/semver.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::config {

// One entry of a note table: the version as written and the note's markdown.
struct ReleaseNote {
    std::string_view version;
    std::string_view text;
};

// The built-in notes, oldest release first.
extern const std::span<const ReleaseNote> RELEASE_NOTES;

// One item of the command's reply.
struct PatchNote {
    core::Version version;
    std::string text;
};

// Every entry of `table` whose version text is a strict semantic version, newest first; entries with
// equal versions keep their table order. Entries with any other version text are left out silently.
std::vector<PatchNote> patch_notes(std::span<const ReleaseNote> table);

// The reply as the page receives it: a compact JSON array of objects with the keys "version" (the
// canonical version text) and "text", in that order.
std::string patch_notes_json(std::span<const PatchNote> notes);

} // namespace ulvenard::config
