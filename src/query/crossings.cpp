/*
 * Counts how often a ray crosses a mesh's triangles, by a walk over the tree's leaves or over the
 * surface hierarchy, and takes the parity of that count as the inside test. Each walk shears the
 * ray once and hands the blocks it reaches to crossBlock, whose mask has one bit per crossed lane.
 * The tree walk collects object indices and drops repeats, while the hierarchy walks add up the
 * bits. The two batch functions differ in how they make ray i and in what they store for it;
 * walkRaysInTurns drives both through CrossingRays.
 */
#include "query/crossings.h"

#include <limits>

#include "query/bvh_walk.h"
#include "query/exit_direction.h"
#include "query/interleaved_walk.h"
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
    // A zero component gives an infinite reciprocal, which the walk has to cope with: direction
    // (0, 0, 2) becomes (inf, inf, 0.5).
    const Vector inverseRay{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    const Point* vertices = tree.vertices->data();
    // A triangle held by several leaves is crossed once: the crossings are counted by object.
    BasicHitBuffer<std::uint32_t> crossed;
    walkCompactTree(tree, origin, direction, inverseRay, [&](const CompactLeaf& leaf) __attribute__((always_inline)) {
        const TriangleBlock* block = tree.blocks.data() + leaf.firstBlock;
        for (std::uint32_t b = 0; b < leaf.blockCount; ++b) {
            // Clearing the lowest set bit each round visits the crossed lanes in turn: mask 0b110
            // gives lane 1, becomes 0b100, gives lane 2, then ends the loop at 0.
            for (unsigned mask = crossBlock(block[b], vertices, ray); mask != 0; mask &= mask - 1) {
                crossed.add(block[b].object[__builtin_ctz(mask)]);
            }
        }
    });
    crossed.distinct();
    return crossed.size();
}

namespace {

/// Rays for walkRaysInTurns that count their crossings: ray i is `rayOf(i, origin, direction)`,
/// its count goes to `put(i, count)`.
template <class RayOf, class Put>
struct CrossingRays {
    static constexpr unsigned slots = 8;

    const SurfaceBvh& bvh;
    RayOf rayOf;
    Put put;
    // What one ray needs between its begin and its finish. begin overwrites the whole slot, so no
    // crossings carry over from the ray that held it before.
    struct Slot {
        std::size_t ray;
        ShearedRay sheared;
        std::size_t crossings;
    } slot[slots];

    [[gnu::always_inline]] void ray(std::size_t i, Point& origin, Vector& direction) { rayOf(i, origin, direction); }

    // Answers ray i in one call of the single-ray count, without using a slot; its count leaves
    // through the same `put`.
    [[gnu::always_inline]] void alone(std::size_t i, const Point& origin, const Vector& direction) {
        put(i, countCrossings(bvh, origin, direction));
    }

    // The infinite limit matches the `unlimited` of the single-ray walk: crossings count at
    // whatever distance they lie.
    [[gnu::always_inline]] double begin(unsigned s, std::size_t i, const Point& origin, const Vector& direction) {
        slot[s] = Slot{i, shearRay(origin, direction), 0};
        return std::numeric_limits<double>::infinity();
    }

    [[gnu::always_inline]] bool visit(unsigned s, const TriangleBlock* blocks, unsigned count, double&) {
        Slot& at = slot[s];
        const Point* vertices = bvh.vertices->data();
        for (unsigned b = 0; b < count; ++b) {
            // The popcount adds one per crossed lane, so a mask of 0b101 adds 2.
            at.crossings += static_cast<unsigned>(__builtin_popcount(crossBlock(blocks[b], vertices, at.sheared)));
        }
        // The same answer whatever was crossed, with the limit left alone: a count needs the
        // blocks still to come.
        return false;
    }

    // The slot number says nothing about which ray it holds, so the count goes out under the ray's
    // own index.
    [[gnu::always_inline]] void finish(unsigned s) { put(slot[s].ray, slot[s].crossings); }
};

template <class RayOf, class Put>
[[gnu::always_inline]] inline void crossInTurns(const SurfaceBvh& bvh, std::size_t n, RayOf rayOf, Put put) {
    // Aggregate initialisation follows the order in which CrossingRays declares its members; the
    // last braces zero the slots.
    CrossingRays<RayOf, Put> rays{bvh, rayOf, put, {}};
    walkRaysInTurns<CrossingRays<RayOf, Put>::slots, false, false>(bvh, n, rays);
}

}  // namespace

MIRELCAST_VECTOR_CLONES std::size_t countCrossings(const SurfaceBvh& bvh, const Point& origin,
                                                   const Vector& direction) {
    const ShearedRay ray = shearRay(origin, direction);
    if (!ray.valid) return 0;
    const Point* vertices = bvh.vertices->data();
    // A plain sum is enough here, without the buffer of the tree walk, because the hierarchy holds
    // each triangle once.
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

MIRELCAST_VECTOR_CLONES void countCrossings(const SurfaceBvh& bvh, const double* origins, const double* directions,
                                            std::size_t n, std::uint64_t* counts) {
    // Ray i reads elements 3i to 3i + 2 of both arrays, so ray 2 takes 6, 7 and 8.
    crossInTurns(
        bvh, n,
        [=](std::size_t i, Point& origin, Vector& direction) __attribute__((always_inline)) {
            origin = {origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]};
            direction = {directions[3 * i], directions[3 * i + 1], directions[3 * i + 2]};
        },
        [=](std::size_t i, std::size_t count) __attribute__((always_inline)) { counts[i] = count; });
}

MIRELCAST_VECTOR_CLONES void insideByCrossings(const SurfaceBvh& bvh, const Box& bounds, const double* points,
                                               std::size_t n, bool* inside) {
    // The direction depends on the point, so it is worked out per ray from the origin just read.
    // An odd count means inside: 1 or 3 crossings give true, 0 or 2 give false.
    crossInTurns(
        bvh, n,
        [&bounds, points](std::size_t i, Point& origin, Vector& direction) __attribute__((always_inline)) {
            origin = {points[3 * i], points[3 * i + 1], points[3 * i + 2]};
            direction = exitDirection(bounds, origin);
        },
        [=](std::size_t i, std::size_t count) __attribute__((always_inline)) { inside[i] = count % 2 == 1; });
}

}  // namespace kdtree
