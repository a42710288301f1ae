#include "selection/clipping.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kdtree {

namespace {

// Box::clipToVoxel of a polygon of at most three corners, some outside `voxel`, on the stack:
// the same steps on the same points, so the same polygon. False (nothing written) when a step
// could outgrow the room, which clipping a triangle never does.
bool clipSmallPolygon(const Box& voxel, const Point* corners, std::size_t n, Box& bounds) {
    constexpr std::size_t room = 32;
    std::array<Point, room> buffers[2];
    Point* polygon = buffers[0].data();
    Point* scratch = buffers[1].data();
    std::size_t m = n;
    for (std::size_t i = 0; i < n; ++i) polygon[i] = corners[i];
    for (Direction d : allDirections) {
        for (int upper = 0; upper < 2; ++upper) {
            if (2 * m > room) return false;
            m = voxel.clipStep(polygon, m, static_cast<std::size_t>(d), upper != 0, scratch);
            std::swap(polygon, scratch);
        }
    }
    bounds = Box::boundingBox(polygon, m);
    return true;
}

}  // namespace

std::vector<Point> clipObject(const Box& voxel, const std::vector<Point>& vertices) {
    if (vertices.size() == 1) {
        const Point& p = vertices.front();
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return {};
    }
    return voxel.clipToVoxel(vertices);
}

Box clippedBounds(const Box& voxel, const std::vector<Point>& vertices) {
    return Box::boundingBox(clipObject(voxel, vertices));
}

Box clippedBounds(const Box& voxel, const GeometryObject& object) {
    const std::vector<std::uint64_t>& indices = object.vertex_indices();
    const std::size_t n = indices.size();
    if (n == 0 || n > 3 || !object.vertexStore()) return clippedBounds(voxel, object.vertices());
    std::array<Point, 3> corners;
    for (std::size_t k = 0; k < n; ++k) {
        // An index beyond the store: vertices() says so.
        if (indices[k] >= object.vertexStore()->size()) return clippedBounds(voxel, object.vertices());
        corners[k] = object.corner(k);
    }
    if (!voxel.holdsAll(corners.data(), n)) {
        Box bounds;
        if (n > 1 && clipSmallPolygon(voxel, corners.data(), n, bounds)) return bounds;
        return clippedBounds(voxel, std::vector<Point>(corners.begin(), corners.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    // What clipping returns for a polygon wholly inside is its corners rotated by six places,
    // which for three corners or fewer is their own order (the order decides between -0 and +0).
    return Box::boundingBox(corners.data(), n);
}

}  // namespace kdtree
