#include "framework/testing.hpp"

#include <chrono>

namespace ulvenard::framework {

namespace {

// Not a timing under test: only a cap so that a lost reply fails its test instead of hanging the suite.
constexpr auto SAFETY_LIMIT = std::chrono::seconds(60);

} // namespace

// m_thread is declared last in the class, so the mutex, condition variable and queue exist before
// loop starts using them.
UiThread::UiThread() : m_thread([this] { loop(); }) {}

UiThread::~UiThread() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so the loop's wait predicate cannot miss it between checking and
        // sleeping.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

UiPoster UiThread::poster() {
    // The poster captures this, so it may only be called while this UiThread lives.
    return [this](std::function<void()> function) {
        // Notified under the lock: the poster is a worker thread, and the UiThread may go away as soon as
        // the lock is free again.
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(function));
        m_wake.notify_all();
    };
}

void UiThread::run(std::function<void()> function) {
    // Called from the UI thread itself, waiting on a posted function would never end, so the
    // function runs directly.
    if (is_current()) {
        function();
        return;
    }
    // These locals stay on this stack, and the wait at the end keeps them alive until the posted
    // function has set `done`.
    std::mutex done_mutex;
    std::condition_variable done_signal;
    bool done = false;
    poster()([&] {
        function();
        std::lock_guard lock(done_mutex);
        // Set under done_mutex so the waiting predicate reads a value that is fully written.
        done = true;
        done_signal.notify_all();
    });
    std::unique_lock lock(done_mutex);
    done_signal.wait(lock, [&] { return done; });
}

void UiThread::loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        // The queue is empty only when stopping, because the predicate above wakes for nothing
        // else; work still queued at shutdown runs before the loop ends.
        if (m_queue.empty())
            return;
        std::function<void()> next = std::move(m_queue.front());
        m_queue.pop_front();
        // Unlocked while the function runs, so that it, or another thread, can post without
        // waiting on this mutex.
        lock.unlock();
        next();
        // Destroys the function and its captures before relocking, so a destructor among them that
        // posts again does not wait on the mutex held here.
        next = nullptr;
        lock.lock();
    }
}

Emitter RecordingEmitter::emitter() {
    return [this](std::string_view name, const Json& payload) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(RecordedEvent{std::string(name), payload});
    };
}

std::vector<RecordedEvent> RecordingEmitter::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

ReplyRecorder::ReplyRecorder(const UiThread* ui) : m_shared(std::make_shared<Shared>()) {
    m_shared->ui = ui;
}

ReplyCallback ReplyRecorder::callback(std::string tag) {
    // The shared block is captured by value, so the callback keeps it alive after the recorder is
    // destroyed.
    return [shared = m_shared, tag = std::move(tag)](Reply reply) {
        // Checked before taking the lock; a recorder with no UiThread records every reply as off
        // the UI thread.
        bool on_ui = shared->ui != nullptr && shared->ui->is_current();
        std::lock_guard lock(shared->mutex);
        shared->replies.push_back(RecordedReply{tag, std::move(reply), on_ui});
        shared->arrived.notify_all();
    };
}

CommandCall ReplyRecorder::call(std::string name, Json args, std::string tag) {
    // An empty tag falls back to the command name.
    if (tag.empty())
        tag = name;
    return CommandCall(std::move(name), std::move(args), callback(std::move(tag)));
}

bool ReplyRecorder::wait_for(std::size_t count) const {
    std::unique_lock lock(m_shared->mutex);
    // Uses >=, so asking for fewer replies than have already arrived returns true at once.
    return m_shared->arrived.wait_for(lock, SAFETY_LIMIT, [&] { return m_shared->replies.size() >= count; });
}

std::vector<RecordedReply> ReplyRecorder::replies() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->replies;
}

RecordedReply ReplyRecorder::reply(const std::string& tag) const {
    std::lock_guard lock(m_shared->mutex);
    // Returns the first reply with this tag; later replies under the same tag are never returned
    // here.
    for (const RecordedReply& recorded : m_shared->replies)
        if (recorded.tag == tag)
            return recorded;
    // on_ui_thread is false for a tag that has no reply.
    return RecordedReply{tag, Reply{}, false};
}

std::size_t ReplyRecorder::count() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->replies.size();
}

} // namespace ulvenard::framework
