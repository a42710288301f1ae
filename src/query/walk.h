#pragma once

#include <cstdint>

#include "geometry/box.h"
#include "query/compact_tree.h"
#include "tree/child_choice.h"
#include "tree/line_reach.h"

namespace kdtree {

/// Visits every leaf of `tree` that the ray reaches, calling `visit(const CompactLeaf&)` once
/// for each (inlined into its caller, so each query compiled for a processor gets its own): the split nodes' decisions are chooseChildren's, exactly as the node walk takes
/// them, so the same leaves are reached. Depth-first with a fixed stack; allocates nothing.
/// `inverseRay` is the direction's componentwise reciprocal.
template <class Visit>
[[gnu::always_inline]] inline void walkCompactTree(const CompactTree& tree, const Point& origin, const Vector& direction, const Vector& inverseRay,
                     Visit&& visit) {
    // A node with the ray's stretch in its cell: a child's cell differs from its parent's in
    // one face, so one parameter is computed per child instead of a whole slab test.
    struct Pending {
        std::uint32_t node;
        CellInterval interval;
    };
    const double margin = cellMargin(tree.rootCell, origin);
    // The current node stays in registers; a split entering both children leaves the greater
    // one pending. Each level leaves at most one pending, and the depth is capped at 64.
    Pending stack[80];
    unsigned size = 0;
    std::uint32_t index = 0;
    CellInterval interval = cellInterval(cellSlabs(tree.rootCell, origin, direction, inverseRay, margin));
    for (;;) {
        const CompactNode& node = tree.nodes[index];
        bool descend = false;
        if (node.isLeaf()) {
            visit(tree.leaves[node.index]);
        } else {
            const Plane plane(node.split, static_cast<Direction>(node.axis()));
            const SplitDecision decision = decideSplit(interval, plane, origin, direction, inverseRay, margin);
            // Children that are leaves without objects need no visit.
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
            if (lesserWanted && greaterWanted) {
                stack[size++] = {node.index, childInterval(interval, decision, plane, true, direction, inverseRay)};
            }
            if (lesserWanted) {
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
            visit(tree.leaves[node.index]);
            continue;
        }
        const auto [lesserCell, greaterCell] = current.cell.splitBox(Plane(node.split, static_cast<Direction>(node.axis())));
        stack[size++] = {node.index, greaterCell};
        stack[size++] = {current.node + 1, lesserCell};
    }
}

}  // namespace kdtree
