#pragma once

#include <cstddef>

#include "geometry/point.h"

namespace kdtree {

/// The ray a slot of a walk in turns holds: its index and the walk's copy of it.
struct SlotRay {
    std::size_t ray;
    const Point* origin;
    const Vector* direction;
};

/// Rays given as rows of n x 3 origins and directions (row-major), for the walks in turns.
struct RayRows {
    const double* origins;
    const double* directions;

    [[gnu::always_inline]] void ray(std::size_t i, Point& origin, Vector& direction) const {
        origin = {origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]};
        direction = {directions[3 * i], directions[3 * i + 1], directions[3 * i + 2]};
    }
};

}  // namespace kdtree
