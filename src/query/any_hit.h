#pragma once

#include <vector>

#include "geometry/geometry_object.h"
#include "query/compact_tree.h"
#include "query/hit_windows.h"
#include "query/surface_bvh.h"

namespace kdtree {

/// Whether the ray hits anything at a parameter t with tMin <= t <= tMax (and t > 1e-14), by the
/// hit rules of firstHit. The walk ends at the first such hit it finds.
bool anyHit(const CompactTree& tree, const std::vector<GeometryObject>& objects, const Point& origin,
            const Vector& direction, double tMin, double tMax);

/// anyHit over a mesh of triangles by its surface hierarchy.
bool anyHit(const SurfaceBvh& bvh, const Point& origin, const Vector& direction, double tMin, double tMax);

/// anyHit over the hierarchy for `n` rays on this thread (origins and directions n x 3,
/// row-major) into `hit`, each ray in its window of `windows`. The rays the single-precision
/// walk takes are walked several at a time (walkRaysInTurns).
void anyHits(const SurfaceBvh& bvh, const double* origins, const double* directions, std::size_t n,
             const HitWindows& windows, bool* hit);

}  // namespace kdtree
