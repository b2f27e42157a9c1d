#pragma once
// `InstallationAction`, the `action` argument of `manage_installation`, and its reader.

#include <array>
#include <optional>
#include <string_view>

namespace ulvenard::install {

enum class InstallationAction { Location, Select, Repair, Uninstall, Latest };

// The texts the page sends, in this order: "location", "select", "repair", "uninstall", "latest".
inline constexpr std::array<std::string_view, 5> INSTALLATION_ACTION_TEXTS = {"location", "select", "repair",
                                                                              "uninstall", "latest"};

std::string_view installation_action_text(InstallationAction action);

// Exact, case-sensitive match of one of the five texts; nothing for any other text.
std::optional<InstallationAction> parse_installation_action(std::string_view text);

} // namespace ulvenard::install
