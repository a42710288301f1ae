#include "selection/plane_event_algorithm.h"

#include <mutex>
#include <stdexcept>

#include <tbb/parallel_sort.h>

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
    tbb::parallel_sort(events.begin(), events.end(), PlaneEvent::TotalLess{});
    return events;
}

void PlaneEventAlgorithm::sweepEvents(EventRecord& record, const std::shared_ptr<PlaneEventVector>& eventList,
                                      DimensionCounters& counters) {
    const PlaneEventVector& events = *eventList;
    const std::size_t n = events.size();
    const Box& voxel = record.splitParam->voxel;
    std::size_t i = 0;
    while (i < n) {
        const Plane p = events[i].plane;
        const std::size_t first = i;
        // The first event always belongs to its own group, even at a NaN position.
        const auto takes = [&](PlaneEventType type) {
            return i < n && events[i].type == type && (i == first || events[i].plane == p);
        };
        std::uint64_t ending = 0;
        std::uint64_t planar = 0;
        std::uint64_t starting = 0;
        while (takes(PlaneEventType::END)) ++ending, ++i;
        while (takes(PlaneEventType::PLANAR)) ++planar, ++i;
        while (takes(PlaneEventType::START)) ++starting, ++i;

        SideCounts& counts = counters[p.orientation];
        counts.planar = planar;
        counts.right -= planar + ending;
        const auto [cost, planarLeft] = evaluateSplit(voxel, p, counts.left, counts.right, counts.planar);
        offerPlane(record, p, cost, planarLeft, eventList);
        counts.left += planar + starting;
        counts.planar = 0;
    }
}

}  // namespace kdtree
