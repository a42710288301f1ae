#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "geometry/point.h"

namespace kdtree {

/// The mesh's vertices in input order; shared by the tree and every object, never modified.
using VertexStore = std::vector<Point>;

/// The distinct hit points of one query, ordered lexicographically by exact comparison
/// (so +0.0 and -0.0 are one point).
using IntersectionSet = std::set<Point>;

/// A triangle (three indices) or a point (one index) over a shared VertexStore.
class GeometryObject {
public:
    /// Takes the index list over; `objectId` is the object's position in the mesh's object list.
    GeometryObject(std::vector<std::uint64_t> vertexIndices, std::uint64_t objectId,
                   std::shared_ptr<const VertexStore> store);

    /// The position of this object in the mesh's object list.
    std::uint64_t objectId;

    /// Copies of the corners, in index-list order. Throws std::out_of_range for an index
    /// that addresses no vertex of the store.
    std::vector<Point> vertices() const;

    /// The index list as stored.
    const std::vector<std::uint64_t>& vertex_indices() const { return indices; }

    /// Corner `i` read straight from the store; `i` and its index must be valid.
    const Point& corner(std::size_t i) const { return (*store)[indices[i]]; }

    /// The shared vertex store.
    const std::shared_ptr<const VertexStore>& vertexStore() const { return store; }

private:
    std::vector<std::uint64_t> indices;
    std::shared_ptr<const VertexStore> store;
};

/// Moeller-Trumbore test of the half-line origin + t*direction (t > 1e-14) against the
/// triangle v0 v1 v2, hit from either side; the hit point is t*direction + origin.
std::optional<Point> rayTriangleIntersection(const Point& origin, const Vector& direction, const Point& v0,
                                             const Point& v1, const Point& v2);

/// The foot of the perpendicular from a point on a ray's line: its parameter along the
/// direction, the foot itself, and the squared distance from the point to it.
struct LineFoot {
    double t;
    Point foot;
    double distanceSquared;
};

/// The foot of the perpendicular from `point` on the line origin + t*direction (NaN throughout
/// for a zero direction).
LineFoot rayPointFoot(const Point& origin, const Vector& direction, const Point& point);

/// The foot of the perpendicular from `point` on the ray's line when it lies within 0.1 of
/// the point (squared distance at most 0.01); either side of the origin counts.
std::optional<Point> rayPointIntersection(const Point& origin, const Vector& direction, const Point& point);

}  // namespace kdtree
