#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <thrust/iterator/transform_iterator.h>

#include "geometry/geometry_object.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace kdtree {

namespace detail {
// The pool's own synchronisation lives in libtbb, which ThreadSanitizer does not see; these
// mark the hand-over into and out of a loop's tasks for it. They cost nothing elsewhere.
#if defined(__SANITIZE_THREAD__)
inline void handOver(void* address) { __tsan_release(address); }
inline void takeOver(void* address) { __tsan_acquire(address); }
#else
inline void handOver(void*) {}
inline void takeOver(void*) {}
#endif
}  // namespace detail

/// Ranges shorter than this run inline on the calling thread: handing them to the pool costs
/// more than the work. bench/bench_parallel_cutoff measures the break-even points: about 64
/// elements for a clip-and-bound body (the selectors' loops), 1,000 to 4,000 for a ray test.
inline constexpr std::ptrdiff_t parallelCutoff = 64;
/// The cut-off for loops whose body is a single ray test (the leaf query).
inline constexpr std::ptrdiff_t rayTestParallelCutoff = 2048;

/// The cut-off for a loop over rays: each element is a whole query.
inline constexpr std::ptrdiff_t batchParallelCutoff = 4;

namespace detail {
/// Set on threads that run one element of an outer parallel loop.
inline thread_local bool inlineLoops = false;
/// Set on threads that run one ray of a batch: their leaves test objects inline.
inline thread_local bool inlineRayTests = false;

template <bool* (*flag)()>
class FlagScope {
public:
    FlagScope() : previous(*flag()) { *flag() = true; }
    ~FlagScope() { *flag() = previous; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool previous;
};
inline bool* inlineLoopsFlag() { return &inlineLoops; }
inline bool* inlineRayTestsFlag() { return &inlineRayTests; }
}  // namespace detail

/// Runs every loop of this thread inline while alive (for callers that are already spread
/// over the pool, so that inner loops do not oversubscribe it).
using InlineLoopsScope = detail::FlagScope<detail::inlineLoopsFlag>;

/// Runs the leaves' ray-test loops of this thread inline while alive (one ray of a batch);
/// the loops of node building still use the pool.
using InlineRayTestsScope = detail::FlagScope<detail::inlineRayTestsFlag>;

/// The cut-off of a leaf's ray-test loop on this thread.
inline std::ptrdiff_t rayTestCutoff() {
    return detail::inlineRayTests ? std::numeric_limits<std::ptrdiff_t>::max() : rayTestParallelCutoff;
}

/// Calls `body` once for every element of [begin, end) on the task pool (grain size 1,
/// automatic partitioning, a task group of its own) and returns when all calls are done.
/// The first error a call raises cancels the rest and is raised again here. Ranges shorter
/// than `cutoff` run inline on the calling thread.
template <class RandomIt, class Body>
void parallelForEach(RandomIt begin, RandomIt end, Body&& body, std::ptrdiff_t cutoff = parallelCutoff) {
    const std::ptrdiff_t n = end - begin;
    if (n <= 0) return;
    if (n < cutoff || detail::inlineLoops) {
        for (std::ptrdiff_t i = 0; i < n; ++i) body(begin[i]);
        return;
    }
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer builds hand the loop out as chunks of a task group. A parallel loop's last
    // write, the count each of its tasks takes down as it ends, lies in a frame of oneTBB's below
    // this one, and the wait that reads it runs inside libtbb, which the runtime does not see: the
    // write stays unordered with this thread's next frames at the same addresses. A task group's
    // count is read once more by its destructor, in code the runtime sees, which orders them.
    {
        tbb::task_group tasks;
        const std::ptrdiff_t chunks =
            std::min<std::ptrdiff_t>(n, static_cast<std::ptrdiff_t>(tbb::this_task_arena::max_concurrency()));
        detail::handOver(&tasks);
        for (std::ptrdiff_t c = 0; c < chunks; ++c) {
            tasks.run([&, c] {
                detail::takeOver(&tasks);
                for (std::ptrdiff_t i = n * c / chunks; i < n * (c + 1) / chunks; ++i) body(begin[i]);
                detail::handOver(&tasks);
            });
        }
        tasks.wait();
        detail::takeOver(&tasks);
    }
#else
    tbb::task_group_context group;
    detail::handOver(&group);
    tbb::parallel_for(
        tbb::blocked_range<std::ptrdiff_t>(0, n, 1),
        [&](const tbb::blocked_range<std::ptrdiff_t>& chunk) {
            detail::takeOver(&group);
            for (std::ptrdiff_t i = chunk.begin(); i != chunk.end(); ++i) body(begin[i]);
            detail::handOver(&group);
        },
        tbb::auto_partitioner(), group);
    detail::takeOver(&group);
#endif
}

/// Sorts [begin, end) by `less` on the task pool (sequentially in ThreadSanitizer builds,
/// where the pool's hand-over of the elements cannot be seen).
template <class RandomIt, class Less>
void parallelSort(RandomIt begin, RandomIt end, const Less& less) {
#if defined(__SANITIZE_THREAD__)
    std::sort(begin, end, less);
#else
    tbb::parallel_sort(begin, end, less);
#endif
}

/// An object index with a fresh copy of that object's vertices.
using ObjectVertices = std::pair<std::uint64_t, std::vector<Point>>;

/// Maps an object index to its ObjectVertices.
struct ObjectVerticesOf {
    const std::vector<GeometryObject>* objects;
    ObjectVertices operator()(std::uint64_t index) const { return {index, (*objects)[index].vertices()}; }
};

/// Presents the object indices [first, last) as ObjectVertices, computed when read.
template <class IndexIt>
auto transformIterator(IndexIt first, IndexIt last, const std::vector<GeometryObject>& objects) {
    const ObjectVerticesOf fn{&objects};
    return std::make_pair(thrust::make_transform_iterator(first, fn), thrust::make_transform_iterator(last, fn));
}

}  // namespace kdtree
