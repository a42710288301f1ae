#include "selection/plane_event.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <thrust/iterator/counting_iterator.h>

#include "selection/parallel.h"

namespace kdtree {

void sortEvents(PlaneEventVector& events) {
    // Shorter lists are sorted as they are.
    constexpr std::size_t bucketedFrom = std::size_t{1} << 16;
    const std::size_t n = events.size();
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    if (n >= bucketedFrom) {
        // NaN positions compare false and are skipped.
        for (const PlaneEvent& e : events) {
            lo = e.coordinate() < lo ? e.coordinate() : lo;
            hi = e.coordinate() > hi ? e.coordinate() : hi;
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
    std::vector<std::size_t> start(buckets + 2, 0);
    for (const PlaneEvent& e : events) ++start[bucketOf(e) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    PlaneEventVector dealt(n);
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (const PlaneEvent& e : events) dealt[next[bucketOf(e)]++] = e;
    }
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
