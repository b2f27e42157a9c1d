/*
 * Turns an InstallOutcome into the JSON reply: the method as one of five fixed texts, then the two
 * byte counts.
 */
#include "install/install_outcome.hpp"

namespace ulvenard::install {

std::string_view install_method_text(InstallMethod method) {
    switch (method) {
    case InstallMethod::Cached:
        return "cached";
    case InstallMethod::Full:
        return "full";
    case InstallMethod::Patch:
        return "patch";
    case InstallMethod::Download:
        return "download";
    case InstallMethod::DownloadPatch:
        return "download_patch";
    }
    // Reached only for a value outside the five enumerators, which is then written as full, the
    // default method of InstallOutcome.
    return "full";
}

nlohmann::ordered_json write_install_outcome(const InstallOutcome& outcome) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["method"] = install_method_text(outcome.method);
    json["patch_bytes"] = outcome.patch_bytes;
    json["full_bytes"] = outcome.full_bytes;
    return json;
}

} // namespace ulvenard::install
