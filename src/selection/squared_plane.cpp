/*
 * Finds a node's split plane by trying the lower and upper bounds of every clipped object along
 * the node's one axis and counting all objects against each. The search runs in two parallel
 * passes: the first reduces each object to its extent along the axis, and the second reads those
 * extents to price the candidates. Only counts are kept while pricing; the index lists of the
 * children are built from the winning plane alone. When the policy asks for it, a paying cut of
 * empty space ends the search before either pass.
 */
#include "selection/squared_plane.h"

#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include <thrust/iterator/counting_iterator.h>

#include "selection/clipping.h"
#include "selection/empty_space.h"
#include "selection/parallel.h"

namespace kdtree {

SquaredPlane::SplitLists SquaredPlane::splitGeometry(const SplitParam& param, const Plane& plane) {
    const Geometry& geometry = std::get<Geometry>(param.nodeGeometry);
    const std::size_t a = axisIndex(plane.orientation);
    const double c = plane.axisCoordinate;
    SplitLists lists;
    lists.left.reserve(geometry.size() / 2);
    lists.right.reserve(geometry.size() / 2);
    for (std::uint64_t index : geometry) {
        // Clipping comes first, so an object that crosses the plane only outside the cell is not
        // listed on both sides.
        const std::vector<Point> clipped = clipObject(param.voxel, (*param.geometryObjects)[index].vertices());
        bool left = false;
        bool right = false;
        for (const Point& v : clipped) {
            // The flags keep an index from entering the same list twice when several corners lie
            // on one side.
            if (!left && v[a] < c) {
                left = true;
                lists.left.push_back(index);
            }
            if (!right && v[a] > c) {
                right = true;
                lists.right.push_back(index);
            }
        }
        // This also takes objects whose clipped corner list is empty or whose coordinates on the
        // axis are all NaN, so no index is lost.
        if (!left && !right) lists.planar.push_back(index);
    }
    return lists;
}

ChildLists<Geometry> SquaredPlane::childGenerator(SplitLists lists, bool planarLeft) {
    // The target refers into the lists, so the planar indices must be appended before the lists
    // are moved out.
    Geometry& target = planarLeft ? lists.left : lists.right;
    target.insert(target.end(), lists.planar.begin(), lists.planar.end());
    return {std::make_unique<Geometry>(std::move(lists.left)), std::make_unique<Geometry>(std::move(lists.right))};
}

PlaneSearchResult SquaredPlane::findPlane(SplitParam& param) const {
    if (std::holds_alternative<PlaneEventVector>(param.nodeGeometry)) {
        throw std::invalid_argument("SquaredPlane does not support PlaneEventLists in SplitParam argument");
    }
    // The winner's lists are made once, by splitGeometry, when the search is over; the
    // candidates are priced from their counts alone.
    OptimalPlane<SplitLists> best(param, [&param](OptimalPlane<SplitLists>& winner, SplitLists, bool planarLeft) {
        // The lists handed in are ignored: they are the empty placeholders offered with each
        // candidate.
        return ChildGeometry(childGenerator(splitGeometry(param, winner.plane), planarLeft));
    });
    std::unordered_set<double> claimed;
    std::mutex claimedMutex;
    const Direction d = param.dimension;
    const std::size_t a = axisIndex(d);
    const Geometry& geometry = std::get<Geometry>(param.nodeGeometry);
    if (param.policy != nullptr && param.policy->emptySpaceFirst) {
        std::vector<Box> bounds(geometry.size());
        const thrust::counting_iterator<std::size_t> all(0);
        // Each task writes only its own element, so the vector needs its full size beforehand but
        // no lock.
        parallelForEach(all, all + static_cast<std::ptrdiff_t>(geometry.size()), [&](std::size_t i) {
            bounds[i] = clippedBounds(param.voxel, (*param.geometryObjects)[geometry[i]]);
        });
        if (const auto cut = emptySpaceCut(*param.policy, param.voxel, reachOfBounds(bounds), geometry.size())) {
            return {cut->plane, cut->cost, ChildGeometry(nodeListToOneSide<Geometry>(cut->objectsLeft, geometry.size()))};
        }
    }
    // Each object clipped to the cell once: splitGeometry puts an object left of a plane when
    // one of its clipped corners lies below the plane, right of it when one lies above, so the
    // lowest and highest corner along the axis decide (NaN coordinates compare false either way,
    // and are skipped here as there).
    struct Extent {
        double low = std::numeric_limits<double>::infinity();
        double high = -std::numeric_limits<double>::infinity();
    };
    // The defaults count as neither below nor above any plane, so an object clipped to nothing is
    // planar, as in splitGeometry.
    std::vector<Extent> extents(geometry.size());
    const thrust::counting_iterator<std::size_t> first(0);
    parallelForEach(first, first + static_cast<std::ptrdiff_t>(geometry.size()), [&](std::size_t i) {
        Extent& extent = extents[i];
        for (const Point& v : clipObject(param.voxel, (*param.geometryObjects)[geometry[i]].vertices())) {
            if (v[a] < extent.low) extent.low = v[a];
            if (v[a] > extent.high) extent.high = v[a];
        }
    });
    const auto [begin, end] = transformIterator(geometry.begin(), geometry.end(), *param.geometryObjects);
    parallelForEach(begin, end, [&](const ObjectVertices& object) {
        const Box bounds = clippedBounds(param.voxel, object.second);
        for (const Point* corner : {&bounds.minPoint, &bounds.maxPoint}) {
            const Plane candidate((*corner)[a], d);
            {
                // Objects often share a bound, and one flat along the axis yields the same
                // coordinate twice; only the first claim is priced. The lock ends with this block,
                // so the counting runs in parallel.
                const std::lock_guard guard(claimedMutex);
                if (!claimed.insert(candidate.axisCoordinate).second) continue;
            }
            const double c = candidate.axisCoordinate;
            std::size_t left = 0;
            std::size_t right = 0;
            std::size_t planar = 0;
            for (const Extent& extent : extents) {
                // For extents 0 to 2, 2 to 2 and 1 to 5 with the plane at 2, left is 2, right is 1
                // and planar is 1: the third object straddles and counts twice, so the sum may
                // exceed the object count.
                const bool below = extent.low < c;
                const bool above = extent.high > c;
                left += below;
                right += above;
                planar += !below && !above;
            }
            const auto [cost, planarLeft] = evaluateSplit(param, candidate, left, right, planar);
            offerPlane(best, candidate, cost, planarLeft, SplitLists{});
        }
    });
    return finishSearch(best);
}

}  // namespace kdtree
