#pragma once

#include <cstddef>

#include "query/compact_tree.h"
#include "query/surface_bvh.h"

namespace kdtree {

/// The number of times the ray crosses the mesh's triangles in front of its origin, each
/// crossing once (the watertight test of crossBlock): a ray through a shared edge or vertex of a
/// closed mesh counts that crossing once, a ray that only grazes it counts 0 or 2 there. Point
/// objects and objects that are neither take no part. A ray with a zero direction, or with a
/// NaN or infinite component, crosses nothing.
std::size_t countCrossings(const CompactTree& tree, const Point& origin, const Vector& direction);

/// countCrossings over a mesh of triangles by its surface hierarchy, which holds each triangle
/// once.
std::size_t countCrossings(const SurfaceBvh& bvh, const Point& origin, const Vector& direction);

}  // namespace kdtree
