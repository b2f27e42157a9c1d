#pragma once
// `run_app`, the launcher's start and end: the application handle with its managed states, the command
// handler, the application context built on a thread of its own, the window event loop, and the exit
// event. The process entry returns its exit code.

#include "framework/app.hpp"
#include "framework/gtk/desktop.hpp"
#include "social/social.hpp"
#include "update/self_update.hpp"

#include <pthread.h>

#include <functional>
#include <memory>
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

    // Seams of the start-up steps that can end the launcher, so each fatal path can be taken for real.
    // Builds the Friends state in place of `create_social_state` (a stand-in service, a prepared token
    // cache, or a client that cannot be built); it may register states of its own beside it.
    std::function<Result<std::shared_ptr<social::Social>>(const framework::AppHandle&,
                                                          social::SocialSettings)>
        create_social;
    // Starts the context thread in place of pthread_create, with its arguments and result.
    std::function<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)> start_thread;
    // Runs on the context thread just before the context is built; what it throws is a fault of the build.
    std::function<void()> on_context_thread;
    // The self-update's settings in place of the built-in ones: a loopback endpoint, a test key and
    // certificate authority.
    std::optional<update::SelfUpdateSettings> self_update;
};

inline constexpr int FATAL_EXIT_CODE = 101;

// Runs until the window has closed and the exit event has been handled, then ends the process with 0.
// Returns 0 at once when another launcher runs (this start was handed to it), and FATAL_EXIT_CODE after
// a fatal start-up failure, whose one line went to standard error.
int run_app(const RunHooks& hooks = {});

} // namespace ulvenard::main
