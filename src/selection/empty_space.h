#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "geometry/box.h"
#include "geometry/plane.h"
#include "selection/plane_event.h"
#include "selection/split_param.h"
#include "selection/split_policy.h"

namespace kdtree {

/// Tight trees cut off empty space first: before any plane search, a node whose objects leave
/// an empty slab of at least `SplitPolicy::minimumEmptySlab` of its cell's extent on some side
/// is cut at their bound there, when that cut pays (costs strictly less than the leaf). Of
/// several such cuts the cheapest is taken, ties going as in a sweep (offerPlane): to the lower
/// position, and at equal positions to the later axis.
///
/// Why: a quarter of the objects handed down a tight tree by its sweeps (26% on Lucy, 29% on the
/// armadillo) pass through cuts of empty space, each found by a whole sweep and a whole
/// classification of the node's events, after which the child sweeps the same events again.
/// Taken first, such a cut costs a look at the list's first and last events within the cell, and
/// a chain of them on one list only the first look (the child's list is the node's, and so is its
/// span). On the shared meshes' tight trees the builds take 0.86 to 0.91 of the time, and the
/// trees' surface-area cost falls by 0.8 to 3.9% (the greedy sweep would rather split through the
/// objects, where cutting the empty space off first and then splitting does better), with
/// queries as fast.
struct EmptySpaceCut {
    Plane plane;
    double cost;
    /// Whether every object goes to the lesser side (a cut at their upper bound).
    bool objectsLeft;
};

/// The cut, if any, for a node of `objects` objects whose parts inside `cell` span `reach` (the
/// least and greatest coordinate on each axis; an axis whose reach is not finite, from NaN or
/// infinite parts, is never cut).
std::optional<EmptySpaceCut> emptySpaceCut(const SplitPolicy& policy, const Box& cell, const Box& reach,
                                           std::uint64_t objects);

/// The span of the objects of a sorted event list of a node with the cell `cell`: on each axis the
/// position of its first event at or past the cell's lower face and of its last at or before the
/// upper one. Events lie within their cell but for an object with no part inside it (its bounds
/// the zero box), which may go to either side. NaN on every axis when an event sits at NaN (which
/// sorts last), and on an axis without such an event. Found by halving, then a look at the
/// events from there.
Box reachOfEvents(const PlaneEventVector& events, const Box& cell);

/// The span of objects with the given clipped bounds: NaN on an axis where a bound is NaN or there
/// are no bounds.
Box reachOfBounds(const std::vector<Box>& bounds);

/// The children's lists of an empty-space cut of a node holding a list of its own: that list,
/// moved once the split is taken, on the objects' side, and an empty one on the other.
template <class List>
ChildLists<List> nodeListToOneSide(bool toLeft, std::uint64_t objects) {
    ChildLists<List> lists{std::make_unique<List>(), std::make_unique<List>(), toLeft ? objects : 0,
                           toLeft ? 0 : objects};
    lists.fromNodeList = [toLeft](NodeGeometry& nodeList, List& left, List& right) {
        (toLeft ? left : right) = std::move(std::get<List>(nodeList));
    };
    return lists;
}

}  // namespace kdtree
