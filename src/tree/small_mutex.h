#pragma once

#include <atomic>
#include <cstdint>

namespace kdtree {

/// A mutual-exclusion lock of four bytes for data that every node holds (a std::mutex takes
/// forty); waiters sleep on the word. Meets the standard's Lockable requirements.
class SmallMutex {
public:
    void lock() {
        for (;;) {
            std::uint32_t expected = 0;
            if (locked.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                return;
            }
            locked.wait(1, std::memory_order_relaxed);
        }
    }

    bool try_lock() {
        std::uint32_t expected = 0;
        return locked.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void unlock() {
        locked.store(0, std::memory_order_release);
        locked.notify_one();
    }

private:
    std::atomic<std::uint32_t> locked{0};
};

}  // namespace kdtree
