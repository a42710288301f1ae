#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "geometry/geometry_object.h"
#include "geometry/vector_ops.h"
#include "query/compact_tree.h"
#include "query/triangle_block.h"
#include "query/walk.h"

namespace kdtree {

/// A point with NaN coordinates: where nothing was found.
inline constexpr Point noPoint{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::quiet_NaN()};

/// Where a ray meets one object: the parameter t along the direction as given, the object's
/// index, the barycentric coordinates (u, v) of the hit on a triangle (the point is
/// V0 + u (V1 - V0) + v (V2 - V0); 0 and 0 for a point object), and the hit point itself
/// (t * direction + origin). Ordered by t, then by object index.
struct SurfaceHit {
    static constexpr std::uint32_t noObject = TriangleBlock::noObject;

    double t = std::numeric_limits<double>::infinity();
    std::uint32_t object = noObject;
    double u = std::numeric_limits<double>::quiet_NaN();
    double v = std::numeric_limits<double>::quiet_NaN();
    Point point = noPoint;

    bool found() const { return object != noObject; }

    bool operator<(const SurfaceHit& other) const {
        return t < other.t || (t == other.t && object < other.object);
    }
};

/// Calls `found(const SurfaceHit&)` for every triangle of `count` blocks the ray hits, by the
/// triangle test of intersectBlock (hits from either side, t > 1e-14); or
/// `found(const SurfaceHit&, const TriangleBlock&, unsigned lane)` where it takes the block and
/// lane the triangle sits in too.
template <class Found>
[[gnu::always_inline]] inline void forEachBlockHit(const TriangleBlock* block, std::uint32_t count, const Point* vertices,
                                                   const Point& origin, const Vector& direction, Found&& found) {
    for (std::uint32_t b = 0; b < count; ++b) {
        const BlockHits hits = intersectBlock<true>(block[b], vertices, origin, direction);
        for (unsigned mask = hits.mask; mask != 0; mask &= mask - 1) {
            const unsigned lane = static_cast<unsigned>(__builtin_ctz(mask));
            const SurfaceHit hit{hits.t[lane], block[b].object[lane], hits.u[lane], hits.v[lane],
                                 Point{hits.x[lane], hits.y[lane], hits.z[lane]}};
            if constexpr (std::is_invocable_v<Found&, const SurfaceHit&, const TriangleBlock&, unsigned>) {
                found(hit, block[b], lane);
            } else {
                found(hit);
            }
        }
    }
}

/// forEachBlockHit over the triangles of a leaf of the compact form.
template <class Found>
[[gnu::always_inline]] inline void forEachTriangleHit(const CompactTree& tree, const CompactLeaf& leaf,
                                                      const Point& origin, const Vector& direction, Found&& found) {
    forEachBlockHit(tree.blocks.data() + leaf.firstBlock, leaf.blockCount, tree.vertices->data(), origin, direction,
                    found);
}

/// Throws std::runtime_error, as the ray tests do, when the leaf holds an object that is
/// neither a triangle nor a point.
void requireTrianglesAndPoints(const CompactTree& tree, const CompactLeaf& leaf,
                               const std::vector<GeometryObject>& objects);

/// Calls `found(const SurfaceHit&)` for every point object within 0.1 of the ray's line whose
/// foot lies in front of the origin (t > 1e-14, as for triangles): a hit at the foot, u = v = 0.
/// Looks at every leaf within reach of the line, so call it only when the tree holds points.
template <class Found>
void forEachPointHit(const CompactTree& tree, const std::vector<GeometryObject>& objects, const Point& origin,
                     const Vector& direction, const Vector& inverseRay, Found&& found) {
    walkCompactTreeAlongLine(tree, origin, inverseRay, [&](const CompactLeaf& leaf) {
        const std::uint32_t* other = tree.others.data() + leaf.firstOther;
        for (std::uint32_t k = 0; k < leaf.otherCount; ++k) {
            const GeometryObject& object = objects[other[k]];
            if (object.vertex_indices().size() != 1) continue;
            const LineFoot foot = rayPointFoot(origin, direction, object.corner(0));
            if (foot.distanceSquared <= 0.01 && foot.t > 1e-14) found(SurfaceHit{foot.t, other[k], 0.0, 0.0, foot.foot});
        }
    });
}

/// The unit normal of the triangle (v0, v1, v2): (v1 - v0) x (v2 - v0) over its length.
inline Vector unitNormal(const Point& v0, const Point& v1, const Point& v2) {
    const Vector n = cross(subtract(v1, v0), subtract(v2, v0));
    const double length = std::sqrt(dot(n, n));
    return {n[0] / length, n[1] / length, n[2] / length};
}

/// The unit normal of a triangle, (V1 - V0) x (V2 - V0) over its length; NaN for any other
/// object.
Vector unitNormal(const GeometryObject& object);

}  // namespace kdtree
