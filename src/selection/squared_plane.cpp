#include "selection/squared_plane.h"

#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "selection/clipping.h"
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
        const std::vector<Point> clipped = clipObject(param.voxel, (*param.geometryObjects)[index].vertices());
        bool left = false;
        bool right = false;
        for (const Point& v : clipped) {
            if (!left && v[a] < c) {
                left = true;
                lists.left.push_back(index);
            }
            if (!right && v[a] > c) {
                right = true;
                lists.right.push_back(index);
            }
        }
        if (!left && !right) lists.planar.push_back(index);
    }
    return lists;
}

ChildLists<Geometry> SquaredPlane::childGenerator(SplitLists lists, bool planarLeft) {
    Geometry& target = planarLeft ? lists.left : lists.right;
    target.insert(target.end(), lists.planar.begin(), lists.planar.end());
    return {std::make_unique<Geometry>(std::move(lists.left)), std::make_unique<Geometry>(std::move(lists.right))};
}

PlaneSearchResult SquaredPlane::findPlane(SplitParam& param) const {
    if (std::holds_alternative<PlaneEventVector>(param.nodeGeometry)) {
        throw std::invalid_argument("SquaredPlane does not support PlaneEventLists in SplitParam argument");
    }
    OptimalPlane<SplitLists> best(param, [](OptimalPlane<SplitLists>&, SplitLists lists, bool planarLeft) {
        return ChildGeometry(childGenerator(std::move(lists), planarLeft));
    });
    std::unordered_set<double> claimed;
    std::mutex claimedMutex;
    const Direction d = param.dimension;
    const std::size_t a = axisIndex(d);
    const Geometry& geometry = std::get<Geometry>(param.nodeGeometry);
    const auto [begin, end] = transformIterator(geometry.begin(), geometry.end(), *param.geometryObjects);
    parallelForEach(begin, end, [&](const ObjectVertices& object) {
        const Box bounds = clippedBounds(param.voxel, object.second);
        for (const Point* corner : {&bounds.minPoint, &bounds.maxPoint}) {
            const Plane candidate((*corner)[a], d);
            {
                const std::lock_guard guard(claimedMutex);
                if (!claimed.insert(candidate.axisCoordinate).second) continue;
            }
            SplitLists lists = splitGeometry(param, candidate);
            const auto [cost, planarLeft] =
                evaluateSplit(param, candidate, lists.left.size(), lists.right.size(), lists.planar.size());
            offerPlane(best, candidate, cost, planarLeft, std::move(lists));
        }
    });
    return finishSearch(best);
}

}  // namespace kdtree
