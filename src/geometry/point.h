#pragma once

#include <array>

namespace kdtree {

/// A point in space: x, y, z as 64-bit floats, indexed by a Direction's number.
using Point = std::array<double, 3>;

/// A vector in space (a ray direction or its componentwise reciprocal).
using Vector = std::array<double, 3>;

}  // namespace kdtree
