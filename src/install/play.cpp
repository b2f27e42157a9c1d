#include "install/play.hpp"

#include "core/paths.hpp"
#include "core/sha256.hpp"
#include "install/managed_folder.hpp"
#include "install/move_aside.hpp"
#include "install/verify.hpp"
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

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

// The build as it is started: the managed folder, the build folder and the executable, each opened once
// through the one before it, never through a link, and judged this user's own, so that another account
// that renames a folder on the way and puts its own copy there meanwhile gets nothing of its own started.
struct CheckedStart {
    platform::UniqueFd managed;
    platform::UniqueFd build;
    platform::File program;
};

Result<CheckedStart> open_checked_start(const Installed& entry) {
    const auto outside = [] { return fail(std::string(OUTSIDE_MANAGED_FOLDER)); };
    CheckedStart start;
    const fs::path managed = managed_folder_of(entry.parent);
    start.managed.reset(::open(managed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (!start.managed || ::fstat(start.managed.get(), &status) != 0)
        return outside();
    const bool keeps_modes = drive_keeps_modes(start.managed.get());
    if (!is_users_own(status, keeps_modes))
        return outside();
    const fs::path build = plain_form(entry.build);
    start.build.reset(::openat(start.managed.get(), build.filename().c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!start.build || ::fstat(start.build.get(), &status) != 0 || !is_users_own(status, keeps_modes))
        return outside();

    // The executable's record, which the full check just held the file to; the file started is held to
    // it once more, read through the very descriptor it is started from.
    const auto listed = std::ranges::find_if(
        entry.files, [&](const GameFile& file) { return paths_equal(file.relative, entry.executable); });
    if (listed == entry.files.end())
        return fail(std::string(INSTALLATION_INCOMPLETE));
    const auto damaged = [&] { return fail(damaged_file_text(listed->relative)); };
    auto program =
        platform::File::open_regular_in(start.build.get(), entry.executable, build / entry.executable);
    if (!program)
        return damaged();
    auto program_status = program->status();
    if (!program_status || program_status->st_uid != ::geteuid())
        return outside();
    if (static_cast<std::uint64_t>(program_status->st_size) != listed->bytes)
        return damaged();
    auto digest = sha256_of(*program);
    if (!digest || *digest != listed->sha256)
        return damaged();
    start.program = std::move(*program);
    return start;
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
    Result<CheckedStart> start = open_checked_start(*entry);
    if (!start)
        return fail(std::move(start.error()));

    platform::SpawnOptions command = play_command(*entry);
    command.program_fd = start->program.fd();
    command.working_folder_fd = start->build.get();
    platform::OsResult<platform::Child> child = platform::Child::spawn(command);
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
