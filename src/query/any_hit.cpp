#include "query/any_hit.h"

#include "query/bvh_walk.h"
#include "query/walk.h"
#include "query/surface_hit.h"
#include "query/vector_clones.h"

namespace kdtree {

// The walk and the block tests are inlined into each compiled clone.
MIRELCAST_VECTOR_CLONES bool anyHit(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                                    const Point& origin, const Vector& direction, double tMin, double tMax) {
    const Vector inverseRay{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    bool hit = false;
    const auto offer = [&](const SurfaceHit& found) __attribute__((always_inline)) {
        hit = hit || (found.t >= tMin && found.t <= tMax);
    };
    walkCompactTreeNearFirst(tree, origin, direction, inverseRay, tMax,
                             [&](const CompactLeaf& leaf) __attribute__((always_inline)) {
                                 forEachTriangleHit(tree, leaf, origin, direction, offer);
                                 if (leaf.otherCount != 0) requireTrianglesAndPoints(tree, leaf, objects);
                                 return hit;
                             });
    if (!hit && tree.hasPointObjects) forEachPointHit(tree, objects, origin, direction, inverseRay, offer);
    return hit;
}

MIRELCAST_VECTOR_CLONES bool anyHit(const SurfaceBvh& bvh, const Point& origin, const Vector& direction, double tMin,
                                    double tMax) {
    if (!movingFiniteRay(origin, direction)) return false;
    bool hit = false;
    const auto offer = [&](const SurfaceHit& found) __attribute__((always_inline)) {
        hit = hit || (found.t >= tMin && found.t <= tMax);
    };
    const Point* vertices = bvh.vertices->data();
    walkSurfaceBvhWithin(bvh, origin, direction, tMax,
                         [&](const TriangleBlock* blocks, unsigned count) __attribute__((always_inline)) {
                             forEachBlockHit(blocks, count, vertices, origin, direction, offer);
                             return hit;
                         });
    return hit;
}

}  // namespace kdtree
