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

/// `cellMarginScale` times `scale`, a coordinate magnitude; 0 where that is not finite.
inline double marginAtScale(double scale) {
    return scale * cellMarginScale < std::numeric_limits<double>::infinity() ? scale * cellMarginScale : 0.0;
}

/// The margin of a ray's decisions: `cellMarginScale` times the largest magnitude among the
/// corners of `cell` (the root's cell for a whole walk, which holds every other) and the
/// origin: the scale of the rounding in hit points near the tree. NaN coordinates are skipped.
inline double cellMargin(const Box& cell, const Point& origin) {
    double scale = 0;
    const auto widen = [&scale](double x) {
        const double magnitude = std::fabs(x);
        scale = magnitude > scale ? magnitude : scale;
    };
    for (std::size_t i = 0; i < 3; ++i) {
        widen(cell.minPoint[i]);
        widen(cell.maxPoint[i]);
        widen(origin[i]);
    }
    return marginAtScale(scale);
}

/// Entry and exit parameters of the ray in each axis' slab of a cell, grown by the walk's margin.
struct CellSlabs {
    double nearT[3];
    double farT[3];
};

/// The ray parameter at which it meets the plane `coordinate` of axis `a` (NaN reported as 0,
/// as the plane test does).
inline double slabParameter(double coordinate, std::size_t a, const Point& origin, const Vector& inverseRay) {
    return Plane(coordinate, static_cast<Direction>(a)).rayPlaneIntersection(origin, inverseRay);
}

/// The slabs of `cell` grown by `margin` on every side, conservative:
/// - an axis along which the ray does not move constrains nothing (-inf, +inf) when the origin
///   lies in the closed slab, and is a miss (+inf, -inf) otherwise (instead of 0 * inf turning
///   into t = 0 and the cell seeming to end at the origin);
/// - otherwise the parameters of the two faces, the nearer first.
/// A NaN origin coordinate on a motionless axis misses (nothing can be hit from it).
inline CellSlabs cellSlabs(const Box& cell, const Point& origin, const Vector& direction, const Vector& inverseRay,
                           double margin) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    CellSlabs slabs;
    for (std::size_t i = 0; i < 3; ++i) {
        const double low = cell.minPoint[i] - margin;
        const double high = cell.maxPoint[i] + margin;
        if (direction[i] == 0) {
            const bool inSlab = origin[i] >= low && origin[i] <= high;
            slabs.nearT[i] = inSlab ? -infinity : infinity;
            slabs.farT[i] = inSlab ? infinity : -infinity;
            continue;
        }
        const double tLow = slabParameter(low, i, origin, inverseRay);
        const double tHigh = slabParameter(high, i, origin, inverseRay);
        slabs.nearT[i] = inverseRay[i] < 0 ? tHigh : tLow;
        slabs.farT[i] = inverseRay[i] < 0 ? tLow : tHigh;
    }
    return slabs;
}

/// The ray's stretch in a cell, (tNear, tFar) of its slabs before tFar's rounding allowance.
struct CellInterval {
    double tNear;
    double tFar;
};

/// tFar grown by its rounding bound, so that a single touching parameter (tNear = tFar, a
/// corner or an edge) that rounding put a unit apart still meets.
inline double grownFar(double tFar) {
    return std::isfinite(tFar) ? tFar + std::fabs(tFar) * slabRoundingBound : tFar;
}

/// The ray's stretch in a cell, from the slabs of the cell.
inline CellInterval cellInterval(const CellSlabs& slabs) {
    const auto [tNear, tFar] = slabInterval(slabs.nearT, slabs.farT);
    return {tNear, tFar};
}

/// A split node's decision, with the parameters at which the ray crosses the plane's two
/// faces thickened by the margin (valid when the ray moves along the plane's axis), which are
/// also the children's new slab parameters.
struct SplitDecision {
    ChildChoice choice;
    double tBelow;  ///< where the ray meets coordinate - margin
    double tAbove;  ///< where the ray meets coordinate + margin
};

