/*
 * Each posted function is moved into a heap box that GLib then owns: run_posted calls it, and
 * drop_posted deletes it when GLib releases the source.
 */
#include "framework/gtk/main_thread.hpp"

#include <glib.h>

#include <memory>
#include <mutex>

namespace ulvenard::framework::gtk {
namespace {

using Work = std::function<void()>;

gboolean run_posted(gpointer data) {
    (*static_cast<Work*>(data))();
    // Returning G_SOURCE_REMOVE makes each post run once; GLib then frees the box through
    // drop_posted.
    return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) {
    delete static_cast<Work*>(data);
}

} // namespace

void claim_main_thread() {
    static std::once_flag once;
    // Never released: the launcher's main thread owns the loop until the process ends.
    std::call_once(once, [] { g_main_context_acquire(g_main_context_default()); });
}

bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default());
}

UiPoster main_thread_poster() {
    return [](Work work) {
        auto* posted = new Work(std::move(work));
        g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run_posted, posted,
                                   drop_posted);
    };
}

} // namespace ulvenard::framework::gtk
