#include "query/compact_tree.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <thrust/iterator/counting_iterator.h>

#include "selection/parallel.h"
#include "tree/leaf_node.h"
#include "tree/split_node.h"

namespace kdtree {

namespace {

std::uint32_t checkedIndex(std::size_t value, const char* what) {
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error(std::string("compact tree: too many ") + what + " for 32-bit indices");
    }
    return static_cast<std::uint32_t>(value);
}

// Appends the leaf's triangles in blocks and its other objects; returns the leaf record.
CompactLeaf packLeaf(const LeafNode& leaf, const std::vector<GeometryObject>& objects, CompactTree& tree) {
    CompactLeaf record{checkedIndex(tree.blocks.size(), "blocks"), 0, checkedIndex(tree.others.size(), "objects"), 0};
    unsigned lane = TriangleBlock::width;
    for (std::uint64_t index : leaf.objectIndices()) {
        const GeometryObject& object = objects[index];
        if (object.vertex_indices().size() != 3) {
            tree.others.push_back(checkedIndex(index, "objects"));
            ++record.otherCount;
            continue;
        }
        if (lane == TriangleBlock::width) {
            TriangleBlock& fresh = tree.blocks.emplace_back();
            std::fill(std::begin(fresh.object), std::end(fresh.object), TriangleBlock::noObject);
            for (auto& corners : fresh.corner) std::fill(std::begin(corners), std::end(corners), 0u);
            ++record.blockCount;
            lane = 0;
        }
        TriangleBlock& block = tree.blocks.back();
        for (std::size_t k = 0; k < 3; ++k) block.corner[k][lane] = checkedIndex(object.vertex_indices()[k], "vertices");
        block.object[lane] = checkedIndex(index, "objects");
        ++lane;
    }
    return record;
}

}  // namespace

std::size_t CompactTree::bytes() const {
    return nodes.capacity() * sizeof(CompactNode) + blocks.capacity() * sizeof(TriangleBlock) +
           others.capacity() * sizeof(std::uint32_t);
}

namespace {

constexpr std::size_t noParent = std::numeric_limits<std::size_t>::max();

/// A leaf without objects: it gets no node; its parent marks it.
bool emptyLeaf(const TreeNode& node) {
    return node.isLeaf() && static_cast<const LeafNode&>(node).objectCount() == 0;
}

/// The children of a split node of a fully built tree.
std::pair<std::shared_ptr<TreeNode>, std::shared_ptr<TreeNode>> childrenOf(const SplitNode& split) {
    std::shared_ptr<TreeNode> lesser = split.builtChild(0);
    std::shared_ptr<TreeNode> greater = split.builtChild(1);
    if (!lesser || !greater) throw std::logic_error("compact tree: the tree is not fully built");
    return {std::move(lesser), std::move(greater)};
}

/// The node of a split node, its greater child's position still to be filled in.
CompactNode splitRecord(const SplitNode& split, const TreeNode& lesser, const TreeNode& greater) {
    std::uint32_t flags = static_cast<std::uint32_t>(axisIndex(split.splitPlane.orientation));
    if (emptyLeaf(lesser)) flags |= CompactNode::emptyLesser;
    if (emptyLeaf(greater)) flags |= CompactNode::emptyGreater;
    return {split.splitPlane.axisCoordinate, 0, flags};
}

/// Lays the subtree below `root` out at the end of `tree`'s arrays, depth-first, lesser child
/// first: a split node's lesser child is the next node, and its greater child's position is
/// filled in when that child is laid out.
void appendSubtree(const TreeNode& root, const std::vector<GeometryObject>& objects, CompactTree& tree) {
    struct Pending {
        const TreeNode* node;
        std::size_t parent;
        bool greater;
    };
    std::vector<Pending> pending{{&root, noParent, false}};
    while (!pending.empty()) {
        const Pending current = pending.back();
        pending.pop_back();
        const std::uint32_t position = checkedIndex(tree.nodes.size(), "nodes");
        if (current.parent != noParent && current.greater) tree.nodes[current.parent].index = position;
        if (current.node->isSplit()) {
            const auto& split = static_cast<const SplitNode&>(*current.node);
            const auto [lesser, greater] = childrenOf(split);
            tree.nodes.push_back(splitRecord(split, *lesser, *greater));
            // The children outlive this loop: their parent, held by the caller, holds them.
            if (!emptyLeaf(*greater)) pending.push_back({greater.get(), position, true});
            if (!emptyLeaf(*lesser)) pending.push_back({lesser.get(), position, false});
        } else {
            const CompactLeaf leaf = packLeaf(static_cast<const LeafNode&>(*current.node), objects, tree);
            if (leaf.otherCount > CompactNode::maxOtherCount) {
                throw std::length_error("compact tree: too many points in one leaf");
            }
            tree.nodes.push_back(CompactNode::leafNode(leaf));
        }
    }
}

/// Appends `piece`, a subtree laid out on its own, to `tree`, moving its positions by where it
/// lands.
void appendPiece(const CompactTree& piece, CompactTree& tree) {
    const std::size_t nodeBase = tree.nodes.size();
    const std::size_t blockBase = tree.blocks.size();
    const std::size_t otherBase = tree.others.size();
    checkedIndex(nodeBase + piece.nodes.size(), "nodes");
    checkedIndex(blockBase + piece.blocks.size(), "blocks");
    checkedIndex(otherBase + piece.others.size(), "objects");
    for (CompactNode node : piece.nodes) {
        if (node.isLeaf()) {
            CompactLeaf leaf = node.leaf();
            leaf.firstBlock += static_cast<std::uint32_t>(blockBase);
            leaf.firstOther += static_cast<std::uint32_t>(otherBase);
            node = CompactNode::leafNode(leaf);
        } else {
            node.index += static_cast<std::uint32_t>(nodeBase);
        }
        tree.nodes.push_back(node);
    }
    tree.blocks.insert(tree.blocks.end(), piece.blocks.begin(), piece.blocks.end());
    tree.others.insert(tree.others.end(), piece.others.begin(), piece.others.end());
}

/// Splits below this depth stay in their subtree's piece; the pieces (at most 2^depth) are
/// laid out at the same time.
constexpr unsigned pieceDepth = 8;

}  // namespace

