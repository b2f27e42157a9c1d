/*
 * Maps InstallationAction to and from its page text through two arrays matched by index.
 */
#include "install/installation_action.hpp"

#include <cstddef>

namespace ulvenard::install {

namespace {

// Same order as INSTALLATION_ACTION_TEXTS: index i of one is the partner of index i of the other,
// so reordering either array breaks both directions.
constexpr std::array<InstallationAction, 5> ACTIONS = {
    InstallationAction::Location, InstallationAction::Select, InstallationAction::Repair,
    InstallationAction::Uninstall, InstallationAction::Latest};

} // namespace

std::string_view installation_action_text(InstallationAction action) {
    for (std::size_t i = 0; i < ACTIONS.size(); ++i)
        if (ACTIONS[i] == action)
            return INSTALLATION_ACTION_TEXTS[i];
    return {};
}

std::optional<InstallationAction> parse_installation_action(std::string_view text) {
    for (std::size_t i = 0; i < ACTIONS.size(); ++i)
        if (INSTALLATION_ACTION_TEXTS[i] == text)
            return ACTIONS[i];
    return std::nullopt;
}

} // namespace ulvenard::install
