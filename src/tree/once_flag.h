#pragma once

#include <atomic>
#include <cstdint>

#include <tbb/task_arena.h>

namespace kdtree {

/// Runs a construction once: the first caller runs it, callers arriving meanwhile wait for it,
/// later callers return at once. A construction that throws leaves the flag unset, so the next
/// call tries again.
///
/// The construction runs in an isolated region of the task pool: while it waits for its own
/// parallel loops, its thread takes no unrelated work (such as another ray of a batch that
/// needs this very node), so a thread never waits on itself.
///
/// Four bytes: every node of a tree holds one or two, so the flag is an atomic word that
/// waiters sleep on, not a mutex.
class OnceFlag {
public:
    template <class Construction>
    void call(Construction&& construction) {
        std::uint32_t seen = state.load(std::memory_order_acquire);
        for (;;) {
            if (seen == done) return;
            if (seen == unset) {
                if (state.compare_exchange_weak(seen, running, std::memory_order_acquire)) break;
                continue;
            }
            state.wait(running, std::memory_order_acquire);
            seen = state.load(std::memory_order_acquire);
        }
        try {
            tbb::this_task_arena::isolate([&] { construction(); });
        } catch (...) {
            finish(unset);
            throw;
        }
        finish(done);
    }

    bool isDone() const { return state.load(std::memory_order_acquire) == done; }

private:
    static constexpr std::uint32_t unset = 0;
    static constexpr std::uint32_t running = 1;
    static constexpr std::uint32_t done = 2;

    void finish(std::uint32_t outcome) {
        state.store(outcome, std::memory_order_release);
        state.notify_all();
    }

    std::atomic<std::uint32_t> state{unset};
};

}  // namespace kdtree
