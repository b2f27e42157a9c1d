#include "program/page_driver.hpp"

#include <glib.h>

#include "main/dispatch.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Waits in the page until the launcher's start-up sequence has marked the root element as finished.
constexpr std::string_view START_UP_FINISHED = R"js(
const root = document.documentElement;
if (root.dataset.startUp !== "finished") {
  await new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (root.dataset.startUp !== "finished") return;
      watch.disconnect();
      resolve();
    });
    watch.observe(root, { attributes: true, attributeFilter: ["data-start-up"] });
  });
}
return true;
)js";

// The engine's names are numbers; these are the ones a text field's menu may keep.
std::string menu_item_name(WebKitContextMenuItem* item) {
    switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        return "cut";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        return "copy";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        return "paste";
    default:
        return "action " + std::to_string(webkit_context_menu_item_get_stock_action(item));
    }
}

// Connected after the window's own handler, so it runs only for a menu that is about to show, with the
// items the window left in it.
gboolean print_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                            gpointer) {
    framework::Json items = framework::Json::array();
    for (GList* entry = webkit_context_menu_get_items(menu); entry != nullptr; entry = entry->next) {
        items.push_back(menu_item_name(static_cast<WebKitContextMenuItem*>(entry->data)));
    }
    print_line("CONTEXT_MENU " + items.dump());
    return FALSE;
}

enum class PageKind { Own, Foreign };

// Lives on the main thread from the moment the window exists until the process ends.
class Driver {
public:
    Driver(gtk::Desktop& desktop, PageKind page) : m_desktop(desktop), m_page(page) {}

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
        g_signal_connect(window->web_view(), "context-menu", G_CALLBACK(print_context_menu), nullptr);
        g_signal_connect(window->web_view(), "web-process-terminated", G_CALLBACK(print_process_end), this);
        window->on_load_finished([this] {
            // A page loaded again after its web process ended says so under names of its own, so that a
            // test waiting for the first start never takes the second for it.
            std::string again = m_loaded ? "_AGAIN" : "";
            print_line("PAGE_LOADED" + again);
            if (!m_loaded) {
                read_input();
            }
            m_loaded = true;
            if (m_page == PageKind::Foreign) {
                print_line("PAGE_READY" + again);
                return;
            }
            // The document loads before the page has read the status and the release list; a test
            // that clicked at once would meet disabled controls.
            gtk::WebWindow* window = m_desktop.window("main");
            window->run_script(std::string(START_UP_FINISHED), [again](Result<std::string> result) {
                if (!result) {
                    print_line("ERROR 0 " + one_line(result.error()));
                }
                print_line("PAGE_READY" + again);
            });
        });
    }

private:
    // Connected after the window's own handler, so the line the window shows instead of its page, if any,
    // is there already.
    static void print_process_end(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
        gtk::WebWindow* window = static_cast<Driver*>(self)->m_desktop.window("main");
        std::string shown = window != nullptr ? window->page_lost_line() : "";
        print_line("WEB_PROCESS_ENDED " +
                   framework::Json(shown).dump(-1, ' ', false, framework::Json::error_handler_t::replace));
    }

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
    PageKind m_page;
    GIOChannel* m_input = nullptr; // kept for the life of the process
    bool m_loaded = false;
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

// {"key": command name or "friends <op>", "reply": {"value": JSON} | {"error": text} | {"hold": true} |
// null}. A held call stays open until a value or an error is set for its key, which then answers it too:
// that is how a test makes one reply arrive late, after it has acted on the page.
constexpr std::string_view DRIVER_REPLY = "driver_reply";

// The key a fixture reply is known by.
std::string fixture_key(const framework::CommandCall& call) {
    const framework::Json& args = call.args();
    if (call.name() == "friends_request" && args.is_object() && args.contains("action") &&
        args["action"].is_object() && args["action"].contains("op") && args["action"]["op"].is_string()) {
        return "friends " + args["action"]["op"].get<std::string>();
    }
    return call.name();
}

bool is_hold(const framework::Json& reply) {
    return reply.is_object() && reply.contains("hold") && reply["hold"] == true;
}

// The fixture replies, set from the command line and by `driver_reply`, and the calls held for them; calls
// come in on the main thread, but the lock keeps that an assumption nobody has to check.
class FixtureReplies {
public:
    // The calls that this reply releases, for the caller to answer outside the lock.
    Result<std::vector<framework::CommandCall>> set(const std::string& key, const framework::Json& reply) {
        if (reply.is_null()) {
            std::lock_guard lock(m_mutex);
            m_replies.erase(key);
            return {};
        }
        int kinds = (reply.is_object() && reply.contains("value") ? 1 : 0) +
                    (reply.is_object() && reply.contains("error") && reply["error"].is_string() ? 1 : 0) +
                    (is_hold(reply) ? 1 : 0);
        if (kinds != 1) {
            return fail("the fixture reply for " + key +
                        " needs exactly one of value, error (a text) or hold (true)");
        }
        std::lock_guard lock(m_mutex);
        m_replies[key] = reply;
        if (is_hold(reply)) {
            return {};
        }
        std::vector<framework::CommandCall> released = std::move(m_held[key]);
        m_held.erase(key);
        return released;
    }

