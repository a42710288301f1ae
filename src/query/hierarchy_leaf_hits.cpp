/*
 * Walks every box of the surface hierarchy that the ray enters, tests the triangle blocks there,
 * and passes on just those hits whose triangle belongs to one of the given leaves.
 */
#include "query/hierarchy_leaf_hits.h"

#include <limits>

#include "query/bvh_walk.h"
#include "query/vector_clones.h"

namespace kdtree {

MIRELCAST_VECTOR_CLONES void hierarchyHitsOfLeaves(const SurfaceBvh& bvh, const LeafBlocks* const* leaves, unsigned count,
                                                   const Point& origin, const Vector& direction, HitSink sink,
                                                   void* context) {
    const Point* vertices = bvh.vertices->data();
    // Stops at the first leaf that holds the object, so a triangle shared by several leaves is
    // still reported once.
    const auto held = [&](std::uint32_t object) {
        for (unsigned k = 0; k < count; ++k) {
            if (leaves[k]->holds(object)) return true;
        }
        return false;
    };
    // Every hit is wanted, so no hit may shorten the walk.
    static constexpr double unlimited = std::numeric_limits<double>::infinity();
    walkSurfaceBvh<false>(bvh, origin, direction, unlimited,
                          [&](const TriangleBlock* blocks, unsigned blockCount) __attribute__((always_inline)) {
                              for (unsigned b = 0; b < blockCount; ++b) {
                                  const BlockHits found = intersectBlock(blocks[b], vertices, origin, direction);
                                  // Each pass clears the lowest set bit: a mask of binary 1010
                                  // yields lane 1, then lane 3. Leaf membership is looked up only
                                  // for lanes that were hit.
                                  for (unsigned mask = found.mask; mask != 0; mask &= mask - 1) {
                                      const auto lane = static_cast<unsigned>(__builtin_ctz(mask));
                                      if (held(blocks[b].object[lane])) {
                                          sink(context, Point{found.x[lane], found.y[lane], found.z[lane]});
                                      }
                                  }
                              }
                              return false;
                          });
}

}  // namespace kdtree
