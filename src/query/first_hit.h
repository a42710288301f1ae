#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "geometry/geometry_object.h"
#include "query/compact_tree.h"
#include "query/hit_windows.h"
#include "query/surface_bvh.h"
#include "query/surface_hit.h"

namespace kdtree {

/// Columns a batch of first hits goes to, row i for ray i (n rows each); a null column is
/// left alone.
struct FirstHitColumns {
    double* t = nullptr;            ///< n: the hit's t, inf on a miss
    std::int64_t* face = nullptr;   ///< n: the hit object's index, -1 on a miss
    double* uv = nullptr;           ///< n x 2: (u, v), NaN on a miss
    double* point = nullptr;        ///< n x 3: the hit point, NaN on a miss
    double* normal = nullptr;       ///< n x 3: the triangle's unitNormal, NaN on a miss or a point

    /// Row i: `hit` and its triangle's unit normal `unit`.
    void put(std::size_t i, const SurfaceHit& hit, const Vector& unit) const {
        if (t != nullptr) t[i] = hit.t;
        if (face != nullptr) face[i] = hit.found() ? static_cast<std::int64_t>(hit.object) : -1;
        if (uv != nullptr) {
            uv[2 * i] = hit.u;
            uv[2 * i + 1] = hit.v;
        }
        for (std::size_t a = 0; a < 3; ++a) {
            if (point != nullptr) point[3 * i + a] = hit.point[a];
            if (normal != nullptr) normal[3 * i + a] = unit[a];
        }
    }
};

/// The ray's first hit with tMin <= t <= tMax: the triangle hit at the smallest t by the triangle test
/// (hits from either side, t > 1e-14, edges included), ties at equal t going to the lower object
/// index, so the answer does not depend on the walk; or a point object within 0.1 of the ray
/// whose foot lies in front of the origin (a hit at the foot). A miss has t = inf and no object.
/// Nearer cells are walked first and cells beyond the best hit so far are skipped. Throws
/// std::runtime_error for an object that is neither a triangle nor a point in a leaf it reaches.
SurfaceHit firstHit(const CompactTree& tree, const std::vector<GeometryObject>& objects, const Point& origin,
                    const Vector& direction, double tMin, double tMax);

/// firstHit over a mesh of triangles by its surface hierarchy: the same answer, found by a
/// walk of boxes nearest first. With `normal`, the hit triangle's unitNormal is written there
/// (NaN on a miss), from its corners while they are at hand.
SurfaceHit firstHit(const SurfaceBvh& bvh, const Point& origin, const Vector& direction, double tMin, double tMax,
                    Vector* normal = nullptr);

/// firstHit over the hierarchy for `n` rays on this thread (origins and directions n x 3,
/// row-major): `hits[i]`, and `normals[i]` where given, as firstHit answers ray i in its window
/// of `windows`. The rays the single-precision walk takes are walked several at a time
/// (walkRaysInTurns).
void firstHits(const SurfaceBvh& bvh, const double* origins, const double* directions, std::size_t n,
               const HitWindows& windows, SurfaceHit* hits, Vector* normals = nullptr);

}  // namespace kdtree
