#include "update/self_update.hpp"

#include "install/game.hpp"

#include <atomic>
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
// two in that order. A callback dropped unrun (the windows have gone) ends the wait at once, with nothing
// left to show, and so does the end of the launcher, which waits for the install.
void wait_for_page_drawn(const framework::AppHandle& app, const std::shared_ptr<InstallAtExit>& exit) {
    PageDrawn* page = app.state<PageDrawn>();
    if (page == nullptr || !page->after_next_frames)
        return;
    struct Frames {
        std::atomic<bool> over{false};
        std::atomic<bool> drawn{false};
    };
    auto frames = std::make_shared<Frames>();
    // Its last copy goes when the callback has run or has been dropped unrun; either way the wait ends.
    std::shared_ptr<void> notice(nullptr, [frames, exit](void*) {
        frames->over = true;
        exit->wake();
    });
    app.runtime().post_to_ui([notice, frames, exit, after_next_frames = page->after_next_frames]() mutable {
        after_next_frames([notice = std::move(notice), frames, exit] {
            frames->drawn = true;
            frames->over = true;
            exit->wake();
        });
    });
    notice.reset();
    if (exit->wait(PAGE_DRAWN_LIMIT, [&] { return frames->over.load(); }) || !frames->drawn)
        return;
    exit->wait(PAGE_SHOWN_FOR);
}

// Ends the install's hold on the exit on every way out of the update.
class InstallingScope {
public:
    explicit InstallingScope(std::shared_ptr<InstallAtExit> exit) : m_exit(std::move(exit)) {}
    ~InstallingScope() { m_exit->end_install(); }
    InstallingScope(const InstallingScope&) = delete;
    InstallingScope& operator=(const InstallingScope&) = delete;

private:
    std::shared_ptr<InstallAtExit> m_exit;
};

} // namespace

void InstallAtExit::begin_install() {
    std::lock_guard lock(m_mutex);
    m_installing = true;
}

void InstallAtExit::end_install() {
    std::lock_guard lock(m_mutex);
    m_installing = false;
    m_changed.notify_all();
}

bool InstallAtExit::wait(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_ending || (done && done()); });
    return m_ending;
}

void InstallAtExit::wake() {
    // Taken, so a wait between checking `done` and sleeping cannot miss this.
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
}

void InstallAtExit::before_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_ending = true;
    m_changed.notify_all();
    m_changed.wait_for(lock, limit, [&] { return !m_installing; });
}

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

    InstallAtExit* registered = app.state<InstallAtExit>();
    std::shared_ptr<InstallAtExit> exit =
        registered != nullptr ? registered->shared_from_this() : std::make_shared<InstallAtExit>();
    InstallingScope installing(exit);

    send(app, install::DownloadProgress{DOWNLOADING_LABEL, 0, std::nullopt});
    ProgressThrottle throttle;
    ChunkCallback on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
        if (auto progress = throttle.on_chunk(length, total, ProgressThrottle::Clock::now()))
            send(app, *progress);
    };
    auto on_finished = [&] {
        save_window_state(app);
        send(app, install::DownloadProgress{INSTALLING_LABEL, 0, std::nullopt});
        // The page now says the update installs: a close no longer cancels it.
        exit->begin_install();
    };
    Result<DownloadedInstaller> installer = update.download(on_chunk, on_finished);
    if (!installer)
        return fail(std::move(installer.error()));
    // The installer ends this process as soon as it has started, so the page gets its chance to show the
    // update first.
    wait_for_page_drawn(app, exit);
    return update.install(std::move(*installer));
}

Result<void> install_launcher_update(const framework::AppHandle& app, const SelfUpdateSettings& settings) {
    UpdaterOptions options = settings.options;
    options.identifier = app.identifier();
    for (const std::filesystem::path& installers : installer_folders_parents(options))
        remove_dead_installer_folders(installers);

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
