/*
 * Answers whether a ray hits something within a parameter window, stopping at the first hit that
 * qualifies instead of looking for the nearest. Single rays walk either the compact tree, with a
 * separate pass for point objects, or the surface hierarchy. Batches go through the hierarchy with
 * several rays in flight, each holding its state in a slot from begin through visit to finish. The
 * window's form, shared or per ray, is chosen once per batch and compiled into the walk.
 */
#include "query/any_hit.h"

#include "query/bvh_walk.h"
#include "query/interleaved_walk.h"
#include "query/walk.h"
#include "query/surface_hit.h"
#include "query/vector_clones.h"

namespace kdtree {

// The walk and the block tests are inlined into each compiled clone.
MIRELCAST_VECTOR_CLONES bool anyHit(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                                    const Point& origin, const Vector& direction, double tMin, double tMax) {
    // A zero component gives an infinite inverse here.
    const Vector inverseRay{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    bool hit = false;
    const auto offer = [&](const SurfaceHit& found) __attribute__((always_inline)) {
        // Both ends of the window count, and a NaN parameter fails the comparisons. With the
        // window [1, 5], a hit at 0.5 is passed over and the walk goes on; one at 5 is accepted.
        hit = hit || (found.t >= tMin && found.t <= tMax);
    };
    // The walk is bounded by tMax alone. Cells before tMin are still visited, and offer turns
    // their hits down.
    walkCompactTreeNearFirst(tree, origin, direction, inverseRay, tMax,
                             [&](const CompactLeaf& leaf) __attribute__((always_inline)) {
                                 forEachTriangleHit(tree, leaf, origin, direction, offer);
                                 if (leaf.otherCount != 0) requireTrianglesAndPoints(tree, leaf, objects);
                                 return hit;
                             });
    // Leaves test triangles only, so point objects get their own pass, skipped once a triangle has
    // settled the answer.
    if (!hit && tree.hasPointObjects) forEachPointHit(tree, objects, origin, direction, inverseRay, offer);
    return hit;
}

namespace {

/// Rays for walkRaysInTurns that end at their first hit in their window [tMin, tMax], each
/// ray's own (`ownWindows`) or one for all.
template <bool ownWindows>
struct AnyHitRays : RayRows {
    // How many rays are in flight at once; it sizes the slot array and is passed to
    // walkRaysInTurns as its count.
    static constexpr unsigned slots = 8;

    const SurfaceBvh& bvh;
    HitWindows windows;
    bool* hit;
    // One ray's state between turns: its index, pointers to its origin and direction, its answer
    // so far and its window. With a shared window the last member need not take up space.
    struct Slot : SlotRay {
        bool hit;
        [[no_unique_address]] SlotWindow<ownWindows> window;
    } slot[slots];

    // Answers a ray outright without using a slot; the single-ray overload also turns down rays
    // that are not finite or do not move.
    [[gnu::always_inline]] void alone(std::size_t i, const Point& origin, const Vector& direction) {
        hit[i] = anyHit(bvh, origin, direction, windows.tMin(i), windows.tMax(i));
    }

    // Overwrites the whole slot, so the previous ray's hit cannot leak into this one. Addresses
    // are stored, not copies: origin and direction must stay valid until the ray finishes. The
    // returned tMax is the ray's walk limit.
    [[gnu::always_inline]] double begin(unsigned s, std::size_t i, const Point& origin, const Vector& direction) {
        slot[s] = Slot{{i, &origin, &direction}, false, SlotWindow<ownWindows>(windows, i)};
        return slot[s].window.tMax(windows);
    }

    // Returning true ends this ray only. The unnamed last parameter is left untouched, since a hit
    // ends the ray and there is no nearer bound to set.
    [[gnu::always_inline]] bool visit(unsigned s, const TriangleBlock* blocks, unsigned count, double&) {
        Slot& at = slot[s];
        const double tMin = at.window.tMin(windows);
        const double tMax = at.window.tMax(windows);
        forEachBlockHit(blocks, count, bvh.vertices->data(), *at.origin, *at.direction,
                        [&](const SurfaceHit& found) __attribute__((always_inline)) {
                            at.hit = at.hit || (found.t >= tMin && found.t <= tMax);
                        });
        return at.hit;
    }

    // Rays may finish out of order, so the answer goes to the ray's own index and not to the
    // slot's number.
    [[gnu::always_inline]] void finish(unsigned s) { hit[slot[s].ray] = slot[s].hit; }
};

}  // namespace

MIRELCAST_VECTOR_CLONES bool anyHit(const SurfaceBvh& bvh, const Point& origin, const Vector& direction, double tMin,
                                    double tMax) {
    // The hierarchy walk requires a finite, moving ray; any other hits nothing.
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

namespace {

// Nearest boxes first: a hit tends to turn up sooner. One walk inlined a function, as for first
// hits.
MIRELCAST_VECTOR_CLONES void anyHitsInSharedWindow(const SurfaceBvh& bvh, const double* origins,
                                                   const double* directions, std::size_t n,
                                                   const HitWindows& windows, bool* hit) {
    // The trailing empty braces clear the slots; begin fills each one before it is visited.
    AnyHitRays<false> rays{{origins, directions}, bvh, windows, hit, {}};
    walkRaysInTurns<AnyHitRays<false>::slots, true, false>(bvh, n, rays);
}

MIRELCAST_VECTOR_CLONES void anyHitsInOwnWindows(const SurfaceBvh& bvh, const double* origins,
                                                 const double* directions, std::size_t n,
                                                 const HitWindows& windows, bool* hit) {
    AnyHitRays<true> rays{{origins, directions}, bvh, windows, hit, {}};
    walkRaysInTurns<AnyHitRays<true>::slots, true, false>(bvh, n, rays);
}

}  // namespace

void anyHits(const SurfaceBvh& bvh, const double* origins, const double* directions, std::size_t n,
             const HitWindows& windows, bool* hit) {
    // Testing this once per batch lets each walk be compiled for its kind of window, with no check
    // per ray. The hit array needs room for n answers, one per ray.
    if (windows.shared()) {
        anyHitsInSharedWindow(bvh, origins, directions, n, windows, hit);
    } else {
        anyHitsInOwnWindows(bvh, origins, directions, n, windows, hit);
    }
}

}  // namespace kdtree
