#include "player.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

namespace ulvenard::testing {
namespace {

// The page keeps the helpers as one frozen object, set up once per page load.
constexpr std::string_view HELPERS = R"js(
if (!window.__player) {
  const limit = 80000;
  const trimmed = (node) => (node ? node.textContent.replace(/\s+/g, ' ').trim() : '');
  const until = async (check, what) => {
    const end = Date.now() + limit;
    for (;;) {
      const found = check();
      if (found) return found;
      if (Date.now() > end) throw new Error('timed out: ' + what());
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 20)));
    }
  };
  const usable = (node, name) => {
    if (!node) throw new Error('no control ' + name);
    if (node.disabled) throw new Error(name + ' is disabled');
    return node;
  };
  const rowButton = (container, title, label, description) => {
    const rows = [...document.querySelectorAll(container + ' .installation-row')];
    const row = rows.find((each) => trimmed(each.querySelector('strong')) === title &&
      (description === null || trimmed(each.querySelector('.path')) === description));
    if (!row) throw new Error('no row ' + title + ' among ' + JSON.stringify(rows.map((each) => trimmed(each))));
    const button = [...row.querySelectorAll('button')].find((each) => trimmed(each) === label);
    return usable(button, label + ' of ' + title);
  };
  const labelled = (container, label) => {
    const buttons = [...document.querySelectorAll(container + ' button')];
    return usable(buttons.find((each) => trimmed(each) === label), label + ' in ' + container);
  };
  const fill = (selector, value) => {
    const field = usable(document.querySelector(selector), selector);
    const offered = field.tagName === 'SELECT' ? [...field.options].map((each) => each.value) : null;
    if (offered && !offered.includes(value)) {
      throw new Error(selector + ' offers no ' + JSON.stringify(value) + ' among ' + JSON.stringify(offered));
    }
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new Event('change', { bubbles: true }));
  };
  window.__player = Object.freeze({ trimmed, until, usable, rowButton, labelled, fill });
}
return true)js";

std::string answered(const Answer& answer) {
    return answer.ok ? answer.text : "ERROR: " + answer.text;
}

} // namespace

Player::Player(PageDriverClient& launcher, std::filesystem::path screenshots)
    : m_launcher(launcher), m_screenshots(std::move(screenshots)) {
    std::error_code ignored;
    std::filesystem::remove_all(m_screenshots, ignored);
    std::filesystem::create_directories(m_screenshots);
}

void Player::prepare() {
    std::string helpers(HELPERS);
    for (char& c : helpers) {
        if (c == '\n') {
            c = ' ';
        }
    }
    m_launcher.run(helpers);
}

std::string Player::page(const std::string& body) {
    return answered(m_launcher.run(body));
}

nlohmann::json Player::value(const std::string& body) {
    Answer answer = m_launcher.run(body);
    if (!answer.ok) {
        return nullptr;
    }
    return nlohmann::json::parse(answer.text, nullptr, false);
}

std::string Player::click(const std::string& selector) {
    std::string answer = page("__player.usable(document.querySelector(" + js_text(selector) + "), " +
                              js_text(selector) + ").click(); return 'clicked'");
    return answer == "\"clicked\"" ? "" : answer;
}

std::string Player::click_in_row(const std::string& container, const std::string& title,
                                 const std::string& label, const std::optional<std::string>& description) {
    std::string answer =
        page("__player.rowButton(" + js_text(container) + ", " + js_text(title) + ", " + js_text(label) +
             ", " + (description ? js_text(*description) : "null") + ").click(); return 'clicked'");
    return answer == "\"clicked\"" ? "" : answer;
}

std::string Player::press(const std::string& container, const std::string& label) {
    std::string answer = page("__player.labelled(" + js_text(container) + ", " + js_text(label) +
                              ").click(); return 'clicked'");
    return answer == "\"clicked\"" ? "" : answer;
}

std::string Player::fill(const std::string& selector, const std::string& value) {
    std::string answer =
        page("__player.fill(" + js_text(selector) + ", " + js_text(value) + "); return 'filled'");
    return answer == "\"filled\"" ? "" : answer;
}

std::string Player::pick_version(const std::string& label) {
    std::string opened = click("#play-target-summary");
    if (!opened.empty()) {
        return opened;
    }
    std::string answer =
        page("const items = [...document.querySelectorAll('#play-target-versions .version-picker-item')]; "
             "const item = items.find((each) => __player.trimmed(each) === " +
             js_text(label) + "); __player.usable(item, " + js_text(label) + ").click(); return 'clicked'");
    return answer == "\"clicked\"" ? "" : answer;
}

std::string Player::text(const std::string& selector) {
    nlohmann::json shown =
        value("return __player.trimmed(document.querySelector(" + js_text(selector) + "))");
    return shown.is_string() ? shown.get<std::string>() : "";
}

std::string Player::wait_for(const std::string& condition) {
    std::string answer = page("await __player.until(() => (" + condition + "), () => " + js_text(condition) +
                              "); return 'done'");
    return answer == "\"done\"" ? "" : answer;
}

std::string Player::wait_for_text(const std::string& selector, const std::string& expected) {
    std::string node = "document.querySelector(" + js_text(selector) + ")";
    std::string answer = page("await __player.until(() => __player.trimmed(" + node +
                              ") === " + js_text(expected) + ", () => " + js_text(selector + " shows ") +
                              " + " + "JSON.stringify(__player.trimmed(" + node + "))); return 'done'");
    return answer == "\"done\"" ? "" : answer;
}

std::string Player::wait_for_message(const std::string& expected) {
    // The Settings button is enabled again only once the action that wrote the message has ended.
    std::string answer =
        page("await __player.until(() => __player.trimmed(document.querySelector('#feedback')) === " +
             js_text(expected) +
             " && document.querySelector('#download-status').hidden, () => 'the message ' + "
             "JSON.stringify(__player.trimmed(document.querySelector('#feedback')))); return 'done'");
    return answer == "\"done\"" ? "" : answer;
}

bool Player::choose_folder(const std::string& title, const std::filesystem::path& folder) {
    std::vector<std::string> found;
    auto end = std::chrono::steady_clock::now() + SAFETY_LIMIT;
    while ((found = windows_named(title)).empty()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string& dialog = found.back();
    // The chooser opens in the home folder and takes a typed path in its location field; a trailing
    // separator makes it the folder to select rather than a name to look for. Keys go to the focused
    // window: GTK ignores keys sent with XSendEvent.
    return run_tool("/usr/bin/xdotool", {"windowactivate", "--sync", dialog}) &&
           run_tool("/usr/bin/xdotool", {"key", "--clearmodifiers", "ctrl+l"}) &&
           run_tool("/usr/bin/xdotool", {"type", "--delay", "5", folder.string() + "/"}) &&
           run_tool("/usr/bin/xdotool", {"key", "Return"});
}

void Player::screenshot(const std::string& name) {
    char number[16];
    std::snprintf(number, sizeof number, "%02d", ++m_pictures);
    testing::screenshot(m_screenshots / (std::string(number) + "-" + name + ".png"));
}

std::vector<std::string> windows_named(const std::string& name) {
    std::optional<std::string> found =
        run_tool("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + name + "$"});
    std::vector<std::string> windows;
    if (!found) {
        return windows;
    }
    std::size_t start = 0;
    std::size_t end;
    while ((end = found->find('\n', start)) != std::string::npos) {
        if (end > start) {
            windows.push_back(found->substr(start, end - start));
        }
        start = end + 1;
    }
    return windows;
}

} // namespace ulvenard::testing
