#pragma once

#include <vector>

#include "geometry/geometry_object.h"
#include "query/compact_tree.h"
#include "query/surface_bvh.h"

namespace kdtree {

/// Whether the ray hits anything at a parameter t with tMin <= t <= tMax (and t > 1e-14), by the
/// hit rules of firstHit. The walk ends at the first such hit it finds.
bool anyHit(const CompactTree& tree, const std::vector<GeometryObject>& objects, const Point& origin,
            const Vector& direction, double tMin, double tMax);

/// anyHit over a mesh of triangles by its surface hierarchy.
bool anyHit(const SurfaceBvh& bvh, const Point& origin, const Vector& direction, double tMin, double tMax);

}  // namespace kdtree
