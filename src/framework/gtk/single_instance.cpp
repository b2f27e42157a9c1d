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

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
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

UniqueFd connect_to(const sockaddr_un& address, Clock::time_point deadline) {
    while (true) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) {
            return {};
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        bool not_listening_yet = errno == ENOENT || errno == ECONNREFUSED || errno == EINTR;
        if (!not_listening_yet || Clock::now() >= deadline) {
            return {};
        }
        ::usleep(20'000);
    }
}

HandOver hand_over(const std::filesystem::path& socket_path, const SecondStart& start) {
    std::optional<sockaddr_un> address = socket_address(socket_path);
    if (!address) {
        return HandOver::Failed;
    }
    nlohmann::json message = {{"arguments", start.arguments}, {"working_folder", start.working_folder}};
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    UniqueFd fd = connect_to(*address, Clock::now() + CONNECT_PATIENCE);
    if (!fd || !send_all(fd.get(), text) || ::shutdown(fd.get(), SHUT_WR) != 0) {
        return HandOver::Failed;
    }
    if (!wait_for(fd.get(), POLLIN, Clock::now() + ANSWER_PATIENCE)) {
        return HandOver::Failed;
    }
    char answer = 0;
    ssize_t got = ::recv(fd.get(), &answer, 1, 0);
    return got == 1 && answer == HANDLED ? HandOver::Delivered : HandOver::Failed;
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

// A folder of this user's own that others could enter (an old umask, a folder made by hand) is closed to
// them, and a lock file there that is not this user's own goes: whoever holds a lock on it would be
// handed this start. The socket file is replaced under the lock anyway. Everything goes through a
// descriptor of the folder itself, so a link swapped in meanwhile is never followed.
Result<void> make_private(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid() ||
        ::fchmod(fd.get(), 0700) != 0) {
        return fail("The folder \"" + folder.string() + "\" is not private to this user.");
    }
    const std::string lock_name(LOCK_FILE);
    struct stat lock {};
    if (::fstatat(fd.get(), lock_name.c_str(), &lock, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(lock.st_mode) || lock.st_uid != ::geteuid()) &&
        ::unlinkat(fd.get(), lock_name.c_str(), 0) != 0) {
        return fail(os_text("Could not remove", folder / LOCK_FILE, errno));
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
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return fail("The program name \"" + std::string(name) + "\" cannot name a folder.");
    }
    std::filesystem::path folder;
    if (std::optional<std::filesystem::path> runtime = platform::runtime_folder()) {
        folder = *runtime / name;
    } else {
        folder = platform::temp_folder() / (std::string(name) + "-" + std::to_string(::geteuid()));
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(os_text("Could not create the folder", folder, errno));
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        return fail(os_text("Could not read the folder", folder, errno));
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        return fail("The folder \"" + folder.string() + "\" is not private to this user.");
    }
    if ((status.st_mode & 077) != 0) {
        if (Result<void> made_private = make_private(folder); !made_private) {
            return fail(made_private.error());
        }
    }
    return folder;
}

Result<InstanceClaim> SingleInstanceGuard::claim(const std::filesystem::path& folder,
                                                 const SecondStart& start) {
    std::filesystem::path lock_path = folder / LOCK_FILE;
    std::filesystem::path socket_path = folder / SOCKET_FILE;
    std::optional<sockaddr_un> address = socket_address(socket_path);
    if (!address) {
        return fail("The path \"" + socket_path.string() + "\" is too long for a socket.");
    }
    // Close-on-exec matters beyond tidiness: a game started from here must not inherit the lock and keep
    // the next launcher out after this one has ended.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        return fail(os_text("Could not open", lock_path, errno));
    }
    int locked;
    do {
        locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) {
            return hand_over(socket_path, start);
        }
        return fail(os_text("Could not lock", lock_path, errno));
    }

    // Holding the lock makes any socket file left here a dead launcher's.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return fail(os_text("Could not remove", socket_path, errno));
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return fail(os_text("Could not create a socket for", socket_path, errno));
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return fail(os_text("Could not bind", socket_path, errno));
    }
    if (::listen(socket.get(), 8) != 0) {
        return fail(os_text("Could not listen on", socket_path, errno));
    }
    platform::OsResult<platform::Pipe> wake = platform::make_pipe();
    if (!wake) {
        return fail(wake.error().text());
    }
    return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(
        std::move(socket_path), std::move(lock), std::move(socket), std::move(*wake)));
}

SingleInstanceGuard::SingleInstanceGuard(std::filesystem::path socket_path, UniqueFd lock, UniqueFd socket,
                                         platform::Pipe wake)
    : m_socket_path(std::move(socket_path)), m_lock(std::move(lock)), m_socket(std::move(socket)),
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
    ::unlink(m_socket_path.c_str());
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
    Result<std::filesystem::path> folder = instance_folder(name);
    if (!folder) {
        return fail(folder.error());
    }
    return SingleInstanceGuard::claim(*folder, this_start());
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
