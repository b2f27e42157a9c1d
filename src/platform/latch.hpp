#pragma once
// A single-use countdown latch for tests and workers that hand off between threads.
//
// libstdc++ 12's std::latch waits on a pointer-sized counter through its proxy waiter, which can miss a
// wake-up and leave a waiter blocked for ever; this one is a plain mutex and condition variable.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ulvenard::platform {

class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : m_count(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void count_down(std::ptrdiff_t n = 1) {
        std::lock_guard lock(m_mutex);
        m_count -= n;
        if (m_count <= 0)
            m_opened.notify_all();
    }

    bool try_wait() const {
        std::lock_guard lock(m_mutex);
        return m_count <= 0;
    }

    void wait() const {
        std::unique_lock lock(m_mutex);
        m_opened.wait(lock, [&] { return m_count <= 0; });
    }

    void arrive_and_wait(std::ptrdiff_t n = 1) {
        count_down(n);
        wait();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_opened;
    std::ptrdiff_t m_count; // guarded by m_mutex
};

} // namespace ulvenard::platform
