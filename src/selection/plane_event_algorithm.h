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

    /// Prices every distinct (axis, position) of the sorted `events` and offers it to `record`.
    static void sweepEvents(EventRecord& record, const std::shared_ptr<PlaneEventVector>& events,
                            DimensionCounters& counters);

    friend struct PlaneEventAlgorithmTestAccess;
};

}  // namespace kdtree
