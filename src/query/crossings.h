#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry/box.h"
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

/// countCrossings over the hierarchy for `n` rays on this thread (origins and directions n x 3,
/// row-major) into `counts`. The rays the single-precision walk takes are walked several at a
/// time (walkRaysInTurns).
void countCrossings(const SurfaceBvh& bvh, const double* origins, const double* directions, std::size_t n,
                    std::uint64_t* counts);

/// The inside test of a closed mesh for `n` points on this thread (n x 3, row-major): whether
/// the ray from each point along exitDirection(`bounds`, point) crosses the mesh an odd number
/// of times (countCrossings).
void insideByCrossings(const SurfaceBvh& bvh, const Box& bounds, const double* points, std::size_t n, bool* inside);

}  // namespace kdtree
