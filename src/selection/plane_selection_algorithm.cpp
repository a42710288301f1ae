/*
 * Makes the selector for an algorithm number and prices candidate split planes. The SplitParam
 * overload of evaluateSplit hands the plane to the node's policy when there is one and otherwise
 * to the surface-area model here. An infinite cost means no usable plane, which finishSearch
 * answers with no lists.
 */
#include "selection/plane_selection_algorithm.h"

#include <cmath>
#include <stdexcept>

#include "selection/log_n_plane.h"
#include "selection/log_n_squared_plane.h"
#include "selection/split_policy.h"
#include "selection/squared_plane.h"

namespace kdtree {

std::shared_ptr<const PlaneSelectionAlgorithm> makePlaneSelectionAlgorithm(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::NOTREE: return std::make_shared<NoTreePlane>();
        case Algorithm::QUADRATIC: return std::make_shared<SquaredPlane>();
        case Algorithm::LOGSQUARED: return std::make_shared<LogNSquaredPlane>();
        case Algorithm::LOG: return std::make_shared<LogNPlane>();
    }
    // Reached only by a value outside the enumerators, such as an integer cast to Algorithm.
    throw std::runtime_error("Unknown algorithm");
}

std::pair<double, bool> evaluateSplit(const Box& voxel, const Plane& plane, std::uint64_t left,
                                      std::uint64_t right, std::uint64_t planar) {
    constexpr double traversalCost = 1.0;
    constexpr double emptySideFactor = 0.8;
    const std::size_t a = axisIndex(plane.orientation);
    const double c = plane.axisCoordinate;
    if (c == voxel.minPoint[a] || c == voxel.maxPoint[a]) {
        return {std::numeric_limits<double>::infinity(), false};
    }
    const auto [lesser, greater] = voxel.splitBox(plane);
    const double area = voxel.surfaceArea();
    // The shares sum to more than 1, since both children have the cut face. A unit cube cut at
    // 0.25 gives 3/6 and 5/6; with left 2, right 3 and planar 1, costLeft is 5 and costRight about
    // 5.33, so planar goes left.
    const double pLeft = lesser.surfaceArea() / area;
    const double pRight = greater.surfaceArea() / area;
    const auto leftWithPlanar = static_cast<double>(left + planar);
    const auto rightWithPlanar = static_cast<double>(right + planar);
    const auto nLeft = static_cast<double>(left);
    const auto nRight = static_cast<double>(right);
    const double costLeft = (leftWithPlanar * pLeft + nRight * pRight) + traversalCost;
    const double costRight = (rightWithPlanar * pRight + nLeft * pLeft) + traversalCost;
    // Planar objects don't count here, and the factor scales the traversal cost too.
    const double factor = (left == 0 || right == 0) ? emptySideFactor : 1.0;
    // The strict comparison sends ties left; a NaN in either cost selects the right-hand result.
    if (costRight < costLeft || std::isnan(costLeft) || std::isnan(costRight)) {
        return {factor * costRight, false};
    }
    return {factor * costLeft, true};
}

std::pair<double, bool> evaluateSplit(const SplitParam& param, const Plane& plane, std::uint64_t left,
                                      std::uint64_t right, std::uint64_t planar) {
    if (param.policy) return param.policy->evaluateSplit(param.voxel, plane, left, right, planar);
    return evaluateSplit(param.voxel, plane, left, right, planar);
}

PlaneSearchResult NoTreePlane::findPlane(SplitParam&) const {
    // Both lists exist but are empty, unlike the null owners finishSearch returns.
    ChildLists<Geometry> empty{std::make_unique<Geometry>(), std::make_unique<Geometry>()};
    return {Plane(0.0, Direction::X), std::numeric_limits<double>::infinity(), std::move(empty)};
}

}  // namespace kdtree
