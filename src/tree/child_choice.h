#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "geometry/box.h"
#include "geometry/plane.h"

namespace kdtree {

/// Which children of a split node a ray enters, and why (each reason has its own log line).
enum class ChildChoice : std::uint8_t {
    Miss,           ///< the ray misses the cell: no child
    Both,           ///< the plane is met inside the cell (or the ray lies in it): both children
    BehindLesser,   ///< the plane lies behind the origin, which is on the lesser side
    BehindGreater,  ///< the plane lies behind the origin, which is on the greater side
    AheadLesser,    ///< the plane is met outside the cell; the ray enters on the lesser side
    AheadGreater,   ///< the plane is met outside the cell; the ray enters on the greater side
};

/// Rays meeting a split plane this close outside their stretch in the cell still enter both
/// children (absolute).
inline constexpr double planeHitEpsilon = 1e-9;

/// Relative rounding bound of the slab parameters: 2 * gamma(3), with gamma(n) = n u / (1 - n u)
/// and u = 2^-53 (pbrt-v4; Ize 2013, "Robust BVH Ray Traversal").
inline constexpr double slabRoundingBound = 2 * (3 * 0x1p-53) / (1 - 3 * 0x1p-53);

/// Relative margin by which cells and split planes are thickened in the walk: the triangle
/// test's rounding can report a hit a few units in the last place outside its triangle, and so
/// outside the closed cell holding it (a ray grazing a shared edge from the mesh's centre).
inline constexpr double cellMarginScale = 0x1p-42;

/// The margin for one decision: `cellMarginScale` times the largest magnitude among the cell's
/// corners and the origin, the scale of the rounding in the hit points near this cell.
inline double cellMargin(const Box& cell, const Point& origin) {
    double scale = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        scale = std::fmax(scale, std::fabs(cell.minPoint[i]));
        scale = std::fmax(scale, std::fabs(cell.maxPoint[i]));
        scale = std::fmax(scale, std::fabs(origin[i]));
    }
    return std::isfinite(scale) ? scale * cellMarginScale : 0.0;
}

/// The slab test of `cell` grown by `margin` on every side, made conservative, so that a ray
/// touching the closed cell anywhere (along a face, through an edge or a corner) is never
/// taken for a miss:
/// - an axis along which the ray does not move constrains nothing when the origin lies in the
///   closed slab [min, max], and is a miss otherwise (instead of 0 * inf turning into t = 0);
/// - tFar is grown by its rounding bound, so a single touching parameter (tNear = tFar) that
///   rounding put one unit apart still meets.
/// Returns (tNear, tFar); the caller's miss test is tNear > tFar or tFar < 0. A NaN origin
/// coordinate on a motionless axis misses (nothing can be hit from it).
inline std::pair<double, double> conservativeSlab(const Box& cell, const Point& origin, const Vector& direction,
                                                  const Vector& inverseRay, double margin = 0.0) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    double nearT[3];
    double farT[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const double low = cell.minPoint[i] - margin;
        const double high = cell.maxPoint[i] + margin;
        if (direction[i] == 0) {
            const bool inSlab = origin[i] >= low && origin[i] <= high;
            nearT[i] = inSlab ? -infinity : infinity;
            farT[i] = inSlab ? infinity : -infinity;
            continue;
        }
        const auto d = static_cast<Direction>(i);
        const double tLow = Plane(low, d).rayPlaneIntersection(origin, inverseRay);
        const double tHigh = Plane(high, d).rayPlaneIntersection(origin, inverseRay);
        if (inverseRay[i] < 0) {
            nearT[i] = tHigh;
            farT[i] = tLow;
        } else {
            nearT[i] = tLow;
            farT[i] = tHigh;
        }
    }
    auto [tNear, tFar] = slabInterval(nearT, farT);
    if (std::isfinite(tFar)) tFar += std::fabs(tFar) * slabRoundingBound;
    return {tNear, tFar};
}

/// The split node's decision for one ray, conservative: every child whose closed cell, grown by
/// `cellMargin`, the ray touches at a parameter t >= 0 is entered. First the slab test of the
/// grown cell; then both children when the ray lies in the split plane, passes within the margin
/// of it inside the cell, or meets it within `planeHitEpsilon` of its stretch in the cell;
/// otherwise the side the ray is on decides: the origin's side when the plane lies behind it,
/// else the side of the point where the ray enters the cell (ties go to the greater child).
inline ChildChoice chooseChildren(const Box& cell, const Plane& plane, const Point& origin, const Vector& direction,
                                  const Vector& inverseRay) {
    const double margin = cellMargin(cell, origin);
    const auto [tNear, tFar] = conservativeSlab(cell, origin, direction, inverseRay, margin);
    if (tNear > tFar || tFar < 0) return ChildChoice::Miss;
    const std::size_t a = axisIndex(plane.orientation);
    const double c = plane.axisCoordinate;
    const double t = plane.rayPlaneIntersection(origin, inverseRay);
    // Where the ray is within the margin of the plane: all along it, nowhere, or [tLow, tHigh].
    bool nearPlane;
    if (direction[a] == 0) {
        nearPlane = origin[a] >= c - margin && origin[a] <= c + margin;
    } else {
        double tLow = (c - margin - origin[a]) * inverseRay[a];
        double tHigh = (c + margin - origin[a]) * inverseRay[a];
        if (inverseRay[a] < 0) std::swap(tLow, tHigh);
        const double from = tNear > 0 ? tNear : 0.0;
        nearPlane = tHigh >= from - std::fabs(from) * slabRoundingBound && tLow <= tFar;
    }
    const double nearSlack = planeHitEpsilon + std::fabs(tNear) * slabRoundingBound;
    if (nearPlane || (!std::isinf(t) && t >= 0 && t >= tNear - nearSlack && t <= tFar + planeHitEpsilon)) {
        return ChildChoice::Both;
    }
    if (t < 0) return c > origin[a] ? ChildChoice::BehindLesser : ChildChoice::BehindGreater;
    // A ray without a component along the axis stays at its origin's coordinate; the
    // product would be NaN for an infinite tNear.
    const double entry = direction[a] == 0 ? origin[a] : tNear * direction[a] + origin[a];
    return c > entry ? ChildChoice::AheadLesser : ChildChoice::AheadGreater;
}

}  // namespace kdtree
