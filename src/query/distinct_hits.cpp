/*
 * Collects the points where a ray hits a mesh's objects, and counts the distinct ones. The plain
 * path walks the compact tree and tests each reached leaf's triangles by block and its other
 * objects one by one, then makes a second walk along the whole line if the mesh has point objects.
 * The other path only notes the large leaves it reaches and finds their hits afterwards in one
 * walk of the surface hierarchy. Both append to the caller's HitBuffer, repeats included, so a
 * caller that wants distinct points must call distinct() before reading the size.
 */
#include "query/distinct_hits.h"

#include <limits>

#include "query/bvh_walk.h"
#include "query/vector_clones.h"
#include "query/walk.h"
#include "tree/leaf_node.h"

namespace kdtree {

namespace {

// The hits of a leaf's triangles, by its blocks.
[[gnu::always_inline]] inline void testTriangles(const CompactTree& tree, const CompactLeaf& leaf, const Point* vertices,
                                                 const Point& origin, const Vector& direction, HitBuffer& hits) {
    const TriangleBlock* block = tree.blocks.data() + leaf.firstBlock;
    for (std::uint32_t b = 0; b < leaf.blockCount; ++b) {
        const BlockHits found = intersectBlock(block[b], vertices, origin, direction);
        // The mask has to be consulted before x, y and z: only lanes with their bit set are read.
        // Each round clears the lowest set bit, so 0b101 yields lane 0, then lane 2.
        for (unsigned mask = found.mask; mask != 0; mask &= mask - 1) {
            const unsigned lane = static_cast<unsigned>(__builtin_ctz(mask));
            hits.add({found.x[lane], found.y[lane], found.z[lane]});
        }
    }
}

// The hits of a leaf's other objects, one by one.
[[gnu::always_inline]] inline void testOthers(const CompactTree& tree, const CompactLeaf& leaf,
                                              const std::vector<GeometryObject>& objects, const Point& origin,
                                              const Vector& direction, HitBuffer& hits) {
    const std::uint32_t* other = tree.others.data() + leaf.firstOther;
    for (std::uint32_t k = 0; k < leaf.otherCount; ++k) {
        // `others` holds positions in the mesh's object list, so `objects` must be the same list,
        // in the same order, as the one the tree was built from.
        if (const std::optional<Point> hit = LeafNode::rayIntersectsObject(objects[other[k]], origin, direction)) {
            hits.add(*hit);
        }
    }
}

}  // namespace

namespace {

// collectHits over the leaves, adding the blocks and other objects it tests to `*tested` where
// given.
template <bool counted>
[[gnu::always_inline]] inline void collectLeafHits(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                                                   const Point& origin, const Vector& direction, HitBuffer& hits,
                                                   std::uint64_t* tested) {
    // No early return guards this division: a zero component becomes an infinity, and both walks
    // below receive it.
    const Vector inverseRay{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    const Point* vertices = tree.vertices->data();
    walkCompactTree(tree, origin, direction, inverseRay, [&](const CompactLeaf& leaf) __attribute__((always_inline)) {
        testTriangles(tree, leaf, vertices, origin, direction, hits);
        testOthers(tree, leaf, objects, origin, direction, hits);
        // `tested` may be null when `counted` is false; `if constexpr` then leaves the dereference
        // out altogether. A leaf with 3 blocks and 2 other objects adds 5. The second walk below
        // adds nothing.
        if constexpr (counted) *tested += leaf.blockCount + leaf.otherCount;
    });
    if (!tree.hasPointObjects) return;
    // The line also runs behind the origin and passes leaves the first walk may not reach, so
    // points are looked for again here. A point found by both walks is added twice, which
    // distinct() later undoes.
    walkCompactTreeAlongLine(tree, origin, inverseRay, [&](const CompactLeaf& leaf) __attribute__((always_inline)) {
        const std::uint32_t* other = tree.others.data() + leaf.firstOther;
        for (std::uint32_t k = 0; k < leaf.otherCount; ++k) {
            const GeometryObject& object = objects[other[k]];
            // Triangles are never listed in `others`, so this skips objects that are neither
            // triangle nor point. They raise no error in this walk, unlike in testOthers.
            if (object.vertex_indices().size() != 1) continue;
            if (const std::optional<Point> hit = rayPointIntersection(origin, direction, object.corner(0))) {
                hits.add(*hit);
            }
        }
    });
}

}  // namespace

// The walk and the block tests are inlined into each compiled clone.
MIRELCAST_VECTOR_CLONES void collectHits(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                                         const Point& origin, const Vector& direction, HitBuffer& hits) {
    // The null pointer is fine because the uncounted instance never reads it.
    collectLeafHits<false>(tree, objects, origin, direction, hits, nullptr);
}

// `tested` is added to, not reset, so one counter can sum the work of many rays.
MIRELCAST_VECTOR_CLONES void collectHits(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                                         const Point& origin, const Vector& direction, HitBuffer& hits,
                                         std::uint64_t& tested) {
    collectLeafHits<true>(tree, objects, origin, direction, hits, &tested);
}

MIRELCAST_VECTOR_CLONES void collectHits(const CompactTree& tree, const SurfaceBvh* bvh, const LargeLeaves* large,
                                         const std::vector<GeometryObject>& objects, const Point& origin,
                                         const Vector& direction, HitBuffer& hits) {
    // The hierarchy's walk takes finite, moving rays; the leaves' tests answer the others.
    if (!bvh || !large || tree.hasPointObjects || !movingFiniteRay(origin, direction)) {
        // Meshes with point objects come here too, since the path below has no second walk along
        // the line. This overload takes no hierarchy, so the call does not come back.
        collectHits(tree, objects, origin, direction, hits);
        return;
    }
    const Vector inverseRay{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    const Point* vertices = tree.vertices->data();
    // The large leaves reached, as many as fit; the leaves beyond are tested as small ones are.
    static constexpr unsigned maxReached = 32;
    // Holds each large leaf's first block, which serves as the leaf's name when `held` is asked
    // below.
    std::uint32_t reached[maxReached];
    unsigned reachedCount = 0;
    walkCompactTree(tree, origin, direction, inverseRay, [&](const CompactLeaf& leaf) __attribute__((always_inline)) {
        // With 32 large leaves already noted, a 33rd goes to testTriangles like a small one: the
        // full array costs time, not hits.
        if (leaf.blockCount >= LargeLeaves::minBlocks && reachedCount < maxReached) {
            reached[reachedCount++] = leaf.firstBlock;
        } else {
            testTriangles(tree, leaf, vertices, origin, direction, hits);
        }
        // Done for large leaves as well, because the walk of the hierarchy below adds only
        // triangle hits.
        testOthers(tree, leaf, objects, origin, direction, hits);
    });
    // With no large leaf noted, all hits are already in the buffer and the second walk is spared.
    if (reachedCount == 0) return;
    // Every triangle the ray hits lies in a box of the hierarchy that its walk enters, and its
    // block there gives the same point: the same corners in the same order.
    const Point* bvhVertices = bvh->vertices->data();
    static constexpr double unlimited = std::numeric_limits<double>::infinity();
    walkSurfaceBvh<false>(*bvh, origin, direction, unlimited,
                          [&](const TriangleBlock* blocks, unsigned count) __attribute__((always_inline)) {
                              for (unsigned b = 0; b < count; ++b) {
                                  const BlockHits found = intersectBlock(blocks[b], bvhVertices, origin, direction);
                                  for (unsigned mask = found.mask; mask != 0; mask &= mask - 1) {
                                      const unsigned lane = static_cast<unsigned>(__builtin_ctz(mask));
                                      // The hierarchy covers the whole mesh, so its walk also
                                      // finds triangles outside the noted leaves. Keeping only
                                      // those held by a noted leaf preserves the tree walk's
                                      // answer. A triangle that a small leaf holds too may be
                                      // added twice.
                                      if (large->held(blocks[b].object[lane], reached, reachedCount)) {
                                          hits.add({found.x[lane], found.y[lane], found.z[lane]});
                                      }
                                  }
                              }
                              // Returned whether or not something was hit, as hits further along
                              // the ray are wanted too.
                              return false;
                          });
}

std::size_t countDistinctHits(const CompactTree& tree, const SurfaceBvh* bvh, const LargeLeaves* large,
                              const std::vector<GeometryObject>& objects, const Point& origin,
                              const Vector& direction) {
    HitBuffer hits;
    collectHits(tree, bvh, large, objects, origin, direction, hits);
    // Must come before size(): a triangle held by two reached leaves adds its point twice but
    // counts once. This also evens out the different repeats of the two paths.
    hits.distinct();
    return hits.size();
}

// Takes the tree-only path, and serves as the plain counterpart of the overload above: the two
// give the same count for the same mesh.
std::size_t countDistinctHits(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                              const Point& origin, const Vector& direction) {
    HitBuffer hits;
    collectHits(tree, objects, origin, direction, hits);
    hits.distinct();
    return hits.size();
}

}  // namespace kdtree
