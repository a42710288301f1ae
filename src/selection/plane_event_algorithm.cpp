#include "selection/plane_event_algorithm.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "selection/clipping.h"
#include "selection/described_cell_pricer.h"
#include "selection/parallel.h"
#include "selection/split_policy.h"

namespace kdtree {

DimensionCounters::DimensionCounters(unsigned count, const SideCounts& initial) {
    if (count == 0) throw std::invalid_argument("Dimension count must be greater than zero");
    records.assign(count, initial);
}

namespace {

// Lists long enough to be sorted in place are made into buckets as they are made instead
// (sortedEventsOf), which holds them once as well, without the permutation's pass on one
// thread. Shorter ones are made in order and dealt into a second list: the objects' bounds,
// found once instead of twice, cost more than the deal (Lucy's root list of 600,000 events
// took 0.025 s to make and sort against 0.029 s).
constexpr std::size_t eventsMadeIntoBucketsFrom = eventsSortedInPlaceFrom;

// The sorted events of `geometry`'s objects on `axes`, with `boundsAt(i)` the clipped bounds of
// the object at position i. Each object writes its events into slots of its own (two per axis),
// so the loop needs no lock; a flat axis leaves its second slot unused, and the unused slots are
// dropped after.
template <class BoundsAt>
PlaneEventVector eventsOf(const Geometry& geometry, const std::vector<Direction>& axes, const BoundsAt& boundsAt,
                          const Box& cell) {
    const std::size_t slots = 2 * axes.size();
    // A long list is made straight into buckets over the cell's range and sorted there.
    if (geometry.size() * slots >= eventsMadeIntoBucketsFrom && slots <= eventsPerSourceAtMost) {
        std::pair<double, double> range(std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity());
        for (Direction d : axes) {
            const auto i = static_cast<std::size_t>(d);
            range.first = std::min(range.first, cell.minPoint[i]);
            range.second = std::max(range.second, cell.maxPoint[i]);
        }
        return sortedEventsOf(geometry.size(), [&](std::size_t position, PlaneEvent* out) {
            const Box bounds = boundsAt(position);
            const std::uint64_t index = geometry[position];
            PlaneEvent* const first = out;
            for (Direction d : axes) {
                const auto i = static_cast<std::size_t>(d);
                if (bounds.minPoint[i] == bounds.maxPoint[i]) {
                    *out++ = PlaneEvent(PlaneEventType::PLANAR, Plane(bounds.minPoint[i], d), index);
                } else {
                    *out++ = PlaneEvent(PlaneEventType::START, Plane(bounds.minPoint[i], d), index);
                    *out++ = PlaneEvent(PlaneEventType::END, Plane(bounds.maxPoint[i], d), index);
                }
            }
            return static_cast<std::size_t>(out - first);
        }, range);
    }
    constexpr std::uint32_t unused = std::numeric_limits<std::uint32_t>::max();
    PlaneEventVector events(geometry.size() * slots);
    parallelForEach(geometry.begin(), geometry.end(), [&](const std::uint64_t& index) {
        const auto position = static_cast<std::size_t>(&index - geometry.data());
        const Box bounds = boundsAt(position);
        PlaneEvent* out = events.data() + slots * position;
        for (Direction d : axes) {
            const auto i = static_cast<std::size_t>(d);
            if (bounds.minPoint[i] == bounds.maxPoint[i]) {
                *out++ = PlaneEvent(PlaneEventType::PLANAR, Plane(bounds.minPoint[i], d), index);
                *out++ = PlaneEvent(PlaneEventType::PLANAR, Plane(0.0, d), unused);
            } else {
                *out++ = PlaneEvent(PlaneEventType::START, Plane(bounds.minPoint[i], d), index);
                *out++ = PlaneEvent(PlaneEventType::END, Plane(bounds.maxPoint[i], d), index);
            }
        }
    });
    events.erase(std::remove_if(events.begin(), events.end(), [](const PlaneEvent& e) { return e.objectIndex == unused; }),
                 events.end());
    events.shrink_to_fit();
    sortEvents(events);
    return events;
}

}  // namespace

PlaneEventVector PlaneEventAlgorithm::generatePlaneEventsFromGeometry(const SplitParam& param,
                                                                      std::vector<Direction> axes) {
    if (const auto* events = std::get_if<PlaneEventVector>(&param.nodeGeometry)) return *events;
    const Geometry& geometry = std::get<Geometry>(param.nodeGeometry);
    const std::vector<GeometryObject>& objects = *param.geometryObjects;
    return eventsOf(
        geometry, axes, [&](std::size_t i) { return clippedBounds(param.voxel, objects[geometry[i]]); }, param.voxel);
}

std::vector<Box> PlaneEventAlgorithm::clippedObjectBounds(const SplitParam& param) {
    const Geometry& geometry = std::get<Geometry>(param.nodeGeometry);
    const std::vector<GeometryObject>& objects = *param.geometryObjects;
    const std::size_t n = geometry.size();
    std::vector<Box> bounds(n);
    clipEachAskingAhead(objects, n, 128, [&geometry](std::size_t i) { return geometry[i]; },
                        [&](std::size_t i) { bounds[i] = clippedBounds(param.voxel, objects[geometry[i]]); });
    return bounds;
}

PlaneEventVector PlaneEventAlgorithm::generatePlaneEvents(const SplitParam& param, const std::vector<Box>& bounds,
                                                          const std::vector<Direction>& axes) {
    return eventsOf(
        std::get<Geometry>(param.nodeGeometry), axes, [&](std::size_t i) { return bounds[i]; }, param.voxel);
}

void PlaneEventAlgorithm::sweepEvents(EventRecord& record, const std::shared_ptr<PlaneEventVector>& events,
                                      DimensionCounters& counters) {
    const SplitParam& param = *record.splitParam;
    // One sweep runs on one thread, so its candidates are folded here by offerPlane's own rule,
    // starting from the record as it stands, and only the sweep's winner is offered: the same
    // record results as from offering every candidate, without a lock per candidate.
    // Held in scalars of their own, which stay in registers: a record written whole and read
    // back in parts stalls every plane that improves on it.
    double bestCost;
    double bestCoordinate;
    Direction bestOrientation;
    bool bestPlanarLeft;
    bool found = false;
    {
        std::shared_lock shared(record.lock);
        bestCost = record.cost;
        bestCoordinate = record.plane.axisCoordinate;
        bestOrientation = record.plane.orientation;
        bestPlanarLeft = record.planarLeft;
    }
    const auto keep = [&](const Plane& plane, const std::pair<double, bool>& priced) {
        const double cost = priced.first;
        if (cost < bestCost || (cost == bestCost && plane.axisCoordinate <= bestCoordinate)) {
            bestCost = cost;
            bestCoordinate = plane.axisCoordinate;
            bestOrientation = plane.orientation;
            bestPlanarLeft = priced.second;
            found = true;
        }
    };
    // Each plane priced by a pricer of the cell (its part of the cost found once): planes that
    // surely cost more than the best so far are not priced.
    const auto sweepPricedBy = [&](const auto& price) {
        sweep(*events, counters, [&](const Plane& plane, const SideCounts& counts) {
            if (price.exceeds(plane, counts.left, counts.right, counts.planar, bestCost)) return;
            keep(plane, price(plane, counts.left, counts.right, counts.planar));
        });
    };
    if (param.policy) {
        // Tight trees' own cost model.
        sweepPricedBy(SplitPolicy::CellPricer(*param.policy, param.voxel));
    } else {
        // The described model's costs, bit for bit.
        sweepPricedBy(DescribedCellPricer(param.voxel));
    }
    if (found) offerPlane(record, Plane(bestCoordinate, bestOrientation), bestCost, bestPlanarLeft, events);
}

}  // namespace kdtree
