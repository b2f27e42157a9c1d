#pragma once
// Stand-ins for the window side in tests: a UI thread that runs posted functions in order, an emitter that
// records events, and a collector of replies that tests wait on without sleeping.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/call.hpp"

namespace ulvenard::framework {

// A thread that runs posted functions one at a time, in the order posted, like the window's main loop.
// Dropping it runs what is still queued, then joins.
class UiThread {
public:
    UiThread();
    ~UiThread();
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;

    UiPoster poster();
    bool is_current() const { return std::this_thread::get_id() == m_thread.get_id(); }
    // Runs `function` on the UI thread and waits for it.
    void run(std::function<void()> function);

private:
    void loop();

    std::mutex m_mutex; // guards m_queue and m_stopping
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::thread m_thread;
};

struct RecordedEvent {
    std::string name;
    Json payload;
};

// Thread-safe.
class RecordingEmitter {
public:
    Emitter emitter();
    std::vector<RecordedEvent> events() const;

private:
    mutable std::mutex m_mutex; // guards m_events
    std::vector<RecordedEvent> m_events;
};

struct RecordedReply {
    std::string tag;
    Reply reply;
    // Whether the reply arrived on the UiThread given to the recorder.
    bool on_ui_thread = false;
};

// Thread-safe. Each callback it hands out records its replies under a tag; the callbacks keep what they
// record into alive, so a reply that lands while the recorder goes away harms nothing.
class ReplyRecorder {
public:
    explicit ReplyRecorder(const UiThread* ui = nullptr);

    ReplyCallback callback(std::string tag);
    // A call whose replies are recorded under `tag` (the command name by default).
    CommandCall call(std::string name, Json args, std::string tag = {});

    // Waits until `count` replies have arrived; false when they have not within a generous safety limit
    // (a hung test fails instead of stalling the suite).
    bool wait_for(std::size_t count) const;
    std::vector<RecordedReply> replies() const;
    // The one reply recorded under `tag`; a failed reply with an empty value when there is none.
    RecordedReply reply(const std::string& tag) const;
    std::size_t count() const;

private:
    struct Shared {
        const UiThread* ui;
        std::mutex mutex; // guards replies
        std::condition_variable arrived;
        std::vector<RecordedReply> replies;
    };
    std::shared_ptr<Shared> m_shared;
};

} // namespace ulvenard::framework
