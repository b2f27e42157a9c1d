#pragma once
// The application handle: the app's identifier and version, its managed states looked up by type, the
// runtime, and `emit` of events to every window. Copies share one application.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include "core/semver.hpp"
#include "framework/call.hpp"
#include "framework/runtime.hpp"

namespace ulvenard::framework {

// Delivers one event to every window. Called on whichever thread emits (bodies emit from their own
// threads), so a window-side emitter posts to its UI thread itself.
using Emitter = std::function<void(std::string_view name, const Json& payload)>;

struct AppInfo {
    std::string identifier;
    // A semantic version text; `create` refuses one that does not parse, since it is built in.
    std::string version;
};

// Thread-safe: states are registered before the window opens and looked up from any thread after.
class AppHandle {
public:
    // Throws std::invalid_argument when the version text is no semantic version.
    static AppHandle create(AppInfo info, UiPoster post_to_ui, Emitter emitter = {});

    std::string_view identifier() const;
    // The version as the configuration writes it, e.g. "0.4.3-alpha".
    std::string_view version_text() const;
    const core::Version& version() const;

    // Registers `state` as the one state of type T. False, and nothing changes, when T is already managed.
    template <typename T> bool manage(std::shared_ptr<T> state) const {
        return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    }
    // The state of type T, or null when none was registered. It lives as long as any handle.
    template <typename T> T* state() const { return static_cast<T*>(state_erased(typeid(T))); }

    // Sends the event to every window through the emitter; without one, the event goes nowhere.
    void emit(std::string_view name, const Json& payload) const;
    // Replaces the emitter; the window side sets its own once the windows exist.
    void set_emitter(Emitter emitter) const;

    Runtime& runtime() const;

private:
    struct Shared;
    explicit AppHandle(std::shared_ptr<Shared> shared);
    bool manage_erased(std::type_index type, std::shared_ptr<void> state) const;
    void* state_erased(std::type_index type) const;

    std::shared_ptr<Shared> m_shared;
};

// The command handler the application is built with: true when it took the call (it then answers it, now
// or later), false when the name is none of its commands (the call is left unanswered).
using CommandHandler = std::function<bool(const AppHandle& app, CommandCall& call)>;

// Hands one page call to the handler and answers an unhandled one with `command_not_found_error`. Called
// on the UI thread by the bridge.
void deliver_command(const CommandHandler& handler, const AppHandle& app, CommandCall call);

} // namespace ulvenard::framework
