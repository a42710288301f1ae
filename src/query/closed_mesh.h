#pragma once

#include <vector>

#include "geometry/geometry_object.h"

namespace kdtree {

/// Whether the mesh's triangles close up: at least one triangle, every object a triangle or a
/// point, and every edge (an unordered pair of vertex indices) shared by exactly two triangles.
/// Orientation does not matter. Point objects are not part of the surface and are ignored.
bool isClosedSurface(const std::vector<GeometryObject>& objects);

}  // namespace kdtree
