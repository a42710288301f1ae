/*
 * Packs triangles into four-lane blocks and tests a ray against a range of them, passing each hit
 * point to a callback. Triangles enter through add, finish sorts the object indices that holds
 * searches, and forEachHit bounds the last block's lanes before blockHits tests. Blocks keep the
 * order of adding, so a lane's position does not lead to its entry in the sorted indices.
 */
#include "query/leaf_blocks.h"

#include <algorithm>
#include <cstring>

#include "query/vector_clones.h"

namespace kdtree {

namespace {

MIRELCAST_VECTOR_CLONES void blockHits(const CornerRows* blocks, std::size_t count, unsigned lastLanes,
                                       const Point& origin, const Vector& direction, HitSink sink, void* context) {
    const lanes::LaneMask all{-1, -1, -1, -1};
    for (std::size_t b = 0; b < count; ++b) {
        CornerLanes corners;
        std::memcpy(&corners, &blocks[b], sizeof corners);
        const BlockHits hits = intersectLanes(corners, all, origin, direction);
        unsigned mask = hits.mask;
        // Drops the final block's unfilled lanes: lastLanes 2 keeps bits 0 and 1, 4 keeps all
        // four.
        if (b + 1 == count) mask &= (1u << lastLanes) - 1;
        // Clearing the lowest set bit each round keeps list order: 0b1010 gives lane 1, then lane
        // 3.
        for (; mask != 0; mask &= mask - 1) {
            const auto lane = static_cast<unsigned>(__builtin_ctz(mask));
            sink(context, Point{hits.x[lane], hits.y[lane], hits.z[lane]});
        }
    }
}

}  // namespace

void LeafBlocks::add(const Point& v0, const Point& v1, const Point& v2, std::uint64_t object) {
    objects.push_back(object);
    const std::size_t lane = triangles % TriangleBlock::width;
    if (lane == 0) blocks.emplace_back();
    CornerRows& block = blocks.back();
    const Point* corners[3] = {&v0, &v1, &v2};
    for (unsigned k = 0; k < 3; ++k) {
        for (unsigned a = 0; a < 3; ++a) block.c[k][a][lane] = (*corners[k])[a];
    }
    ++triangles;
}

void LeafBlocks::finish() {
    // The binary search in holds needs this order, which a later add can break until finish runs
    // again.
    std::sort(objects.begin(), objects.end());
    blocks.shrink_to_fit();
    objects.shrink_to_fit();
}

bool LeafBlocks::holds(std::uint64_t object) const { return std::binary_search(objects.begin(), objects.end(), object); }

void LeafBlocks::forEachHit(std::size_t first, std::size_t last, const Point& origin, const Vector& direction,
                            HitSink sink, void* context) const {
    // An empty list has only empty ranges, so blocks.size() - 1 below cannot wrap.
    if (first >= last) return;
    // The lanes of the range's last block that hold a triangle: all four, but in the list's
    // last block.
    const std::size_t filled = triangles - TriangleBlock::width * (blocks.size() - 1);
    const auto lastLanes = static_cast<unsigned>(last == blocks.size() ? filled : TriangleBlock::width);
    static_assert(sizeof(CornerLanes) == sizeof(CornerRows));
    blockHits(blocks.data() + first, last - first, lastLanes, origin, direction, sink, context);
}

}  // namespace kdtree
