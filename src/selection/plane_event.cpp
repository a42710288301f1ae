#include "selection/plane_event.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <tbb/task_arena.h>
#include <thrust/iterator/counting_iterator.h>

#include "selection/parallel.h"

namespace kdtree {

namespace {

// Shorter runs are sorted as they are; from this many events on, they are dealt into buckets
// of about eight events first.
constexpr std::size_t bucketedFrom = std::size_t{1} << 8;
// Lists of at least this many events are dealt in chunks on the task pool.
constexpr std::size_t chunkedFrom = std::size_t{1} << 16;
// Lists of at least this many events are dealt into coarse buckets of about this many first.
constexpr std::size_t coarselyDealtFrom = std::size_t{1} << 16;
constexpr std::size_t eventsPerCoarseBucket = std::size_t{1} << 12;
// sortedEventsOf's buckets: a list made into buckets writes to every bucket's next slot as it
// goes, so fewer, larger buckets than a list dealt in cache.
constexpr std::size_t eventsPerMadeBucket = std::size_t{1} << 14;

// Buckets of neighbouring positions over [lo, hi]: a position's bucket is (x - lo) * scale
// rounded down, which never decreases as x grows (each step rounds monotonically); +0.0 and
// -0.0 share one. NaN positions go to an extra bucket after the others.
struct Buckets {
    double lo;
    double scale;
    std::size_t count;  // without the NaN bucket

    Buckets(double low, double high, std::size_t n)
        : lo(low), scale((static_cast<double>(n) - 1) / (high - low)), count(n) {}

    /// Whether every position falls in a bucket of its own order (false for one position or
    /// a range too wide to scale).
    bool usable() const { return std::isfinite(scale) && scale > 0; }

