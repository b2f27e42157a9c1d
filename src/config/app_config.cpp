/*
 * Builds the launcher's fixed application context from compile-time constants: one window labelled
 * MAIN_WINDOW, the content security policy, helper programs and the updater plugin settings, plus
 * package information whose version is parsed from the same version text. build_app_context
 * assembles all of it. main_window then finds the window again by label. page_policy extends the
 * stored policy with any script hashes from the page assets.
 */
#include "config/app_config.hpp"

#include "config/build_settings.hpp"
#include "config/page_policy.hpp"

#include <stdexcept>

namespace ulvenard::config {
namespace {

// Minimum sizes are set here, but the maximum sizes stay unset.
WindowConfig main_window_config() {
    WindowConfig window;
    window.label = std::string(MAIN_WINDOW);
    window.url = "index.html";
    window.title = std::string(PRODUCT_NAME);
    window.width = 990;
    window.height = 740;
    window.min_width = 600;
    window.min_height = 525;
    return window;
}

} // namespace

// Searches the windows by label. build_app_context adds exactly one window with this label, so the
// throw is reached only for a context whose windows were built some other way.
const WindowConfig& AppContext::main_window() const {
    for (const WindowConfig& window : config.windows) {
        if (window.label == MAIN_WINDOW) {
            return window;
        }
    }
    throw std::logic_error("the configuration has no window main");
}

nlohmann::ordered_json updater_settings(std::string_view downloads_host, std::string_view pubkey) {
    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    updater["endpoints"] = nlohmann::ordered_json::array(
        {"https://" + std::string(downloads_host) + "/windows-x64/launcher-update.json"});
    updater["pubkey"] = std::string(pubkey);
    updater["requireSignedVersion"] = true;
    return updater;
}

// With no script hashes the configured policy is returned unchanged. Hashes 'sha256-a' and
// 'sha256-b' append "; script-src 'self' 'sha256-a' 'sha256-b'", in the order the assets list
// them.
std::string page_policy(const AppConfig& config, const PageAssets& assets) {
    std::string policy = config.content_security_policy;
    if (!assets.script_hashes.empty()) {
        policy += "; script-src 'self'";
        for (const std::string& hash : assets.script_hashes) {
            policy += " " + hash;
        }
    }
    return policy;
}

AppContext build_app_context(PageAssets assets) {
    AppConfig config;
    config.product_name = std::string(PRODUCT_NAME);
    config.version = std::string(VERSION_TEXT);
    config.identifier = std::string(IDENTIFIER);
    config.windows.push_back(main_window_config());
    config.content_security_policy = std::string(CONTENT_SECURITY_POLICY);
    config.page_folder = "../ui";
    config.bundle_icons = {"icons/icon.png"};
    config.helper_programs = {"binaries/butler", "binaries/ulvenard-friends-auth"};
    config.plugins = nlohmann::ordered_json::object();
    config.plugins["updater"] = updater_settings(DOWNLOADS_HOST, UPDATE_PUBKEY);

    // The package version is parsed from the same text stored in config.version, so the two cannot
    // differ. A parse failure throws instead of building a context without a version.
    Result<core::Version> version = core::Version::parse(VERSION_TEXT);
    if (!version) {
        throw std::logic_error("the built-in version does not parse: " + version.error());
    }
    // Authors and description are left empty.
    PackageInfo package{std::string(PRODUCT_NAME), *version, "", "", "ulvenard-launcher"};

    return AppContext{std::move(config), std::move(assets), WindowIcon{WINDOW_ICON_PNG}, std::move(package),
                      page_authority()};
}

} // namespace ulvenard::config
