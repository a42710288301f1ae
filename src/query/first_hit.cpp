#include "query/first_hit.h"

#include "query/bvh_walk.h"
#include "query/interleaved_walk.h"
#include "query/walk.h"
#include "query/vector_clones.h"

namespace kdtree {

// The walk and the block tests are inlined into each compiled clone.
MIRELCAST_VECTOR_CLONES SurfaceHit firstHit(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                                            const Point& origin, const Vector& direction, double tMin, double tMax) {
    const Vector inverseRay{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    SurfaceHit best;
    // No hit beyond tMax counts, nor beyond the best one so far.
    double limit = tMax;
    const auto offer = [&](const SurfaceHit& hit) __attribute__((always_inline)) {
        if (hit.t >= tMin && hit.t <= tMax && hit < best) {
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

namespace {

/// The nearest hit offered so far with tMin <= t <= tMax, and the block and lane of its triangle.
struct NearestHit {
    SurfaceHit best;
    const TriangleBlock* block = nullptr;
    unsigned lane = 0;

    /// Keeps `hit` if it comes first, and lowers `limit` to it.
    [[gnu::always_inline]] void offer(const SurfaceHit& hit, const TriangleBlock& in, unsigned at, double tMin,
                                      double tMax, double& limit) {
        if (hit.t >= tMin && hit.t <= tMax && hit < best) {
            best = hit;
            block = &in;
            lane = at;
            limit = best.t < tMax ? best.t : tMax;
        }
    }

    /// The hit triangle's unit normal from its corners; NaN on a miss.
    [[gnu::always_inline]] Vector normal(const Point* vertices) const {
        if (block == nullptr) return noPoint;
        return unitNormal(vertices[block->corner[0][lane]], vertices[block->corner[1][lane]],
                          vertices[block->corner[2][lane]]);
    }
};

/// Rays for walkRaysInTurns that keep their nearest hit.
struct FirstHitRays : RayRows {
    static constexpr unsigned slots = 8;

    const SurfaceBvh& bvh;
    double tMin;
    double tMax;
    SurfaceHit* hits;
    Vector* normals;
    struct Slot : SlotRay {
        NearestHit nearest;
    } slot[slots];

    [[gnu::always_inline]] void alone(std::size_t i, const Point& origin, const Vector& direction) {
        hits[i] = firstHit(bvh, origin, direction, tMin, tMax, normals != nullptr ? normals + i : nullptr);
    }

    [[gnu::always_inline]] double begin(unsigned s, std::size_t i, const Point& origin, const Vector& direction) {
        slot[s] = Slot{{i, &origin, &direction}, NearestHit{}};
        return tMax;
    }

    [[gnu::always_inline]] bool visit(unsigned s, const TriangleBlock* blocks, unsigned count, double& limit) {
        Slot& at = slot[s];
        forEachBlockHit(blocks, count, bvh.vertices->data(), *at.origin, *at.direction,
                        [&](const SurfaceHit& hit, const TriangleBlock& block, unsigned lane)
                            __attribute__((always_inline)) { at.nearest.offer(hit, block, lane, tMin, tMax, limit); });
        return false;
    }

    [[gnu::always_inline]] void finish(unsigned s) {
        const Slot& at = slot[s];
        hits[at.ray] = at.nearest.best;
        if (normals != nullptr) normals[at.ray] = at.nearest.normal(bvh.vertices->data());
    }
};

}  // namespace

MIRELCAST_VECTOR_CLONES SurfaceHit firstHit(const SurfaceBvh& bvh, const Point& origin, const Vector& direction,
                                            double tMin, double tMax, Vector* normal) {
    NearestHit nearest;
    if (normal != nullptr) *normal = noPoint;
    if (!movingFiniteRay(origin, direction)) return nearest.best;
    double limit = tMax;
    const Point* vertices = bvh.vertices->data();
    walkSurfaceBvh<true>(bvh, origin, direction, limit,
                         [&](const TriangleBlock* blocks, unsigned count) __attribute__((always_inline)) {
                             forEachBlockHit(blocks, count, vertices, origin, direction,
                                             [&](const SurfaceHit& hit, const TriangleBlock& block, unsigned lane)
                                                 __attribute__((always_inline)) {
                                                     nearest.offer(hit, block, lane, tMin, tMax, limit);
                                                 });
                             return false;
                         });
    if (normal != nullptr) *normal = nearest.normal(vertices);
    return nearest.best;
}

MIRELCAST_VECTOR_CLONES void firstHits(const SurfaceBvh& bvh, const double* origins, const double* directions,
                                       std::size_t n, double tMin, double tMax, SurfaceHit* hits,
                                       Vector* normals) {
    FirstHitRays rays{{origins, directions}, bvh, tMin, tMax, hits, normals, {}};
    walkRaysInTurns<FirstHitRays::slots, true, true>(bvh, n, rays);
}

}  // namespace kdtree
