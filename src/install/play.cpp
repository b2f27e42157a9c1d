#include "install/play.hpp"

#include "core/paths.hpp"
#include "install/verify.hpp"

#include <functional>
#include <stdexcept>

namespace ulvenard::install {

namespace {

namespace fs = std::filesystem;

const Installed* choose_installation(const Library& library, const std::optional<fs::path>& build) {
    if (!build)
        return library.current ? &*library.current : nullptr;
    for (const Installed& entry : library.versions) {
        if (paths_equal(entry.build, *build))
            return &entry;
    }
    return nullptr;
}

// The record's path is found only once the lock is held and the game is known not to run, so a second
// Play while the game runs is refused before anything about the record is asked. Play only reads the
// record, so a record folder the player made read-only still starts the game.
Result<void> play(Game& game, const std::function<Result<fs::path>()>& record_path,
                  const std::optional<fs::path>& build) {
    Result<Game::Operation> operation =
        game.begin_operation(LockMode::Wait, ALREADY_RUNNING, LibraryUse::ReadsOnly);
    if (!operation)
        return fail(std::move(operation.error()));

    Result<fs::path> path = record_path();
    if (!path)
        return fail(std::move(path.error()));
    Result<Library> library = read_library(*path);
    if (!library)
        return fail(std::move(library.error()));

    const Installed* entry = choose_installation(*library, build);
    if (entry == nullptr)
        return fail(std::string(INSTALL_FIRST));

    Result<void> check = verify_installation(*entry, WithHashes::Yes);
    if (!check)
        return check;

    platform::OsResult<platform::Child> child = platform::Child::spawn(play_command(*entry));
    if (!child)
        return fail(game_start_error(child.error()));

    if (!game.track_game_process(*operation, std::move(*child)))
        return fail(std::string(GAME_TRACK_FAILED));
    return {};
}

} // namespace

platform::SpawnOptions play_command(const Installed& entry) {
    platform::SpawnOptions options;
    options.program = entry.build / entry.executable;
    options.working_folder = entry.build;
    options.stdin_mode = platform::Stdio::Inherit;
    options.stdout_mode = platform::Stdio::Inherit;
    options.stderr_mode = platform::Stdio::Inherit;
    options.lifetime = platform::Lifetime::OutlivesLauncher;
    return options;
}

std::string game_start_error(const platform::OsError& error) {
    return std::string(GAME_START_FAILED) + error.text();
}

Result<void> play_game(Game& game, const fs::path& record_path, const std::optional<fs::path>& build) {
    return play(
        game, [&]() -> Result<fs::path> { return record_path; }, build);
}

Result<void> play_game(const framework::AppHandle& app, const std::optional<fs::path>& build) {
    Game* game = app.state<Game>();
    // Start-up registers Game before the window opens; a handle without it is a broken build.
    if (game == nullptr)
        throw std::logic_error("the game state is not registered");
    return play(
        *game, [&] { return install_record_path(app); }, build);
}

} // namespace ulvenard::install
