/*
 * Counts the distinct objects of a node or of one child, preferring a count the search recorded
 * over walking the list.
 */
#include "selection/split_param.h"

#include "selection/flat_index_table.h"

namespace kdtree {

std::uint64_t objectCount(const Geometry& geometry) { return geometry.size(); }

std::uint64_t objectCount(const PlaneEventVector& events) {
    // An object with a start and an end on three axes has six events, so 12 events give 3 here;
    // the + 1 keeps an empty list's argument above zero.
    FlatIndexSet seen(events.size() / 6 + 1);
    for (const PlaneEvent& e : events) seen.insert(e.objectIndex);
    return seen.size();
}

std::uint64_t objectCount(const SplitParam& param) {
    if (param.knownObjectCount) return *param.knownObjectCount;
    return std::visit([](const auto& list) { return objectCount(list); }, param.nodeGeometry);
}

std::uint64_t objectCount(const ChildGeometry& children, int side) {
    return std::visit(
        [side](const auto& lists) -> std::uint64_t {
            const auto& owner = side == 0 ? lists.left : lists.right;
            const auto& known = side == 0 ? lists.leftCount : lists.rightCount;
            // Tested before the recorded count, so a left list deferred to leftFromNodeList reads
            // as 0.
            if (!owner) return 0;
            return known ? *known : objectCount(*owner);
        },
        children);
}

}  // namespace kdtree