    std::size_t operator()(const PlaneEvent& e) const {
        const double x = e.coordinate();
        if (std::isnan(x)) return count;
        const double b = (x - lo) * scale;
        // Positions outside [lo, high] (sortedEventsOf's told range) go to the end buckets.
        if (!(b > 0)) return 0;
        return b >= static_cast<double>(count - 1) ? count - 1 : static_cast<std::size_t>(b);
    }
};

// The range of the positions of [first, first + n) (NaN skipped), in `chunks` chunks on the pool.
std::pair<double, double> positionRange(const PlaneEvent* first, std::size_t n, std::size_t chunks) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    std::vector<std::pair<double, double>> ranges(chunks, {lo, hi});
    const thrust::counting_iterator<std::size_t> firstChunk(0);
    parallelForEach(
        firstChunk, firstChunk + static_cast<std::ptrdiff_t>(chunks),
        [&](std::size_t chunk) {
            // NaN positions compare false and are skipped.
            double low = ranges[chunk].first, high = ranges[chunk].second;
            for (const PlaneEvent* e = first + n * chunk / chunks; e != first + n * (chunk + 1) / chunks; ++e) {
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
    return {lo, hi};
}

// How many events of each chunk of [data, data + n) fall in each bucket: chunk c's count of
// bucket b at [c * (bucketOf.count + 1) + b], the chunks counted on the pool.
std::vector<std::size_t> bucketCounts(const PlaneEvent* data, std::size_t n, std::size_t chunks, const Buckets& bucketOf) {
    const std::size_t width = bucketOf.count + 1;
    std::vector<std::size_t> counts(chunks * width, 0);
    const thrust::counting_iterator<std::size_t> firstChunk(0);
    parallelForEach(
        firstChunk, firstChunk + static_cast<std::ptrdiff_t>(chunks),
        [&](std::size_t chunk) {
            std::size_t* count = counts.data() + chunk * width;
            for (const PlaneEvent* e = data + n * chunk / chunks; e != data + n * (chunk + 1) / chunks; ++e) {
                ++count[bucketOf(*e)];
            }
        },
        2);
    return counts;
}

// An event as an unsigned 128-bit number that orders as SortLess orders events at numbers (not
// NaN): the position's bits, made to order as the numbers do (+0.0 and -0.0 alike), then the
// axis, the type and the object index, then the position's sign, which never decides (no two
// events of a list share axis, type and object). eventOf(keyOf(e)) is e, bit for bit.
using EventKey = unsigned __int128;
using EventKeys = std::vector<EventKey, UninitialisedAllocator<EventKey>>;

EventKey keyOf(const PlaneEvent& e) {
    const double x = e.coordinate();
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t sign = bits >> 63;
    const std::uint64_t magnitude = x == 0 ? 0 : bits;
    const std::uint64_t ordered = magnitude >> 63 ? ~magnitude : magnitude | (std::uint64_t{1} << 63);
    const std::uint64_t low = (std::uint64_t{static_cast<std::uint8_t>(e.orientation())} << 35) |
                              (std::uint64_t{static_cast<std::uint8_t>(e.type())} << 33) |
                              (std::uint64_t{e.objectIndex} << 1) | sign;
    return (EventKey{ordered} << 64) | low;
}

PlaneEvent eventOf(EventKey key) {
    const auto ordered = static_cast<std::uint64_t>(key >> 64);
    const auto low = static_cast<std::uint64_t>(key);
    std::uint64_t bits = ordered >> 63 ? ordered & ~(std::uint64_t{1} << 63) : ~ordered;
    if (bits == 0 && (low & 1) != 0) bits = std::uint64_t{1} << 63;
    return PlaneEvent(static_cast<PlaneEventType>((low >> 33) & 3),
                      Plane(std::bit_cast<double>(bits), static_cast<Direction>((low >> 35) & 3)),
                      static_cast<std::uint32_t>(low >> 1));
}

// Sorts a run of events on this thread: a long one dealt, as keys, into buckets of about eight
// events in `scratch`, each bucket sorted there by insertion, and written back as events (the
// NaN positions' bucket, last, sorted as events).
void sortRun(PlaneEvent* first, std::size_t n, EventKeys& scratch) {
    if (n >= bucketedFrom) {
        const auto [lo, hi] = positionRange(first, n, 1);
        const Buckets bucketOf(lo, hi, n / 8);
        if (hi > lo && bucketOf.usable()) {
            thread_local std::vector<std::size_t> next;
            next.assign(bucketOf.count + 2, 0);
            for (const PlaneEvent* e = first; e != first + n; ++e) ++next[bucketOf(*e) + 1];
            for (std::size_t b = 1; b < next.size(); ++b) next[b] += next[b - 1];
            const std::size_t numbers = next[bucketOf.count];
            // next[b] is where bucket b begins; dealing moves it to where bucket b + 1 does.
            if (scratch.size() < n) scratch.resize(n);
            EventKey* const keys = scratch.data();
            for (const PlaneEvent* e = first; e != first + n; ++e) keys[next[bucketOf(*e)]++] = keyOf(*e);
            // Buckets of a few events by insertion; a bucket of many (positions bunched
            // together) by std::sort, not in quadratic time.
            constexpr std::size_t insertedUpTo = 32;
            std::size_t begin = 0;
            for (std::size_t b = 0; b < bucketOf.count; ++b) {
                const std::size_t end = next[b];
                if (end - begin > insertedUpTo) {
                    std::sort(keys + begin, keys + end);
                } else {
                    for (std::size_t i = begin + 1; i < end; ++i) {
                        const EventKey key = keys[i];
                        std::size_t j = i;
                        for (; j > begin && key < keys[j - 1]; --j) keys[j] = keys[j - 1];
                        keys[j] = key;
                    }
                }
                begin = end;
            }
            for (std::size_t i = 0; i < n; ++i) first[i] = eventOf(keys[i]);
            std::sort(first + numbers, first + n, PlaneEvent::SortLess{});
            return;
        }
    }
    // Short, or too bunched for buckets: sorted as keys where no position is NaN.
    bool numbers = true;
    for (const PlaneEvent* e = first; e != first + n; ++e) numbers &= !std::isnan(e->coordinate());
    if (!numbers) {
        std::sort(first, first + n, PlaneEvent::SortLess{});
        return;
    }
    if (scratch.size() < n) scratch.resize(n);
    EventKey* const keys = scratch.data();
    for (std::size_t i = 0; i < n; ++i) keys[i] = keyOf(first[i]);
    std::sort(keys, keys + n);
    for (std::size_t i = 0; i < n; ++i) first[i] = eventOf(keys[i]);
}

// Each chunk's count of each bucket (chunk c's count of bucket b at [c * width + b]) becomes
// its first slot in that bucket, after the slots of the buckets before and of the chunks before
// it in the same bucket, so that every bucket gets its events in list order, however many chunks
// there are. Returns where each bucket begins, and where the last ends.
std::vector<std::size_t> slotsOfCounts(std::vector<std::size_t>& next, std::size_t chunks, std::size_t width) {
    std::vector<std::size_t> start(width + 1, 0);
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
    return start;
}

// Sorts the buckets [start[b], start[b + 1]) of `data`, each on its own, on the task pool.
void sortBuckets(PlaneEvent* data, const std::vector<std::size_t>& start) {
    const thrust::counting_iterator<std::size_t> firstBucket(0);
    parallelForEach(
        firstBucket, firstBucket + static_cast<std::ptrdiff_t>(start.size() - 1),
        [&](std::size_t b) {
            thread_local EventKeys scratch;
            sortRun(data + start[b], start[b + 1] - start[b], scratch);
            // A bucket far above the usual size (positions bunched together) leaves no large
            // list behind on the thread.
            if (scratch.size() > 16 * eventsPerCoarseBucket) EventKeys().swap(scratch);
        },
        1);
}

// A very long list sorted without a second copy of it: its events are permuted in place into
// a few hundred buckets (few enough that every bucket's next slot stays in cache), each of
// which is then sorted on its own, on the pool, with a scratch list of its size.
void sortInPlace(PlaneEventVector& events, std::size_t chunks, double lo, double hi) {
    const std::size_t n = events.size();
    PlaneEvent* data = events.data();
    constexpr std::size_t eventsPerBucket = std::size_t{1} << 15;
    const Buckets bucketOf(lo, hi, std::max<std::size_t>(2, n / eventsPerBucket));
    const std::size_t width = bucketOf.count + 1;
    const std::vector<std::size_t> counts = bucketCounts(data, n, chunks, bucketOf);
    // start[b] is where bucket b begins, next[b] its first slot not yet holding its own event.
    std::vector<std::size_t> start(width + 1, 0);
    for (std::size_t b = 0; b < width; ++b) {
        std::size_t size = 0;
        for (std::size_t chunk = 0; chunk < chunks; ++chunk) size += counts[chunk * width + b];
        start[b + 1] = start[b] + size;
    }
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    // Each event not yet in its bucket is swapped into its bucket's next slot, and the event
    // found there goes on the same way, until one belongs where the cycle began.
    for (std::size_t b = 0; b < width; ++b) {
        while (next[b] < start[b + 1]) {
            PlaneEvent e = data[next[b]];
            std::size_t to = bucketOf(e);
            while (to != b) {
                std::swap(e, data[next[to]++]);
                to = bucketOf(e);
            }
            data[next[b]++] = e;
        }
    }
    sortBuckets(data, start);
}

}  // namespace

void sortEvents(PlaneEventVector& events, std::size_t inPlaceFrom) {
    const std::size_t n = events.size();
    if (n < coarselyDealtFrom || detail::inlineLoops) {
        thread_local EventKeys scratch;
        sortRun(events.data(), n, scratch);
        if (scratch.size() > 16 * eventsPerCoarseBucket) EventKeys().swap(scratch);
        return;
    }
    // Long lists are taken in chunks on the task pool: their range, the count of each bucket,
    // and the dealing into the buckets.
    const std::size_t chunks =
        std::max<std::size_t>(1, std::min<std::size_t>(tbb::this_task_arena::max_concurrency(), n / chunkedFrom));
    const auto chunkBegin = [&](std::size_t chunk) { return events.data() + n * chunk / chunks; };
    const thrust::counting_iterator<std::size_t> firstChunk(0);
    const auto lastChunk = firstChunk + static_cast<std::ptrdiff_t>(chunks);
    const auto [lo, hi] = positionRange(events.data(), n, chunks);
    if (n >= inPlaceFrom) {
        if (!(hi > lo) || !Buckets(lo, hi, 2).usable()) {
            parallelSort(events.begin(), events.end(), PlaneEvent::SortLess{});
            return;
        }
        sortInPlace(events, chunks, lo, hi);
        return;
    }
    // Dealt into coarse buckets first, few enough that every bucket's next slot stays in cache
    // as they are dealt, which are then sorted each on its own (dealt again, finely, within the
    // cache). Dealt straight into buckets of about eight events, nearly every event's slot
    // missed the cache.
    const Buckets bucketOf(lo, hi, std::max<std::size_t>(2, n / eventsPerCoarseBucket));
    if (!(hi > lo) || !bucketOf.usable()) {
        parallelSort(events.begin(), events.end(), PlaneEvent::SortLess{});
        return;
    }
    // Each chunk counts its own events per bucket and deals them after those of the chunks
    // before it, so every bucket gets its events in list order, however many chunks there are.
    const std::size_t buckets = bucketOf.count;
    const std::size_t width = buckets + 1;
    std::vector<std::size_t> next = bucketCounts(events.data(), n, chunks, bucketOf);
    const std::vector<std::size_t> start = slotsOfCounts(next, chunks, width);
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
    sortBuckets(dealt.data(), start);
    events = std::move(dealt);
}

PlaneEventVector sortedEventsOf(std::size_t sources, const EventSource& make,
                                std::optional<std::pair<double, double>> positions) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::size_t chunks = std::max<std::size_t>(
        1, std::min<std::size_t>(2 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()), sources / 1024));
    const auto chunkBegin = [&](std::size_t chunk) { return sources * chunk / chunks; };
    const thrust::counting_iterator<std::size_t> firstChunk(0);
    const auto lastChunk = firstChunk + static_cast<std::ptrdiff_t>(chunks);
    // Each source's events, made on the stack.
    const auto madeBy = [&make](std::size_t source, PlaneEvent* out) {
        const std::size_t made = make(source, out);
        if (made > eventsPerSourceAtMost) throw std::logic_error("an event source made more events than it may");
        return made;
    };

