#include "query/compact_tree.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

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
CompactLeaf packLeaf(LeafNode& leaf, const std::vector<GeometryObject>& objects, CompactTree& tree) {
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

std::shared_ptr<const CompactTree> buildCompactTree(const TreeNode& root, const Box& rootCell,
                                                    const std::vector<GeometryObject>& objects,
                                                    std::shared_ptr<const VertexStore> vertices) {
    auto tree = std::make_shared<CompactTree>();
    tree->rootCell = rootCell;
    tree->vertices = std::move(vertices);
    for (const GeometryObject& object : objects) {
        tree->hasPointObjects = tree->hasPointObjects || object.vertex_indices().size() == 1;
    }
    constexpr std::size_t noParent = std::numeric_limits<std::size_t>::max();
    // Depth-first, lesser child first: a split node's lesser child is the next node, and its
    // greater child's position is filled in when that child is laid out.
    struct Pending {
        TreeNode* node;
        std::size_t parent;
        bool greater;
    };
    std::vector<Pending> pending{{const_cast<TreeNode*>(&root), noParent, false}};
    while (!pending.empty()) {
        const Pending current = pending.back();
        pending.pop_back();
        const std::uint32_t position = checkedIndex(tree->nodes.size(), "nodes");
        if (current.parent != noParent && current.greater) tree->nodes[current.parent].index = position;
        if (current.node->isSplit()) {
            auto& split = static_cast<SplitNode&>(*current.node);
            const std::shared_ptr<TreeNode> lesser = split.builtChild(0);
            const std::shared_ptr<TreeNode> greater = split.builtChild(1);
            if (!lesser || !greater) throw std::logic_error("compact tree: the tree is not fully built");
            // A leaf without objects gets no node; its parent marks it.
            const auto empty = [](const TreeNode& child) {
                return child.isLeaf() && static_cast<const LeafNode&>(child).objectCount() == 0;
            };
            std::uint32_t flags = static_cast<std::uint32_t>(axisIndex(split.splitPlane.orientation));
            if (empty(*lesser)) flags |= CompactNode::emptyLesser;
            if (empty(*greater)) flags |= CompactNode::emptyGreater;
            tree->nodes.push_back({split.splitPlane.axisCoordinate, 0, flags});
            // The children outlive this loop: their parent, held by the caller, holds them.
            if (!empty(*greater)) pending.push_back({greater.get(), position, true});
            if (!empty(*lesser)) pending.push_back({lesser.get(), position, false});
        } else {
            const CompactLeaf leaf = packLeaf(static_cast<LeafNode&>(*current.node), objects, *tree);
            if (leaf.otherCount > CompactNode::maxOtherCount) {
                throw std::length_error("compact tree: too many points in one leaf");
            }
            tree->nodes.push_back(CompactNode::leafNode(leaf));
        }
    }
    tree->nodes.shrink_to_fit();
    tree->blocks.shrink_to_fit();
    tree->others.shrink_to_fit();
    return tree;
}

}  // namespace kdtree
