#include "main/dispatch.hpp"

#include <exception>
#include <utility>

#include "framework/errors.hpp"
#include "main/arguments.hpp"

namespace ulvenard::main {

namespace {

using framework::CommandCall;
using framework::CommandWork;

using Route = void (*)(const CommandBodies& bodies, const AppHandle& app, CommandCall& call);

Result<Json> null_reply(Result<void> result) {
    if (!result)
        return fail(std::move(result.error()));
    return Json(nullptr);
}

Result<Json> outcome_reply(Result<install::InstallOutcome> result) {
    if (!result)
        return fail(std::move(result.error()));
    return install::write_install_outcome(*result);
}

Result<Json> optional_text_reply(Result<std::optional<std::string>> result) {
    if (!result)
        return fail(std::move(result.error()));
    if (!*result)
        return Json(nullptr);
    return Json(std::move(**result));
}

void answer(CommandCall& call, Result<Json> result) {
    if (result)
        call.resolve(std::move(*result));
    else
        call.reject(std::move(result.error()));
}

// The UI-thread commands run in no task, so their faults are caught here: the page gets a text and the
// window goes on.
template <typename F> void answer_at_once(CommandCall& call, F&& work) {
    try {
        answer(call, work());
    } catch (const std::exception& fault) {
        call.reject(framework::command_failed_error(call.name(), fault.what()));
    } catch (...) {
        call.reject(framework::command_failed_error(call.name(), std::nullopt));
    }
}

// Hands the work to a thread of its own; the call goes with it and is answered from there.
template <typename Body>
bool start(const Body& body, const AppHandle& app, CommandCall& call, CommandWork work) {
    if (!body) {
        call.reject(body_missing_error(call.name()));
        return false;
    }
    app.runtime().spawn(std::move(call), std::move(work));
    return true;
}

void route_launcher_status(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    install::Game* game = app.state<install::Game>();
    if (game == nullptr) {
        call.reject(framework::missing_state_error(call.name(), "game"));
        return;
    }
    if (!bodies.launcher_status) {
        call.reject(body_missing_error(call.name()));
        return;
    }
    answer_at_once(call, [&] { return bodies.launcher_status(app, *game); });
}

void route_patch_notes(const CommandBodies& bodies, const AppHandle&, CommandCall& call) {
    if (!bodies.patch_notes) {
        call.reject(body_missing_error(call.name()));
        return;
    }
    answer_at_once(call, [&]() -> Result<Json> { return bodies.patch_notes(); });
}

void route_set_launch_at_startup(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    Result<bool> enabled = read_boolean(call.args(), call.name(), "enabled");
    if (!enabled) {
        call.reject(std::move(enabled.error()));
        return;
    }
    if (!bodies.set_launch_at_startup) {
        call.reject(body_missing_error(call.name()));
        return;
    }
    answer_at_once(call, [&]() -> Result<Json> {
        Result<void> done = bodies.set_launch_at_startup(app, *enabled);
        if (!done)
            return fail(std::move(done.error()));
        // The requested value, not one read back.
        return Json(*enabled);
    });
}

// Each asynchronous route reads its keys in the table's order and stops at the first that fails: the call
// is then answered at once and no thread is started.

void route_list_downloads(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    auto catalog = read_optional_path(call.args(), call.name(), "catalog");
    if (!catalog)
        return void(call.reject(std::move(catalog.error())));
    start(bodies.list_downloads, app, call,
          [body = bodies.list_downloads, catalog = std::move(*catalog)]() mutable {
              return body(std::move(catalog));
          });
}

void route_list_releases(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    auto root = read_path(call.args(), call.name(), "root");
    if (!root)
        return void(call.reject(std::move(root.error())));
    start(bodies.list_releases, app, call,
          [body = bodies.list_releases, root = std::move(*root)]() mutable { return body(std::move(root)); });
}

void route_download_release(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    auto catalog = read_optional_path(call.args(), call.name(), "catalog");
    if (!catalog)
        return void(call.reject(std::move(catalog.error())));
    auto version = read_optional_version(call.args(), call.name(), "version");
    if (!version)
        return void(call.reject(std::move(version.error())));
    auto parent = read_path(call.args(), call.name(), "parent");
    if (!parent)
        return void(call.reject(std::move(parent.error())));
    auto repair = read_boolean(call.args(), call.name(), "repair");
    if (!repair)
        return void(call.reject(std::move(repair.error())));
    start(bodies.download_release, app, call,
          [body = bodies.download_release, app, catalog = std::move(*catalog), version = std::move(*version),
           parent = std::move(*parent), repair = *repair]() mutable {
              return outcome_reply(
                  body(app, std::move(catalog), std::move(version), std::move(parent), repair));
          });
}

void route_switch_release(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    auto root = read_path(call.args(), call.name(), "root");
    if (!root)
        return void(call.reject(std::move(root.error())));
    auto version = read_version(call.args(), call.name(), "version");
    if (!version)
        return void(call.reject(std::move(version.error())));
    auto parent = read_path(call.args(), call.name(), "parent");
    if (!parent)
        return void(call.reject(std::move(parent.error())));
    auto repair = read_boolean(call.args(), call.name(), "repair");
    if (!repair)
        return void(call.reject(std::move(repair.error())));
    start(bodies.switch_release, app, call,
          [body = bodies.switch_release, app, root = std::move(*root), version = std::move(*version),
           parent = std::move(*parent), repair = *repair]() mutable {
              return outcome_reply(body(app, std::move(root), std::move(version), std::move(parent), repair));
          });
}

void route_install_game(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    auto source = read_path(call.args(), call.name(), "source");
    if (!source)
        return void(call.reject(std::move(source.error())));
    auto parent = read_path(call.args(), call.name(), "parent");
    if (!parent)
        return void(call.reject(std::move(parent.error())));
    start(bodies.install_game, app, call,
          [body = bodies.install_game, app, source = std::move(*source),
           parent = std::move(*parent)]() mutable {
              return null_reply(body(app, std::move(source), std::move(parent)));
          });
}

void route_manage_installation(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    auto action = read_installation_action(call.args(), call.name(), "action");
    if (!action)
        return void(call.reject(std::move(action.error())));
    auto installation = read_optional_path(call.args(), call.name(), "path");
    if (!installation)
        return void(call.reject(std::move(installation.error())));
    start(bodies.manage_installation, app, call,
          [body = bodies.manage_installation, app, action = *action,
           installation = std::move(*installation)]() mutable {
              return null_reply(body(app, action, std::move(installation)));
          });
}

void route_play_game(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    auto build = read_optional_path(call.args(), call.name(), "build");
    if (!build)
        return void(call.reject(std::move(build.error())));
    start(bodies.play_game, app, call, [body = bodies.play_game, app, build = std::move(*build)]() mutable {
        return null_reply(body(app, std::move(build)));
    });
}

void route_choose_folder(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    auto title = read_text(call.args(), call.name(), "title");
    if (!title)
        return void(call.reject(std::move(title.error())));
    auto catalog = read_optional_boolean(call.args(), call.name(), "catalog");
    if (!catalog)
        return void(call.reject(std::move(catalog.error())));
    start(bodies.choose_folder, app, call,
          [body = bodies.choose_folder, app, title = std::move(*title), catalog = *catalog]() mutable {
              return optional_text_reply(body(app, std::move(title), catalog));
          });
}

void route_install_launcher_update(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    start(bodies.install_launcher_update, app, call,
          [body = bodies.install_launcher_update, app] { return null_reply(body(app)); });
}

void route_friends_request(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    social::Social* social = app.state<social::Social>();
    if (social == nullptr) {
        call.reject(framework::missing_state_error(call.name(), "social"));
        return;
    }
    const Json& args = call.args();
    auto action = args.is_object() ? args.find("action") : args.end();
    if (!args.is_object() || action == args.end()) {
        call.reject(framework::argument_error(call.name(), "action",
                                              framework::missing_key_reason(call.name(), "action")));
        return;
    }
    // The handle goes along to keep the state alive for as long as the call runs.
    start(bodies.friends_request, app, call,
          [body = bodies.friends_request, app, social, action = *action]() mutable {
              return body(*social, std::move(action));
          });
}

struct Command {
    std::string_view name;
    Route route;
};

constexpr std::array<Command, 13> COMMANDS = {{
    {"launcher_status", route_launcher_status},
    {"patch_notes", route_patch_notes},
    {"set_launch_at_startup", route_set_launch_at_startup},
    {"list_downloads", route_list_downloads},
    {"list_releases", route_list_releases},
    {"download_release", route_download_release},
    {"switch_release", route_switch_release},
    {"install_game", route_install_game},
    {"manage_installation", route_manage_installation},
    {"play_game", route_play_game},
    {"choose_folder", route_choose_folder},
    {"install_launcher_update", route_install_launcher_update},
    {"friends_request", route_friends_request},
}};

} // namespace

bool dispatch_command(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    for (const Command& command : COMMANDS) {
        if (command.name == call.name()) {
            command.route(bodies, app, call);
            return true;
        }
    }
    return false;
}

framework::CommandHandler make_command_handler(CommandBodies bodies) {
    return [bodies = std::move(bodies)](const AppHandle& app, CommandCall& call) {
        return dispatch_command(bodies, app, call);
    };
}

} // namespace ulvenard::main
