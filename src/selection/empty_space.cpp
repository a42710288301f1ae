#include "selection/empty_space.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kdtree {

std::optional<EmptySpaceCut> emptySpaceCut(const SplitPolicy& policy, const Box& cell, const Box& reach,
                                           std::uint64_t objects) {
    std::optional<EmptySpaceCut> best;
    const auto offer = [&](const Plane& plane, bool objectsLeft) {
        const double cost = objectsLeft ? policy.evaluateSplit(cell, plane, objects, 0, 0).first
                                        : policy.evaluateSplit(cell, plane, 0, objects, 0).first;
        // offerPlane's rule: cheaper, or as cheap at a position not greater.
        if (!best || cost < best->cost ||
            (cost == best->cost && plane.axisCoordinate <= best->plane.axisCoordinate)) {
            best = EmptySpaceCut{plane, cost, objectsLeft};
        }
    };
    for (Direction d : allDirections) {
        const auto a = static_cast<std::size_t>(d);
        const double low = cell.minPoint[a];
        const double high = cell.maxPoint[a];
        // +0.0 makes a bound of -0 the plane at +0, whichever of the two the objects' list gave.
        const double first = reach.minPoint[a] + 0.0;
        const double last = reach.maxPoint[a] + 0.0;
        if (!std::isfinite(first) || !std::isfinite(last) || !std::isfinite(low) || !std::isfinite(high)) continue;
        const double slab = policy.minimumEmptySlab * (high - low);
        if (first > low && first - low >= slab) offer(Plane(first, d), false);
        if (last < high && high - last >= slab) offer(Plane(last, d), true);
    }
    if (!best || !policy.pays(best->cost, objects)) return std::nullopt;
    return best;
}

Box reachOfEvents(const PlaneEventVector& events, const Box& cell) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    Box reach({nan, nan, nan}, {nan, nan, nan});
    // An event at NaN sorts last.
    if (events.empty() || std::isnan(events.back().coordinate())) return reach;
    const PlaneEvent* const begin = events.data();
    const PlaneEvent* const end = begin + events.size();
    for (Direction d : allDirections) {
        const auto a = static_cast<std::size_t>(d);
        // The axis's events lie from the cell's lower face to its upper one, so they are looked
        // for there: the events before and after are passed over by halving.
        const double low = cell.minPoint[a];
        const double high = cell.maxPoint[a];
        const PlaneEvent* const from = std::isnan(low) ? begin : std::partition_point(begin, end, [low](const PlaneEvent& e) {
            return e.coordinate() < low;
        });
        const PlaneEvent* const to = std::isnan(high) ? end : std::partition_point(from, end, [high](const PlaneEvent& e) {
            return !(e.coordinate() > high);
        });
        for (const PlaneEvent* e = from; e != to; ++e) {
            if (e->orientation() == d) {
                reach.minPoint[a] = e->coordinate();
                break;
            }
        }
        for (const PlaneEvent* e = to; e != from;) {
            if ((--e)->orientation() == d) {
                reach.maxPoint[a] = e->coordinate();
                break;
            }
        }
    }
    return reach;
}

Box reachOfBounds(const std::vector<Box>& bounds) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    Box reach({nan, nan, nan}, {nan, nan, nan});
    if (bounds.empty()) return reach;
    reach.minPoint = bounds.front().minPoint;
    reach.maxPoint = bounds.front().maxPoint;
    for (const Box& b : bounds) {
        for (std::size_t a = 0; a < 3; ++a) {
            // A NaN stays NaN: comparisons with it are false, so it is set and then kept.
            if (std::isnan(b.minPoint[a]) || std::isnan(b.maxPoint[a])) {
                reach.minPoint[a] = reach.maxPoint[a] = nan;
            } else if (!std::isnan(reach.minPoint[a])) {
                if (b.minPoint[a] < reach.minPoint[a]) reach.minPoint[a] = b.minPoint[a];
                if (b.maxPoint[a] > reach.maxPoint[a]) reach.maxPoint[a] = b.maxPoint[a];
            }
        }
    }
    return reach;
}

}  // namespace kdtree
