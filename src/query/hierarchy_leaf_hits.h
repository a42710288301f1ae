#pragma once

#include "geometry/point.h"
#include "query/leaf_blocks.h"
#include "query/surface_bvh.h"

namespace kdtree {

/// Gives `sink(context, hit)` the hit point of every triangle that the ray hits and one of the
/// `count` leaves holds, found through the surface hierarchy: a leaf of hundreds of triangles
/// is tested through the few blocks of the hierarchy that the ray reaches instead of whole.
/// Every triangle the ray hits lies in a box of the hierarchy that its walk enters, and its
/// block there names the same corners in the same order, so the points are bit for bit those
/// of the leaves' own tests. A triangle held by several of the leaves gives its point once.
/// The ray must be finite and move (movingFiniteRay). Allocates nothing.
void hierarchyHitsOfLeaves(const SurfaceBvh& bvh, const LeafBlocks* const* leaves, unsigned count, const Point& origin,
                           const Vector& direction, HitSink sink, void* context);

}  // namespace kdtree
