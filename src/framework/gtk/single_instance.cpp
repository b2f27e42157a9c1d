#include "framework/gtk/single_instance.hpp"

#include "platform/folders.hpp"
#include "platform/os_error.hpp"

#include <gdk/gdkx.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace ulvenard::framework::gtk {
namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

constexpr std::string_view LOCK_FILE = "instance.lock";
// The guard's folder inside the program's state folder, where it lives without a runtime folder.
constexpr std::string_view INSTANCE_FOLDER = "instance";
constexpr std::string_view SOCKET_FILE = "instance.sock";
// A second start's arguments are a command line; anything longer is no launcher's.
constexpr std::size_t MAX_MESSAGE = 64 * 1024;
// The running instance holds the lock a moment before it listens; a start in that moment keeps trying.
constexpr auto CONNECT_PATIENCE = std::chrono::seconds(2);
// How long a second start waits for the running instance to handle it before it ends anyway.
constexpr auto ANSWER_PATIENCE = std::chrono::seconds(5);
// How long the running instance reads one hand-over: a peer that stalls must not stop the next one.
constexpr auto READ_PATIENCE = std::chrono::seconds(2);
constexpr char HANDLED = 'k';
constexpr std::string_view NO_PLACE = "Neither a runtime folder nor a state folder is known.";

std::string os_text(std::string_view what, const std::filesystem::path& path, int code) {
    return std::string(what) + " \"" + path.string() + "\": " + platform::os_error_text(code);
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false when the time ran out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// The socket's address names it through the guard folder's descriptor, not by its path: a home or
// runtime folder deep enough for the path not to fit in sun_path still serves, and a link swapped in for
// the folder after it was checked is never followed.
sockaddr_un socket_address(int folder) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = "/proc/self/fd/" + std::to_string(folder) + "/" + std::string(SOCKET_FILE);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The same on a non-blocking socket, giving up at the deadline: a running instance that reads nothing
// (stopped, say) must not hold a second start longer than the guard's own limits.
bool send_all_by(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Connects without blocking, trying again until the deadline. A Unix socket's connect does not wait in
// the background as a network one does: it succeeds, or fails at once with EAGAIN when the running
// instance's backlog is full (it accepts nothing while it is stopped), which a blocking connect would
// instead wait out without limit.
UniqueFd connect_to(const sockaddr_un& address, Clock::time_point deadline) {
    while (true) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) {
            return {};
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        if (errno == EINPROGRESS && wait_for(fd.get(), POLLOUT, deadline)) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                return fd;
            }
            return {};
        }
        bool not_yet = errno == ENOENT || errno == ECONNREFUSED || errno == EINTR || errno == EAGAIN;
        if (!not_yet || Clock::now() >= deadline) {
            return {};
        }
        ::usleep(20'000);
    }
}

