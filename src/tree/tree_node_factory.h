#pragma once

#include <cstdint>
#include <memory>

#include "tree/tree_node.h"

namespace kdtree {

/// Decides, once per node, between a split and a leaf.
class TreeNodeFactory {
public:
    /// A node at this depth or deeper is always a leaf.
    static constexpr std::uint64_t maxDepth = 64;

    /// Runs the node's plane search and makes a SplitNode when the plane pays (cost at most
    /// the object count, and the split separates something), otherwise a LeafNode.
    static std::shared_ptr<TreeNode> createTreeNode(SplitParam param, NodeId id);

    /// The same, moving `param` into the new node only once it is made: when the search fails,
    /// `param` is as it was.
    static std::shared_ptr<TreeNode> createTreeNodeInPlace(SplitParam& param, NodeId id);
};

}  // namespace kdtree
