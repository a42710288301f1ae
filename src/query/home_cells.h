#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/geometry_object.h"
#include "query/compact_tree.h"
#include "query/surface_bvh.h"

namespace kdtree {

/// For each triangle of a surface hierarchy's blocks, the cell of a leaf of the compact form
/// that holds it (the one whose cell holds the triangle's centroid where there is one), as
/// floats rounded inward. A hit point of the triangle inside it lies in that leaf's closed cell,
/// which certifies the hit (see certifiedHit) without a walk down the tree.
struct HomeCells {
    /// The cells of a block's four triangles, lane by lane; an empty cell (lower above upper)
    /// for a lane without a triangle or a triangle without a leaf.
    struct Block {
        float lower[3][4];
        float upper[3][4];
    };
    /// Parallel to the hierarchy's blocks.
    std::vector<Block> blocks;

    /// Whether `point` lies in the home cell of lane `lane` of block `block` (NaN never does).
    bool holds(std::uint32_t block, unsigned lane, const Point& point) const {
        const Block& cells = blocks[block];
        bool inside = true;
        for (unsigned a = 0; a < 3; ++a) {
            inside = inside && point[a] >= static_cast<double>(cells.lower[a][lane]) &&
                     point[a] <= static_cast<double>(cells.upper[a][lane]);
        }
        return inside;
    }

    /// Bytes held.
    std::size_t bytes() const { return blocks.capacity() * sizeof(Block); }
};

/// The home cells of the triangles of `bvh`'s blocks in the leaves of `tree`, whose objects are
/// `objects` over the vertices the tree's blocks index.
std::shared_ptr<const HomeCells> buildHomeCells(const CompactTree& tree, const SurfaceBvh& bvh,
                                                const std::vector<GeometryObject>& objects);

}  // namespace kdtree
