// The launcher's test build with the seams of the shell: the page driver (program/page_driver.hpp) plus
// these arguments, each optional:
//
//   --startup-fault friends-https | context-thread | context-build
//                            makes that start-up step fail as it would in the field
//   --token TEXT             an identity token in the cache, as a sign-in would have left it
//   --presence-reported      a presence report has succeeded
//   --hold-token-cache       a sign-in is under way: the cache's lock is held until the process ends
//   --update-endpoint URL    the self-update asks this endpoint, with the next two in place of the
//   --update-pubkey TEXT     built-in key (Base64 of a minisign public key file) and certificate
//   --update-ca FILE         authority; all three or none
//
// and the page driver's Friends arguments, read as it reads them: --friends-base, --friends-ca and
// --sign-in-helper.
//
// Every other argument is ignored, as the launcher ignores its own. The page may also call the command
// `shell_hide_window`, which hides the window `main` and answers null.

#include "main/run_app.hpp"
#include "program/page_driver.hpp"
#include "social/identity_token.hpp"
#include "social/social.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace ulvenard;
namespace gtk = framework::gtk;

constexpr std::string_view HIDE_WINDOW = "shell_hide_window";

struct Seams {
    std::string fault;
    main::FriendsSeams friends;
    std::optional<std::string> token;
    bool presence_reported = false;
    bool hold_token_cache = false;
    std::optional<std::string> update_endpoint;
    std::optional<std::string> update_pubkey;
    std::optional<std::string> update_ca;
};

std::optional<Seams> read_arguments(int argc, char** argv) {
    Seams seams;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        std::optional<std::string> given;
        if (argument == "--startup-fault") {
            if (!(given = value())) {
                return std::nullopt;
            }
            seams.fault = *given;
        } else if (argument == "--token") {
            if (!(seams.token = value())) {
                return std::nullopt;
            }
        } else if (argument == "--presence-reported") {
            seams.presence_reported = true;
        } else if (argument == "--hold-token-cache") {
            seams.hold_token_cache = true;
        } else if (argument == "--update-endpoint") {
            if (!(seams.update_endpoint = value())) {
                return std::nullopt;
            }
        } else if (argument == "--update-pubkey") {
            if (!(seams.update_pubkey = value())) {
                return std::nullopt;
            }
        } else if (argument == "--update-ca") {
            if (!(seams.update_ca = value())) {
                return std::nullopt;
            }
        } else if (main::read_friends_seam(argc, argv, i, seams.friends) == main::SeamArgument::LacksValue) {
            return std::nullopt;
        }
    }
    return seams;
}

// Holds the token cache's lock for the rest of the process, as a sign-in that never ends would. Returns
// once the lock is held.
void hold_token_cache(std::shared_ptr<social::Social> social) {
    std::promise<void> held;
    std::future<void> holding = held.get_future();
    std::thread([social = std::move(social), held = std::move(held)]() mutable {
        social::HeldTokenCache cache = social->lock_token_cache();
        held.set_value();
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        never.wait(lock, [] { return false; });
    }).detach();
    holding.wait();
}

Result<std::shared_ptr<social::Social>> create_social(const Seams& seams, social::SocialSettings settings) {
    if (seams.fault == "friends-https") {
        return fail(std::string(social::HTTPS_INIT_FAILURE) + ": the TLS back end could not be started");
    }
    Result<std::shared_ptr<social::Social>> created =
        social::create_social_state(main::with_friends_seams(seams.friends, std::move(settings)));
    if (!created) {
        return created;
    }
    std::shared_ptr<social::Social> social = *created;
    if (seams.token) {
        social->lock_token_cache()->token = *seams.token;
    }
    if (seams.presence_reported) {
        social->mark_presence_reported();
    }
    if (seams.hold_token_cache) {
        hold_token_cache(social);
    }
    return social;
}

gtk::Desktop* running_desktop = nullptr; // main thread only, from the moment the window exists

} // namespace

int main(int argc, char** argv) {
    std::optional<Seams> seams = read_arguments(argc, argv);
    if (!seams) {
        std::fprintf(stderr, "an argument of ulvenard-shell-test lacks its value\n");
        return 2;
    }
    char* program[] = {argv[0], nullptr};
    Result<main::RunHooks> driver = main::page_driver_hooks(1, program);
    if (!driver) {
        std::fprintf(stderr, "%s\n", driver.error().c_str());
        return 2;
    }
    main::RunHooks hooks = std::move(*driver);

    if (seams->update_endpoint && seams->update_pubkey && seams->update_ca) {
        update::SelfUpdateSettings update;
        update.facility_settings = framework::Json::object();
        update.facility_settings["updater"] =
            framework::Json{{"endpoints", framework::Json::array({*seams->update_endpoint})},
                            {"pubkey", *seams->update_pubkey},
                            {"requireSignedVersion", true}};
        update.options.ca_file = *seams->update_ca;
        hooks.self_update = std::move(update);
    }
    hooks.create_social = [seams = *seams](const framework::AppHandle&, social::SocialSettings settings) {
        return create_social(seams, std::move(settings));
    };
    if (seams->fault == "context-thread") {
        hooks.start_thread = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
            return EAGAIN;
        };
    } else if (seams->fault == "context-build") {
        hooks.on_context_thread = [] { throw std::runtime_error("a fault while the context was built"); };
    }

    auto driver_running = std::move(hooks.on_running);
    hooks.on_running = [driver_running = std::move(driver_running)](gtk::Desktop& desktop) {
        running_desktop = &desktop;
        driver_running(desktop);
    };
    auto driver_commands = std::move(hooks.wrap_commands);
    hooks.wrap_commands = [driver_commands = std::move(driver_commands)](framework::CommandHandler inner) {
        framework::CommandHandler wrapped = driver_commands(std::move(inner));
        return [wrapped = std::move(wrapped)](const framework::AppHandle& app, framework::CommandCall& call) {
            if (call.name() != HIDE_WINDOW) {
                return wrapped(app, call);
            }
            // Calls arrive on the main thread, where the window lives.
            gtk::WebWindow* window = running_desktop ? running_desktop->window("main") : nullptr;
            if (window == nullptr) {
                call.reject("the window main does not exist");
                return true;
            }
            gtk_widget_hide(GTK_WIDGET(window->gtk_window()));
            call.resolve(nullptr);
            return true;
        };
    };
    return main::run_app(hooks);
}
