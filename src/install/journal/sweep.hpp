#pragma once
// The sweep of a launcher's start: what earlier launchers left in the working folders of every place
// the record knows, settled as the journal says (recovery.hpp) without keeping the window or a command
// waiting.

#include "framework/app.hpp"

#include <filesystem>

namespace ulvenard::install {

class Game;

// The sweep of a launcher's start, as below, on the calling thread; `game` keeps library operations out
// while it moves builds (none: nothing is kept out).
void sweep_leftovers(const std::filesystem::path& record_path, Game* game);

// The start-up sweep of the running launcher, on a thread of its own, so the window waits for nothing.
// What needs no operation lock (removing dead working folders, forgetting location notes) it does
// without; only when a killed step must be undone does it take the operation lock, and only by trying
// and only in the managed folders that need it: a command already at work settles its own location
// first, and this start leaves the rest to the next. Commands that come while it holds the lock wait
// for it; the removals come after it is let go, so it is held only for renames. Forgetting pauses while
// an operation runs, for a minute at most, and then leaves the rest to the next start.
void sweep_leftovers_at_start(const framework::AppHandle& app);

} // namespace ulvenard::install
