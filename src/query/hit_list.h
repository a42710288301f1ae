#pragma once

#include <cstddef>
#include <vector>

#include "geometry/geometry_object.h"
#include "query/compact_tree.h"
#include "query/hit_buffer.h"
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
HitLists listHitsBatch(const CompactTree& tree, const std::vector<GeometryObject>& objects, const double* origins,
                       const double* directions, std::size_t n);

}  // namespace kdtree
