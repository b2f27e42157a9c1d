#pragma once
// `dispatch_command`: routes each page call to one of the launcher's 13 commands by exact name. Three are
// answered at once on the UI thread; the other ten read their arguments and run on threads of their own.

#include <array>
#include <string_view>

#include "framework/app.hpp"
#include "framework/call.hpp"
#include "main/command_bodies.hpp"

namespace ulvenard::main {

inline constexpr std::array<std::string_view, 13> COMMAND_NAMES = {
    "launcher_status",     "patch_notes",      "set_launch_at_startup", "list_downloads",
    "list_releases",       "download_release", "switch_release",        "install_game",
    "manage_installation", "play_game",        "choose_folder",         "install_launcher_update",
    "friends_request"};

// True when the name is one of the 13 (exact, case-sensitive, whole text): the call is then answered, now
// or from its own thread. False leaves the call unanswered for the framework's not-found error. Never
// blocks on a command's work. Runs on the UI thread.
bool dispatch_command(const CommandBodies& bodies, const AppHandle& app, framework::CommandCall& call);

// The handler the application is built with.
framework::CommandHandler make_command_handler(CommandBodies bodies);

} // namespace ulvenard::main
