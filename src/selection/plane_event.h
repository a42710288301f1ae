#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "geometry/plane.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kdtree {

/// What an event marks on its axis; the numbering is the sweep order at one position.
enum class PlaneEventType : std::int32_t { END = 0, PLANAR = 1, START = 2 };

/// Where one object's extent along one axis starts, ends or lies flat.
///
/// Held in 16 bytes (a root list holds six per triangle, so the record's size is the largest
/// share of a build's memory): the position, the object index, and the axis and the type in a
/// byte each. `plane()` and `type()` give them back as a Plane and a PlaneEventType.
struct PlaneEvent {
    std::uint32_t objectIndex;

    /// Uninitialised, so that lists sized ahead of being filled are not zeroed first
    /// (`PlaneEvent{}` is the zero event).
    PlaneEvent() = default;
    PlaneEvent(PlaneEventType t, const Plane& p, std::uint64_t index)
        : objectIndex(static_cast<std::uint32_t>(index)),
          axis(static_cast<std::uint8_t>(p.orientation)),
          kind(static_cast<std::uint8_t>(t)),
          position(p.axisCoordinate) {}

    Plane plane() const { return Plane(position, static_cast<Direction>(axis)); }
    PlaneEventType type() const { return static_cast<PlaneEventType>(kind); }
    /// plane().axisCoordinate and plane().orientation without making the Plane.
    double coordinate() const { return position; }
    Direction orientation() const { return static_cast<Direction>(axis); }

    /// The event order: position, then axis (X, Y, Z), then type (END, PLANAR, START).
    /// A NaN position comes neither before nor after any event.
    bool operator<(const PlaneEvent& other) const {
        if (position < other.position) return true;
        if (!(position == other.position)) return false;
        return tieBreak(other);
    }

    /// Same type, plane and object.
    bool operator==(const PlaneEvent& other) const {
        return kind == other.kind && plane() == other.plane() && objectIndex == other.objectIndex;
    }

    /// Event order made total for sorting: NaN positions after every number, equal to each other.
    struct TotalLess {
        bool operator()(const PlaneEvent& a, const PlaneEvent& b) const {
            const double x = a.position;
            const double y = b.position;
            if (x < y) return true;
            if (y < x) return false;
            // Equal, or at least one NaN: a number comes before a NaN.
            const bool xNaN = std::isnan(x);
            const bool yNaN = std::isnan(y);
            if (xNaN != yNaN) return yNaN;
            return a.tieBreak(b);
        }
    };

    /// TotalLess with events equal there ordered by object index: a strict order of a list's
    /// events, so that every sort by it gives the same list.
    struct SortLess {
        bool operator()(const PlaneEvent& a, const PlaneEvent& b) const {
            const TotalLess less;
            if (less(a, b)) return true;
            if (less(b, a)) return false;
            return a.objectIndex < b.objectIndex;
        }
    };

private:
    // Axis and type as unsigned bytes: an axis is 0 to 2 and a type 0 to 2, so comparing the
    // bytes compares the axes as unsigned numbers and the types as signed ones.
    std::uint8_t axis;
    std::uint8_t kind;
    double position;

    bool tieBreak(const PlaneEvent& other) const {
        if (axis != other.axis) return axis < other.axis;
        return kind < other.kind;
    }
};

static_assert(sizeof(PlaneEvent) == 16, "a plane event packs into 16 bytes");
static_assert(std::is_trivially_default_constructible_v<PlaneEvent>, "sized event lists are not zeroed");

