#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "selection/plane_selection_algorithm.h"

namespace kdtree {

/// Objects reaching the left side of the current plane, the right side, and lying in it.
struct SideCounts {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    std::uint64_t planar = 0;
};

/// One SideCounts per examined axis; axis d uses record d mod count.
class DimensionCounters {
public:
    /// `count` copies of `initial`; throws std::invalid_argument for a count of 0.
    DimensionCounters(unsigned count, const SideCounts& initial);

    SideCounts& operator[](Direction d) { return records[static_cast<std::size_t>(d) % records.size()]; }

private:
    std::vector<SideCounts> records;
};

/// Base of the sweep-based selectors: event generation and the sweep.
class PlaneEventAlgorithm : public PlaneSelectionAlgorithm {
public:
    /// The search record of the sweep-based selectors.
    using EventRecord = OptimalPlane<std::shared_ptr<PlaneEventVector>>;

protected:
    /// The sorted events of the node's objects on the axes `axes` (a copy of the node's
    /// events when it already holds some).
    static PlaneEventVector generatePlaneEventsFromGeometry(const SplitParam& param, std::vector<Direction> axes);

    /// The bounds of the parts of the node's objects (a Geometry node) inside its cell, in list
    /// order: each object clipped once, for as many event lists as are then made from them.
    static std::vector<Box> clippedObjectBounds(const SplitParam& param);

    /// generatePlaneEventsFromGeometry for a Geometry node from its objects' `bounds`
    /// (clippedObjectBounds): the same sorted events.
    static PlaneEventVector generatePlaneEvents(const SplitParam& param, const std::vector<Box>& bounds,
                                                const std::vector<Direction>& axes);

    /// Prices every distinct (axis, position) of the sorted `events` and offers it to `record`.
    static void sweepEvents(EventRecord& record, const std::shared_ptr<PlaneEventVector>& events,
                            DimensionCounters& counters);

    /// The sweep itself: calls `price(plane, counts)` once per distinct (axis, position) of the
    /// sorted `events`, in list order, with the counts of that plane's axis.
    template <class Price>
    static void sweep(const PlaneEventVector& events, DimensionCounters& counters, Price&& price) {
        const PlaneEvent* e = events.data();
        const std::size_t n = events.size();
        // Each axis's counts, looked up once.
        SideCounts* const axisCounts[3] = {&counters[Direction::X], &counters[Direction::Y], &counters[Direction::Z]};
        std::size_t i = 0;
        while (i < n) {
            const Plane p = e[i].plane();
            // A group: the ENDs, then the PLANARs, then the STARTs on p that follow (the first
            // event always belongs to its own group, even at a NaN position), which is a run of
            // events on p whose types do not decrease. Counted by type without a branch.
            std::uint64_t count[4] = {0, 0, 0, 0};
            auto type = static_cast<unsigned>(e[i].type()) & 3;
            ++count[type];
            for (++i; i < n; ++i) {
                const auto next = static_cast<unsigned>(e[i].type()) & 3;
                if (next < type || !(e[i].plane() == p)) break;
                type = next;
                ++count[type];
            }
            const std::uint64_t ending = count[static_cast<unsigned>(PlaneEventType::END)];
            const std::uint64_t planar = count[static_cast<unsigned>(PlaneEventType::PLANAR)];
            const std::uint64_t starting = count[static_cast<unsigned>(PlaneEventType::START)];

            SideCounts& counts = *axisCounts[axisIndex(p.orientation)];
            counts.planar = planar;
            counts.right -= planar + ending;
            price(p, static_cast<const SideCounts&>(counts));
            counts.left += planar + starting;
            counts.planar = 0;
        }
    }

    friend struct PlaneEventAlgorithmTestAccess;
};

}  // namespace kdtree
