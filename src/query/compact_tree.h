#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/box.h"
#include "geometry/geometry_object.h"
#include "query/triangle_block.h"

namespace kdtree {

class TreeNode;

/// A leaf's content in the compact form: its triangles in blocks of `TriangleBlock::width`,
/// and its other objects (points, and objects that are neither) by object index.
struct CompactLeaf {
    std::uint32_t firstBlock;
    std::uint32_t blockCount;
    std::uint32_t firstOther;
    std::uint32_t otherCount;
};

/// One node of the compact form, 16 bytes. Nodes are laid out depth-first: the lesser child
/// of a split node follows it, the greater child sits at `index`. A child that is a leaf
/// without objects has no node: its parent marks it instead (a walk skips it), so where the
/// lesser child is such a leaf, the greater one follows its parent.
struct CompactNode {
    /// The split plane's coordinate (split nodes); a leaf's first block and block count.
    double split;
    /// Greater child (split nodes) or the position of the leaf's first other object (leaves).
    std::uint32_t index;
    /// Bits 0-1: the split plane's axis, 0 to 2, or `leafAxis`. Split nodes: bit 2 set when the
    /// lesser child is a leaf without objects, bit 3 when the greater one is. Leaves: the count
    /// of other objects from bit 4 on.
    std::uint32_t flags;

    static constexpr std::uint32_t leafAxis = 3;
    static constexpr std::uint32_t emptyLesser = 4;
    static constexpr std::uint32_t emptyGreater = 8;
    static constexpr unsigned otherCountShift = 4;
    /// The most other objects a leaf may hold.
    static constexpr std::uint32_t maxOtherCount = UINT32_MAX >> otherCountShift;

    bool isLeaf() const { return (flags & 3u) == leafAxis; }
    std::uint32_t axis() const { return flags & 3u; }

    /// A leaf node holding `content` (at most maxOtherCount other objects).
    static CompactNode leafNode(const CompactLeaf& content) {
        CompactNode node{0.0, content.firstOther, leafAxis | (content.otherCount << otherCountShift)};
        const std::uint32_t blocks[2] = {content.firstBlock, content.blockCount};
        __builtin_memcpy(&node.split, blocks, sizeof blocks);
        return node;
    }
    /// A leaf node's content.
    CompactLeaf leaf() const {
        std::uint32_t blocks[2];
        __builtin_memcpy(blocks, &split, sizeof blocks);
        return {blocks[0], blocks[1], index, flags >> otherCountShift};
    }
};

/// A fully built tree flattened for queries: nodes in one array, every leaf's triangles packed
/// contiguously in blocks for the vector ray test (corner indices, structure-of-arrays; the
/// corners themselves stay in the mesh's vertex list, which the form shares). Made once from the node
/// tree and never changed; it takes the node tree's decisions and answers exactly.
struct CompactTree {
    std::vector<CompactNode> nodes;
    std::vector<TriangleBlock> blocks;
    /// Object indices of the leaves' other objects, leaf by leaf.
    std::vector<std::uint32_t> others;
    /// The mesh's vertices, which the blocks index.
    std::shared_ptr<const VertexStore> vertices;
    /// The root's cell, from which every node's cell follows by splitting.
    Box rootCell;
    /// Whether any object is a point (the line rule needs a second pass).
    bool hasPointObjects = false;

    /// Bytes held by the arrays (the shared vertex list not counted: it is the mesh's).
    std::size_t bytes() const;
};

/// Whether every node below `root` has been built, so that buildCompactTree can lay it out
/// without building any: each split node's two children exist. Builds nothing, logs nothing.
bool everyNodeBuilt(const TreeNode& root);

/// Flattens the fully built tree below `root` (every child must exist). `objects` is the mesh's
/// object list over `vertices`; `rootCell` the root's cell. Throws std::length_error for a tree
/// beyond 32-bit node, block, object or vertex counts.
std::shared_ptr<const CompactTree> buildCompactTree(const TreeNode& root, const Box& rootCell,
                                                    const std::vector<GeometryObject>& objects,
                                                    std::shared_ptr<const VertexStore> vertices);

}  // namespace kdtree
