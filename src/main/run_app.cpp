#include "main/run_app.hpp"

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "config/page_files.hpp"
#include "framework/gtk/bridge.hpp"
#include "framework/gtk/main_thread.hpp"
#include "framework/gtk/window_state.hpp"
#include "install/game.hpp"
#include "install/journal/sweep.hpp"
#include "install/record.hpp"
#include "main/app_hooks.hpp"
#include "main/dispatch.hpp"
#include "official/catalogs.hpp"
#include "platform/curl_library.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "social/presence.hpp"
#include "social/social.hpp"
#include "update/self_update.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace ulvenard::main {
namespace {

using config::AppContext;
namespace gtk = framework::gtk;

constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;
// The page's document background, shown from the window's first frame so that no light frame comes
// before the page; the page itself is dark, so the web view's own parts are too.
constexpr const char* PAGE_BACKGROUND = "#0a1021";
// Size, position, maximized and fullscreen; visibility and decorations come from the configuration.
constexpr gtk::StateFlags WINDOW_STATE_SELECTION =
    gtk::STATE_SIZE | gtk::STATE_POSITION | gtk::STATE_MAXIMIZED | gtk::STATE_FULLSCREEN;

void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
}

// Command bodies may still run on their threads, since a running body is never cancelled, so the process
// ends without exit()'s clean-up; the children those bodies wait for die with their threads.
[[noreturn]] void end_process(int code) {
    platform::end_process_now(code);
}

struct ContextBuild {
    config::PageAssets assets;
    std::function<void()> before;
    std::unique_ptr<AppContext> context;
    std::string failure;
};

void* build_context_thread(void* data) {
    auto* build = static_cast<ContextBuild*>(data);
    try {
        if (build->before) {
            build->before();
        }
        build->context = std::make_unique<AppContext>(config::build_app_context(std::move(build->assets)));
    } catch (const std::exception& error) {
        build->failure = error.what();
    } catch (...) {
        build->failure = "unknown fault";
    }
    return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it, so it is complete before anything
// else happens. An error is the fatal message.
Result<std::unique_ptr<AppContext>> build_context_on_its_own_thread(config::PageAssets assets,
                                                                    const RunHooks& hooks) {
    ContextBuild build{std::move(assets), hooks.on_context_thread, nullptr, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_STACK_SIZE);
    pthread_t thread;
    int started = hooks.start_thread ? hooks.start_thread(&thread, &attributes, build_context_thread, &build)
                                     : pthread_create(&thread, &attributes, build_context_thread, &build);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
    }
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (!build.context) {
        return fail("Could not build the application context: " + build.failure);
    }
    return std::move(build.context);
}

std::optional<std::filesystem::path> cache_home() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') {
        return std::filesystem::path(cache);
    }
    std::optional<std::filesystem::path> home = platform::home_folder();
    if (!home) {
        return std::nullopt;
    }
    return *home / ".cache";
}

gtk::WindowSpec window_spec(const config::WindowConfig& window) {
    auto pixels = [](double logical) { return static_cast<int>(std::lround(logical)); };
    auto optional_pixels = [&](const std::optional<double>& logical) -> std::optional<int> {
        if (!logical) {
            return std::nullopt;
        }
        return pixels(*logical);
    };
    gtk::WindowSpec window_spec;
    window_spec.label = window.label;
    window_spec.title = window.title;
    window_spec.first_page = std::string(gtk::APP_ORIGIN) + "/" + window.url;
    window_spec.width = pixels(window.width);
    window_spec.height = pixels(window.height);
    window_spec.min_width = optional_pixels(window.min_width);
    window_spec.min_height = optional_pixels(window.min_height);
    window_spec.max_width = optional_pixels(window.max_width);
    window_spec.max_height = optional_pixels(window.max_height);
    window_spec.resizable = window.resizable;
    window_spec.closable = window.closable;
    window_spec.decorations = window.decorations;
    window_spec.visible = window.visible;
    window_spec.focus = window.focus;
    window_spec.maximized = window.maximized;
    window_spec.fullscreen = window.fullscreen;
    window_spec.always_on_top = window.always_on_top;
    window_spec.skip_taskbar = window.skip_taskbar;
    window_spec.centered = window.centered;
    return window_spec;
}

gtk::DesktopSettings desktop_settings(std::shared_ptr<const AppContext> context, const RunHooks& hooks) {
    gtk::DesktopSettings settings;
    settings.program_name = context->config.identifier;
    settings.application_name = context->config.product_name;
    for (const config::WindowConfig& window : context->config.windows) {
        settings.windows.push_back(window_spec(window));
        if (window.label == config::MAIN_WINDOW && hooks.first_page) {
            settings.windows.back().first_page = *hooks.first_page;
        }
    }
    std::string policy = config::page_policy(context->config, context->assets);
    settings.serve_page = [context, policy](std::string_view path) -> std::optional<gtk::ServedFile> {
        const config::PageFile* file = config::find_page_file(context->assets.files, path);
        if (file == nullptr) {
            return std::nullopt;
        }
        Result<std::string> bytes = config::decode_page_file(*file);
        if (!bytes) {
            return std::nullopt;
        }
        gtk::ServedFile served{std::move(*bytes), std::string(file->content_type), {}};
        if (path == "/index.html") {
            served.headers.emplace_back("Content-Security-Policy", policy);
        }
        return served;
    };
    settings.access.allows = [context](std::string_view command, std::string_view window) {
        return context->authority.allows(command, window, config::ExecutionContext::Local);
    };
    settings.access.refusal = config::access_denied_error;
    settings.icon_png = context->icon.png;
    settings.prefer_dark_theme = true;
    settings.background = PAGE_BACKGROUND;
    // The web view's own storage sits beside the launcher's other per-user files.
    std::optional<std::filesystem::path> data = platform::data_home();
    std::optional<std::filesystem::path> cache = cache_home();
    if (data && cache) {
        settings.data_folder = *data / context->config.identifier / "webview";
        settings.cache_folder = *cache / context->config.identifier / "webview";
    }
    return settings;
}

} // namespace

