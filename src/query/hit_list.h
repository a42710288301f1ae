#pragma once

#include <cstddef>
#include <vector>

#include "geometry/geometry_object.h"
#include "query/compact_tree.h"
#include "query/hit_buffer.h"
#include "query/home_cells.h"
#include "query/large_leaves.h"
#include "query/surface_bvh.h"
#include "query/surface_hit.h"

namespace kdtree {

/// Every object the ray hits, by the hit rules of firstHit, each once, sorted by t and then by
/// object index: two triangles that share the hit point both appear. Replaces the content of
/// `hits`, whose `size()` elements from the returned pointer on are the answer.
const SurfaceHit* listHits(const CompactTree& tree, const std::vector<GeometryObject>& objects, const Point& origin,
                           const Vector& direction, BasicHitBuffer<SurfaceHit>& hits);

/// The hit lists of many rays, one after another: ray i's hits are
/// hits[rayStart[i]] to hits[rayStart[i + 1]] (exclusive).
struct HitLists {
    std::vector<std::size_t> rayStart;
    std::vector<SurfaceHit> hits;
};

/// listHits for `n` rays (origins and directions n x 3 row-major), spread over the task pool.
/// With `bvh`, the surface hierarchy of the same triangles, and `home` its home cells in `tree`,
/// the hits are found through the hierarchy wherever the compact walk surely finds the same
/// (see the batches of query/certified_hits.h); `large` as there.
HitLists listHitsBatch(const CompactTree& tree, const std::vector<GeometryObject>& objects, const double* origins,
                       const double* directions, std::size_t n, const SurfaceBvh* bvh = nullptr,
                       const LargeLeaves* large = nullptr, const HomeCells* home = nullptr);

}  // namespace kdtree
