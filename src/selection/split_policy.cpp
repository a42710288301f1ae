#include "selection/split_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kdtree {

SplitPolicy SplitPolicy::forObjectCount(std::uint64_t objects, double traversalCost) {
    SplitPolicy policy;
    policy.traversalCost = traversalCost;
    const double bound = std::round(8 + 1.3 * std::log2(static_cast<double>(std::max<std::uint64_t>(objects, 1))));
    policy.depthBound = std::min<std::uint64_t>(64, static_cast<std::uint64_t>(bound));
    return policy;
}

std::pair<double, bool> SplitPolicy::evaluateSplit(const Box& voxel, const Plane& plane, std::uint64_t left,
                                                   std::uint64_t right, std::uint64_t planar) const {
    const std::size_t a = axisIndex(plane.orientation);
    const double c = plane.axisCoordinate;
    if (c <= voxel.minPoint[a] || c >= voxel.maxPoint[a]) {
        return {std::numeric_limits<double>::infinity(), false};
    }
    // Surface areas in closed form: with the cell's extents along the plane's axis (split into
    // the lesser and greater parts) and the two others, 2 (part (u + v) + u v).
    const double u = voxel.maxPoint[(a + 1) % 3] - voxel.minPoint[(a + 1) % 3];
    const double v = voxel.maxPoint[(a + 2) % 3] - voxel.minPoint[(a + 2) % 3];
    const double lesserPart = c - voxel.minPoint[a];
    const double greaterPart = voxel.maxPoint[a] - c;
    const double area = (lesserPart + greaterPart) * (u + v) + u * v;
    const double pLeft = (lesserPart * (u + v) + u * v) / area;
    const double pRight = (greaterPart * (u + v) + u * v) / area;
    const double extent = voxel.maxPoint[a] - voxel.minPoint[a];
    const bool lesserSlab = lesserPart >= minimumEmptySlab * extent;
    const bool greaterSlab = greaterPart >= minimumEmptySlab * extent;
    // The cost with the planar objects on one side; the bonus when the other side is an empty slab.
    const auto cost = [&](std::uint64_t nLeft, std::uint64_t nRight) {
        const double sum = static_cast<double>(nLeft) * pLeft + static_cast<double>(nRight) * pRight;
        const bool emptySlab = (nLeft == 0 && lesserSlab) || (nRight == 0 && greaterSlab);
        return (emptySlab ? emptySideFactor : 1.0) * (traversalCost + intersectionCost * sum);
    };
    const double costLeft = cost(left + planar, right);
    const double costRight = cost(left, right + planar);
    if (costRight < costLeft || std::isnan(costLeft) || std::isnan(costRight)) return {costRight, false};
    return {costLeft, true};
}

}  // namespace kdtree
