#pragma once
// The single-instance guard: the first launcher of a user holds an exclusive flock on a file in a folder
// private to the user inside its state folder and listens on a Unix socket beside it; a later start hands its
// arguments and working folder over that socket and ends. The system releases the lock with the process, so a
// launcher that crashed never stops the next start. Also the two window requests the running instance answers
// with.

#include "core/result.hpp"
#include "platform/fd.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace ulvenard::framework::gtk {

// What a second start hands to the running instance.
struct SecondStart {
    std::vector<std::string> arguments;
    std::string working_folder;
};

// The guard's folder for the program `name`: <state home>/<name>/instance, where every start of the user
// meets every other, whatever its session gave it; <cache home>/<name>/instance, shared the same way, when
// the state folder cannot serve; $XDG_RUNTIME_DIR/<name> only when neither can and that runtime folder is
// this user's own and nobody else may write in it; never the shared temporary folder. The state folder and
// the folders above it are made with mode 0700 when missing, whatever the umask, and <state home>/<name> is
// given mode 0700 when it has another; the guard's folder is created with mode 0700 when missing; a file or
// link of this user's own in its place is replaced; anything of another user's there is not used, since
// whoever can write in it could answer in the running launcher's place. One of this user's of another mode is
// given 0700 (a umask can have taken the owner's own write bit), and loses a lock file that is not this
// user's when others could enter it. The first place that serves is the answer.
Result<std::filesystem::path> instance_folder(std::string_view name);

// How a start that found another instance running fared; either way it is to end.
enum class HandOver {
    Delivered, // the running instance took the arguments and handled them
    Failed,    // it could not be reached or did not answer in time
};

class SingleInstanceGuard;
// The guard for the first instance, or how the hand-over to the running one went.
using InstanceClaim = std::variant<std::unique_ptr<SingleInstanceGuard>, HandOver>;

// Held by the first instance for as long as it runs. Not shared between threads; its listener thread
// only calls the callback given to listen().
class SingleInstanceGuard {
public:
    // Called on the guard's own thread for each second start; calls `done` (from any thread) once the start
    // has been handled, and only then is the second process told so and let go.
    using OnSecondStart = std::function<void(SecondStart start, std::function<void()> done)>;

    // Takes the guard in `folder`, or, when another process holds it, hands `start` to that process.
    static Result<InstanceClaim> claim(const std::filesystem::path& folder, const SecondStart& start);
    // The same in the folder open as `folder` (its path only for the texts of failures).
    static Result<InstanceClaim> claim_in(platform::UniqueFd folder, const std::filesystem::path& path,
                                          const SecondStart& start);

    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // Starts answering second starts. Call at most once.
    void listen(OnSecondStart on_second_start);

private:
    SingleInstanceGuard(platform::UniqueFd folder, platform::UniqueFd lock, platform::UniqueFd socket,
                        platform::Pipe wake);
    void serve();
    void answer(platform::UniqueFd connection);

    struct Signals;

    platform::UniqueFd m_folder; // the guard's folder; the socket is reached through it
    platform::UniqueFd m_lock;
    platform::UniqueFd m_socket;
    platform::Pipe m_wake; // written once by the destructor to end the listener
    std::shared_ptr<Signals> m_signals;
    OnSecondStart m_on_second_start;
    std::thread m_listener;
};

// Claims the guard of the program `name` in the first place of instance_folder's that serves, handing over
// this process's own start. A place where the guard cannot be set up (no room left to make its files, say)
// leaves the next; the error names every place's failure.
Result<InstanceClaim> claim_single_instance(std::string_view name);

// This process's own arguments (without the program, read from /proc/self/cmdline) and current folder.
SecondStart this_start();

// Un-minimizes the window; a hidden window stays hidden.
void unminimize(GtkWindow* window);
// Gives the window the keyboard focus and raises it, unless it is hidden: a request to focus must not show
// a window the launcher keeps out of sight.
void take_focus(GtkWindow* window);

} // namespace ulvenard::framework::gtk