int run_app(const RunHooks& hooks) {
    platform::ignore_sigpipe();
    gtk::claim_main_thread();

    framework::AppHandle app = framework::AppHandle::create(
        framework::AppInfo{std::string(config::IDENTIFIER), std::string(config::VERSION_TEXT)},
        gtk::main_thread_poster());

    // The single-instance guard and the window-state keeper are set up with the window settings below
    // and claimed when the application is built.

    // The operation lock reaches every launcher process of this user through a file beside install.json,
    // so two launchers that missed each other's single-instance guard still never change the library at
    // once. Without a record path no command can reach the library anyway.
    Result<std::filesystem::path> record_path = install::install_record_path(app);
    app.manage(record_path ? std::make_shared<install::Game>(install::operation_lock_path(*record_path))
                           : std::make_shared<install::Game>());
    social::SocialSettings social_settings{std::string(config::FRIENDS_SERVICE_BASE), {}};
    if (!config::CA_FILE.empty())
        social_settings.http.ca_file = std::string(config::CA_FILE);
    Result<std::shared_ptr<social::Social>> social =
        hooks.create_social ? hooks.create_social(app, std::move(social_settings))
                            : social::create_social_state(std::move(social_settings));
    if (!social) {
        fatal(social.error());
        return FATAL_EXIT_CODE;
    }
    std::shared_ptr<social::Social> friends = *social;
    app.manage(std::move(*social));
    // The client's library takes longer to load than the window takes to build, so it loads on a thread of
    // its own meanwhile. Every end of the start-up from here on waits for it first: its failure comes before
    // the later ones, as the client is made before them, and exit()'s clean-up must not run under a library
    // that is still loading.
    platform::start_loading_curl();
    auto end_start_up = [&friends](const std::string& failure) {
        Result<void> https = social::https_ready(*friends);
        fatal(https ? failure : https.error());
        return FATAL_EXIT_CODE;
    };

    CommandBodies bodies = launcher_command_bodies();
    if (hooks.self_update) {
        bodies.install_launcher_update = [settings = *hooks.self_update](framework::AppHandle app) {
            return update::install_launcher_update(app, settings);
        };
    }
    framework::CommandHandler commands = make_command_handler(std::move(bodies));
    if (hooks.wrap_commands) {
        commands = hooks.wrap_commands(std::move(commands));
    }

    Result<std::unique_ptr<AppContext>> built =
        build_context_on_its_own_thread(config::embedded_page_assets(), hooks);
    if (!built) {
        return end_start_up(built.error());
    }
    std::shared_ptr<const AppContext> context = std::move(*built);

    gtk::DesktopSettings settings = desktop_settings(context, hooks);
    settings.commands = std::move(commands);
    settings.on_second_start = [](gtk::Desktop& desktop, const gtk::SecondStart& start) {
        focus_main_window(desktop, start.arguments, start.working_folder);
    };
    settings.window_state = WINDOW_STATE_SELECTION;
    settings.setup = social::start_presence;
    settings.on_run_event = on_run_event;
    Result<std::unique_ptr<gtk::Desktop>> desktop = gtk::Desktop::build(app, std::move(settings));
    if (!desktop) {
        return end_start_up("Could not build Ulvenard Launcher: " + desktop.error());
    }
    // The windows are made when the loop runs: none before the client's library is known to be there.
    if (Result<void> https = social::https_ready(*friends); !https) {
        fatal(https.error());
        return FATAL_EXIT_CODE;
    }
    if (!*desktop) {
        // Another launcher runs and has been told of this start; this one opens nothing.
        return 0;
    }
    // What an earlier launcher left half done can go; a folder that a live one still works in carries its
    // owner's lock and stays, even where the single-instance guard could not be set up.
    install::sweep_leftovers_at_start(app);
    if (record_path)
        official::sweep_catalog_downloads_at_start(official::catalog_downloads_folder(*record_path));
    // The self-update saves every window's state before its installer ends this process.
    app.manage(std::make_shared<update::WindowStateSave>(
        update::WindowStateSave{[keeper = (*desktop)->window_state()] {
            if (keeper)
                (void)keeper->save(WINDOW_STATE_SELECTION);
        }}));
    // It also lets the page draw its progress first, so the player sees the update before the launcher goes.
    app.manage(std::make_shared<update::PageDrawn>(update::PageDrawn{(*desktop)->frame_waiter()}));
    // And an update past its download still installs when the window closes meanwhile.
    app.manage(std::make_shared<update::InstallAtExit>());
    (*desktop)->run(hooks.on_running);
    desktop->reset();
    end_process(0);
}

} // namespace ulvenard::main
