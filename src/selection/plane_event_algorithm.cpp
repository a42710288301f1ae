#include "selection/plane_event_algorithm.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "selection/clipping.h"
#include "selection/parallel.h"

namespace kdtree {

DimensionCounters::DimensionCounters(unsigned count, const SideCounts& initial) {
    if (count == 0) throw std::invalid_argument("Dimension count must be greater than zero");
    records.assign(count, initial);
}

PlaneEventVector PlaneEventAlgorithm::generatePlaneEventsFromGeometry(const SplitParam& param,
                                                                      std::vector<Direction> axes) {
    if (const auto* events = std::get_if<PlaneEventVector>(&param.nodeGeometry)) return *events;
    const Geometry& geometry = std::get<Geometry>(param.nodeGeometry);
    PlaneEventVector events;
    events.reserve(geometry.size() * axes.size() * 2);
    std::mutex eventsMutex;
    const auto [begin, end] = transformIterator(geometry.begin(), geometry.end(), *param.geometryObjects);
    parallelForEach(begin, end, [&](const ObjectVertices& object) {
        const Box bounds = clippedBounds(param.voxel, object.second);
        const std::lock_guard guard(eventsMutex);
        for (Direction d : axes) {
            const auto i = static_cast<std::size_t>(d);
            if (bounds.minPoint[i] == bounds.maxPoint[i]) {
                events.emplace_back(PlaneEventType::PLANAR, Plane(bounds.minPoint[i], d), object.first);
            } else {
                events.emplace_back(PlaneEventType::START, Plane(bounds.minPoint[i], d), object.first);
                events.emplace_back(PlaneEventType::END, Plane(bounds.maxPoint[i], d), object.first);
            }
        }
    });
    events.shrink_to_fit();
    parallelSort(events.begin(), events.end(), PlaneEvent::TotalLess{});
    return events;
}

void PlaneEventAlgorithm::sweepEvents(EventRecord& record, const std::shared_ptr<PlaneEventVector>& events,
                                      DimensionCounters& counters) {
    const SplitParam& param = *record.splitParam;
    // One sweep runs on one thread, so its candidates are folded here by offerPlane's own rule,
    // starting from the record as it stands, and only the sweep's winner is offered: the same
    // record results as from offering every candidate, without a lock per candidate.
    struct Best {
        double cost;
        Plane plane;
        bool planarLeft;
        bool found = false;
    } best;
    {
        std::shared_lock shared(record.lock);
        best = {record.cost, record.plane, record.planarLeft};
    }
    sweep(*events, counters, [&](const Plane& plane, const SideCounts& counts) {
        const auto [cost, planarLeft] = evaluateSplit(param, plane, counts.left, counts.right, counts.planar);
        if (cost < best.cost || (cost == best.cost && plane.axisCoordinate <= best.plane.axisCoordinate)) {
            best = {cost, plane, planarLeft, true};
        }
    });
    if (best.found) offerPlane(record, best.plane, best.cost, best.planarLeft, events);
}

}  // namespace kdtree
