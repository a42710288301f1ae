#pragma once

#include <atomic>
#include <mutex>

#include <tbb/task_arena.h>

namespace kdtree {

/// Runs a construction once: the first caller runs it, callers arriving meanwhile wait for it,
/// later callers return at once. A construction that throws leaves the flag unset, so the next
/// call tries again.
///
/// The construction runs in an isolated region of the task pool: while it waits for its own
/// parallel loops, its thread takes no unrelated work (such as another ray of a batch that
/// needs this very node), so a thread never waits on itself.
class OnceFlag {
public:
    template <class Construction>
    void call(Construction&& construction) {
        if (done.load(std::memory_order_acquire)) return;
        const std::lock_guard guard(mutex);
        if (done.load(std::memory_order_relaxed)) return;
        tbb::this_task_arena::isolate([&] { construction(); });
        done.store(true, std::memory_order_release);
    }

    bool isDone() const { return done.load(std::memory_order_acquire); }

private:
    std::atomic<bool> done{false};
    std::mutex mutex;
};

}  // namespace kdtree