HandOver hand_over(int folder, const SecondStart& start) {
    const sockaddr_un address = socket_address(folder);
    nlohmann::json message = {{"arguments", start.arguments}, {"working_folder", start.working_folder}};
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    UniqueFd fd = connect_to(address, Clock::now() + CONNECT_PATIENCE);
    if (!fd) {
        return HandOver::Failed;
    }
    // Sending and the answer share one limit: the running instance reads the message as part of handling it.
    Clock::time_point answer_by = Clock::now() + ANSWER_PATIENCE;
    if (!send_all_by(fd.get(), text, answer_by) || ::shutdown(fd.get(), SHUT_WR) != 0) {
        return HandOver::Failed;
    }
    while (wait_for(fd.get(), POLLIN, answer_by)) {
        char answer = 0;
        ssize_t got = ::recv(fd.get(), &answer, 1, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        return got == 1 && answer == HANDLED ? HandOver::Delivered : HandOver::Failed;
    }
    return HandOver::Failed;
}

// Reads one hand-over to its end; nothing when it is too long, too slow or broken.
std::optional<std::string> read_message(int fd) {
    Clock::time_point deadline = Clock::now() + READ_PATIENCE;
    std::string text;
    std::array<char, 4096> buffer;
    while (true) {
        if (!wait_for(fd, POLLIN, deadline)) {
            return std::nullopt;
        }
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        if (text.size() + static_cast<std::size_t>(got) > MAX_MESSAGE) {
            return std::nullopt;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

std::optional<SecondStart> parse_message(const std::string& text) {
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) {
        return std::nullopt;
    }
    auto arguments = message.find("arguments");
    auto folder = message.find("working_folder");
    if (arguments == message.end() || !arguments->is_array() || folder == message.end() ||
        !folder->is_string()) {
        return std::nullopt;
    }
    SecondStart start;
    for (const nlohmann::json& argument : *arguments) {
        if (!argument.is_string()) {
            return std::nullopt;
        }
        start.arguments.push_back(argument.get<std::string>());
    }
    start.working_folder = folder->get<std::string>();
    return start;
}

std::string not_private(const std::filesystem::path& folder) {
    return "The folder \"" + folder.string() + "\" is not private to this user.";
}

// The guard's folder, open as `fd`, must be this user's own. One that others could enter (an old umask, a
// folder made by hand) is closed to them, and a lock file there that is not this user's own goes: whoever
// holds a lock on it would be handed this start. The socket file is replaced under the lock anyway.
// Everything goes through the folder's descriptor, so a link swapped in meanwhile is never followed.
Result<void> make_private(int fd, const std::filesystem::path& folder) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        return fail(not_private(folder));
    }
    if ((status.st_mode & 07777) == 0700) {
        return {};
    }
    // Also a folder the owner cannot write in (made under umask 0277, say), where the guard could make none
    // of its files.
    if (::fchmod(fd, 0700) != 0) {
        return fail(not_private(folder));
    }
    if ((status.st_mode & 077) == 0) {
        return {};
    }
    const std::string lock_name(LOCK_FILE);
    struct stat lock {};
    if (::fstatat(fd, lock_name.c_str(), &lock, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(lock.st_mode) || lock.st_uid != ::geteuid()) && ::unlinkat(fd, lock_name.c_str(), 0) != 0) {
        return fail(os_text("Could not remove", folder / LOCK_FILE, errno));
    }
    return {};
}

// One place the guard may live: the folder `leaf` inside `base`.
struct Place {
    std::filesystem::path base;
    std::string leaf;
    // Whether `base` is the launcher's own to make and keep private: the program's state folder is, a
    // runtime folder is the system's.
    bool own_base = false;

    std::filesystem::path folder() const { return base / leaf; }
};

// Where the guard of `name` may live, in order: a folder inside the user's own state folder, the one place
// that every session of the user shares, so a start with a runtime folder meets one without; where that
// cannot serve (read-only, or a ~/.local that is not the user's), the same inside the user's cache folder,
// which those sessions share as well; the runtime folder only when neither can serve at all, since a start
// without one would look elsewhere. Never the shared temporary folder, where another user could make the
// folder first and so switch the guard off.
std::vector<Place> places_for(std::string_view name) {
    std::vector<Place> places;
    if (std::optional<std::filesystem::path> state = platform::state_home()) {
        places.push_back(Place{*state / name, std::string(INSTANCE_FOLDER), true});
    }
    if (std::optional<std::filesystem::path> cache = platform::cache_home()) {
        places.push_back(Place{*cache / name, std::string(INSTANCE_FOLDER), true});
    }
    if (std::optional<std::filesystem::path> runtime = platform::runtime_folder()) {
        places.push_back(Place{*runtime, std::string(name), false});
    }
    return places;
}

// Makes `folder` and each missing folder above it with mode 0700, whatever the umask: the base-directory
// rules ask that of the state folder, and a folder made 0775 under umask 002 is one the guard would then
// refuse as not private.
Result<void> make_private_folders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat status {};
        if (::stat(at.c_str(), &status) == 0) {
            break;
        }
        if (errno != ENOENT) {
            return fail(os_text("Could not read the folder", at, errno));
        }
        missing.push_back(at);
        if (at == at.parent_path()) {
            break;
        }
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
        if (::mkdir(at->c_str(), 0700) != 0) {
            // Another launcher of this user made it at the same moment; the checks that follow judge it.
            if (errno == EEXIST) {
                continue;
            }
            return fail(os_text("Could not create the folder", *at, errno));
        }
        // A umask that takes the owner's own rights would leave a folder nobody can use.
        ::chmod(at->c_str(), 0700);
    }
    return {};
}

