#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "selection/split_param.h"

namespace kdtree {

/// A node id: root 0, children of n are 2n + 1 (lesser) and 2n + 2 (greater). 128 bits wide,
/// so the ids of the leaves made at the depth cap (depth 64 and a little beyond) never wrap.
using NodeId = unsigned __int128;

/// The decimal text of a node id.
std::string toDecimal(NodeId id);

/// Streams a node id in decimal (for log pieces).
struct DecimalId {
    NodeId id;
};
std::ostream& operator<<(std::ostream& os, DecimalId id);

/// ceil(log2(id + 2)) - 1 in 64-bit floating point, truncated: the node's distance from the root.
std::uint64_t nodeDepth(NodeId id);

/// Abstract base of SplitNode and LeafNode: the id and the node's own copy of its parameters.
class TreeNode {
public:
    enum class Kind { Split, Leaf };

    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;
    virtual ~TreeNode() = default;

    /// The node's text form.
    virtual std::string toString() const = 0;

    bool isLeaf() const { return kind == Kind::Leaf; }
    bool isSplit() const { return kind == Kind::Split; }

    const NodeId nodeId;

protected:
    /// Takes `param` over; it is moved only once the node's copy is allocated.
    TreeNode(Kind nodeKind, SplitParam&& param, NodeId id);
    /// Without a parameter copy (a leaf keeps only what it needs of its parameters).
    TreeNode(Kind nodeKind, NodeId id);

    const Kind kind;
    /// Released early by a split node once both children exist.
    std::unique_ptr<SplitParam> splitParam;
};

/// Writes exactly the node's toString text.
std::ostream& operator<<(std::ostream& os, const TreeNode& node);

}  // namespace kdtree
