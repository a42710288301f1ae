#include "selection/clipping.h"

#include <cmath>

namespace kdtree {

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

}  // namespace kdtree
