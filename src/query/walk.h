#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "geometry/box.h"
#include "query/compact_tree.h"
#include "tree/child_choice.h"
#include "tree/line_reach.h"

namespace kdtree {

/// Whether a cell the ray enters at `tNear` may hold a hit at a parameter up to `limit`. Cells
/// are grown by the walk's margin, so a hit point inside a leaf's closed cell lies at or beyond
/// its tNear; the allowance covers the rounding of tNear itself.
[[gnu::always_inline]] inline bool mayHoldHitBefore(double tNear, double limit) {
    return !(tNear > limit + std::fabs(limit) * (2 * slabRoundingBound));
}

/// The relative room a nearest-point walk leaves for the rounding of a cell's or box's squared
/// distance and of a candidate's: ties must still be found.
inline constexpr double nearerAllowance = 0x1p-40;

/// Whether a cell or box at squared distance `cellDistance` from a query point may hold a
/// candidate as near as `best` (squared), with nearerAllowance's room.
[[gnu::always_inline]] inline bool mayHoldNearer(double cellDistance, double best) {
    return !(cellDistance > best * (1 + nearerAllowance));
}

/// A split node's children for a walk that needs every child holding a hit but not the node
/// walk's exact decisions (first hits, occlusion): never fewer children than decideSplit gives,
/// found with a handful of comparisons. Where the ray moves along the split axis, the child on
/// the side it comes from is entered when the ray is still there (before it passes the plane's
/// thickened far face) at or after its entry into the cell, the other one when the ray reaches
/// the thickened near face before its exit; both with decideSplit's allowances, which are the
/// widest of its tests. A ray that does not move along the axis, or a parameter that is not
/// finite, takes decideSplit itself. The parameters of the thickened faces are decideSplit's,
/// so the children's intervals are the same.
[[gnu::always_inline]] inline SplitDecision decideSplitLoosely(CellInterval interval, const Plane& plane,
                                                               const Point& origin, const Vector& direction,
                                                               const Vector& inverseRay, double margin) {
    const std::size_t a = axisIndex(plane.orientation);
    const double c = plane.axisCoordinate;
    const double tBelow = (c - margin - origin[a]) * inverseRay[a];
    const double tAbove = (c + margin - origin[a]) * inverseRay[a];
    if (direction[a] == 0 || !std::isfinite(tBelow) || !std::isfinite(tAbove)) {
        return decideSplit(interval, plane, origin, direction, inverseRay, margin);
    }
    const double tNear = interval.tNear;
    const double tFar = grownFar(interval.tFar);
    if (tNear > tFar || tFar < 0) return {ChildChoice::Miss, tBelow, tAbove};
    const double from = tNear > 0 ? tNear : 0.0;
    const double slack = planeHitEpsilon + std::fabs(tNear) * slabRoundingBound;
    const bool down = inverseRay[a] < 0;
    // Along the ray: where it meets the thickened plane's first face, and where it leaves the last.
    const double first = down ? tAbove : tBelow;
    const double last = down ? tBelow : tAbove;
    const bool comingSide = last >= from - slack;
    const bool goingSide = first <= tFar + planeHitEpsilon;
    const bool lesser = down ? goingSide : comingSide;
    const bool greater = down ? comingSide : goingSide;
    const ChildChoice choice = lesser && greater ? ChildChoice::Both
                               : lesser         ? ChildChoice::AheadLesser
                               : greater        ? ChildChoice::AheadGreater
                                                : ChildChoice::Miss;
    return {choice, tBelow, tAbove};
}

/// decideSplit's children (the choice may name another reason, never another side), found with
/// decideSplitLoosely's comparisons wherever they settle it: where the loose decision enters one
/// child or none, decideSplit enters the same. It never enters more than the loose one, it
/// misses on the same test, and a ray that passes the plane's thickened face before it enters
/// the cell (or after it leaves) is on that side of the plane for decideSplit too, because the
/// margin dwarfs the rounding of the entry point. Where the loose decision enters both,
/// decideSplit decides. Valid when `marginSettlesSides(margin)`.
[[gnu::always_inline]] inline SplitDecision decideSplitSides(CellInterval interval, const Plane& plane,
                                                             const Point& origin, const Vector& direction,
                                                             const Vector& inverseRay, double margin) {
    const SplitDecision loose = decideSplitLoosely(interval, plane, origin, direction, inverseRay, margin);
    if (loose.choice != ChildChoice::Both) return loose;
    return decideSplit(interval, plane, origin, direction, inverseRay, margin);
}

/// Whether decideSplitSides may settle a ray's decisions loosely, given the walk's margin: a
/// margin of zero or a subnormal one leaves every decision to decideSplit.
inline bool marginSettlesSides(double margin) { return margin >= std::numeric_limits<double>::min(); }

namespace detail {

/// The walk of walkCompactTree and walkCompactTreeNearFirst. `visit(const CompactLeaf&)`
/// returns true to end it. With `nearFirst`, the child on the side the ray comes from is entered
/// first, cells entered beyond `limit` are skipped and the decisions are decideSplitLoosely's;
/// without, the lesser child always comes first, `limit` is not read (the counting queries visit
/// every leaf anyway) and the children entered are exactly the node walk's (decideSplitSides).
template <bool nearFirst, class Visit>
[[gnu::always_inline]] inline void walkLeaves(const CompactTree& tree, const Point& origin, const Vector& direction,
                                              const Vector& inverseRay, const double& limit, Visit&& visit) {
    // A node with the ray's stretch in its cell: a child's cell differs from its parent's in
    // one face, so one parameter is computed per child instead of a whole slab test.
    struct Pending {
        std::uint32_t node;
        CellInterval interval;
    };
    const double margin = cellMargin(tree.rootCell, origin);
    const bool settles = marginSettlesSides(margin);
    // The current node stays in registers; a split entering both children leaves the other one
    // pending. Each level leaves at most one pending, and the depth is capped at 64.
    Pending stack[80];
    unsigned size = 0;
    std::uint32_t index = 0;
    CellInterval interval = cellInterval(cellSlabs(tree.rootCell, origin, direction, inverseRay, margin));
    for (;;) {
        const CompactNode& node = tree.nodes[index];
        bool descend = false;
        if (nearFirst && !mayHoldHitBefore(interval.tNear, limit)) {
            // Nothing in this cell can come before the hits already found.
        } else if (node.isLeaf()) {
            if (visit(node.leaf())) return;
        } else {
            const Plane plane(node.split, static_cast<Direction>(node.axis()));
            const SplitDecision decision =
                nearFirst ? decideSplitLoosely(interval, plane, origin, direction, inverseRay, margin)
                          : settles ? decideSplitSides(interval, plane, origin, direction, inverseRay, margin)
                          : decideSplit(interval, plane, origin, direction, inverseRay, margin);
            // Children that are leaves without objects need no visit. (The flags written out
            // here, not in a helper returning a pair: that costs the walk a tenth of its speed.)
            bool lesserWanted = false;
            bool greaterWanted = false;
            switch (decision.choice) {
                case ChildChoice::Miss: break;
                case ChildChoice::Both: lesserWanted = greaterWanted = true; break;
                case ChildChoice::BehindLesser:
                case ChildChoice::AheadLesser: lesserWanted = true; break;
                case ChildChoice::BehindGreater:
                case ChildChoice::AheadGreater: greaterWanted = true; break;
            }
            lesserWanted = lesserWanted && !(node.flags & CompactNode::emptyLesser);
            greaterWanted = greaterWanted && !(node.flags & CompactNode::emptyGreater);
            // Near first, the ray comes from the lesser side unless it runs down the axis.
            const bool greaterFirst = nearFirst && direction[node.axis()] < 0;
            if (lesserWanted && greaterWanted) {
                const bool later = !greaterFirst;
                stack[size++] = {later ? node.index : index + 1,
                                 childInterval(interval, decision, plane, later, direction, inverseRay)};
                interval = childInterval(interval, decision, plane, greaterFirst, direction, inverseRay);
                index = greaterFirst ? node.index : index + 1;
                descend = true;
            } else if (lesserWanted) {
                interval = childInterval(interval, decision, plane, false, direction, inverseRay);
                index = index + 1;
                descend = true;
            } else if (greaterWanted) {
                interval = childInterval(interval, decision, plane, true, direction, inverseRay);
                index = node.index;
                descend = true;
            }
        }
        if (descend) continue;
        if (size == 0) return;
        --size;
        index = stack[size].node;
        interval = stack[size].interval;
    }
}

}  // namespace detail

/// Visits every leaf of `tree` that the ray reaches, calling `visit(const CompactLeaf&)` once
/// for each (inlined into its caller, so each query compiled for a processor gets its own): the
/// split nodes' decisions are chooseChildren's, exactly as the node walk takes them, so the same
/// leaves are reached. Depth-first with a fixed stack; allocates nothing. `inverseRay` is the
/// direction's componentwise reciprocal.
template <class Visit>
[[gnu::always_inline]] inline void walkCompactTree(const CompactTree& tree, const Point& origin, const Vector& direction,
                                                   const Vector& inverseRay, Visit&& visit) {
    static constexpr double unread = 0;
    detail::walkLeaves<false>(tree, origin, direction, inverseRay, unread,
                              [&](const CompactLeaf& leaf) __attribute__((always_inline)) {
                                  visit(leaf);
                                  return false;
                              });
}

/// Visits the leaves holding anything the ray hits (decideSplitLoosely's choices, never fewer
/// than walkCompactTree's), nearer cells first:
/// where the ray enters both children of a split, the one on the side it comes from is visited
/// first. `visit(const CompactLeaf&)` returns true to end the walk. A cell whose entry lies
/// beyond `limit` (read again at every step, so the visit may lower it as hits are found) is
/// skipped with everything below it. Allocates nothing.
template <class Visit>
[[gnu::always_inline]] inline void walkCompactTreeNearFirst(const CompactTree& tree, const Point& origin,
                                                            const Vector& direction, const Vector& inverseRay,
                                                            const double& limit, Visit&& visit) {
    detail::walkLeaves<true>(tree, origin, direction, inverseRay, limit, visit);
}

/// Visits every leaf whose cell, grown by the point objects' reach, meets the ray's whole line
/// (the leaves that can hold a point within 0.1 of it, on either side of the origin).
template <class Visit>
[[gnu::always_inline]] inline void walkCompactTreeAlongLine(const CompactTree& tree, const Point& origin, const Vector& inverseRay, Visit&& visit) {
    struct Pending {
        std::uint32_t node;
        Box cell;
    };
    Pending stack[80];
    unsigned size = 0;
    stack[size++] = {0, tree.rootCell};
    while (size > 0) {
        const Pending current = stack[--size];
        if (!lineReachesCell(current.cell, origin, inverseRay)) continue;
        const CompactNode& node = tree.nodes[current.node];
        if (node.isLeaf()) {
            visit(node.leaf());
            continue;
        }
        const auto [lesserCell, greaterCell] = current.cell.splitBox(Plane(node.split, static_cast<Direction>(node.axis())));
        if (!(node.flags & CompactNode::emptyGreater)) stack[size++] = {node.index, greaterCell};
        if (!(node.flags & CompactNode::emptyLesser)) stack[size++] = {current.node + 1, lesserCell};
    }
}

}  // namespace kdtree
