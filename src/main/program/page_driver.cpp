#include "program/page_driver.hpp"

#include <glib-unix.h>
#include <glib.h>

#include "main/dispatch.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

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

// {"value": JSON}: answers that value, as the native side holds it after reading the call.
constexpr std::string_view DRIVER_ECHO = "driver_echo";

std::string json_line(const framework::Json& value) {
    return value.dump(-1, ' ', false, framework::Json::error_handler_t::replace);
}

// Hands the launcher's own command on with an answer channel that first prints what the native side
// answers, written as the bridge writes it, so a test can compare it with what the page received.
bool dispatch_printing_replies(const framework::CommandHandler& inner, const framework::AppHandle& app,
                               framework::CommandCall& call) {
    if (std::find(COMMAND_NAMES.begin(), COMMAND_NAMES.end(), call.name()) == COMMAND_NAMES.end()) {
        return inner(app, call);
    }
    auto original = std::make_shared<framework::CommandCall>(std::move(call));
    framework::CommandCall printing(original->name(), original->args(), [original](framework::Reply reply) {
        print_line("REPLY " + json_line(framework::Json(original->name())) + " " +
                   (reply.ok ? "ok " : "error ") + json_line(reply.value));
        original->answer(std::move(reply));
    });
    return inner(app, printing);
}

} // namespace

Result<RunHooks> page_driver_hooks(int argc, char** argv) {
    RunHooks hooks;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--foreign-page" && i + 1 < argc) {
            hooks.first_page = argv[++i];
        } else {
            return fail("usage: ulvenard-launcher-test [--foreign-page URI]");
        }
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
            if (call.name() == DRIVER_ECHO) {
                const framework::Json& args = call.args();
                call.resolve(args.is_object() && args.contains("value") ? args["value"] : framework::Json());
                return true;
            }
            return dispatch_printing_replies(inner, app, call);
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
