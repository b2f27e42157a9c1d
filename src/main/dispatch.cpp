/*
 * Routes a page call by name through a fixed table of 13 commands. For each call, `serve` first
 * checks the managed state the command needs, then reads its arguments in the row's order into a
 * vector of variant values, then hands them to the command's route. Three routes
 * (`launcher_status`, `patch_notes`, `set_launch_at_startup`) run their body on the calling thread
 * inside `answer_at_once`, which turns exceptions into a rejection. The other ten routes capture
 * their taken arguments and a copy of the body into a task that `start` spawns on the runtime.
 * Small reply helpers turn each body's result type into JSON, and a `static_assert` keeps the
 * table's names in the order of `COMMAND_NAMES`.
 */
#include "main/dispatch.hpp"

#include <exception>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "framework/errors.hpp"
#include "main/arguments.hpp"

namespace ulvenard::main {

namespace {

using framework::CommandCall;
using framework::CommandWork;

// Turns a body's `Result<void>` into the reply. The error passes through unchanged, and success
// becomes JSON null, which is what `install_game`, `manage_installation`, `play_game` and
// `install_launcher_update` answer.
Result<Json> null_reply(Result<void> result) {
    if (!result)
        return fail(std::move(result.error()));
    return Json(nullptr);
}

// A successful outcome is written by `install::write_install_outcome`. In the tests the outcome
// `{Full, 0, 123}` comes back as `{"method":"full","patch_bytes":0,"full_bytes":123}`.
Result<Json> outcome_reply(Result<install::InstallOutcome> result) {
    if (!result)
        return fail(std::move(result.error()));
    return install::write_install_outcome(*result);
}

// Has three cases. The error passes through unchanged, an empty optional (a cancelled picker)
// becomes JSON null, and a chosen path becomes a JSON string moved out of the result.
Result<Json> optional_text_reply(Result<std::optional<std::string>> result) {
    if (!result)
        return fail(std::move(result.error()));
    if (!*result)
        return Json(nullptr);
    return Json(std::move(**result));
}

// Settles the call from the result: resolve with the JSON value, or reject with the error text as
// it came.
void answer(CommandCall& call, Result<Json> result) {
    if (result)
        call.resolve(std::move(*result));
    else
        call.reject(std::move(result.error()));
}

// The UI-thread commands run in no task, so their faults are caught here: the page gets a text and the
// window goes on.
template <typename F> void answer_at_once(CommandCall& call, F&& work) {
    // The whole lambda runs inside the try, so a throw from the body or from building its JSON
    // reply is caught. A `std::exception` passes its `what()` text to `command_failed_error`, e.g.
    // "bad record" for `launcher_status` in the tests.
    try {
        answer(call, work());
    } catch (const std::exception& fault) {
        call.reject(framework::command_failed_error(call.name(), fault.what()));
    } catch (...) {
        // A thrown value of any other type carries no text, so the error is built without a
        // message.
        call.reject(framework::command_failed_error(call.name(), std::nullopt));
    }
}

// Hands the work to a thread of its own; the call goes with it and is answered from there.
template <typename Body>
bool start(const Body& body, const AppHandle& app, CommandCall& call, CommandWork work) {
    // An empty body is rejected on the dispatching thread and no task is spawned. This check runs
    // after the route has already built the work, so the arguments were still taken. Every route
    // ignores the returned bool.
    if (!body) {
        call.reject(body_missing_error(call.name()));
        return false;
    }
    // The call is moved into the spawned task, which answers it. After this the route must not use
    // `call` again.
    app.runtime().spawn(std::move(call), std::move(work));
    return true;
}

// How a command's argument is read from the page's object; each kind is one reader of arguments.hpp.
enum class Kind {
    Path,
    OptionalPath,
    Text,
    Boolean,
    OptionalBoolean,
    Version,
    OptionalVersion,
    InstallationAction,
    // The raw member, for a body that reads it itself.
    Member,
};

// One row entry: the key looked up in the page's object, and the reader used for it.
struct Argument {
    std::string_view key;
    Kind kind;
};

using Value = std::variant<fs::path, std::optional<fs::path>, std::string, bool, std::optional<bool>,
                           core::Version, std::optional<core::Version>, install::InstallationAction, Json>;

// Wraps one reader's result in the `Value` alternative of exactly type `T`. `in_place_type` picks
// the alternative by type, so a value convertible to several alternatives (path, optional path,
// string) cannot land in the wrong one, and `Arguments::take<T>` later finds it where it expects.
template <typename T> Result<Value> held(Result<T> read) {
    if (!read)
        return fail(std::move(read.error()));
    return Value(std::in_place_type<T>, std::move(*read));
}

// Each reader gets the command name and the key, so its errors can name both, as in "invalid args
// `source` for command `install_game`: …" from the tests.
Result<Value> read_argument(const Json& args, std::string_view command, const Argument& argument) {
    switch (argument.kind) {
    case Kind::Path:
        return held(read_path(args, command, argument.key));
    case Kind::OptionalPath:
        return held(read_optional_path(args, command, argument.key));
    case Kind::Text:
        return held(read_text(args, command, argument.key));
    case Kind::Boolean:
        return held(read_boolean(args, command, argument.key));
    case Kind::OptionalBoolean:
        return held(read_optional_boolean(args, command, argument.key));
    case Kind::Version:
        return held(read_version(args, command, argument.key));
    case Kind::OptionalVersion:
        return held(read_optional_version(args, command, argument.key));
    case Kind::InstallationAction:
        return held(read_installation_action(args, command, argument.key));
    case Kind::Member:
        return held(read_member(args, command, argument.key));
    }
    // Reached only when `argument.kind` holds a value outside the listed enumerators, since every
    // case returns.
    throw std::logic_error("an argument kind without a reader");
}

// A command's arguments as read, in its row's order; a route takes each once, by its place in the row.
class Arguments {
public:
    explicit Arguments(std::vector<Value> values) : m_values(std::move(values)) {}
    // Moves the value out, so each place is meant to be taken once. `at()` throws
    // `std::out_of_range` for a place past the row. `std::get` throws `std::bad_variant_access`
    // when `T` is not what the row's kind produced, e.g. `take<bool>(0)` on a Path row.
    template <typename T> T take(std::size_t place) { return std::get<T>(std::move(m_values.at(place))); }

private:
    std::vector<Value> m_values;
};

// Reads the row's keys in order and stops at the first that fails.
Result<Arguments> read_arguments(const Json& args, std::string_view command, std::span<const Argument> row) {
    // There is one value per key, in row order, so the place index in a route equals the key's
    // position in its row.
    std::vector<Value> values;
    values.reserve(row.size());
    for (const Argument& argument : row) {
        Result<Value> value = read_argument(args, command, argument);
        // The first failing key ends the read, and its error is the reply; later keys are never
        // looked at. For `install_game` with `{}`, the error names `source`, not `parent`.
        if (!value)
            return fail(std::move(value.error()));
        values.push_back(std::move(*value));
    }
    return Arguments(std::move(values));
}

// The managed state a command takes before it reads any argument.
enum class Needs { Nothing, Game, Social };

using Route = void (*)(const CommandBodies& bodies, const AppHandle& app, CommandCall& call, Arguments args);

// The body is checked before the state is touched. The Game pointer is dereferenced without a null
// check because `serve` has already rejected the call when the Game state is absent.
void route_launcher_status(const CommandBodies& bodies, const AppHandle& app, CommandCall& call, Arguments) {
    if (!bodies.launcher_status) {
        call.reject(body_missing_error(call.name()));
        return;
    }
    install::Game& game = *app.state<install::Game>();
    // Capturing by reference is enough here: `answer_at_once` runs the lambda before returning, so
    // `bodies`, `app` and `game` all outlive it.
    answer_at_once(call, [&] { return bodies.launcher_status(app, game); });
}

// The argument row is empty, so any argument value, even null or an array, is accepted and
// ignored. The body's plain Json is wrapped into a Result only to share `answer_at_once`.
void route_patch_notes(const CommandBodies& bodies, const AppHandle&, CommandCall& call, Arguments) {
    if (!bodies.patch_notes) {
        call.reject(body_missing_error(call.name()));
        return;
    }
    answer_at_once(call, [&]() -> Result<Json> { return bodies.patch_notes(); });
}

void route_set_launch_at_startup(const CommandBodies& bodies, const AppHandle& app, CommandCall& call,
                                 Arguments args) {
    if (!bodies.set_launch_at_startup) {
        call.reject(body_missing_error(call.name()));
        return;
    }
    // Place 0 is the only entry of the `SET_LAUNCH_AT_STARTUP` row, read as `Kind::Boolean`.
    bool enabled = args.take<bool>(0);
    answer_at_once(call, [&]() -> Result<Json> {
        Result<void> done = bodies.set_launch_at_startup(app, enabled);
        if (!done)
            return fail(std::move(done.error()));
        // The requested value, not one read back.
        return Json(enabled);
    });
}

// The asynchronous routes get their arguments already read: a call whose arguments fail is answered at
// once and no thread is started.

void route_list_downloads(const CommandBodies& bodies, const AppHandle& app, CommandCall& call,
                          Arguments args) {
    // The task copies the `std::function` and owns the taken arguments, so it refers neither to
    // the table nor to `args` after the route returns. The captures are built before `start`
    // checks the body.
    start(bodies.list_downloads, app, call,
          [body = bodies.list_downloads, catalog = args.take<std::optional<fs::path>>(0)]() mutable {
              return body(std::move(catalog));
          });
}

void route_list_releases(const CommandBodies& bodies, const AppHandle& app, CommandCall& call,
                         Arguments args) {
    start(bodies.list_releases, app, call,
          [body = bodies.list_releases, root = args.take<fs::path>(0)]() mutable {
              return body(std::move(root));
          });
}

void route_download_release(const CommandBodies& bodies, const AppHandle& app, CommandCall& call,
                            Arguments args) {
    // Places 0 to 3 follow the `DOWNLOAD_RELEASE` row: catalog, version, parent, repair.
    // Reordering the row without these indices makes `take<T>` throw.
    start(bodies.download_release, app, call,
          [body = bodies.download_release, app, catalog = args.take<std::optional<fs::path>>(0),
           version = args.take<std::optional<core::Version>>(1), parent = args.take<fs::path>(2),
           repair = args.take<bool>(3)]() mutable {
              return outcome_reply(
                  body(app, std::move(catalog), std::move(version), std::move(parent), repair));
          });
}

void route_switch_release(const CommandBodies& bodies, const AppHandle& app, CommandCall& call,
                          Arguments args) {
    // Unlike `download_release`, the version here is required, so place 1 is a plain
    // `core::Version`.
    start(bodies.switch_release, app, call,
          [body = bodies.switch_release, app, root = args.take<fs::path>(0),
           version = args.take<core::Version>(1), parent = args.take<fs::path>(2),
           repair = args.take<bool>(3)]() mutable {
              return outcome_reply(body(app, std::move(root), std::move(version), std::move(parent), repair));
          });
}

void route_install_game(const CommandBodies& bodies, const AppHandle& app, CommandCall& call,
                        Arguments args) {
    start(bodies.install_game, app, call,
          [body = bodies.install_game, app, source = args.take<fs::path>(0),
           parent = args.take<fs::path>(1)]() mutable {
              return null_reply(body(app, std::move(source), std::move(parent)));
          });
}

void route_manage_installation(const CommandBodies& bodies, const AppHandle& app, CommandCall& call,
                               Arguments args) {
    // The `MANAGE_INSTALLATION` row reads the key `path`, and its value goes to the body as
    // `installation`.
    start(bodies.manage_installation, app, call,
          [body = bodies.manage_installation, app, action = args.take<install::InstallationAction>(0),
           installation = args.take<std::optional<fs::path>>(1)]() mutable {
              return null_reply(body(app, action, std::move(installation)));
          });
}

void route_play_game(const CommandBodies& bodies, const AppHandle& app, CommandCall& call, Arguments args) {
    start(bodies.play_game, app, call,
          [body = bodies.play_game, app, build = args.take<std::optional<fs::path>>(0)]() mutable {
              return null_reply(body(app, std::move(build)));
          });
}

void route_choose_folder(const CommandBodies& bodies, const AppHandle& app, CommandCall& call,
                         Arguments args) {
    // A missing or null `catalog` key arrives as an empty optional and is passed on as it is.
    start(bodies.choose_folder, app, call,
          [body = bodies.choose_folder, app, title = args.take<std::string>(0),
           catalog = args.take<std::optional<bool>>(1)]() mutable {
              return optional_text_reply(body(app, std::move(title), catalog));
          });
}

void route_install_launcher_update(const CommandBodies& bodies, const AppHandle& app, CommandCall& call,
                                   Arguments) {
    // Has no arguments; the task captures only the body and the app handle.
    start(bodies.install_launcher_update, app, call,
          [body = bodies.install_launcher_update, app] { return null_reply(body(app)); });
}

void route_friends_request(const CommandBodies& bodies, const AppHandle& app, CommandCall& call,
                           Arguments args) {
    // This pointer is not null: `serve` has already rejected the call when the Social state is
    // absent.
    social::Social* social = app.state<social::Social>();
    // The handle goes along to keep the state alive for as long as the call runs.
    start(bodies.friends_request, app, call,
          [body = bodies.friends_request, app, social, action = args.take<Json>(0)]() mutable {
              return body(*social, std::move(action));
          });
}

// The arguments each command reads from the page's object, in reading order. The handles (`app`) and the
// managed states (`game`, `social`) come from the framework, the states before any argument.
constexpr Argument SET_LAUNCH_AT_STARTUP[] = {{"enabled", Kind::Boolean}};
constexpr Argument LIST_DOWNLOADS[] = {{"catalog", Kind::OptionalPath}};
constexpr Argument LIST_RELEASES[] = {{"root", Kind::Path}};
// Row order is both the reading order, which decides which error a bad call reports, and the place
// each route takes a value from.
constexpr Argument DOWNLOAD_RELEASE[] = {{"catalog", Kind::OptionalPath},
                                         {"version", Kind::OptionalVersion},
                                         {"parent", Kind::Path},
                                         {"repair", Kind::Boolean}};
constexpr Argument SWITCH_RELEASE[] = {
    {"root", Kind::Path}, {"version", Kind::Version}, {"parent", Kind::Path}, {"repair", Kind::Boolean}};
constexpr Argument INSTALL_GAME[] = {{"source", Kind::Path}, {"parent", Kind::Path}};
constexpr Argument MANAGE_INSTALLATION[] = {{"action", Kind::InstallationAction},
                                            {"path", Kind::OptionalPath}};
constexpr Argument PLAY_GAME[] = {{"build", Kind::OptionalPath}};
constexpr Argument CHOOSE_FOLDER[] = {{"title", Kind::Text}, {"catalog", Kind::OptionalBoolean}};
constexpr Argument FRIENDS_REQUEST[] = {{"action", Kind::Member}};

// One table row: the exact name matched, the managed state checked first, the argument row, and
// the route that calls the body.
struct Command {
    std::string_view name;
    Needs needs;
    std::span<const Argument> arguments;
    Route route;
};

// Lookup goes by name, so this order matters only to the `static_assert` below, which requires it
// to match `COMMAND_NAMES` entry by entry.
constexpr std::array<Command, 13> COMMANDS = {{
    {"launcher_status", Needs::Game, {}, route_launcher_status},
    {"patch_notes", Needs::Nothing, {}, route_patch_notes},
    {"set_launch_at_startup", Needs::Nothing, SET_LAUNCH_AT_STARTUP, route_set_launch_at_startup},
    {"list_downloads", Needs::Nothing, LIST_DOWNLOADS, route_list_downloads},
    {"list_releases", Needs::Nothing, LIST_RELEASES, route_list_releases},
    {"download_release", Needs::Nothing, DOWNLOAD_RELEASE, route_download_release},
    {"switch_release", Needs::Nothing, SWITCH_RELEASE, route_switch_release},
    {"install_game", Needs::Nothing, INSTALL_GAME, route_install_game},
    {"manage_installation", Needs::Nothing, MANAGE_INSTALLATION, route_manage_installation},
    {"play_game", Needs::Nothing, PLAY_GAME, route_play_game},
    {"choose_folder", Needs::Nothing, CHOOSE_FOLDER, route_choose_folder},
    {"install_launcher_update", Needs::Nothing, {}, route_install_launcher_update},
    {"friends_request", Needs::Social, FRIENDS_REQUEST, route_friends_request},
}};

// The table's names are the published list, in its order.
constexpr bool names_are_the_commands() {
    // Runs at compile time; a renamed, missing or reordered entry makes the `static_assert` fail
    // the build.
    for (std::size_t i = 0; i < COMMANDS.size(); ++i)
        if (COMMANDS[i].name != COMMAND_NAMES[i])
            return false;
    return true;
}
static_assert(names_are_the_commands());

// Takes the command's managed state, then reads its arguments, then hands them to its route; the first
// that fails answers the call.
void serve(const Command& command, const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    // State comes before arguments, so a call with a missing state reports `missing_state_error`
    // even when its arguments are also bad.
    if (command.needs == Needs::Game && app.state<install::Game>() == nullptr)
        return void(call.reject(framework::missing_state_error(call.name(), "game")));
    if (command.needs == Needs::Social && app.state<social::Social>() == nullptr)
        return void(call.reject(framework::missing_state_error(call.name(), "social")));
    // A failed read is answered here, before any route runs, so neither a body nor a task is
    // started.
    Result<Arguments> args = read_arguments(call.args(), call.name(), command.arguments);
    if (!args)
        return void(call.reject(std::move(args.error())));
    // The read values are moved into the route, which takes each by its place.
    command.route(bodies, app, call, std::move(*args));
}

} // namespace

// Linear scan with exact `string_view` equality, so case, whitespace or an embedded NUL prevents a
// match. An unknown name returns false with the call untouched.
bool dispatch_command(const CommandBodies& bodies, const AppHandle& app, CommandCall& call) {
    for (const Command& command : COMMANDS) {
        if (command.name == call.name()) {
            serve(command, bodies, app, call);
            return true;
        }
    }
    return false;
}

framework::CommandHandler make_command_handler(CommandBodies bodies) {
    // The table is moved into the closure and lives as long as the handler. Async routes copy the
    // bodies they need, so a running task does not depend on this closure.
    return [bodies = std::move(bodies)](const AppHandle& app, CommandCall& call) {
        return dispatch_command(bodies, app, call);
    };
}

} // namespace ulvenard::main