// Opens the place's folder, made with mode 0700 when missing. `base` must be a folder of this user's own
// that nobody else may write in, so nobody else can make the folder first; the launcher's own base is
// made when missing and closed to others when it is not (an older launcher made it under the umask). A
// file or link of this user's own where the folder belongs (left by hand, or by an older program) is
// replaced; anything of another user's there is not used.
Result<UniqueFd> open_place(const Place& place) {
    const std::filesystem::path folder = place.folder();
    if (place.own_base) {
        if (Result<void> made = make_private_folders(place.base); !made) {
            return fail(made.error());
        }
    }
    UniqueFd base(::open(place.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!base) {
        return fail(os_text("Could not open the folder", place.base, errno));
    }
    if (::fstat(base.get(), &status) != 0 || status.st_uid != ::geteuid()) {
        return fail(not_private(place.base));
    }
    // The launcher's own base is made exactly 0700, as its folders are made whatever the umask; a runtime
    // folder is the system's and only has to be closed to others' writes.
    const bool wrong_mode = place.own_base ? (status.st_mode & 07777) != 0700 : (status.st_mode & 022) != 0;
    if (wrong_mode && (!place.own_base || ::fchmod(base.get(), 0700) != 0)) {
        return fail(not_private(place.base));
    }
    // A few rounds, in case another launcher of this user makes or replaces the folder at the same moment.
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat entry {};
        if (::fstatat(base.get(), place.leaf.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                return fail(os_text("Could not read the folder", folder, errno));
            }
            if (::mkdirat(base.get(), place.leaf.c_str(), 0700) != 0 && errno != EEXIST) {
                return fail(os_text("Could not create the folder", folder, errno));
            }
            continue;
        }
        if (!S_ISDIR(entry.st_mode)) {
            if (entry.st_uid != ::geteuid()) {
                return fail(not_private(folder));
            }
            if (::unlinkat(base.get(), place.leaf.c_str(), 0) != 0 && errno != ENOENT) {
                return fail(os_text("Could not remove", folder, errno));
            }
            continue;
        }
        UniqueFd fd(
            ::openat(base.get(), place.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
                continue;
            }
            return fail(os_text("Could not open the folder", folder, errno));
        }
        if (Result<void> made_private = make_private(fd.get(), folder); !made_private) {
            return fail(made_private.error());
        }
        return fd;
    }
    return fail(not_private(folder));
}

Result<void> check_name(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return fail("The program name \"" + std::string(name) + "\" cannot name a folder.");
    }
    return {};
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

} // namespace

// What the listener waits on while a second start is handled: the callback's `done` or the guard's end.
// Shared, since `done` may still be called after the guard has gone.
struct SingleInstanceGuard::Signals {
    std::mutex mutex; // guards stopping and every handled flag
    std::condition_variable changed;
    bool stopping = false;
};

Result<std::filesystem::path> instance_folder(std::string_view name) {
    if (Result<void> named = check_name(name); !named) {
        return fail(named.error());
    }
    std::string failures;
    for (const Place& place : places_for(name)) {
        Result<UniqueFd> opened = open_place(place);
        if (opened) {
            return place.folder();
        }
        failures += (failures.empty() ? "" : "; ") + opened.error();
    }
    return fail(failures.empty() ? std::string(NO_PLACE) : failures);
}

Result<InstanceClaim> SingleInstanceGuard::claim(const std::filesystem::path& folder,
                                                 const SecondStart& start) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return fail(os_text("Could not open the folder", folder, errno));
    }
    return claim_in(std::move(fd), folder, start);
}

Result<InstanceClaim> SingleInstanceGuard::claim_in(UniqueFd folder, const std::filesystem::path& path,
                                                    const SecondStart& start) {
    const std::filesystem::path lock_path = path / LOCK_FILE;
    const std::filesystem::path socket_path = path / SOCKET_FILE;
    const std::string lock_name(LOCK_FILE);
    const std::string socket_name(SOCKET_FILE);
    // Close-on-exec matters beyond tidiness: a game started from here must not inherit the lock and keep
    // the next launcher out after this one has ended.
    // Read-only, as flock needs no more: a lock file made under a umask that takes the owner's write bit
    // still opens at the next start.
    UniqueFd lock(
        ::openat(folder.get(), lock_name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        return fail(os_text("Could not open", lock_path, errno));
    }
    int locked;
    do {
        locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) {
            return hand_over(folder.get(), start);
        }
        return fail(os_text("Could not lock", lock_path, errno));
    }

    // Holding the lock makes any socket file left here a dead launcher's.
    if (::unlinkat(folder.get(), socket_name.c_str(), 0) != 0 && errno != ENOENT) {
        return fail(os_text("Could not remove", socket_path, errno));
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return fail(os_text("Could not create a socket for", socket_path, errno));
    }
    const sockaddr_un address = socket_address(folder.get());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(os_text("Could not bind", socket_path, errno));
    }
    // Connecting takes write permission on the socket file, which bind made under the umask.
    if (::fchmodat(folder.get(), socket_name.c_str(), 0600, 0) != 0) {
        return fail(os_text("Could not make private", socket_path, errno));
    }
    if (::listen(socket.get(), 8) != 0) {
        return fail(os_text("Could not listen on", socket_path, errno));
    }
    platform::OsResult<platform::Pipe> wake = platform::make_pipe();
    if (!wake) {
        return fail(wake.error().text());
    }
    return std::unique_ptr<SingleInstanceGuard>(
        new SingleInstanceGuard(std::move(folder), std::move(lock), std::move(socket), std::move(*wake)));
}

