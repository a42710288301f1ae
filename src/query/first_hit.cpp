/*
 * Finds the nearest hit within a window of t, for one ray or a batch, over the compact tree or the
 * surface hierarchy. Each path offers its candidates against the best hit so far, and keeping one
 * lowers a limit beyond which the walk has nothing left to find. A batch is split by whether its
 * rays share a window, then walked with up to eight rays in progress; rays that walk does not take
 * go to the single-ray function. Normals wait until a ray's walk is over, so only the winning
 * triangle's is computed.
 */
#include "query/first_hit.h"

#include "query/bvh_walk.h"
#include "query/interleaved_walk.h"
#include "query/walk.h"
#include "query/vector_clones.h"

namespace kdtree {

// The walk and the block tests are inlined into each compiled clone.
MIRELCAST_VECTOR_CLONES SurfaceHit firstHit(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                                            const Point& origin, const Vector& direction, double tMin, double tMax) {
    // A zero component gives an infinity here rather than a trap, under IEEE arithmetic.
    const Vector inverseRay{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    SurfaceHit best;
    // No hit beyond tMax counts, nor beyond the best one so far.
    double limit = tMax;
    // A NaN t fails the window comparisons and is dropped. With a window of 0 to 10, a hit at t =
    // 4 on object 7 sets the limit to 4; one at t = 6 then loses, while one at t = 4 on object 3
    // still wins the tie.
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
                                 // The walk cannot stop at its first hit: a triangle may reach
                                 // past this cell, and a nearer hit may wait in the next one. Only
                                 // the lowered limit cuts the walk short.
                                 return false;
                             });
    // A point object can be within reach of the ray while its leaf is not on the ray's path, so
    // points get their own pass. It shares `offer`, so a point replaces a triangle only by coming
    // first.
    if (tree.hasPointObjects) forEachPointHit(tree, objects, origin, direction, inverseRay, offer);
    return best;
}

namespace {

/// The nearest hit offered so far with tMin <= t <= tMax, and the block and lane of its triangle.
struct NearestHit {
    SurfaceHit best;
    // Null until a hit is kept, which is how normal() recognises a miss.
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

/// Rays for walkRaysInTurns that keep their nearest hit, each in its own window (`ownWindows`)
/// or all in one.
template <bool ownWindows>
struct FirstHitRays : RayRows {
    static constexpr unsigned slots = 8;

    const SurfaceBvh& bvh;
    HitWindows windows;
    SurfaceHit* hits;
    Vector* normals;
    struct Slot : SlotRay {
        NearestHit nearest;
        // Takes no room in the slot when the window is shared, since that specialisation is empty.
        [[no_unique_address]] SlotWindow<ownWindows> window;
    } slot[slots];

    // Writes the final answer at once; the walk never calls begin or finish for such a ray.
    [[gnu::always_inline]] void alone(std::size_t i, const Point& origin, const Vector& direction) {
        hits[i] = firstHit(bvh, origin, direction, windows.tMin(i), windows.tMax(i),
                           normals != nullptr ? normals + i : nullptr);
    }

    // Overwrites the slot whole, so nothing of its previous ray survives. The stored pointers
    // refer to the walk's own copies of the ray, which stay put until the slot is loaded again
    // after finish.
    [[gnu::always_inline]] double begin(unsigned s, std::size_t i, const Point& origin, const Vector& direction) {
        slot[s] = Slot{{i, &origin, &direction}, NearestHit{}, SlotWindow<ownWindows>(windows, i)};
        return slot[s].window.tMax(windows);
    }

    [[gnu::always_inline]] bool visit(unsigned s, const TriangleBlock* blocks, unsigned count, double& limit) {
        Slot& at = slot[s];
        const double tMin = at.window.tMin(windows);
        const double tMax = at.window.tMax(windows);
        forEachBlockHit(blocks, count, bvh.vertices->data(), *at.origin, *at.direction,
                        [&](const SurfaceHit& hit, const TriangleBlock& block, unsigned lane)
                            __attribute__((always_inline)) { at.nearest.offer(hit, block, lane, tMin, tMax, limit); });
        // Never ends the walk early, as another box may still hold a nearer hit.
        return false;
    }

    [[gnu::always_inline]] void finish(unsigned s) {
        const Slot& at = slot[s];
        // Rays finish in any order, so the answer goes to the row remembered in the slot, not to
        // the next free one.
        hits[at.ray] = at.nearest.best;
        if (normals != nullptr) normals[at.ray] = at.nearest.normal(bvh.vertices->data());
    }
};

}  // namespace

MIRELCAST_VECTOR_CLONES SurfaceHit firstHit(const SurfaceBvh& bvh, const Point& origin, const Vector& direction,
                                            double tMin, double tMax, Vector* normal) {
    NearestHit nearest;
    // Written before the early return below, so a ray that is not finite or does not move also
    // leaves a NaN normal.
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

namespace {

// One walk inlined a function: two in one made the shared windows' walk 4% slower.
MIRELCAST_VECTOR_CLONES void firstHitsInSharedWindow(const SurfaceBvh& bvh, const double* origins,
                                                     const double* directions, std::size_t n,
                                                     const HitWindows& windows, SurfaceHit* hits, Vector* normals) {
    // The empty braces only fill the slots; begin sets each one before it is used.
    FirstHitRays<false> rays{{origins, directions}, bvh, windows, hits, normals, {}};
    walkRaysInTurns<FirstHitRays<false>::slots, true, true>(bvh, n, rays);
}

MIRELCAST_VECTOR_CLONES void firstHitsInOwnWindows(const SurfaceBvh& bvh, const double* origins,
                                                   const double* directions, std::size_t n,
                                                   const HitWindows& windows, SurfaceHit* hits, Vector* normals) {
    FirstHitRays<true> rays{{origins, directions}, bvh, windows, hits, normals, {}};
    walkRaysInTurns<FirstHitRays<true>::slots, true, true>(bvh, n, rays);
}

}  // namespace

void firstHits(const SurfaceBvh& bvh, const double* origins, const double* directions, std::size_t n,
               const HitWindows& windows, SurfaceHit* hits, Vector* normals) {
    // One array is enough to leave the shared path: with only `upper` given, each slot copies
    // `lowerAll` and its ray's own upper end.
    if (windows.shared()) {
        firstHitsInSharedWindow(bvh, origins, directions, n, windows, hits, normals);
    } else {
        firstHitsInOwnWindows(bvh, origins, directions, n, windows, hits, normals);
    }
}

}  // namespace kdtree
