/*
 * Checks that build_app_context, given the embedded page assets, yields the expected identity,
 * version ordering, single window, policy text and updater settings. It also checks that the
 * built-in update key decodes to the expected two-line text. Each test builds its own context, so
 * none depends on another's state.
 */
#include "config/app_config.hpp"

#include "config/build_settings.hpp"

#include <gtest/gtest.h>

namespace ulvenard::config {
namespace {

TEST(AppConfig, ProductIdentityAndPackage) {
    AppContext context = build_app_context(embedded_page_assets());
    EXPECT_EQ(context.config.product_name, "Ulvenard Launcher");
    EXPECT_EQ(context.config.version, "0.4.3-alpha");
    EXPECT_EQ(context.config.identifier, "com.ulvenard.launcher");
    EXPECT_EQ(context.config.identifier.size(), 21u);
    EXPECT_EQ(context.package.name, "Ulvenard Launcher");
    EXPECT_EQ(context.package.package_name, "ulvenard-launcher");
    EXPECT_EQ(context.package.version.text(), "0.4.3-alpha");
    EXPECT_EQ(context.config.helper_programs,
              (std::vector<std::string>{"binaries/butler", "binaries/ulvenard-friends-auth"}));
    EXPECT_EQ(context.assets.files.size(), PAGE_FILE_COUNT);
    EXPECT_FALSE(context.icon.png.empty());
}

// A pre-release sorts after the previous patch release and before its own release, so 0.4.3-alpha
// lies strictly between 0.4.2 and 0.4.3.
TEST(AppConfig, VersionIsThePreReleaseBetweenItsNeighbours) {
    core::Version version = build_app_context(embedded_page_assets()).package.version;
    EXPECT_LT(*core::Version::parse("0.4.2"), version);
    EXPECT_LT(version, *core::Version::parse("0.4.3"));
    EXPECT_EQ(version.pre_release(), "alpha");
    EXPECT_TRUE(version.build_metadata().empty());
}

TEST(AppConfig, TheOneWindowMain) {
    AppContext context = build_app_context(embedded_page_assets());
    // ASSERT stops the test on a wrong window count before main_window is called.
    ASSERT_EQ(context.config.windows.size(), 1u);
    const WindowConfig& window = context.main_window();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Ulvenard Launcher");
    EXPECT_EQ(window.width, 990);
    EXPECT_EQ(window.height, 740);
    EXPECT_EQ(window.min_width, 600);
    EXPECT_EQ(window.min_height, 525);
    // An unset optional tests false, so these confirm that no maximum size is configured.
    EXPECT_FALSE(window.max_width);
    EXPECT_FALSE(window.max_height);
    EXPECT_TRUE(window.resizable && window.maximizable && window.minimizable && window.closable);
    EXPECT_TRUE(window.visible && window.focus && window.decorations && window.create);
    EXPECT_FALSE(window.fullscreen || window.maximized || window.centered || window.incognito);
    EXPECT_FALSE(window.zoom_hotkeys || window.https_scheme || window.javascript_disabled);
}

TEST(AppConfig, PolicyIsServedExactly) {
    AppContext context = build_app_context(embedded_page_assets());
    const std::string expected =
        "default-src 'self'; img-src 'self' data:; style-src 'self'; connect-src ipc: http://ipc.invalid";
    EXPECT_EQ(context.config.content_security_policy, expected);
    // The embedded assets carry no script hashes, so page_policy must return the policy unchanged.
    EXPECT_EQ(page_policy(context.config, context.assets), expected);

    // Reuses the real page files with two made-up hashes to check the appended script-src list and
    // its order.
    PageAssets hashed{PAGE_FILES, {"'sha256-a'", "'sha256-b'"}};
    EXPECT_EQ(page_policy(context.config, hashed), expected + "; script-src 'self' 'sha256-a' 'sha256-b'");
}

TEST(AppConfig, UpdaterSettingsInTheirOrder) {
    // Compares the dumped text rather than JSON values, so key order is checked as well.
    EXPECT_EQ(updater_settings("downloads.example", "KEY").dump(),
              R"({"endpoints":["https://downloads.example/windows-x64/launcher-update.json"],)"
              R"("pubkey":"KEY","requireSignedVersion":true})");

    AppContext context = build_app_context(embedded_page_assets());
    ASSERT_TRUE(context.config.plugins.contains("updater"));
    EXPECT_EQ(context.config.plugins.size(), 1u);
    // Compared against a value freshly built from the same constants.
    EXPECT_EQ(context.config.plugins["updater"], updater_settings(DOWNLOADS_HOST, UPDATE_PUBKEY));
}

TEST(AppConfig, BuiltInUpdateKeyHasTheMinisignForm) {
    // 152 characters of standard Base64 over two lines, each ending in a line feed: the comment line and
    // the key line.
    std::string key(UPDATE_PUBKEY);
    ASSERT_EQ(key.size(), 152u);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // bits gathers incoming 6-bit groups, and count is how many low bits are still unemitted. Once
    // eight are ready, the top eight pending bits become a byte. For example, after two characters
    // count is 12, one byte is emitted and 4 bits remain.
    unsigned bits = 0;
    int count = 0;
    for (char c : key) {
        // Padding marks the end of the data, so a trailing '=' is never looked up in the alphabet.
        if (c == '=') {
            break;
        }
        std::size_t value = alphabet.find(c);
        // Any character outside the standard alphabet fails the test, and the failure message
        // shows that character.
        ASSERT_NE(value, std::string::npos) << c;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            text += static_cast<char>((bits >> count) & 0xff);
        }
    }
    ASSERT_TRUE(text.ends_with("\n"));
    std::size_t first = text.find('\n');
    EXPECT_TRUE(text.starts_with("untrusted comment: "));
    // The line feed after the first one must be the last character, so the decoded text holds
    // exactly two lines.
    EXPECT_EQ(text.find('\n', first + 1), text.size() - 1);
    EXPECT_TRUE(text.substr(first + 1).starts_with("RWS"));
}

} // namespace
} // namespace ulvenard::config
