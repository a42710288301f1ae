#include "query/first_hit.h"

#include "query/bvh_walk.h"
#include "query/walk.h"
#include "query/vector_clones.h"

namespace kdtree {

// The walk and the block tests are inlined into each compiled clone.
MIRELCAST_VECTOR_CLONES SurfaceHit firstHit(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                                            const Point& origin, const Vector& direction, double tMax) {
    const Vector inverseRay{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    SurfaceHit best;
    // No hit beyond tMax counts, nor beyond the best one so far.
    double limit = tMax;
    const auto offer = [&](const SurfaceHit& hit) __attribute__((always_inline)) {
        if (hit.t <= tMax && hit < best) {
            best = hit;
            limit = best.t < tMax ? best.t : tMax;
        }
    };
    walkCompactTreeNearFirst(tree, origin, direction, inverseRay, limit,
                             [&](const CompactLeaf& leaf) __attribute__((always_inline)) {
                                 forEachTriangleHit(tree, leaf, origin, direction, offer);
                                 if (leaf.otherCount != 0) requireTrianglesAndPoints(tree, leaf, objects);
                                 return false;
                             });
    if (tree.hasPointObjects) forEachPointHit(tree, objects, origin, direction, inverseRay, offer);
    return best;
}

MIRELCAST_VECTOR_CLONES SurfaceHit firstHit(const SurfaceBvh& bvh, const Point& origin, const Vector& direction,
                                            double tMax) {
    SurfaceHit best;
    if (!movingFiniteRay(origin, direction)) return best;
    double limit = tMax;
    const auto offer = [&](const SurfaceHit& hit) __attribute__((always_inline)) {
        if (hit.t <= tMax && hit < best) {
            best = hit;
            limit = best.t < tMax ? best.t : tMax;
        }
    };
    const Point* vertices = bvh.vertices->data();
    walkSurfaceBvh<true>(bvh, origin, direction, limit,
                         [&](const TriangleBlock* blocks, unsigned count) __attribute__((always_inline)) {
                             forEachBlockHit(blocks, count, vertices, origin, direction, offer);
                             return false;
                         });
    return best;
}

}  // namespace kdtree
