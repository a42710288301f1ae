/*
 * Turns an algorithm number into a selector and prices single candidate planes by surface area.
 * Pricing for a node goes to its policy if it has one, otherwise to the cell-only overload.
 * Infinite cost is the shared signal for "no split", which finishSearch tests.
 */
#include "selection/plane_selection_algorithm.h"

#include <cmath>
#include <stdexcept>

#include "selection/described_cell_pricer.h"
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
    // Reached by values outside the enumerators, such as a cast 4.
    throw std::runtime_error("Unknown algorithm");
}

std::pair<double, bool> evaluateSplit(const Box& voxel, const Plane& plane, std::uint64_t left,
                                      std::uint64_t right, std::uint64_t planar) {
    const std::size_t a = axisIndex(plane.orientation);
    const double c = plane.axisCoordinate;
    // Exact comparison: only planes lying precisely on a face stop here, before any division by
    // area.
    if (c == voxel.minPoint[a] || c == voxel.maxPoint[a]) {
        return {std::numeric_limits<double>::infinity(), false};
    }
    const auto [lesser, greater] = voxel.splitBox(plane);
    const double area = voxel.surfaceArea();
    // Areas go in as fractions of the cell's: a unit cube cut at 0.25 gives 3/6 and 5/6, summing
    // above 1 because both halves count the cut face.
    return describedSplitCost(lesser.surfaceArea() / area, greater.surfaceArea() / area, left, right, planar);
}

std::pair<double, bool> evaluateSplit(const SplitParam& param, const Plane& plane, std::uint64_t left,
                                      std::uint64_t right, std::uint64_t planar) {
    // The face check below is bypassed here, so the policy prices boundary planes itself.
    if (param.policy) return param.policy->evaluateSplit(param.voxel, plane, left, right, planar);
    return evaluateSplit(param.voxel, plane, left, right, planar);
}

PlaneSearchResult NoTreePlane::findPlane(SplitParam&) const {
    // Both owners are non-null but empty, unlike finishSearch's null ones, so cost must be tested,
    // not the pointers.
    ChildLists<Geometry> empty{std::make_unique<Geometry>(), std::make_unique<Geometry>()};
    return {Plane(0.0, Direction::X), std::numeric_limits<double>::infinity(), std::move(empty)};
}

}  // namespace kdtree
