#include "geometry/geometry_object.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "geometry/vector_ops.h"

namespace kdtree {

GeometryObject::GeometryObject(std::vector<std::uint64_t> vertexIndices, std::uint64_t id,
                               std::shared_ptr<const VertexStore> vertexStore)
    : objectId(id), indices(std::move(vertexIndices)), store(std::move(vertexStore)) {}

std::vector<Point> GeometryObject::vertices() const {
    std::vector<Point> result;
    result.reserve(indices.size());
    // A null store counts as having no vertices, so any index throws rather than dereferencing it;
    // an empty index list still returns an empty result.
    const std::size_t size = store ? store->size() : 0;
    for (std::uint64_t index : indices) {
        if (index >= size) {
            throw std::out_of_range("GeometryObject::vertices(): vertex index " + std::to_string(index) +
                                    " of object " + std::to_string(objectId) + " addresses no vertex (" +
                                    std::to_string(size) + " vertices)");
        }
        result.push_back((*store)[index]);
    }
    return result;
}

std::optional<Point> rayTriangleIntersection(const Point& origin, const Vector& direction, const Point& v0,
                                             const Point& v1, const Point& v2) {
    const Vector e1 = subtract(v1, v0);
    const Vector e2 = subtract(v2, v0);
    const Vector p = cross(direction, e2);
    const double det = dot(e1, p);
    if (-1e-14 < det && det < 1e-14) return std::nullopt;
    const double inv = 1 / det;
    const Vector t = subtract(origin, v0);
    const double u = dot(t, p) * inv;
    if (u < 0 || u > 1) return std::nullopt;
    const Vector q = cross(t, e1);
    const double v = dot(direction, q) * inv;
    if (v < 0 || u + v > 1) return std::nullopt;
    const double dist = dot(e2, q) * inv;
    if (!(dist > 1e-14)) return std::nullopt;
    const Point hit{dist * direction[0] + origin[0], dist * direction[1] + origin[1], dist * direction[2] + origin[2]};
    // Infinite rays can pass every test above (u and v NaN) and still give a NaN point, which
    // has no place in an ordered set of points, or an infinite one, which lies on no triangle.
    if (!std::isfinite(hit[0]) || !std::isfinite(hit[1]) || !std::isfinite(hit[2])) return std::nullopt;
    return hit;
}

LineFoot rayPointFoot(const Point& origin, const Vector& direction, const Point& point) {
    const Vector w = subtract(origin, point);
    // Dividing by the squared length lets direction have any nonzero length: origin 0, direction
    // (2,0,0) and point (3,1,0) give t = 6/4 = 1.5 and foot (3,0,0).
    const double t = -dot(w, direction) / dot(direction, direction);
    const Point c{t * direction[0] + origin[0], t * direction[1] + origin[1], t * direction[2] + origin[2]};
    const Vector off = subtract(c, point);
    return {t, c, dot(off, off)};
}

std::optional<Point> rayPointIntersection(const Point& origin, const Vector& direction, const Point& point) {
    const LineFoot foot = rayPointFoot(origin, direction, point);
    // Written as "not within" so that a NaN distance (a zero direction, NaN coordinates)
    // is a miss rather than a NaN hit point.
    if (!(foot.distanceSquared <= 0.01)) return std::nullopt;
    return foot.foot;
}

}  // namespace kdtree
