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
/// floats rounded inward; and the cells of the other leaves that hold it, where there are few.
/// A hit point of the triangle inside one of them lies in that leaf's closed cell, which
/// certifies the hit (see certifiedHit) without a walk down the tree.
struct HomeCells {
    /// The cells of a block's four triangles, lane by lane; an empty cell (lower above upper)
    /// for a lane without a triangle or a triangle without a leaf. Each lane's other cells are
    /// otherCells[otherFirst[lane]] on, otherCount[lane] of them. 128 bytes, two lines.
    struct alignas(64) Block {
        float lower[3][4];
        float upper[3][4];
        std::uint32_t otherFirst[4];
        std::uint8_t otherCount[4];
    };
    /// One cell, as floats rounded inward.
    struct Cell {
        float lower[3];
        float upper[3];
    };
    /// A triangle in more leaves than its home and this many others has none listed: its hits
    /// outside its home walk down the tree.
    static constexpr std::uint32_t maxOtherCells = 7;
    static_assert(maxOtherCells <= 255, "a lane counts its other cells in a byte");

    /// Parallel to the hierarchy's blocks.
    std::vector<Block> blocks;
    /// The other cells of every triangle, a triangle's side by side.
    std::vector<Cell> otherCells;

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

    /// Whether `point` lies in one of the other cells of lane `lane` of block `block` (NaN never
    /// does).
    bool othersHold(std::uint32_t block, unsigned lane, const Point& point) const {
        const std::uint32_t first = blocks[block].otherFirst[lane];
        for (std::uint32_t k = first; k < first + blocks[block].otherCount[lane]; ++k) {
            const Cell& cell = otherCells[k];
            bool inside = true;
            for (unsigned a = 0; a < 3; ++a) {
                inside = inside && point[a] >= static_cast<double>(cell.lower[a]) &&
                         point[a] <= static_cast<double>(cell.upper[a]);
            }
            if (inside) return true;
        }
        return false;
    }

    /// Bytes held.
    std::size_t bytes() const {
        return blocks.capacity() * sizeof(Block) + otherCells.capacity() * sizeof(Cell);
    }
};

/// The home cells of the triangles of `bvh`'s blocks in the leaves of `tree`, whose objects are
/// `objects` over the vertices the tree's blocks index.
std::shared_ptr<const HomeCells> buildHomeCells(const CompactTree& tree, const SurfaceBvh& bvh,
                                                const std::vector<GeometryObject>& objects);

}  // namespace kdtree