    // The fixture reply of this call, if there is one.
    std::optional<framework::Json> find(const framework::CommandCall& call) const {
        std::lock_guard lock(m_mutex);
        auto found = m_replies.find(fixture_key(call));
        if (found == m_replies.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    void hold(framework::CommandCall call) {
        std::string key = fixture_key(call);
        std::lock_guard lock(m_mutex);
        m_held[key].push_back(std::move(call));
    }

private:
    mutable std::mutex m_mutex; // guards m_replies and m_held
    std::map<std::string, framework::Json> m_replies;
    std::map<std::string, std::vector<framework::CommandCall>> m_held;
};

Result<void> read_replies(const std::string& path, FixtureReplies& replies) {
    std::ifstream file(path);
    if (!file) {
        return fail("cannot read the fixture replies " + path);
    }
    std::stringstream text;
    text << file.rdbuf();
    framework::Json all = framework::Json::parse(text.str(), nullptr, false);
    if (!all.is_object()) {
        return fail("the fixture replies " + path + " are not a JSON object");
    }
    for (const auto& [key, reply] : all.items()) {
        if (auto set = replies.set(key, reply); !set) {
            return fail(set.error());
        }
    }
    return {};
}

void answer_with(framework::CommandCall& call, const framework::Json& reply) {
    if (reply.contains("error")) {
        call.reject(reply["error"].get<std::string>());
    } else {
        call.resolve(reply["value"]);
    }
}

void set_reply(FixtureReplies& replies, framework::CommandCall& call) {
    const framework::Json& args = call.args();
    if (!args.is_object() || !args.contains("key") || !args["key"].is_string()) {
        call.reject("driver_reply needs a key");
        return;
    }
    const framework::Json reply = args.value("reply", framework::Json());
    auto released = replies.set(args["key"].get<std::string>(), reply);
    if (!released) {
        call.reject(released.error());
        return;
    }
    for (framework::CommandCall& held : *released) {
        answer_with(held, reply);
    }
    call.resolve(framework::Json(nullptr));
}

constexpr std::string_view USAGE = "usage: ulvenard-launcher-test [--foreign-page URI] [--replies FILE] "
                                   "[--friends-base URL] [--friends-ca FILE] [--sign-in-helper PATH]";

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

SeamArgument read_friends_seam(int argc, char** argv, int& i, FriendsSeams& seams) {
    std::string_view argument = argv[i];
    if (argument != "--friends-base" && argument != "--friends-ca" && argument != "--sign-in-helper") {
        return SeamArgument::Other;
    }
    if (i + 1 >= argc) {
        return SeamArgument::LacksValue;
    }
    std::string value = argv[++i];
    if (argument == "--friends-base") {
        seams.base = std::move(value);
    } else if (argument == "--friends-ca") {
        seams.ca_file = std::move(value);
    } else {
        seams.sign_in_helper = std::move(value);
    }
    return SeamArgument::Taken;
}

social::SocialSettings with_friends_seams(const FriendsSeams& seams, social::SocialSettings settings) {
    if (seams.base) {
        settings.service_base = *seams.base;
    }
    // Without the argument the build's own authority stays, as the launcher itself would trust it.
    if (seams.ca_file) {
        settings.http.ca_file = *seams.ca_file;
    }
    if (seams.sign_in_helper) {
        settings.sign_in = stand_in_sign_in(*seams.sign_in_helper);
    }
    return settings;
}

Result<RunHooks> page_driver_hooks(int argc, char** argv) {
    RunHooks hooks;
    auto replies = std::make_shared<FixtureReplies>();
    FriendsSeams friends;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (i + 1 >= argc) {
            return fail(std::string(USAGE));
        }
        if (argument == "--foreign-page") {
            hooks.first_page = argv[++i];
        } else if (argument == "--replies") {
            if (Result<void> read = read_replies(argv[++i], *replies); !read) {
                return fail(read.error());
            }
        } else if (read_friends_seam(argc, argv, i, friends) != SeamArgument::Taken) {
            return fail(std::string(USAGE));
        }
    }
    if (friends.base || friends.ca_file || friends.sign_in_helper) {
        hooks.create_social = [friends](const framework::AppHandle&, social::SocialSettings settings) {
            return social::create_social_state(with_friends_seams(friends, std::move(settings)));
        };
    }
    hooks.wrap_commands = [replies](framework::CommandHandler inner) -> framework::CommandHandler {
        return [inner = std::move(inner), replies](const framework::AppHandle& app,
                                                   framework::CommandCall& call) {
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
            if (call.name() == DRIVER_REPLY) {
                set_reply(*replies, call);
                return true;
            }
            if (std::optional<framework::Json> reply = replies->find(call)) {
                if (is_hold(*reply)) {
                    replies->hold(std::move(call));
                } else {
                    answer_with(call, *reply);
                }
                return true;
            }
            return dispatch_printing_replies(inner, app, call);
        };
    };
    PageKind page = hooks.first_page ? PageKind::Foreign : PageKind::Own;
    hooks.on_running = [page](gtk::Desktop& desktop) {
        // The driver stays until the process ends, like the window loop it serves.
        static std::unique_ptr<Driver> driver;
        driver = std::make_unique<Driver>(desktop, page);
        driver->attach();
    };
    return hooks;
}

} // namespace ulvenard::main
