#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/geometry_object.h"
#include "query/compact_tree.h"
#include "query/home_cells.h"
#include "query/large_leaves.h"
#include "query/surface_bvh.h"
#include "query/surface_hit.h"

namespace kdtree {

/// How far outside a leaf's cell a hit point may lie for certifiedHit: a quarter of the walk's
/// margin (cellMargin of the root cell and the origin), which leaves the rest of the margin, far
/// above the rounding of the hit point, to the walk. Zero where the margin is (nothing is
/// certified then).
double certificateReach(const CompactTree& tree, const Point& origin);

/// Whether the compact walk (walkCompactTree, the node walk's exact decisions) surely finds the
/// hit `point` of triangle `object` on a ray that reaches it at t > 0: a leaf that holds the
/// object has the point in its cell grown by `reach` (certificateReach). The walk enters every
/// child whose closed cell, grown by the margin, the ray touches, so it reaches that leaf and
/// tests the object there. `large` names the holders of the large leaves' objects, if the tree
/// has any.
bool certifiedHit(const CompactTree& tree, const LargeLeaves* large, const Point& point, std::uint32_t object,
                  double reach);

/// The number of distinct points each of `n` rays (origins and directions n x 3, row-major)
/// hits, on this thread, as countDistinctHits gives it: the hits found through `bvh`, the
/// surface hierarchy of the same triangles, wherever every hit of the ray is a certifiedHit
/// (then the compact walk finds exactly these), and by collectHits (through `large` where given)
/// otherwise. Several rays are walked at a time (walkRaysInTurns). `home`, where given, are the
/// home cells of `bvh`'s triangles in `tree`, which certify most hits at once.
void countDistinctHits(const CompactTree& tree, const SurfaceBvh& bvh, const LargeLeaves* large,
                       const HomeCells* home, const std::vector<GeometryObject>& objects, const double* origins,
                       const double* directions, std::size_t n, std::uint64_t* counts);

/// countDistinctHits of one ray, answered as in a batch, by a walk of its own.
std::size_t countDistinctHits(const CompactTree& tree, const SurfaceBvh& bvh, const LargeLeaves* large,
                              const HomeCells* home, const std::vector<GeometryObject>& objects, const Point& origin,
                              const Vector& direction);

/// The distinct hit points of one ray, answered as in a batch (sorted as HitBuffer::distinct
/// sorts them), into `hits`.
void distinctHits(const CompactTree& tree, const SurfaceBvh& bvh, const LargeLeaves* large, const HomeCells* home,
                  const std::vector<GeometryObject>& objects, const Point& origin, const Vector& direction,
                  std::vector<Point>& hits);

/// The same rays' distinct hit points, sorted as HitBuffer::distinct sorts them, into `hits[i]`.
void distinctHits(const CompactTree& tree, const SurfaceBvh& bvh, const LargeLeaves* large, const HomeCells* home,
                  const std::vector<GeometryObject>& objects, const double* origins, const double* directions,
                  std::size_t n, std::vector<Point>* hits);

/// The same rays' distinct hit points, appended to `points` ray after ray, `counts[i]` of them
/// for ray i.
void distinctHits(const CompactTree& tree, const SurfaceBvh& bvh, const LargeLeaves* large, const HomeCells* home,
                  const std::vector<GeometryObject>& objects, const double* origins, const double* directions,
                  std::size_t n, std::vector<Point>& points, std::size_t* counts);

/// Every triangle each of `n` rays hits, as listHits gives them (sorted by t, then by object),
/// found as the counts above: appended to `hits` ray after ray, `counts[i]` of them for ray i.
void listHits(const CompactTree& tree, const SurfaceBvh& bvh, const LargeLeaves* large, const HomeCells* home,
              const std::vector<GeometryObject>& objects, const double* origins, const double* directions,
              std::size_t n, std::vector<SurfaceHit>& hits, std::size_t* counts);

}  // namespace kdtree
