#include "framework/runtime.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "framework/errors.hpp"

namespace ulvenard::framework {

struct Runtime::Shared {
    UiPoster post_to_ui;
    mutable std::mutex mutex; // guards running and next_task
    mutable std::condition_variable idle;
    std::size_t running = 0;
    std::uint64_t next_task = 1;

    void finish() {
        std::lock_guard lock(mutex);
        if (--running == 0)
            idle.notify_all();
    }
};

namespace {

Reply run_work(std::uint64_t task, CommandWork& work) {
    try {
        Result<Json> result = work();
        if (!result)
            return Reply::error(std::move(result.error()));
        return Reply::success(std::move(*result));
    } catch (const std::exception& fault) {
        return Reply::error(task_failed_error(task, fault.what()));
    } catch (...) {
        return Reply::error(task_failed_error(task, std::nullopt));
    }
}

} // namespace

Runtime::Runtime(UiPoster post_to_ui) : m_shared(std::make_shared<Shared>()) {
    m_shared->post_to_ui = std::move(post_to_ui);
}

Runtime::~Runtime() = default;

void Runtime::spawn(CommandCall call, CommandWork work) {
    std::shared_ptr<Shared> shared = m_shared;
    std::uint64_t task = 0;
    {
        std::lock_guard lock(shared->mutex);
        task = shared->next_task++;
        ++shared->running;
    }
    // Shared with the thread so that the call can still be answered here when no thread starts.
    auto pending = std::make_shared<CommandCall>(std::move(call));
    try {
        std::thread([shared, task, pending, work = std::move(work)]() mutable {
            Reply reply = run_work(task, work);
            // The work's captures (handles, arguments) go before the answer does, and the call goes with the
            // answer: should the UI side drop it unrun, the drop answers there and not on this thread.
            work = nullptr;
            shared->post_to_ui([pending = std::move(pending), reply = std::move(reply)]() mutable {
                pending->answer(std::move(reply));
            });
            shared->finish();
        }).detach();
    } catch (const std::system_error& fault) {
        shared->finish();
        pending->reject(task_failed_error(task, fault.what()));
    }
}

void Runtime::post_to_ui(std::function<void()> function) const {
    m_shared->post_to_ui(std::move(function));
}

std::size_t Runtime::running() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->running;
}

void Runtime::wait_idle() const {
    std::unique_lock lock(m_shared->mutex);
    m_shared->idle.wait(lock, [&] { return m_shared->running == 0; });
}

} // namespace ulvenard::framework
