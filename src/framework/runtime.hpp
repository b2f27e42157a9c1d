#pragma once
// The shared runtime that keeps slow work off the UI thread: one thread per command call, whose answer is
// posted back to the UI thread through the poster the application was given.

#include <cstddef>
#include <functional>
#include <memory>

#include "core/result.hpp"
#include "framework/call.hpp"

namespace ulvenard::framework {

// Runs a function on the UI thread, later. The GTK side hands one over g_main_context_invoke; tests use
// `UiThread` (framework/testing.hpp). May be called from any thread.
using UiPoster = std::function<void(std::function<void()>)>;

// A command's work: its JSON reply, or one user-facing text. A C++ exception is a fault, not an answer.
using CommandWork = std::function<Result<Json>()>;

// Thread-safe. Threads are detached: a running body is never cancelled and never joined, so a body that
// waits on the UI thread (a dialog) cannot hold up the end of the process. They keep only shared state
// alive, never the Runtime itself.
class Runtime {
public:
    explicit Runtime(UiPoster post_to_ui);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts `work` on a new thread and returns at once. The call is answered on the UI thread: with the
    // value, the error text as a JSON string, or `task_failed_error` when the work threw. When no thread
    // can be started, the call is answered with that fault in the same form.
    void spawn(CommandCall call, CommandWork work);

    void post_to_ui(std::function<void()> function) const;

    // Work that runs now (its answer may still be on its way to the UI thread).
    std::size_t running() const;
    // Blocks until no work runs. For tests and orderly ends; never called on the UI thread by the launcher.
    void wait_idle() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace ulvenard::framework
