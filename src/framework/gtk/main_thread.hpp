#pragma once
// Hands work to the GTK main thread. Every WebKit, GTK and JavaScriptCore call happens there; worker
// threads post their results with the poster below.

#include "framework/runtime.hpp"

namespace ulvenard::framework::gtk {

// Makes the calling thread the owner of GLib's default main context for the rest of the process. Until
// some thread owns it, g_main_context_invoke runs the function at once on the thread that posts it, which
// would put a WebKit call on a worker before the loop starts or after it ends. Call on the main thread.
void claim_main_thread();

// True on the thread that claimed the main context.
bool on_main_thread();

// Posts through g_main_context_invoke: run on the next main-loop iteration, or at once when called on
// the main thread itself. Safe from any thread.
UiPoster main_thread_poster();

} // namespace ulvenard::framework::gtk