/// std::allocator, except that an element made without a value is default-initialised: a list
/// sized ahead of being filled, each slot then written once, is not zeroed first (a root list of
/// a million triangles is 96 MB); and that long lists go on huge pages (see onHugePages).
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    /// Lists of at least `hugeFrom` bytes (the top of every build: a root list holds 96 bytes
    /// a triangle) are mapped on their own, on whole huge pages of `hugePage` bytes, which the
    /// system is asked to back as such (Linux's transparent huge pages, where they are on or on
    /// request): a list then takes one fault and one address-translation entry per 2 MB
    /// instead of per 4 KB, and its pages go back to the system as it goes, not to the heap.
    /// AddressSanitizer builds keep them on the heap, where their bounds are checked.
    static constexpr std::size_t hugePage = std::size_t{2} << 20;
    static constexpr std::size_t hugeFrom = std::size_t{4} << 20;

    /// Whether a list of `n` elements goes on huge pages (lists too long to round up do not).
    static bool onHugePages(std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
        return n >= hugeFrom / sizeof(T) && n <= (std::numeric_limits<std::size_t>::max() - 2 * hugePage) / sizeof(T);
#else
        (void)n;
        return false;
#endif
    }

    T* allocate(std::size_t n) {
        if (!onHugePages(n)) return std::allocator<T>::allocate(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        // Mapped a huge page longer than needed, then trimmed to a run of whole huge pages.
        const std::size_t bytes = hugePagesFor(n);
        void* mapped = mmap(nullptr, bytes + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + hugePage - 1) & ~(std::uintptr_t{hugePage} - 1);
        if (aligned > start) munmap(mapped, aligned - start);
        if (const std::size_t tail = start + hugePage - aligned; tail > 0) {
            munmap(reinterpret_cast<void*>(aligned + bytes), tail);
        }
        // A request the system refuses leaves the list on small pages.
        madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
        return reinterpret_cast<T*>(aligned);
#else
        return std::allocator<T>::allocate(n);
#endif
    }

    void deallocate(T* p, std::size_t n) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (onHugePages(n)) {
            munmap(p, hugePagesFor(n));
            return;
        }
#endif
        std::allocator<T>::deallocate(p, n);
    }

private:
    /// The bytes of the whole huge pages that hold `n` elements.
    static std::size_t hugePagesFor(std::size_t n) { return (n * sizeof(T) + hugePage - 1) / hugePage * hugePage; }
};

/// A list of events, kept in event order wherever it is node content or swept. Sizing it
/// (`PlaneEventVector(n)`, `resize`) leaves the new events unset: every slot must be written
/// before it is read.
using PlaneEventVector = std::vector<PlaneEvent, UninitialisedAllocator<PlaneEvent>>;

/// Lists of at least this many events (32 MB) are sorted in place.
inline constexpr std::size_t eventsSortedInPlaceFrom = std::size_t{1} << 21;

/// Sorts `events` by PlaneEvent::SortLess (so in event order) on the task pool. A long list is
/// first dealt into buckets of neighbouring positions (a position's bucket never decreases with
/// it), which are then sorted each on its own. Below `inPlaceFrom` events the buckets are a
/// second list; from it on, the events are permuted into coarser buckets in place, so that a
/// very long list is never held twice.
void sortEvents(PlaneEventVector& events, std::size_t inPlaceFrom = eventsSortedInPlaceFrom);

/// Writes the events of one source (an object) to `out` and returns how many; the same events
/// every time it is asked.
using EventSource = std::function<std::size_t(std::size_t source, PlaneEvent* out)>;

/// The most events one source may make.
inline constexpr std::size_t eventsPerSourceAtMost = 8;

/// The events of `sources` sources (`make`, at most eventsPerSourceAtMost each), in the order
/// sortEvents gives them. They go straight into buckets of neighbouring positions as they are
/// made, in passes over the sources on the task pool (the positions' range unless told, each
/// bucket's count, the events into their buckets), and the buckets are then sorted each on its
/// own: a long list is never held twice, and never permuted on one thread. Positions outside
/// `positions`, where told, go to the first or last bucket.
PlaneEventVector sortedEventsOf(std::size_t sources, const EventSource& make,
                                std::optional<std::pair<double, double>> positions = std::nullopt);

}  // namespace kdtree
