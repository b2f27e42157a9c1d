#include "install/journal/sweep.hpp"

#include "install/game.hpp"
#include "install/journal/recovery.hpp"
#include "install/record.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

namespace ulvenard::install {

namespace {

namespace fs = std::filesystem;

// How long the start-up sweep waits for an operation to end before it leaves the places still to forget
// to the next start, and how often it looks; another process's operation can only be looked at.
constexpr auto FORGETTING_PATIENCE = std::chrono::seconds(60);
constexpr auto OPERATION_POLL = std::chrono::milliseconds(50);

} // namespace

void sweep_leftovers(const fs::path& record_path, Game* game) {
    Leftovers claimed = claim_leftovers(record_path, Settle::WithoutMovingBuilds);
    if (claimed.unsettled()) {
        // Settling moves builds the record lists, which no operation may see half done; the record is
        // read again under the lock, and only the places that need it are visited.
        std::optional<Game::Operation> operation;
        if (game != nullptr) {
            if (auto taken = game->take_for_upkeep())
                operation.emplace(std::move(*taken));
        }
        if (game == nullptr || operation) {
            if (auto library = read_library(record_path)) {
                for (const fs::path& managed : claimed.unsettled_places())
                    claim_leftovers(record_path, managed, *library, claimed);
            }
        }
    }
    // An operation at work pauses the forgetting rather than ending it, or the update check of every
    // start would leave the notes to every next one. The sweep holds nothing meanwhile.
    forget_settled_locations(record_path, [game] {
        const auto deadline = std::chrono::steady_clock::now() + FORGETTING_PATIENCE;
        while (game != nullptr && game->operation_running()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return true;
            std::this_thread::sleep_for(OPERATION_POLL);
        }
        return false;
    });
    claimed.remove();
}

void sweep_leftovers_at_start(const framework::AppHandle& app) {
    auto record_path = install_record_path(app);
    if (!record_path)
        return;
    Game* game = app.state<Game>();
    // Reading the record and listing its managed folders happen on the thread too, so the window does not
    // wait for a slow disk or for another launcher that is making a working folder.
    // Without a thread nothing is removed now: every install, repair and uninstall settles its own folder
    // first, and the next start tries again.
    try {
        std::thread([record_path = std::move(*record_path), game] {
            try {
                sweep_leftovers(record_path, game);
            } catch (const std::exception&) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

} // namespace ulvenard::install
