#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "geometry/geometry_object.h"
#include "query/compact_tree.h"
#include "query/surface_bvh.h"
#include "query/surface_hit.h"

namespace kdtree {

/// The point of the mesh nearest to a query point: the point, the object it lies on, its
/// barycentric coordinates (u, v) on a triangle (0 and 0 for a point object), and the distance.
/// Without one (an empty mesh) the distance is infinite and there is no object; for a query
/// point with a NaN or infinite coordinate it is NaN.
struct SurfacePoint {
    double distance = std::numeric_limits<double>::infinity();
    std::uint32_t object = SurfaceHit::noObject;
    double u = std::numeric_limits<double>::quiet_NaN();
    double v = std::numeric_limits<double>::quiet_NaN();
    Point point = noPoint;

    bool found() const { return object != SurfaceHit::noObject; }
};

/// The mesh's point nearest to `query`, exact in double precision (closestPointOnTriangle for
/// triangles; point objects are candidates as points). At equal distance the lower object index
/// wins. The tree's cells are walked nearer first, and a cell farther than the best candidate so
/// far is skipped with everything below it. Throws std::runtime_error for an object that is
/// neither a triangle nor a point in a leaf it reaches.
SurfacePoint closestPoint(const CompactTree& tree, const std::vector<GeometryObject>& objects, const Point& query);

/// The same nearest point among the triangles of a surface hierarchy, whose boxes are walked
/// nearer first and skipped when farther than the best candidate so far. Every triangle as near
/// as the answer is looked at, so the answer (ties to the lower object) is that of the k-d form.
SurfacePoint closestPoint(const SurfaceBvh& bvh, const Point& query);

}  // namespace kdtree
