#include "program/page_driver.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace ulvenard::main {
namespace {

namespace gtk = framework::gtk;

// One line of output per event; each is flushed so a test reading the pipe sees it at once.
void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

// Lives on the main thread from the moment the window exists until the process ends.
class Driver {
public:
    explicit Driver(gtk::Desktop& desktop) : m_desktop(desktop) {}

    void attach() {
        gtk::WebWindow* window = m_desktop.window("main");
        if (window == nullptr) {
            print_line("ERROR 0 the window main does not exist");
            return;
        }
        window->on_navigation_refused([](const std::string& uri) {
            print_line("NAVIGATION_REFUSED " +
                       framework::Json(uri).dump(-1, ' ', false, framework::Json::error_handler_t::replace));
        });
        window->on_load_finished([this] {
            if (!m_ready) {
                m_ready = true;
                print_line("PAGE_READY");
                read_input();
            }
        });
        g_unix_signal_add(
            SIGTERM,
            [](gpointer self) -> gboolean {
                static_cast<Driver*>(self)->close_window();
                return G_SOURCE_REMOVE;
            },
            this);
    }

private:
    void read_input() {
        m_input = g_io_channel_unix_new(0);
        g_io_add_watch(
            m_input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
            [](GIOChannel* channel, GIOCondition, gpointer self) -> gboolean {
                return static_cast<Driver*>(self)->read_line(channel) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this);
    }

    bool read_line(GIOChannel* channel) {
        char* text = nullptr;
        gsize length = 0;
        GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
        if (status == G_IO_STATUS_AGAIN) {
            return true;
        }
        if (status != G_IO_STATUS_NORMAL) {
            g_free(text);
            m_input_ended = true;
            close_when_done();
            return false;
        }
        std::string line(text, length);
        g_free(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        run_line(++m_lines, line);
        return true;
    }

    void run_line(int number, const std::string& body) {
        gtk::WebWindow* window = m_desktop.window("main");
        if (window == nullptr) {
            print_line("ERROR " + std::to_string(number) + " the window is closed");
            return;
        }
        ++m_pending;
        window->run_script(body, [this, number](Result<std::string> result) {
            --m_pending;
            if (result) {
                print_line("RESULT " + std::to_string(number) + " " + *result);
            } else {
                print_line("ERROR " + std::to_string(number) + " " + one_line(result.error()));
            }
            close_when_done();
        });
    }

    void close_when_done() {
        if (m_input_ended && m_pending == 0) {
            close_window();
        }
    }

    void close_window() {
        if (gtk::WebWindow* window = m_desktop.window("main")) {
            window->close();
        }
    }

    gtk::Desktop& m_desktop;
    GIOChannel* m_input = nullptr; // kept for the life of the process
    bool m_ready = false;
    bool m_input_ended = false;
    int m_lines = 0;
    int m_pending = 0;
};

// {"event": name, "payload": JSON}: the native side sends that event, from a worker thread as the
// launcher's bodies do, and answers null.
constexpr std::string_view DRIVER_EMIT = "driver_emit";

void emit_from_a_worker(const framework::AppHandle& app, framework::CommandCall& call) {
    framework::Json args = call.args();
    framework::AppHandle handle = app;
    app.runtime().spawn(std::move(call), [handle, args]() -> Result<framework::Json> {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
            return fail("driver_emit needs an event name");
        }
        handle.emit(args["event"].get<std::string>(), args.value("payload", framework::Json()));
        return framework::Json(nullptr);
    });
}

// Where the test build's Friends client talks and how it signs in; what is absent stays the launcher's own.
struct FriendsSeams {
    std::optional<std::string> base;
    std::optional<std::string> ca_file;
    std::optional<std::filesystem::path> sign_in_helper;
};

constexpr std::string_view USAGE = "usage: ulvenard-launcher-test [--foreign-page URI] [--friends-base URL] "
                                   "[--friends-ca FILE] [--sign-in-helper PATH]";

} // namespace

social::SignInSettings stand_in_sign_in(const std::filesystem::path& helper) {
    return social::SignInSettings{"[eos]\n"
                                  "product_id = \"stand-in-product\"\n"
                                  "sandbox_id = \"stand-in-sandbox\"\n"
                                  "deployment_id = \"stand-in-deployment\"\n"
                                  "client_id = \"stand-in-client\"\n"
                                  "client_secret = \"stand-in-secret\"\n",
                                  helper,
                                  social::SIGN_IN_TIMEOUT,
                                  {}};
}

Result<RunHooks> page_driver_hooks(int argc, char** argv) {
    RunHooks hooks;
    FriendsSeams friends;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (i + 1 >= argc) {
            return fail(std::string(USAGE));
        }
        if (argument == "--foreign-page") {
            hooks.first_page = argv[++i];
        } else if (argument == "--friends-base") {
            friends.base = argv[++i];
        } else if (argument == "--friends-ca") {
            friends.ca_file = argv[++i];
        } else if (argument == "--sign-in-helper") {
            friends.sign_in_helper = argv[++i];
        } else {
            return fail(std::string(USAGE));
        }
    }
    if (friends.base || friends.ca_file || friends.sign_in_helper) {
        hooks.create_social = [friends](const framework::AppHandle&, social::SocialSettings settings) {
            if (friends.base) {
                settings.service_base = *friends.base;
            }
            if (friends.ca_file) {
                settings.http.ca_file = *friends.ca_file;
            }
            if (friends.sign_in_helper) {
                settings.sign_in = stand_in_sign_in(*friends.sign_in_helper);
            }
            return social::create_social_state(std::move(settings));
        };
    }
    hooks.wrap_commands = [](framework::CommandHandler inner) -> framework::CommandHandler {
        return [inner = std::move(inner)](const framework::AppHandle& app, framework::CommandCall& call) {
            print_line(
                "DISPATCH " +
                framework::Json(call.name()).dump(-1, ' ', false, framework::Json::error_handler_t::replace));
            if (call.name() == DRIVER_EMIT) {
                emit_from_a_worker(app, call);
                return true;
            }
            return inner(app, call);
        };
    };
    hooks.on_running = [](gtk::Desktop& desktop) {
        // The driver stays until the process ends, like the window loop it serves.
        static std::unique_ptr<Driver> driver;
        driver = std::make_unique<Driver>(desktop);
        driver->attach();
    };
    return hooks;
}

} // namespace ulvenard::main
