#include "config/patch_notes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace ulvenard::config {

namespace {

// Each version is parsed and copied once; the comparisons then touch only these small keys, and each
// note is moved once into its place.
struct SortKey {
    core::Version version;
    std::size_t position;
};

bool newer_first(const SortKey& a, const SortKey& b) {
    if (auto order = a.version <=> b.version; order != 0) {
        return order > 0;
    }
    return a.position < b.position;
}

} // namespace

std::vector<PatchNote> patch_notes(std::span<const ReleaseNote> table) {
    std::vector<PatchNote> walked;
    walked.reserve(table.size());
    for (const ReleaseNote& entry : table) {
        auto version = core::Version::parse(entry.version);
        if (!version) {
            continue;
        }
        walked.push_back(PatchNote{std::move(*version), std::string(entry.text)});
    }
    if (walked.size() < 2) {
        return walked;
    }

    std::vector<SortKey> keys;
    keys.reserve(walked.size());
    for (std::size_t position = 0; position < walked.size(); ++position) {
        keys.push_back(SortKey{walked[position].version, position});
    }
    std::sort(keys.begin(), keys.end(), newer_first);

    std::vector<PatchNote> sorted;
    sorted.reserve(walked.size());
    for (const SortKey& key : keys) {
        sorted.push_back(std::move(walked[key.position]));
    }
    return sorted;
}

std::string patch_notes_json(std::span<const PatchNote> notes) {
    auto reply = nlohmann::ordered_json::array();
    for (const PatchNote& note : notes) {
        nlohmann::ordered_json item;
        item["version"] = note.version.text();
        item["text"] = note.text;
        reply.push_back(std::move(item));
    }
    // The command has no error path: a note that is not valid UTF-8 is sent with replacement characters
    // rather than failing the whole reply.
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace ulvenard::config
