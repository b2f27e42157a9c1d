#include "update/self_update.hpp"

#include "install/game.hpp"

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace ulvenard::update {
namespace {

// The self-update is off unless the configuration carries an "updater" object whose `pubkey` is a
// non-empty text; nothing else of the entry is the launcher's business.
const Json* usable_updater_entry(const Json& facility_settings) {
    if (!facility_settings.is_object())
        return nullptr;
    auto entry = facility_settings.find("updater");
    if (entry == facility_settings.end() || !entry->is_object())
        return nullptr;
    auto pubkey = entry->find("pubkey");
    if (pubkey == entry->end() || !pubkey->is_string() || pubkey->get_ref<const std::string&>().empty())
        return nullptr;
    return &*entry;
}

void send(const framework::AppHandle& app, const install::DownloadProgress& progress) {
    try {
        install::emit_download_progress(app, progress);
    } catch (...) {
        // A window that cannot be told of progress does not stop the update.
    }
}

// Runs the keeper's save on the UI thread, where every window call belongs, and waits for it: the
// process may end right after, so the state must be on disk before the install. When the UI side drops
// the posted work unrun (the loop has ended), the broken promise ends the wait.
void save_window_state(const framework::AppHandle& app) {
    WindowStateSave* saver = app.state<WindowStateSave>();
    if (saver == nullptr || !saver->save_all)
        return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    app.runtime().post_to_ui([done, save = saver->save_all] {
        try {
            save();
        } catch (...) {
            // Ignored like any other failure to save.
        }
        done->set_value();
    });
    done.reset();
    try {
        finished.get();
    } catch (const std::future_error&) {
    }
}

// Waits, at most PAGE_DRAWN_LIMIT, until the windows have drawn the last progress event, then leaves it on
// screen for PAGE_SHOWN_FOR: that event went to the UI thread before this asks, and the windows take the
// two in that order. A callback dropped unrun (the windows have gone) breaks the promise and ends the wait
// at once, with nothing left to show.
void wait_for_page_drawn(const framework::AppHandle& app) {
    PageDrawn* page = app.state<PageDrawn>();
    if (page == nullptr || !page->after_next_frames)
        return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> drawn = done->get_future();
    app.runtime().post_to_ui([done, after_next_frames = page->after_next_frames]() mutable {
        after_next_frames([done = std::move(done)] { done->set_value(); });
    });
    done.reset();
    if (drawn.wait_for(PAGE_DRAWN_LIMIT) != std::future_status::ready)
        return;
    try {
        drawn.get();
    } catch (const std::future_error&) {
        return;
    }
    std::this_thread::sleep_for(PAGE_SHOWN_FOR);
}

} // namespace

std::optional<install::DownloadProgress>
ProgressThrottle::on_chunk(std::size_t length, std::optional<std::uint64_t> total, Clock::time_point now) {
    m_count += length;
    const bool due =
        (total && m_count == *total) || !m_last_emitted || now - *m_last_emitted >= PROGRESS_INTERVAL;
    if (!due)
        return std::nullopt;
    m_last_emitted = now;
    return install::DownloadProgress{DOWNLOADING_LABEL, m_count, total};
}

Result<void> update_launcher(const framework::AppHandle& app, const SelfUpdateSettings& settings) {
    const Json* entry = usable_updater_entry(settings.facility_settings);
    if (entry == nullptr)
        return {};

    UpdaterOptions options = settings.options;
    options.identifier = app.identifier();
    Result<Updater> updater =
        Updater::create(*entry, app.version(), settings.check_limit, std::move(options));
    if (!updater)
        return fail(std::move(updater.error()));
    Result<std::optional<PendingUpdate>> offered = updater->check();
    if (!offered)
        return fail(std::move(offered.error()));
    if (!*offered)
        return {};
    PendingUpdate& update = **offered;

    if (update.download_url().scheme != "https")
        return fail(std::string(INSECURE_DOWNLOAD_URL));
    update.set_time_limit(settings.download_limit);

    send(app, install::DownloadProgress{DOWNLOADING_LABEL, 0, std::nullopt});
    ProgressThrottle throttle;
    ChunkCallback on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        if (auto progress = throttle.on_chunk(length, total, ProgressThrottle::Clock::now()))
            send(app, *progress);
    };
    auto on_finished = [&] {
        save_window_state(app);
        send(app, install::DownloadProgress{INSTALLING_LABEL, 0, std::nullopt});
    };
    Result<DownloadedInstaller> installer = update.download(on_chunk, on_finished);
    if (!installer)
        return fail(std::move(installer.error()));
    // The installer ends this process as soon as it has started, so the page gets its chance to show the
    // update first.
    wait_for_page_drawn(app);
    return update.install(std::move(*installer));
}

Result<void> install_launcher_update(const framework::AppHandle& app, const SelfUpdateSettings& settings) {
    install::Game* game = app.state<install::Game>();
    // Start-up registers Game before the window opens; a handle without it is a broken build.
    if (game == nullptr)
        throw std::logic_error("the game state is not registered");
    // The update changes nothing of the library, so it also runs where the record's folder is read-only.
    Result<install::Game::Operation> operation = game->begin_operation(
        install::LockMode::Try, install::CLOSE_BEFORE_UPDATING, install::LibraryUse::ReadsOnly);
    if (!operation)
        return fail(std::move(operation.error()));
    return update_launcher(app, settings);
}

} // namespace ulvenard::update