SingleInstanceGuard::SingleInstanceGuard(UniqueFd folder, UniqueFd lock, UniqueFd socket, platform::Pipe wake)
    : m_folder(std::move(folder)), m_lock(std::move(lock)), m_socket(std::move(socket)),
      m_wake(std::move(wake)), m_signals(std::make_shared<Signals>()) {}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (m_listener.joinable()) {
        {
            std::lock_guard lock(m_signals->mutex);
            m_signals->stopping = true;
            m_signals->changed.notify_all();
        }
        (void)platform::write_all(m_wake.write.get(), "x");
        m_listener.join();
    }
    m_socket.reset();
    // Still under the lock, so the socket file removed is this instance's own.
    ::unlinkat(m_folder.get(), std::string(SOCKET_FILE).c_str(), 0);
}

void SingleInstanceGuard::listen(OnSecondStart on_second_start) {
    m_on_second_start = std::move(on_second_start);
    m_listener = std::thread([this] { serve(); });
}

void SingleInstanceGuard::serve() {
    while (true) {
        std::array<pollfd, 2> entries{pollfd{m_socket.get(), POLLIN, 0},
                                      pollfd{m_wake.read.get(), POLLIN, 0}};
        if (::poll(entries.data(), entries.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (entries[1].revents != 0) {
            return;
        }
        if ((entries[0].revents & POLLIN) == 0) {
            continue;
        }
        UniqueFd connection(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) {
            answer(std::move(connection));
        }
    }
}

void SingleInstanceGuard::answer(UniqueFd connection) {
    // The folder is private already; the peer check keeps another user's process out even where it is
    // not, for example a runtime folder shared by mistake.
    if (!same_user(connection.get())) {
        return;
    }
    std::optional<std::string> text = read_message(connection.get());
    std::optional<SecondStart> start = text ? parse_message(*text) : std::nullopt;
    if (!start || !m_on_second_start) {
        return;
    }
    auto handled = std::make_shared<bool>(false);
    m_on_second_start(std::move(*start), [signals = m_signals, handled] {
        std::lock_guard lock(signals->mutex);
        *handled = true;
        signals->changed.notify_all();
    });
    {
        std::unique_lock lock(m_signals->mutex);
        m_signals->changed.wait_for(lock, ANSWER_PATIENCE, [&] { return *handled || m_signals->stopping; });
        if (!*handled) {
            return;
        }
    }
    (void)send_all(connection.get(), std::string_view(&HANDLED, 1));
}

Result<InstanceClaim> claim_single_instance(std::string_view name) {
    if (Result<void> named = check_name(name); !named) {
        return fail(named.error());
    }
    // A place that fails (a state folder with no room left, say) leaves the next one; a launcher that
    // falls back this way may miss one that did not, which the library's own operation lock, held across
    // processes, makes harmless.
    std::string failures;
    for (const Place& place : places_for(name)) {
        Result<UniqueFd> opened = open_place(place);
        Result<InstanceClaim> claimed =
            opened ? SingleInstanceGuard::claim_in(std::move(*opened), place.folder(), this_start())
                   : Result<InstanceClaim>(fail(opened.error()));
        if (claimed) {
            return claimed;
        }
        failures += (failures.empty() ? "" : "; ") + claimed.error();
    }
    return fail(failures.empty() ? std::string(NO_PLACE) : failures);
}

SecondStart this_start() {
    SecondStart start;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::size_t at = all.find('\0');
    while (at != std::string::npos && at + 1 < all.size()) {
        std::size_t end = all.find('\0', at + 1);
        start.arguments.push_back(all.substr(at + 1, end == std::string::npos ? end : end - at - 1));
        at = end;
    }
    std::error_code error;
    start.working_folder = std::filesystem::current_path(error).string();
    return start;
}

void unminimize(GtkWindow* window) {
    gtk_window_deiconify(window);
}

void take_focus(GtkWindow* window) {
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
        return;
    }
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    // A focus request with no user time of its own is what window managers' focus-stealing prevention
    // refuses; the X server's current time stands for the second start the user just made.
    if (surface != nullptr && GDK_IS_X11_WINDOW(surface)) {
        gtk_window_present_with_time(window, gdk_x11_get_server_time(surface));
        return;
    }
    gtk_window_present(window);
}

} // namespace ulvenard::framework::gtk