/// The split node's decision, given the ray's stretch in its cell grown by `margin`: the miss
/// test, then both children when the ray lies in the split plane, passes within the margin of
/// it in the cell, or meets it within `planeHitEpsilon` of its stretch in the cell; otherwise
/// the side the ray is on: the origin's when the plane lies behind it, else that of the point
/// where the ray enters the cell (ties go to the greater child).
inline SplitDecision decideSplit(CellInterval interval, const Plane& plane, const Point& origin,
                                 const Vector& direction, const Vector& inverseRay, double margin) {
    const std::size_t a = axisIndex(plane.orientation);
    const double c = plane.axisCoordinate;
    const double tBelow = (c - margin - origin[a]) * inverseRay[a];
    const double tAbove = (c + margin - origin[a]) * inverseRay[a];
    const double tNear = interval.tNear;
    const double tFar = grownFar(interval.tFar);
    if (tNear > tFar || tFar < 0) return {ChildChoice::Miss, tBelow, tAbove};
    const double t = plane.rayPlaneIntersection(origin, inverseRay);
    // Where the ray is within the margin of the plane: all along it, nowhere, or between the
    // two thickened faces' parameters.
    bool nearPlane;
    if (direction[a] == 0) {
        nearPlane = origin[a] >= c - margin && origin[a] <= c + margin;
    } else {
        const double from = tNear > 0 ? tNear : 0.0;
        const double first = inverseRay[a] < 0 ? tAbove : tBelow;
        const double last = inverseRay[a] < 0 ? tBelow : tAbove;
        nearPlane = last >= from - std::fabs(from) * slabRoundingBound && first <= tFar;
    }
    const double nearSlack = planeHitEpsilon + std::fabs(tNear) * slabRoundingBound;
    if (nearPlane || (!std::isinf(t) && t >= 0 && t >= tNear - nearSlack && t <= tFar + planeHitEpsilon)) {
        return {ChildChoice::Both, tBelow, tAbove};
    }
    if (t < 0) {
        return {c > origin[a] ? ChildChoice::BehindLesser : ChildChoice::BehindGreater, tBelow, tAbove};
    }
    // A ray without a component along the axis stays at its origin's coordinate; the
    // product would be NaN for an infinite tNear.
    const double entry = direction[a] == 0 ? origin[a] : tNear * direction[a] + origin[a];
    return {c > entry ? ChildChoice::AheadLesser : ChildChoice::AheadGreater, tBelow, tAbove};
}

/// The split node's decision for one ray, conservative: every child whose closed cell, grown by
/// `margin` (cellMargin of the walk's root cell), the ray touches at a parameter t >= 0 is
/// entered. See decideSplit.
inline ChildChoice chooseChildren(const Box& cell, const Plane& plane, const Point& origin, const Vector& direction,
                                  const Vector& inverseRay, double margin) {
    return decideSplit(cellInterval(cellSlabs(cell, origin, direction, inverseRay, margin)), plane, origin, direction,
                       inverseRay, margin)
        .choice;
}

/// The ray's stretch in a child's cell, from its parent's and the decision. The child's cell
/// differs in the plane's face alone, and that face only moves inward, so the latest entry and
/// earliest exit over the three axes equal the parent's combined with the one new parameter
/// (the very value cellSlabs gives for the child's cell). An axis the ray does not move along
/// changes nothing: a walk only enters children whose slab holds the origin.
inline CellInterval childInterval(CellInterval parent, const SplitDecision& decision, const Plane& plane,
                                  bool greater, const Vector& direction, const Vector& inverseRay) {
    const std::size_t a = axisIndex(plane.orientation);
    if (direction[a] == 0) return parent;
    // The new face's parameter, NaN read as 0 as the plane test does.
    double t = greater ? decision.tBelow : decision.tAbove;
    if (std::isnan(t)) t = 0.0;
    // The lesser child's face is its upper one, the greater child's its lower one; a ray going
    // down the axis enters through the upper face.
    const bool entering = greater != (inverseRay[a] < 0);
    if (entering) {
        parent.tNear = t > parent.tNear ? t : parent.tNear;
    } else {
        parent.tFar = t < parent.tFar ? t : parent.tFar;
    }
    return parent;
}

}  // namespace kdtree
