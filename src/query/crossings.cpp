#include "query/crossings.h"

#include <limits>

#include "query/bvh_walk.h"
#include "query/hit_buffer.h"
#include "query/vector_clones.h"
#include "query/walk.h"
#include "query/watertight_block.h"

namespace kdtree {

// The walk and the block tests are inlined into each compiled clone.
MIRELCAST_VECTOR_CLONES std::size_t countCrossings(const CompactTree& tree, const Point& origin,
                                                   const Vector& direction) {
    const ShearedRay ray = shearRay(origin, direction);
    if (!ray.valid) return 0;
    const Vector inverseRay{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    const Point* vertices = tree.vertices->data();
    // A triangle held by several leaves is crossed once: the crossings are counted by object.
    BasicHitBuffer<std::uint32_t> crossed;
    walkCompactTree(tree, origin, direction, inverseRay, [&](const CompactLeaf& leaf) __attribute__((always_inline)) {
        const TriangleBlock* block = tree.blocks.data() + leaf.firstBlock;
        for (std::uint32_t b = 0; b < leaf.blockCount; ++b) {
            for (unsigned mask = crossBlock(block[b], vertices, ray); mask != 0; mask &= mask - 1) {
                crossed.add(block[b].object[__builtin_ctz(mask)]);
            }
        }
    });
    crossed.distinct();
    return crossed.size();
}

MIRELCAST_VECTOR_CLONES std::size_t countCrossings(const SurfaceBvh& bvh, const Point& origin,
                                                   const Vector& direction) {
    const ShearedRay ray = shearRay(origin, direction);
    if (!ray.valid) return 0;
    const Point* vertices = bvh.vertices->data();
    std::size_t crossings = 0;
    static constexpr double unlimited = std::numeric_limits<double>::infinity();
    walkSurfaceBvh<false>(bvh, origin, direction, unlimited,
                          [&](const TriangleBlock* blocks, unsigned count) __attribute__((always_inline)) {
                              for (unsigned b = 0; b < count; ++b) {
                                  crossings += static_cast<unsigned>(__builtin_popcount(crossBlock(blocks[b], vertices, ray)));
                              }
                              return false;
                          });
    return crossings;
}

}  // namespace kdtree
