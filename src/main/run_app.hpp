#pragma once
// `run_app`, the launcher's start and end: the application handle with its managed states, the command
// handler, the application context built on a thread of its own, the window event loop, and the exit
// event. The process entry returns its exit code.

#include "framework/app.hpp"
#include "framework/gtk/desktop.hpp"

#include <functional>
#include <optional>
#include <string>

namespace ulvenard::main {

// What the launcher's test build adds around the normal start-up; the launcher itself passes nothing.
struct RunHooks {
    // Opens this URI in the window `main` in place of the page (the seam that loads a page from elsewhere).
    std::optional<std::string> first_page;
    // Wraps the command handler, to see each call that reaches it.
    std::function<framework::CommandHandler(framework::CommandHandler)> wrap_commands;
    // Runs once the window exists and the setup hook has run.
    std::function<void(framework::gtk::Desktop&)> on_running;
};

inline constexpr int FATAL_EXIT_CODE = 101;

// Runs until the window has closed and the exit event has been handled. 0 after a normal end,
// FATAL_EXIT_CODE after a fatal start-up failure, whose one line went to standard error.
int run_app(const RunHooks& hooks = {});

} // namespace ulvenard::main
