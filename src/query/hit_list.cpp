/*
 * Lists all the hits along a ray, for one ray or a batch. For one ray, hits are gathered in the
 * order of the walk, and the buffer then sorts them and drops repeats. The batch cuts the rays
 * into runs worked on in parallel, each filling its own list and its own stretch of per-ray
 * counts; a serial pass afterwards turns the counts into offsets and joins the lists in run order.
 */
#include "query/hit_list.h"

#include <algorithm>

#include <thrust/iterator/counting_iterator.h>

#include "query/certified_hits.h"
#include "query/vector_clones.h"
#include "query/walk.h"
#include "selection/parallel.h"

namespace kdtree {

// The walk and the block tests are inlined into each compiled clone.
MIRELCAST_VECTOR_CLONES const SurfaceHit* listHits(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                                                   const Point& origin, const Vector& direction,
                                                   BasicHitBuffer<SurfaceHit>& hits) {
    hits.clear();
    const Vector inverseRay{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    const auto add = [&](const SurfaceHit& hit) __attribute__((always_inline)) { hits.add(hit); };
    walkCompactTree(tree, origin, direction, inverseRay, [&](const CompactLeaf& leaf) __attribute__((always_inline)) {
        forEachTriangleHit(tree, leaf, origin, direction, add);
        if (leaf.otherCount != 0) requireTrianglesAndPoints(tree, leaf, objects);
    });
    if (tree.hasPointObjects) forEachPointHit(tree, objects, origin, direction, inverseRay, add);
    // A triangle held by several leaves gives the same t each time, so its repeats end up side
    // by side and are dropped.
    return hits.distinct();
}

HitLists listHitsBatch(const CompactTree& tree, const std::vector<GeometryObject>& objects, const double* origins,
                       const double* directions, std::size_t n, const SurfaceBvh* bvh, const LargeLeaves* large,
                       const HomeCells* home) {
    // Rays in runs, each run's hits gathered in a list of its own, the lists joined in order.
    constexpr std::size_t runLength = 256;
    // Rounded up, so 600 rays make three runs, the last of 88. No rays make no runs, which leaves
    // rayStart as a single 0.
    const std::size_t runs = (n + runLength - 1) / runLength;
    std::vector<std::vector<SurfaceHit>> runHits(runs);
    HitLists lists;
    lists.rayStart.assign(n + 1, 0);
    const thrust::counting_iterator<std::size_t> first(0);
    parallelForEach(
        first, first + static_cast<std::ptrdiff_t>(runs),
        [&](std::size_t run) {
            BasicHitBuffer<SurfaceHit> buffer;
            // Each run writes just this list and the counts of its own rays, so the runs need no
            // lock.
            std::vector<SurfaceHit>& found = runHits[run];
            const std::size_t begin = run * runLength;
            const std::size_t end = std::min(n, (run + 1) * runLength);
            if (bvh != nullptr) {
                // The counts go one place to the right, as in the loop below, so that the running
                // sum can be made in place.
                listHits(tree, *bvh, large, home, objects, origins + 3 * begin, directions + 3 * begin, end - begin,
                         found, lists.rayStart.data() + begin + 1);
                return;
            }
            for (std::size_t i = begin; i < end; ++i) {
                const SurfaceHit* hits =
                    listHits(tree, objects, {origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]},
                             {directions[3 * i], directions[3 * i + 1], directions[3 * i + 2]}, buffer);
                // Copied out at once, as the next listHits call clears the buffer these pointers
                // lead into.
                found.insert(found.end(), hits, hits + buffer.size());
                lists.rayStart[i + 1] = buffer.size();
            }
        },
        1);
    // Counts of 2, 0 and 3 become starts 0, 2, 2, 5: the second ray's range is empty.
    for (std::size_t i = 0; i < n; ++i) lists.rayStart[i + 1] += lists.rayStart[i];
    lists.hits.reserve(lists.rayStart[n]);
    for (std::vector<SurfaceHit>& found : runHits) {
        lists.hits.insert(lists.hits.end(), found.begin(), found.end());
        // Swapping with an empty vector frees the run's memory now, where clear() would keep its
        // capacity while the joined list grows.
        std::vector<SurfaceHit>().swap(found);
    }
    return lists;
}

}  // namespace kdtree
