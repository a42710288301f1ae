#include "selection/plane_event.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/task_arena.h>
#include <thrust/iterator/counting_iterator.h>

#include "selection/parallel.h"

namespace kdtree {

void sortEvents(PlaneEventVector& events) {
    // Shorter lists are sorted as they are.
    constexpr std::size_t bucketedFrom = std::size_t{1} << 16;
    const std::size_t n = events.size();
    // Long lists are taken in chunks on the task pool: their range, the count of each bucket,
    // and the dealing into the buckets.
    const std::size_t chunks =
        n < bucketedFrom || detail::inlineLoops
            ? 1
            : std::max<std::size_t>(1, std::min<std::size_t>(tbb::this_task_arena::max_concurrency(), n / bucketedFrom));
    const auto chunkBegin = [&](std::size_t chunk) { return events.data() + n * chunk / chunks; };
    const thrust::counting_iterator<std::size_t> firstChunk(0);
    const auto lastChunk = firstChunk + static_cast<std::ptrdiff_t>(chunks);
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    if (n >= bucketedFrom) {
        std::vector<std::pair<double, double>> ranges(chunks, {lo, hi});
        parallelForEach(
            firstChunk, lastChunk,
            [&](std::size_t chunk) {
                // NaN positions compare false and are skipped.
                double low = ranges[chunk].first, high = ranges[chunk].second;
                for (const PlaneEvent* e = chunkBegin(chunk); e != chunkBegin(chunk + 1); ++e) {
                    low = e->coordinate() < low ? e->coordinate() : low;
                    high = e->coordinate() > high ? e->coordinate() : high;
                }
                ranges[chunk] = {low, high};
            },
            2);
        for (const auto& [low, high] : ranges) {
            lo = low < lo ? low : lo;
            hi = high > hi ? high : hi;
        }
    }
    const std::size_t buckets = n / 8;
    const double scale = (static_cast<double>(buckets) - 1) / (hi - lo);
    if (n < bucketedFrom || !(hi > lo) || !std::isfinite(scale)) {
        parallelSort(events.begin(), events.end(), PlaneEvent::SortLess{});
        return;
    }
    // A position's bucket: (x - lo) * scale rounded down, which never decreases as x grows
    // (each step rounds monotonically); +0.0 and -0.0 share one. NaN positions go last.
    const auto bucketOf = [&](const PlaneEvent& e) {
        const double x = e.coordinate();
        if (std::isnan(x)) return buckets;
        const double b = (x - lo) * scale;
        return b >= static_cast<double>(buckets - 1) ? buckets - 1 : static_cast<std::size_t>(b);
    };
    // Each chunk counts its own events per bucket and deals them after those of the chunks
    // before it, so every bucket gets its events in list order, however many chunks there are.
    const std::size_t width = buckets + 1;
    std::vector<std::size_t> next(chunks * width, 0);
    parallelForEach(
        firstChunk, lastChunk,
        [&](std::size_t chunk) {
            std::size_t* count = next.data() + chunk * width;
            for (const PlaneEvent* e = chunkBegin(chunk); e != chunkBegin(chunk + 1); ++e) ++count[bucketOf(*e)];
        },
        2);
    // Each chunk's count becomes its first slot in each bucket; `start` keeps where each
    // bucket begins.
    std::vector<std::size_t> start(buckets + 2, 0);
    std::size_t slot = 0;
    for (std::size_t b = 0; b < width; ++b) {
        start[b] = slot;
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            const std::size_t count = next[chunk * width + b];
            next[chunk * width + b] = slot;
            slot += count;
        }
    }
    start[width] = slot;
    PlaneEventVector dealt(n);
    parallelForEach(
        firstChunk, lastChunk,
        [&](std::size_t chunk) {
            std::size_t* at = next.data() + chunk * width;
            for (const PlaneEvent* e = chunkBegin(chunk); e != chunkBegin(chunk + 1); ++e) dealt[at[bucketOf(*e)]++] = *e;
        },
        2);
    std::vector<std::size_t>().swap(next);
    PlaneEventVector().swap(events);
    // The buckets sorted on the task pool, a run of them at a time.
    constexpr std::size_t bucketsPerRun = 4096;
    const std::size_t runs = (buckets + 1 + bucketsPerRun - 1) / bucketsPerRun;
    const thrust::counting_iterator<std::size_t> first(0);
    parallelForEach(
        first, first + static_cast<std::ptrdiff_t>(runs),
        [&](std::size_t run) {
            const std::size_t last = std::min(buckets + 1, (run + 1) * bucketsPerRun);
            for (std::size_t b = run * bucketsPerRun; b < last; ++b) {
                std::sort(dealt.begin() + static_cast<std::ptrdiff_t>(start[b]),
                          dealt.begin() + static_cast<std::ptrdiff_t>(start[b + 1]), PlaneEvent::SortLess{});
            }
        },
        2);
    events = std::move(dealt);
}

}  // namespace kdtree
