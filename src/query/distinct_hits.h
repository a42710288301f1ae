#pragma once

#include <vector>

#include "geometry/geometry_object.h"
#include "query/compact_tree.h"
#include "query/hit_buffer.h"
#include "query/large_leaves.h"
#include "query/surface_bvh.h"

namespace kdtree {

/// Adds every hit point of the ray to `hits` (repeats included; HitBuffer::distinct drops them):
/// the objects of every leaf the ray reaches, and the point objects of every leaf within reach
/// of its whole line. The answer is the node walk's, bit for bit. Throws std::runtime_error for
/// an object that is neither a triangle nor a point in a leaf the ray reaches, as the node walk
/// does.
void collectHits(const CompactTree& tree, const std::vector<GeometryObject>& objects, const Point& origin,
                 const Vector& direction, HitBuffer& hits);

/// collectHits above, adding to `tested` the number of blocks of triangles and of other objects
/// it tested (a measure of its work).
void collectHits(const CompactTree& tree, const std::vector<GeometryObject>& objects, const Point& origin,
                 const Vector& direction, HitBuffer& hits, std::uint64_t& tested);

/// collectHits, with the hits in the large leaves the ray reaches found through `bvh`, the
/// surface hierarchy of the same mesh, when both `bvh` and `large` are given: the same hits (a
/// hit may repeat a different number of times). Without either, collectHits above.
void collectHits(const CompactTree& tree, const SurfaceBvh* bvh, const LargeLeaves* large,
                 const std::vector<GeometryObject>& objects, const Point& origin, const Vector& direction,
                 HitBuffer& hits);

/// The number of distinct points the ray hits.
std::size_t countDistinctHits(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                              const Point& origin, const Vector& direction);

/// The same, through the large leaves' shortcut of collectHits when both are given.
std::size_t countDistinctHits(const CompactTree& tree, const SurfaceBvh* bvh, const LargeLeaves* large,
                              const std::vector<GeometryObject>& objects, const Point& origin,
                              const Vector& direction);

}  // namespace kdtree
