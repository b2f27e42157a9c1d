#pragma once
// The launcher's built-in application configuration and the application context built from it at
// start-up: product identity, the one window `main`, the content security policy, the helper programs,
// the updater settings, the package information and the page permissions. Nothing of it is read at run
// time from a file, the environment or the command line.

#include "config/page_files.hpp"
#include "config/page_permissions.hpp"
#include "core/semver.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ulvenard::config {

inline constexpr std::string_view PRODUCT_NAME = "Ulvenard Launcher";
inline constexpr std::string_view VERSION_TEXT = "0.4.3-alpha";
inline constexpr std::string_view IDENTIFIER = "com.ulvenard.launcher";
inline constexpr std::string_view MAIN_WINDOW = "main";

// The window options the configuration sets. Sizes are logical pixels.
struct WindowConfig {
    std::string label;
    std::string url; // relative to the app's own origin
    std::string title;
    bool create = true;
    double width = 0;
    double height = 0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    bool centered = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
    bool incognito = false;
    bool https_scheme = false;
    bool javascript_disabled = false;
    bool browser_extensions = false;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string page_folder; // build-time folder of the page files, relative to the configuration
    bool global_bridge = true;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> helper_programs;
    nlohmann::ordered_json plugins; // facility settings by facility name; only "updater" has any
};

struct PackageInfo {
    std::string name;
    core::Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The program icon: the embedded PNG picture made from icons/.
struct WindowIcon {
    std::span<const unsigned char> png;
};

// Written at build time from icons/icon.png.
extern const std::span<const unsigned char> WINDOW_ICON_PNG;

// Immutable once built; shared read-only by every thread afterwards.
struct AppContext {
    AppConfig config;
    PageAssets assets;
    WindowIcon icon;
    PackageInfo package;
    Authority authority;

    const WindowConfig& main_window() const;
};

// The updater settings as the configuration writes them: {"endpoints": [...], "pubkey": ...,
// "requireSignedVersion": true}, keys in that order.
nlohmann::ordered_json updater_settings(std::string_view downloads_host, std::string_view pubkey);

// The policy sent with `/index.html`: the configured policy, plus a script-source list of 'self' and the
// assets' script hashes when there are any.
std::string page_policy(const AppConfig& config, const PageAssets& assets);

// Assembles the context from the built-in values and the embedded page. The built-in values cannot be
// wrong at run time; if one ever were, this throws, which `run_app` reports as a failed context build.
AppContext build_app_context(PageAssets assets);

} // namespace ulvenard::config
