#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/geometry_object.h"
#include "query/triangle_block.h"

namespace kdtree {

/// One node of a surface hierarchy: the boxes of up to four children side by side, as floats
/// rounded outward (so each holds its child's double-precision box), and a reference to each.
/// 128 bytes, two cache lines.
struct alignas(64) BvhNode {
    /// `bounds[2 * a][i]` is the lower face of child i's box on axis a, `bounds[2 * a + 1][i]`
    /// the upper one. A missing child has an inverted box (+inf below, -inf above), which no ray
    /// enters.
    float bounds[6][4];
    /// Each child: `SurfaceBvh::leafRef(...)` or the index of its node; `noChild` for a missing one.
    std::uint32_t child[4];
    std::uint32_t unused[4];
};

/// A node of the hierarchy's eight-wide form, which ray walks take (one single-precision slab
/// test of all eight boxes): the boxes of up to eight children side by side as floats rounded
/// outward, a missing child's inverted, and a reference to each (`SurfaceBvh::leafRef(...)`, the
/// index of a wide node, or `noChild`). 256 bytes, four cache lines.
struct alignas(64) WideBvhNode {
    float bounds[6][8];
    std::uint32_t child[8];
};

/// A bounding-volume hierarchy over a mesh's triangles for the queries whose answer does not
/// depend on which cells a ray visits (first hits, occlusion, crossings): four children per
/// node, leaves of at most `maxLeafBlocks` blocks of four triangles each. Built as a binary
/// hierarchy, top-down by the surface area heuristic over binned centroids, then collapsed
/// into nodes of four (and of eight, `wideNodes`) at least cost: the sum of the nodes' box
/// areas, which is what a ray pays in node steps on average. Its triangle blocks are those of
/// the compact k-d form (corner indices into the mesh's vertex list), so the ray tests are the
/// same.
struct SurfaceBvh {
    static constexpr std::uint32_t noChild = 0xffffffffu;
    static constexpr std::uint32_t leafBit = 0x80000000u;
    static constexpr unsigned blockCountShift = 28;
    static constexpr std::uint32_t blockMask = (1u << blockCountShift) - 1;
    /// One: a leaf of two blocks saves a level of boxes, but its second block's tests cost more
    /// than the level did (every ray query and closest points took 3-7% longer with them).
    static constexpr unsigned maxLeafBlocks = 1;
    /// No node lies deeper than this below the root, so a walk's stack of
    /// 3 * maxDepth + 1 entries never overflows.
    static constexpr unsigned maxDepth = 80;

    static std::uint32_t leafRef(std::uint32_t firstBlock, unsigned blockCount) {
        return leafBit | ((blockCount - 1) << blockCountShift) | firstBlock;
    }
    static bool isLeaf(std::uint32_t ref) { return (ref & leafBit) != 0; }
    static std::uint32_t firstBlock(std::uint32_t ref) { return ref & blockMask; }
    static unsigned blockCount(std::uint32_t ref) { return ((ref & ~leafBit) >> blockCountShift) + 1; }

    std::vector<BvhNode> nodes;
    std::vector<TriangleBlock> blocks;
    /// The root: a node, a leaf, or `noChild` for a mesh without triangles.
    std::uint32_t root = noChild;
    /// The same binary hierarchy collapsed into nodes of up to eight children. Its leaves are
    /// those of `nodes`.
    std::vector<WideBvhNode> wideNodes;
    /// The root of the wide form (a wide node, a leaf or `noChild`, as `root`).
    std::uint32_t wideRoot = noChild;
    /// The largest coordinate magnitude among the triangles' corners (the scale of the rounding
    /// of hit points on them).
    double scale = 0;
    /// The longest side of the box of every triangle.
    double extent = 0;
    /// The corners the blocks index: the mesh's vertices that triangles use, in the order the
    /// blocks first name them, so a leaf's corners lie close together in memory.
    std::shared_ptr<const VertexStore> vertices;

    bool empty() const { return root == noChild; }
    /// Bytes held by the arrays.
    std::size_t bytes() const {
        return nodes.capacity() * sizeof(BvhNode) + wideNodes.capacity() * sizeof(WideBvhNode) +
               blocks.capacity() * sizeof(TriangleBlock) + vertices->capacity() * sizeof(Point);
    }
};

/// Whether the hierarchy takes `objects`: every one a triangle with finite corners. Other meshes
/// keep the k-d form for every query.
bool surfaceBvhTakes(const std::vector<GeometryObject>& objects);

/// Builds the hierarchy over `objects`, whose corners are `vertices`, or returns null where
/// surfaceBvhTakes does not.
/// Throws std::length_error beyond 32-bit counts. Large subtrees are built in parallel; the
/// hierarchy's layout may differ from run to run, its answers do not.
std::shared_ptr<const SurfaceBvh> buildSurfaceBvh(const std::vector<GeometryObject>& objects,
                                                  const VertexStore& vertices);

}  // namespace kdtree
