#include "selection/split_param.h"

#include <unordered_set>

namespace kdtree {

std::uint64_t objectCount(const Geometry& geometry) { return geometry.size(); }

std::uint64_t objectCount(const PlaneEventVector& events) {
    std::unordered_set<std::uint32_t> seen;
    seen.reserve(events.size() / 6 + 1);
    for (const PlaneEvent& e : events) seen.insert(e.objectIndex);
    return seen.size();
}

std::uint64_t objectCount(const SplitParam& param) {
    return std::visit([](const auto& list) { return objectCount(list); }, param.nodeGeometry);
}

std::uint64_t objectCount(const ChildGeometry& children, int side) {
    return std::visit(
        [side](const auto& lists) -> std::uint64_t {
            const auto& owner = side == 0 ? lists.left : lists.right;
            return owner ? objectCount(*owner) : 0;
        },
        children);
}

}  // namespace kdtree
