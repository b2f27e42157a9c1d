#pragma once
// A player at the launcher's window: clicks the page's own controls, reads what the page shows, picks a
// folder in the system's folder picker by typing it as a user would, and keeps a screenshot of each step.
// Every wait happens inside the page (or on the display) and has the page driver's safety limit.

#include "support/page_driver_client.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ulvenard::testing {

class Player {
public:
    // `screenshots` is the folder this journey keeps its pictures in.
    Player(PageDriverClient& launcher, std::filesystem::path screenshots);

    PageDriverClient& launcher() { return m_launcher; }

    // Puts the helpers below into the page; once after every start.
    void prepare();

    // Runs page script; the answer's text, or the error text with "ERROR: " in front.
    std::string page(const std::string& body);
    // Runs page script and reads its value as JSON (null when the line failed).
    nlohmann::json value(const std::string& body);

    // Clicks the control `selector` names; fails (with the reason as text) when it is missing or disabled.
    std::string click(const std::string& selector);
    // Clicks the button whose text is `label` inside the installation row titled `title` in `container`
    // (a selector); with `description`, only in the row whose description line is that text.
    std::string click_in_row(const std::string& container, const std::string& title, const std::string& label,
                             const std::optional<std::string>& description = std::nullopt);
    // Clicks the button whose text is `label` inside `container` (a selector).
    std::string press(const std::string& container, const std::string& label);
    // Gives the text field or select `selector` the value `value`, with the input and change events a
    // player's typing or choice sends; fails when it is missing or disabled, or a select offers no such
    // value (a select would otherwise take it silently as no choice at all).
    std::string fill(const std::string& selector, const std::string& value);
    // Opens the version picker and clicks the option whose label is `label`.
    std::string pick_version(const std::string& label);

    // The text of `selector` with its white space trimmed, or empty when there is no such element.
    std::string text(const std::string& selector);
    // Waits until the page script `condition` is true; empty, or what went wrong.
    std::string wait_for(const std::string& condition);
    // Waits until `selector` shows `expected`; empty, or what it showed instead.
    std::string wait_for_text(const std::string& selector, const std::string& expected);
    // Waits until the footer shows `expected` and no action is running; empty, or what it showed instead.
    std::string wait_for_message(const std::string& expected);

    // Answers the system folder picker titled `title` with `folder`, typed into its location field.
    bool choose_folder(const std::string& title, const std::filesystem::path& folder);

    // Keeps a picture of the display as `<n>-<name>.png`, n counting the journey's steps.
    void screenshot(const std::string& name);

private:
    PageDriverClient& m_launcher;
    std::filesystem::path m_screenshots;
    int m_pictures = 0;
};

// The X window ids of the visible windows named exactly `name` (xdotool), newest last.
std::vector<std::string> windows_named(const std::string& name);

} // namespace ulvenard::testing
