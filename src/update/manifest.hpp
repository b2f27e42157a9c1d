#pragma once
// The launcher-update manifest that the update endpoint serves, read strictly: the newest launcher's
// version, the address of its installer and the installer's minisign signature.
//
//   {"version": "0.5.0", "url": "https://downloads.example/ulvenard-launcher-0.5.0-installer",
//    "signature": "<Base64 of the whole minisign signature file>"}
//
// Members may stand in any order; other members (release notes, a date) are passed over; a repeated or
// missing member is refused.

#include "core/result.hpp"
#include "core/semver.hpp"

#include <string>
#include <string_view>

namespace ulvenard::update {

inline constexpr std::string_view MANIFEST_INVALID = "The launcher update manifest is invalid: ";

struct UpdateManifest {
    core::Version version;
    // As written; the updater parses it.
    std::string url;
    // The signature file's text, decoded from its Base64 form.
    std::string signature;
};

// MANIFEST_INVALID followed by the reader's message (with its line and column) on failure.
Result<UpdateManifest> read_update_manifest(std::string_view text);

} // namespace ulvenard::update
