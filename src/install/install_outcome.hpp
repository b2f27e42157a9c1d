#pragma once
// `InstallOutcome`: how a build was put in place and what it cost, the reply of `download_release` and
// `switch_release`.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ulvenard::install {

enum class InstallMethod {
    Cached,        // an intact installed copy was activated
    Full,          // an export was copied into a new build folder
    Patch,         // a local patch between the current build and an export was applied
    Download,      // the full build was downloaded and rebuilt
    DownloadPatch, // the release's patch was downloaded and applied over an installed base release
};

// "cached", "full", "patch", "download", "download_patch".
std::string_view install_method_text(InstallMethod method);

struct InstallOutcome {
    InstallMethod method = InstallMethod::Full;
    // The patch file plus its signature file when a patch was applied, else 0.
    std::uint64_t patch_bytes = 0;
    std::uint64_t full_bytes = 0;

    friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

// {"method":...,"patch_bytes":...,"full_bytes":...}, keys in that order, the numbers as JSON integers.
nlohmann::ordered_json write_install_outcome(const InstallOutcome& outcome);

} // namespace ulvenard::install
