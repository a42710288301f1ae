#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/point.h"
#include "query/triangle_block.h"

namespace kdtree {

/// Receives one hit point of a block test.
using HitSink = void (*)(void* context, const Point& hit);

/// The corners of four triangles: `c[k][a][i]` is axis a of corner k of triangle i. Plain
/// numbers, read into lanes by the test (the lanes' own alignment differs between the baseline
/// code and the AVX2 code).
struct alignas(32) CornerRows {
    double c[3][3][TriangleBlock::width];
};

/// A list of triangles in blocks of four, each block's corner coordinates side by side in lanes,
/// as the block test reads them: the node walk's leaves test their triangles four at a time
/// without gathering a corner. Lanes past the last triangle hold zeros; their results are
/// dropped.
class LeafBlocks {
public:
    /// Appends triangle `object` with the given corners.
    void add(const Point& v0, const Point& v1, const Point& v2, std::uint64_t object);

    /// Ends the list: after it, `holds` answers.
    void finish();

    /// Whether the list holds triangle `object` (after finish).
    bool holds(std::uint64_t object) const;

    /// The number of blocks, a quarter of the triangles' rounded up.
    std::size_t blockCount() const { return blocks.size(); }

    /// Calls `sink(context, hit)` for the hit point of every triangle of blocks [first, last)
    /// that the ray hits, in list order: bit for bit the points rayTriangleIntersection gives.
    void forEachHit(std::size_t first, std::size_t last, const Point& origin, const Vector& direction, HitSink sink,
                    void* context) const;

private:
    std::vector<CornerRows> blocks;
    /// The triangles' object indices, sorted.
    std::vector<std::uint64_t> objects;
    std::size_t triangles = 0;
};

}  // namespace kdtree
