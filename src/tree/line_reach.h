#pragma once

#include <cmath>

#include "geometry/box.h"

namespace kdtree {

/// Whether the ray's whole line (both sides of the origin) passes within reach of a point
/// object held by `cell`: the cell grown by a little over 0.1 (the point test's distance) meets
/// the line. The margin's excess keeps rounding in the slab test from dropping a cell.
inline bool lineReachesCell(const Box& cell, const Point& origin, const Vector& inverseRay) {
    constexpr double reach = 0.1 * (1 + 1e-6);
    Box grown = cell;
    for (int i = 0; i < 3; ++i) {
        grown.minPoint[i] -= reach + 1e-9 * std::fabs(grown.minPoint[i]);
        grown.maxPoint[i] += reach + 1e-9 * std::fabs(grown.maxPoint[i]);
    }
    const auto [tNear, tFar] = grown.rayBoxIntersection(origin, inverseRay);
    return !(tNear > tFar);
}

}  // namespace kdtree