bool everyNodeBuilt(const TreeNode& root) {
    std::vector<std::shared_ptr<TreeNode>> pending;
    std::shared_ptr<TreeNode> held;
    const TreeNode* node = &root;
    for (;;) {
        if (node->isSplit()) {
            const auto& split = static_cast<const SplitNode&>(*node);
            for (int index = 0; index < 2; ++index) {
                std::shared_ptr<TreeNode> child = split.builtChild(index);
                if (!child) return false;
                if (child->isSplit()) pending.push_back(std::move(child));
            }
        }
        if (pending.empty()) return true;
        held = std::move(pending.back());
        pending.pop_back();
        node = held.get();
    }
}

std::shared_ptr<const CompactTree> buildCompactTree(const TreeNode& root, const Box& rootCell,
                                                    const std::vector<GeometryObject>& objects,
                                                    std::shared_ptr<const VertexStore> vertices) {
    auto tree = std::make_shared<CompactTree>();
    tree->rootCell = rootCell;
    tree->vertices = std::move(vertices);
    for (const GeometryObject& object : objects) {
        tree->hasPointObjects = tree->hasPointObjects || object.vertex_indices().size() == 1;
    }
    // The top of the tree, depth-first: its split nodes, and the subtrees below pieceDepth (or
    // leaves above it), each laid out on its own and on the task pool.
    struct Top {
        const TreeNode* node;
        std::size_t parent;  // index into `top`, or noParent
        bool greater;
        std::size_t piece;   // index into `pieces`, or noParent for a split node of the top
    };
    std::vector<Top> top;
    std::vector<const TreeNode*> pieceRoots;
    {
        struct Pending {
            const TreeNode* node;
            std::size_t parent;
            bool greater;
            unsigned depth;
        };
        std::vector<Pending> pending{{&root, noParent, false, 0}};
        while (!pending.empty()) {
            const Pending current = pending.back();
            pending.pop_back();
            const std::size_t at = top.size();
            if (current.node->isSplit() && current.depth < pieceDepth) {
                top.push_back({current.node, current.parent, current.greater, noParent});
                const auto [lesser, greater] = childrenOf(static_cast<const SplitNode&>(*current.node));
                if (!emptyLeaf(*greater)) pending.push_back({greater.get(), at, true, current.depth + 1});
                if (!emptyLeaf(*lesser)) pending.push_back({lesser.get(), at, false, current.depth + 1});
            } else {
                top.push_back({current.node, current.parent, current.greater, pieceRoots.size()});
                pieceRoots.push_back(current.node);
            }
        }
    }
    std::vector<CompactTree> pieces(pieceRoots.size());
    const thrust::counting_iterator<std::size_t> first(0);
    parallelForEach(
        first, first + static_cast<std::ptrdiff_t>(pieceRoots.size()),
        [&](std::size_t k) { appendSubtree(*pieceRoots[k], objects, pieces[k]); }, 2);
    // The pieces joined in the order of the serial layout, the top's nodes between them.
    std::size_t nodeCount = top.size() - pieces.size(), blockCount = 0, otherCount = 0;
    for (const CompactTree& piece : pieces) {
        nodeCount += piece.nodes.size();
        blockCount += piece.blocks.size();
        otherCount += piece.others.size();
    }
    tree->nodes.reserve(nodeCount);
    tree->blocks.reserve(blockCount);
    tree->others.reserve(otherCount);
    std::vector<std::size_t> position(top.size());
    for (std::size_t t = 0; t < top.size(); ++t) {
        position[t] = checkedIndex(tree->nodes.size(), "nodes");
        if (top[t].parent != noParent && top[t].greater) {
            tree->nodes[position[top[t].parent]].index = static_cast<std::uint32_t>(position[t]);
        }
        if (top[t].piece != noParent) {
            appendPiece(pieces[top[t].piece], *tree);
            pieces[top[t].piece] = CompactTree();
        } else {
            const auto& split = static_cast<const SplitNode&>(*top[t].node);
            const auto [lesser, greater] = childrenOf(split);
            tree->nodes.push_back(splitRecord(split, *lesser, *greater));
        }
    }
    tree->nodes.shrink_to_fit();
    tree->blocks.shrink_to_fit();
    tree->others.shrink_to_fit();
    return tree;
}

}  // namespace kdtree
