#pragma once
// For tests of installing, switching, managing and repairing: game export and archive folders made on
// disk, what a folder holds afterwards, and a stand-in game that `Game` tracks as running until the test
// lets it end.

#include "install/game.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/install_builds.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ulvenard::install::testing {

using ::ulvenard::testing::read_bytes;

// An export folder holding `files`; returns its canonical path.
inline fs::path make_export(const fs::path& folder, const std::vector<FileSpec>& files = complete_files()) {
    fs::create_directories(folder);
    for (const FileSpec& file : files) {
        write_bytes(folder / file.relative, file.content);
        if (file.executable)
            ::chmod((folder / file.relative).c_str(), 0755);
    }
    return fs::canonical(folder);
}

// The names directly in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

// Every entry below a folder with each file's content ("/" for a folder), to compare whole builds.
inline std::map<std::string, std::string> tree_of(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).string();
        tree[relative] = entry.is_directory() ? "/" : read_bytes(entry.path());
    }
    return tree;
}

inline std::vector<std::string> relatives_of(const std::vector<GameFile>& files) {
    std::vector<std::string> relatives;
    for (const GameFile& file : files)
        relatives.push_back(file.relative.string());
    return relatives;
}

// A stand-in game: a shell that runs until its standard input closes, with the write end of that input.
struct StandInGame {
    platform::Child child;
    platform::UniqueFd input;
};

inline StandInGame start_stand_in_game() {
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = {"-c", "read line"};
    options.stdin_mode = platform::Stdio::Pipe;
    options.lifetime = platform::Lifetime::OutlivesLauncher;
    platform::OsResult<platform::Child> child = platform::Child::spawn(options);
    if (!child)
        throw std::runtime_error("could not start the stand-in game: " + child.error().text());
    platform::UniqueFd input = child->take_stdin();
    return {std::move(*child), std::move(input)};
}

// A game process tracked by `game`, running until the test drops this: its standard input then ends and
// the drop waits until the process has ended, so the next check of `game` sees it gone.
class RunningGame {
public:
    explicit RunningGame(Game& game) {
        StandInGame started = start_stand_in_game();
        m_input = std::move(started.input);
        m_pidfd = platform::UniqueFd(::fcntl(started.child.pidfd(), F_DUPFD_CLOEXEC, 3));
        Result<Game::Operation> operation = game.take_operation(LockMode::Try);
        if (!operation || !game.track_game_process(*operation, std::move(started.child)))
            throw std::runtime_error("could not track the stand-in game");
    }

    RunningGame(const RunningGame&) = delete;
    RunningGame& operator=(const RunningGame&) = delete;
    ~RunningGame() {
        m_input.reset();
        pollfd ended{m_pidfd.get(), POLLIN, 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
    }

private:
    platform::UniqueFd m_input;
    platform::UniqueFd m_pidfd;
};

} // namespace ulvenard::install::testing
