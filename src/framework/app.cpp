/*
 * Implements the application handle as a pointer to one shared block made by `create`, so every
 * copy reads the same info, parsed version, runtime, state map and emitter. The version text is
 * parsed once at creation and kept beside the original text, and both stay fixed afterwards.
 * States are stored type-erased under the mutex, keyed by type index. `emit` copies the emitter
 * under that lock and calls it outside. `deliver_command` runs a handler and answers with a
 * not-found error only when nothing took or answered the call.
 */
#include "framework/app.hpp"

#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "framework/errors.hpp"

namespace ulvenard::framework {

// Held through a shared_ptr by every handle, so the states it owns live until the last handle
// goes.
struct AppHandle::Shared {
    Shared(AppInfo info, core::Version version, UiPoster post_to_ui, Emitter emitter)
        : info(std::move(info)), version(std::move(version)), runtime(std::move(post_to_ui)),
          emitter(std::move(emitter)) {}

    const AppInfo info;
    const core::Version version;
    Runtime runtime;
    mutable std::mutex mutex; // guards states and emitter
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    Emitter emitter;
};

AppHandle AppHandle::create(AppInfo info, UiPoster post_to_ui, Emitter emitter) {
    // Parsed before the shared block is built, so a bad text throws and no handle exists; the
    // tests expect "0.4" to throw here.
    Result<core::Version> version = core::Version::parse(info.version);
    if (!version)
        throw std::invalid_argument("the application version \"" + info.version +
                                    "\" is no semantic version: " + version.error());
    return AppHandle(std::make_shared<Shared>(std::move(info), std::move(*version), std::move(post_to_ui),
                                              std::move(emitter)));
}

AppHandle::AppHandle(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

std::string_view AppHandle::identifier() const {
    return m_shared->info.identifier;
}

std::string_view AppHandle::version_text() const {
    return m_shared->info.version;
}

const core::Version& AppHandle::version() const {
    return m_shared->version;
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) const {
    std::lock_guard lock(m_shared->mutex);
    // emplace leaves an existing entry untouched and reports that through `.second`, so the first
    // registration for a type wins.
    return m_shared->states.emplace(type, std::move(state)).second;
}

void* AppHandle::state_erased(std::type_index type) const {
    std::lock_guard lock(m_shared->mutex);
    auto found = m_shared->states.find(type);
    // Hands back a raw pointer without taking a reference; the map's shared_ptr keeps the object
    // alive for as long as the shared block lives.
    return found == m_shared->states.end() ? nullptr : found->second.get();
}

void AppHandle::emit(std::string_view name, const Json& payload) const {
    // Copying the emitter under the lock lets set_emitter run at the same time; an emit that
    // already copied the old emitter still delivers to it.
    Emitter emitter;
    {
        std::lock_guard lock(m_shared->mutex);
        emitter = m_shared->emitter;
    }
    // Called outside the lock: an emitter may take its time handing the event to the windows.
    if (emitter)
        emitter(name, payload);
}

void AppHandle::set_emitter(Emitter emitter) const {
    std::lock_guard lock(m_shared->mutex);
    m_shared->emitter = std::move(emitter);
}

Runtime& AppHandle::runtime() const {
    return m_shared->runtime;
}

void deliver_command(const CommandHandler& handler, const AppHandle& app, CommandCall call) {
    bool handled = false;
    try {
        // An empty handler counts as not handled, so the call still gets an answer below.
        handled = handler && handler(app, call);
    } catch (...) {
        // A handler that faults has taken the call; whatever is left unanswered answers on drop.
        handled = true;
    }
    // answered() is checked as well, so a handler that answered but returned false gets no second
    // reply.
    if (!handled && !call.answered())
        call.reject(command_not_found_error(call.name()));
}

} // namespace ulvenard::framework
