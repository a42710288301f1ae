#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "geometry/box.h"
#include "geometry/plane.h"

namespace kdtree {

/// The described trees' cost of a plane whose children take shares `pLeft` and `pRight` of the
/// cell's area, with the given counts: the planar objects on the cheaper side (ties left), the
/// traversal costing 1 and a cut with an empty side 0.8 of its cost. The cost, and whether the
/// planar objects go left.
inline std::pair<double, bool> describedSplitCost(double pLeft, double pRight, std::uint64_t left, std::uint64_t right,
                                                  std::uint64_t planar) {
    constexpr double traversalCost = 1.0;
    constexpr double emptySideFactor = 0.8;
    const auto leftWithPlanar = static_cast<double>(left + planar);
    const auto rightWithPlanar = static_cast<double>(right + planar);
    const auto nLeft = static_cast<double>(left);
    const auto nRight = static_cast<double>(right);
    const double costLeft = (leftWithPlanar * pLeft + nRight * pRight) + traversalCost;
    const double costRight = (rightWithPlanar * pRight + nLeft * pLeft) + traversalCost;
    const double factor = (left == 0 || right == 0) ? emptySideFactor : 1.0;
    if (costRight < costLeft || std::isnan(costLeft) || std::isnan(costRight)) return {factor * costRight, false};
    return {factor * costLeft, true};
}

/// evaluateSplit(voxel, plane, left, right, planar), the described trees' surface-area cost, for
/// the many planes of one cell, which a sweep prices one after another. What depends on the
/// cell alone (its extents, its area, each axis's product of the two other extents) is found
/// once; each plane's cost is then the same operations on the same values as evaluateSplit's
/// (so the same bits): a child's area 2 ((dx dz + dx dy) + dy dz) with the child's extent on
/// the plane's axis, |c - low| or |high - c|, in place of the cell's.
class DescribedCellPricer {
public:
    explicit DescribedCellPricer(const Box& voxel) {
        for (std::size_t a = 0; a < 3; ++a) {
            low[a] = voxel.minPoint[a];
            high[a] = voxel.maxPoint[a];
            extent[a] = std::fabs(voxel.maxPoint[a] - voxel.minPoint[a]);
        }
        const double dx = extent[0], dy = extent[1], dz = extent[2];
        area = 2 * ((dx * dz + dx * dy) + dy * dz);
        dydz = dy * dz;
        dxdz = dx * dz;
        dxdy = dx * dy;
        inverseArea = 1 / area;
        // The bound of `exceeds` holds where no product or sum of it overflows or rounds as a
        // subnormal does, relative to the cost: a cell's area well inside the range of doubles.
        estimates = std::isnormal(area) && area >= 1e-280 && area <= 1e280 && std::isfinite(inverseArea);
    }

    /// evaluateSplit(voxel, plane, left, right, planar).
    std::pair<double, bool> operator()(const Plane& plane, std::uint64_t left, std::uint64_t right,
                                       std::uint64_t planar) const {
        const std::size_t a = axisIndex(plane.orientation);
        const double c = plane.axisCoordinate;
        if (c == low[a] || c == high[a]) return {std::numeric_limits<double>::infinity(), false};
        const double pLeft = childArea(a, std::fabs(c - low[a])) / area;
        const double pRight = childArea(a, std::fabs(high[a] - c)) / area;
        return describedSplitCost(pLeft, pRight, left, right, planar);
    }

    /// Whether the plane's cost (operator()) surely exceeds `bound`, found without its two
    /// divisions: the areas are scaled by the cell's inverse area, which differs from dividing
    /// by a unit in the last place or two, so the estimate is within 1e-14 of the cost,
    /// relatively, and it answers true only when it exceeds the bound by far more than that.
    /// Planes on or outside the cell's faces, at NaN positions, and planes of cells without
    /// the bound answer false.
    bool exceeds(const Plane& plane, std::uint64_t left, std::uint64_t right, std::uint64_t planar,
                 double bound) const {
        const std::size_t a = axisIndex(plane.orientation);
        const double c = plane.axisCoordinate;
        if (!estimates || !(c > low[a] && c < high[a])) return false;
        const double lesser = childArea(a, c - low[a]);
        const double greater = childArea(a, high[a] - c);
        const auto nLeft = static_cast<double>(left);
        const auto nRight = static_cast<double>(right);
        const auto nPlanar = static_cast<double>(planar);
        const double sum = nLeft * lesser + nRight * greater;
        const double leastSum = planar == 0 ? sum : sum + nPlanar * std::min(lesser, greater);
        const double factor = (left == 0 || right == 0) ? 0.8 : 1.0;
        return factor * (leastSum * inverseArea + 1.0) * (1 - 1e-12) > bound;
    }

private:
    /// The area of the cell with its extent on axis `a` replaced by `e`, in evaluateSplit's order.
    double childArea(std::size_t a, double e) const {
        if (a == 0) return 2 * ((e * extent[2] + e * extent[1]) + dydz);
        if (a == 1) return 2 * ((dxdz + extent[0] * e) + e * extent[2]);
        return 2 * ((extent[0] * e + dxdy) + extent[1] * e);
    }

    double low[3], high[3], extent[3];
    double area, dydz, dxdz, dxdy, inverseArea;
    bool estimates;
};

}  // namespace kdtree
