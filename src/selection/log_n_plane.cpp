#include "selection/log_n_plane.h"

#include <atomic>
#include <cmath>

#include "selection/clipping.h"
#include "selection/parallel.h"

namespace kdtree {

std::uint64_t LogNPlane::ObjectSides::count(Side side) const {
    std::uint64_t n = 0;
    oneSided.forEach([&](std::uint32_t, Side s) { n += s == side; });
    return n;
}

LogNPlane::ObjectSides LogNPlane::classifyObjects(const PlaneEventVector& events, const Plane& plane,
                                                  bool planarLeft) {
    // Objects without a deciding event keep the default, BOTH: only one-sided ones are stored.
    ObjectSides sides(events.size() / 6);
    const double c = plane.axisCoordinate;
    for (const PlaneEvent& e : events) {
        if (e.plane.orientation != plane.orientation) continue;
        const double x = e.plane.axisCoordinate;
        switch (e.type) {
            case PlaneEventType::END:
                if (x <= c) sides.set(e.objectIndex, Side::LEFT_ONLY);
                break;
            case PlaneEventType::START:
                if (x >= c) sides.set(e.objectIndex, Side::RIGHT_ONLY);
                break;
            case PlaneEventType::PLANAR:
                if (x < c || (x == c && planarLeft)) {
                    sides.set(e.objectIndex, Side::LEFT_ONLY);
                } else if (x > c || (x == c && !planarLeft)) {
                    sides.set(e.objectIndex, Side::RIGHT_ONLY);
                }
                break;
        }
    }
    return sides;
}

std::pair<PlaneEventVector, PlaneEventVector> LogNPlane::generatePlaneEventsForClippedShapes(
    const SplitParam& param, const std::vector<std::uint64_t>& crossing, const Plane& plane) {
    const std::pair<Box, Box> halves = param.voxel.splitBox(plane);
    const Box& lesser = halves.first;
    const Box& greater = halves.second;
    PlaneEventVector left(6 * crossing.size());
    PlaneEventVector right(6 * crossing.size());
    std::atomic<std::uint32_t> leftSlots{0};
    std::atomic<std::uint32_t> rightSlots{0};
    const auto writeEvents = [](PlaneEventVector& list, std::uint32_t slot, const Box& cell,
                                const ObjectVertices& object) {
        const Box bounds = clippedBounds(cell, object.second);
        PlaneEvent* out = list.data() + 6 * static_cast<std::size_t>(slot);
        for (Direction d : allDirections) {
            *out++ = PlaneEvent(PlaneEventType::START, Plane(bounds.minPoint[static_cast<std::size_t>(d)], d),
                                object.first);
        }
        for (Direction d : allDirections) {
            *out++ = PlaneEvent(PlaneEventType::END, Plane(bounds.maxPoint[static_cast<std::size_t>(d)], d),
                                object.first);
        }
    };
    const auto [begin, end] = transformIterator(crossing.begin(), crossing.end(), *param.geometryObjects);
    parallelForEach(begin, end, [&](const ObjectVertices& object) {
        writeEvents(left, leftSlots.fetch_add(1), lesser, object);
        writeEvents(right, rightSlots.fetch_add(1), greater, object);
    });
    parallelSort(left.begin(), left.end(), PlaneEvent::TotalLess{});
    parallelSort(right.begin(), right.end(), PlaneEvent::TotalLess{});
    return {std::move(left), std::move(right)};
}

PlaneEventVector LogNPlane::mergeEventLists(const PlaneEventVector& passed, const PlaneEventVector& added) {
    PlaneEventVector merged;
    merged.reserve(passed.size() + added.size());
    const PlaneEvent::TotalLess before;
    auto a = passed.begin();
    auto b = added.begin();
    while (a != passed.end() && b != added.end()) {
        if (before(*a, *b)) {
            merged.push_back(*a++);
        } else {
            merged.push_back(*b++);
        }
    }
    merged.insert(merged.end(), a, passed.end());
    merged.insert(merged.end(), b, added.end());
    return merged;
}

ChildLists<PlaneEventVector> LogNPlane::childGenerator(const SplitParam& param,
                                                       const std::shared_ptr<PlaneEventVector>& eventList,
                                                       const Plane& plane, bool planarLeft) {
    const PlaneEventVector& events = *eventList;
    const auto sides = classifyObjects(events, plane, planarLeft);

    // Split step: events of one-sided objects pass down in order; crossing objects are collected.
    PlaneEventVector left;
    PlaneEventVector right;
    left.reserve(events.size() / 2);
    right.reserve(events.size() / 2);
    std::vector<std::uint64_t> crossing;
    crossing.reserve(static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(events.size())))));
    FlatIndexSet crossingSeen(crossing.capacity());
    for (const PlaneEvent& e : events) {
        switch (sides.of(e.objectIndex)) {
            case Side::LEFT_ONLY: left.push_back(e); break;
            case Side::RIGHT_ONLY: right.push_back(e); break;
            case Side::BOTH:
                if (crossingSeen.insert(e.objectIndex)) crossing.push_back(e.objectIndex);
                break;
        }
    }

    // Crossing objects get new events from their parts in each half, merged into the lists.
    const auto [newLeft, newRight] = generatePlaneEventsForClippedShapes(param, crossing, plane);
    // Every crossing object has new events on both sides, every one-sided object its own.
    return {std::make_unique<PlaneEventVector>(mergeEventLists(left, newLeft)),
            std::make_unique<PlaneEventVector>(mergeEventLists(right, newRight)),
            sides.count(Side::LEFT_ONLY) + crossing.size(), sides.count(Side::RIGHT_ONLY) + crossing.size()};
}

PlaneSearchResult LogNPlane::findPlane(SplitParam& param) const {
    EventRecord best(param, [](EventRecord& record, std::shared_ptr<PlaneEventVector> events, bool planarLeft) {
        return ChildGeometry(childGenerator(*record.splitParam, events, record.plane, planarLeft));
    });
    std::shared_ptr<PlaneEventVector> events;
    if (auto* passed = std::get_if<PlaneEventVector>(&param.nodeGeometry)) {
        // Read in place: the node's own list outlives the search and is not changed by it.
        events = std::shared_ptr<PlaneEventVector>(std::shared_ptr<void>(), passed);
    } else {
        events = std::make_shared<PlaneEventVector>(
            generatePlaneEventsFromGeometry(param, {allDirections.begin(), allDirections.end()}));
    }
    DimensionCounters counters(3, SideCounts{0, objectCount(param), 0});
    sweepEvents(best, events, counters);
    return finishSearch(best);
}

}  // namespace kdtree
