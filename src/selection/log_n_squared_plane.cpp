/*
 * Finds a node's split plane by sweeping freshly generated events of one axis after another, with
 * a single best record carried through the three sweeps. A policy that asks for empty space first
 * can end the search before any sweep. The record's callback turns the events and the chosen plane
 * into two lists of object indices, so a swept split yields index lists even where the node held
 * events.
 */
#include "selection/log_n_squared_plane.h"

#include <mutex>
#include "selection/empty_space.h"
#include "selection/flat_index_table.h"

#include "selection/parallel.h"

namespace kdtree {

ChildLists<Geometry> LogNSquaredPlane::generateGeometrySubsets(const std::shared_ptr<PlaneEventVector>& eventList,
                                                               const Plane& plane, bool planarLeft) {
    const PlaneEventVector& events = *eventList;
    const double c = plane.axisCoordinate;
    struct Side {
        Geometry list;
        FlatIndexSet seen{0};
        std::mutex mutex;
    } sides[2] = {{Geometry{}, FlatIndexSet(events.size() / 4), {}}, {Geometry{}, FlatIndexSet(events.size() / 4), {}}};
    // With two events per object, 400 events stand for 200 objects, and an even split puts 100 on
    // each side.
    for (Side& side : sides) side.list.reserve(events.size() / 4);
    parallelForEach(events.begin(), events.end(), [&](const PlaneEvent& e) {
        const double x = e.coordinate();
        bool left;
        // Each event places its object on one side, so a straddling object lands on both. With the
        // plane at 5, an object from 3 to 7 goes left by its START and right by its END; one from
        // 5 to 7 goes right twice and is listed once.
        if (x < c) {
            left = true;
        } else if (x > c) {
            left = false;
        } else if (e.type() == PlaneEventType::END) {
            left = true;
        } else if (e.type() == PlaneEventType::START) {
            left = false;
        } else {
            left = planarLeft;
        }
        Side& side = sides[left ? 0 : 1];
        // The duplicate check and the append share one lock per side; the order of each list
        // depends on thread timing.
        const std::lock_guard guard(side.mutex);
        if (side.seen.insert(e.objectIndex)) side.list.push_back(e.objectIndex);
    });
    return {std::make_unique<Geometry>(std::move(sides[0].list)), std::make_unique<Geometry>(std::move(sides[1].list))};
}

PlaneSearchResult LogNSquaredPlane::findPlane(SplitParam& param) const {
    EventRecord best(param, [](EventRecord& record, std::shared_ptr<PlaneEventVector> events, bool planarLeft) {
        return ChildGeometry(generateGeometrySubsets(events, record.plane, planarLeft));
    });
    // The objects are clipped once for the three axes' lists.
    const auto* geometry = std::get_if<Geometry>(&param.nodeGeometry);
    // Stays empty for a node that holds events, whose branches below never read it.
    const std::vector<Box> bounds = geometry ? clippedObjectBounds(param) : std::vector<Box>{};
    if (param.policy != nullptr && param.policy->emptySpaceFirst) {
        const Box reach = geometry ? reachOfBounds(bounds) : reachOfEvents(std::get<PlaneEventVector>(param.nodeGeometry), param.voxel);
        const std::uint64_t objects = objectCount(param);
        if (const auto cut = emptySpaceCut(*param.policy, param.voxel, reach, objects)) {
            // Matches the value the full sweep leaves behind.
            param.dimension = Direction::Z;
            ChildGeometry children = geometry ? ChildGeometry(nodeListToOneSide<Geometry>(cut->objectsLeft, objects))
                                              : ChildGeometry(nodeListToOneSide<PlaneEventVector>(cut->objectsLeft, objects));
            return {cut->plane, cut->cost, std::move(children)};
        }
    }
    for (Direction d : allDirections) {
        param.dimension = d;
        const auto events = std::make_shared<PlaneEventVector>(geometry ? generatePlaneEvents(param, bounds, {d})
                                                                        : generatePlaneEventsFromGeometry(param, {d}));
        DimensionCounters counters(1, SideCounts{0, objectCount(param), 0});
        sweepEvents(best, events, counters);
    }
    return finishSearch(best);
}

}  // namespace kdtree