    // The positions' range (NaN skipped), unless told.
    if (!positions) {
        std::vector<std::pair<double, double>> ranges(chunks, {inf, -inf});
        parallelForEach(
            firstChunk, lastChunk,
            [&](std::size_t chunk) {
                PlaneEvent made[eventsPerSourceAtMost];
                double low = inf;
                double high = -inf;
                for (std::size_t source = chunkBegin(chunk); source < chunkBegin(chunk + 1); ++source) {
                    const std::size_t k = madeBy(source, made);
                    for (std::size_t j = 0; j < k; ++j) {
                        const double x = made[j].coordinate();
                        low = x < low ? x : low;
                        high = x > high ? x : high;
                    }
                }
                ranges[chunk] = {low, high};
            },
            1);
        positions = std::pair<double, double>(inf, -inf);
        for (const auto& [low, high] : ranges) {
            positions->first = low < positions->first ? low : positions->first;
            positions->second = high > positions->second ? high : positions->second;
        }
    }
    const auto [lo, hi] = *positions;
    // About as many buckets as there are sources over the events a bucket should get: the
    // count of events is known only after the next pass.
    const Buckets bucketOf(lo, hi, std::max<std::size_t>(2, sources * eventsPerSourceAtMost / eventsPerMadeBucket));
    const bool bucketed = hi > lo && bucketOf.usable();
    // Each chunk's count of events per bucket (unbucketed: of its events); then where it writes
    // each bucket's events (or, unbucketed, its events in source order).
    const std::size_t width = bucketed ? bucketOf.count + 1 : 1;
    std::vector<std::size_t> next(chunks * width, 0);
    parallelForEach(
        firstChunk, lastChunk,
        [&](std::size_t chunk) {
            PlaneEvent made[eventsPerSourceAtMost];
            std::size_t* count = next.data() + chunk * width;
            for (std::size_t source = chunkBegin(chunk); source < chunkBegin(chunk + 1); ++source) {
                const std::size_t k = madeBy(source, made);
                for (std::size_t j = 0; j < k; ++j) ++count[bucketed ? bucketOf(made[j]) : 0];
            }
        },
        1);
    const std::vector<std::size_t> start = slotsOfCounts(next, chunks, width);
    const std::size_t total = start[width];
    // A chunk's slots in a bucket end where the next chunk's begin (the last chunk's, where the
    // bucket ends): a source that made more events than it did before is caught, not written
    // past them.
    const auto slotsEnd = [&](std::size_t chunk, std::size_t b) {
        return chunk + 1 < chunks ? next[(chunk + 1) * width + b] : start[b + 1];
    };
    std::vector<std::size_t> ends(chunks * width);
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        for (std::size_t b = 0; b < width; ++b) ends[chunk * width + b] = slotsEnd(chunk, b);
    }
    PlaneEventVector events(total);
    parallelForEach(
        firstChunk, lastChunk,
        [&](std::size_t chunk) {
            PlaneEvent made[eventsPerSourceAtMost];
            std::size_t* at = next.data() + chunk * width;
            const std::size_t* end = ends.data() + chunk * width;
            for (std::size_t source = chunkBegin(chunk); source < chunkBegin(chunk + 1); ++source) {
                const std::size_t k = madeBy(source, made);
                for (std::size_t j = 0; j < k; ++j) {
                    const std::size_t b = bucketed ? bucketOf(made[j]) : 0;
                    if (at[b] == end[b]) throw std::logic_error("an event source made other events than before");
                    events[at[b]++] = made[j];
                }
            }
        },
        1);
    if (next != ends) throw std::logic_error("an event source made other events than before");
    if (!bucketed) {
        sortEvents(events);
        return events;
    }
    sortBuckets(events.data(), start);
    return events;
}

}  // namespace kdtree
