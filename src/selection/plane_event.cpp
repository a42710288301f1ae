#include "selection/plane_event.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <tbb/task_arena.h>
#include <thrust/iterator/counting_iterator.h>

#include "selection/parallel.h"

namespace kdtree {

namespace {

// Lists shorter than this are sorted as they are.
constexpr std::size_t bucketedFrom = std::size_t{1} << 16;

// The events of items [0, count), `make(item, out)` writing an item's events (at most
// maxEventsPerItem) to `out` and returning how many, sorted by PlaneEvent::SortLess, or an
// empty optional when they are too few or their positions too alike to be dealt into buckets.
// The items are taken in chunks on the task pool, three times: for the range of the positions,
// for the number of events in each bucket, and to deal each event into its bucket (each chunk
// after the chunks before it). The buckets are then sorted each on its own.
template <class Make>
std::optional<PlaneEventVector> bucketSorted(std::size_t count, const Make& make) {
    const std::size_t chunks =
        detail::inlineLoops ? 1
                            : std::max<std::size_t>(1, std::min<std::size_t>(tbb::this_task_arena::max_concurrency(),
                                                                             count / (bucketedFrom / maxEventsPerItem) + 1));
    const auto chunkBegin = [&](std::size_t chunk) { return count * chunk / chunks; };
    const thrust::counting_iterator<std::size_t> firstChunk(0);
    const auto lastChunk = firstChunk + static_cast<std::ptrdiff_t>(chunks);
    // Calls `visit(event)` for every event of the chunk's items.
    const auto forEachEvent = [&](std::size_t chunk, const auto& visit) {
        PlaneEvent made[maxEventsPerItem];
        for (std::size_t item = chunkBegin(chunk); item < chunkBegin(chunk + 1); ++item) {
            const unsigned k = make(item, made);
            for (unsigned j = 0; j < k; ++j) visit(made[j]);
        }
    };
    struct Range {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        std::size_t events = 0;
    };
    std::vector<Range> ranges(chunks);
    parallelForEach(
        firstChunk, lastChunk,
        [&](std::size_t chunk) {
            Range r;
            forEachEvent(chunk, [&](const PlaneEvent& e) {
                // NaN positions compare false and are skipped.
                r.lo = e.coordinate() < r.lo ? e.coordinate() : r.lo;
                r.hi = e.coordinate() > r.hi ? e.coordinate() : r.hi;
                ++r.events;
            });
            ranges[chunk] = r;
        },
        2);
    Range all;
    for (const Range& r : ranges) {
        all.lo = r.lo < all.lo ? r.lo : all.lo;
        all.hi = r.hi > all.hi ? r.hi : all.hi;
        all.events += r.events;
    }
    const std::size_t n = all.events;
    const std::size_t buckets = n / 8;
    const double lo = all.lo;
    const double scale = (static_cast<double>(buckets) - 1) / (all.hi - lo);
    if (n < bucketedFrom || !(all.hi > lo) || !std::isfinite(scale)) return std::nullopt;
    // A position's bucket: (x - lo) * scale rounded down, which never decreases as x grows
    // (each step rounds monotonically); +0.0 and -0.0 share one. NaN positions go last.
    const auto bucketOf = [&](const PlaneEvent& e) {
        const double x = e.coordinate();
        if (std::isnan(x)) return buckets;
        const double b = (x - lo) * scale;
        return b >= static_cast<double>(buckets - 1) ? buckets - 1 : static_cast<std::size_t>(b);
    };
    const std::size_t width = buckets + 1;
    std::vector<std::size_t> next(chunks * width, 0);
    parallelForEach(
        firstChunk, lastChunk,
        [&](std::size_t chunk) {
            std::size_t* tally = next.data() + chunk * width;
            forEachEvent(chunk, [&](const PlaneEvent& e) { ++tally[bucketOf(e)]; });
        },
        2);
    // Each chunk's count becomes its first slot in each bucket; `start` keeps where each
    // bucket begins.
    std::vector<std::size_t> start(buckets + 2, 0);
    std::size_t slot = 0;
    for (std::size_t b = 0; b < width; ++b) {
        start[b] = slot;
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
            const std::size_t tally = next[chunk * width + b];
            next[chunk * width + b] = slot;
            slot += tally;
        }
    }
    start[width] = slot;
    PlaneEventVector dealt(n);
    parallelForEach(
        firstChunk, lastChunk,
        [&](std::size_t chunk) {
            std::size_t* at = next.data() + chunk * width;
            forEachEvent(chunk, [&](const PlaneEvent& e) { dealt[at[bucketOf(e)]++] = e; });
        },
        2);
    std::vector<std::size_t>().swap(next);
    // The buckets sorted on the task pool, a run of them at a time.
    constexpr std::size_t bucketsPerRun = 4096;
    const std::size_t runs = (width + bucketsPerRun - 1) / bucketsPerRun;
    const thrust::counting_iterator<std::size_t> first(0);
    parallelForEach(
        first, first + static_cast<std::ptrdiff_t>(runs),
        [&](std::size_t run) {
            const std::size_t last = std::min(width, (run + 1) * bucketsPerRun);
            for (std::size_t b = run * bucketsPerRun; b < last; ++b) {
                std::sort(dealt.begin() + static_cast<std::ptrdiff_t>(start[b]),
                          dealt.begin() + static_cast<std::ptrdiff_t>(start[b + 1]), PlaneEvent::SortLess{});
            }
        },
        2);
    return dealt;
}

}  // namespace

void sortEvents(PlaneEventVector& events) {
    std::optional<PlaneEventVector> sorted;
    if (events.size() >= bucketedFrom) {
        sorted = bucketSorted(events.size(), [&](std::size_t i, PlaneEvent* out) {
            *out = events[i];
            return 1u;
        });
    }
    if (sorted) {
        events = std::move(*sorted);
    } else {
        parallelSort(events.begin(), events.end(), PlaneEvent::SortLess{});
    }
}

PlaneEventVector sortedEvents(const EventSource& source) {
    const std::size_t count = source.count();
    const auto make = [&](std::size_t item, PlaneEvent* out) { return source.make(item, out); };
    if (count * maxEventsPerItem >= bucketedFrom) {
        if (std::optional<PlaneEventVector> sorted = bucketSorted(count, make)) return std::move(*sorted);
    }
    // Few events, or positions too alike for buckets: made into a list (each item into slots of
    // its own, the unused ones dropped) and sorted as it is.
    constexpr std::uint32_t unused = std::numeric_limits<std::uint32_t>::max();
    PlaneEventVector events(count * maxEventsPerItem);
    const thrust::counting_iterator<std::size_t> first(0);
    parallelForEach(first, first + static_cast<std::ptrdiff_t>(count), [&](std::size_t item) {
        PlaneEvent* out = events.data() + maxEventsPerItem * item;
        const unsigned k = make(item, out);
        for (unsigned j = k; j < maxEventsPerItem; ++j) out[j] = PlaneEvent(PlaneEventType::PLANAR, Plane(0.0, Direction::X), unused);
    });
    events.erase(std::remove_if(events.begin(), events.end(), [](const PlaneEvent& e) { return e.objectIndex == unused; }),
                 events.end());
    events.shrink_to_fit();
    parallelSort(events.begin(), events.end(), PlaneEvent::SortLess{});
    return events;
}

}  // namespace kdtree
