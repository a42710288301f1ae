/*
 * Turns 128-bit node ids into decimal text and tree depths, and sets up the state that nodes
 * share.
 */
#include "tree/tree_node.h"

#include <algorithm>
#include <cmath>
#include <ostream>

namespace kdtree {

std::string toDecimal(NodeId id) {
    // The loop below yields no digits for zero.
    if (id == 0) return "0";
    std::string digits;
    while (id != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(id % 10)));
        id /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::ostream& operator<<(std::ostream& os, DecimalId id) { return os << toDecimal(id.id); }

std::uint64_t nodeDepth(NodeId id) {
    // The last id of a level lands on a power of two: id 2 gives 4, depth 1; id 3 gives 5, depth
    // 2.
    const auto shifted = static_cast<double>(id + 2);
    return static_cast<std::uint64_t>(std::ceil(std::log2(shifted)) - 1);
}

TreeNode::TreeNode(Kind nodeKind, SplitParam&& param, NodeId id)
    : nodeId(id), kind(nodeKind), splitParam(std::make_unique<SplitParam>(std::move(param))) {}

// splitParam stays null here.
TreeNode::TreeNode(Kind nodeKind, NodeId id) : nodeId(id), kind(nodeKind) {}

std::ostream& operator<<(std::ostream& os, const TreeNode& node) { return os << node.toString(); }

}  // namespace kdtree
