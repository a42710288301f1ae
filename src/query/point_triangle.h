#pragma once

#include <cstring>

#include "geometry/vector_ops.h"
#include "query/triangle_block.h"

namespace kdtree {

/// The point of a triangle nearest to a query point, as barycentric coordinates (u, v) of
/// V0 + u (V1 - V0) + v (V2 - V0), the point itself and its squared distance.
struct TrianglePoint {
    double u;
    double v;
    Point point;
    double distanceSquared;
};

namespace detail {

inline TrianglePoint trianglePointAt(const Point& p, const Point& a, const Vector& ab, const Vector& ac, double u,
                                     double v) {
    const Point q{a[0] + u * ab[0] + v * ac[0], a[1] + u * ab[1] + v * ac[1], a[2] + u * ab[2] + v * ac[2]};
    const Vector d = subtract(p, q);
    return {u, v, q, dot(d, d)};
}

/// The nearest point of the segment a + s (b - a), s in [0, 1], as its parameter s.
inline double segmentParameter(const Point& p, const Point& a, const Vector& ab) {
    const double length = dot(ab, ab);
    if (!(length > 0)) return 0.0;
    const double s = dot(subtract(p, a), ab) / length;
    return s < 0 ? 0.0 : (s > 1 ? 1.0 : s);
}

}  // namespace detail

/// The triangle's point nearest to `p`, by the Voronoi regions of its corners, edges and face
/// (Ericson, Real-Time Collision Detection, 5.1.5), in double precision. A triangle without area
/// is the union of its edges, and its nearest point is theirs.
inline TrianglePoint closestPointOnTriangle(const Point& p, const Point& a, const Point& b, const Point& c) {
    using detail::trianglePointAt;
    const Vector ab = subtract(b, a);
    const Vector ac = subtract(c, a);
    const Vector ap = subtract(p, a);
    const double d1 = dot(ab, ap);
    const double d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return trianglePointAt(p, a, ab, ac, 0, 0);
    const Vector bp = subtract(p, b);
    const double d3 = dot(ab, bp);
    const double d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return trianglePointAt(p, a, ab, ac, 1, 0);
    const Vector cp = subtract(p, c);
    const double d5 = dot(ab, cp);
    const double d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return trianglePointAt(p, a, ab, ac, 0, 1);
    const Vector normal = cross(ab, ac);
    if (!(dot(normal, normal) > 0)) {
        // No area: the nearest of the three edges' nearest points.
        const double s = detail::segmentParameter(p, a, ab);
        const double r = detail::segmentParameter(p, a, ac);
        const double w = detail::segmentParameter(p, b, subtract(c, b));
        TrianglePoint best = trianglePointAt(p, a, ab, ac, s, 0);
        const TrianglePoint onAc = trianglePointAt(p, a, ab, ac, 0, r);
        const TrianglePoint onBc = trianglePointAt(p, a, ab, ac, 1 - w, w);
        if (onAc.distanceSquared < best.distanceSquared) best = onAc;
        if (onBc.distanceSquared < best.distanceSquared) best = onBc;
        return best;
    }
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return trianglePointAt(p, a, ab, ac, d1 / (d1 - d3), 0);
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return trianglePointAt(p, a, ab, ac, 0, d2 / (d2 - d6));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
        const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return trianglePointAt(p, a, ab, ac, 1 - w, w);
    }
    const double denominator = 1 / (va + vb + vc);
    return trianglePointAt(p, a, ab, ac, vb * denominator, vc * denominator);
}

/// The nearest points of the four triangles of a block to `p`: lane i's as closestPointOnTriangle
/// gives it, bit for bit (the same operations in the same order, each lane's region chosen by
/// the same tests), for the lanes in `used`.
struct BlockNearest {
    unsigned used = 0;
    double distanceSquared[TriangleBlock::width];
    double u[TriangleBlock::width];
    double v[TriangleBlock::width];
    double x[TriangleBlock::width];
    double y[TriangleBlock::width];
    double z[TriangleBlock::width];
};

/// closestPointOnTriangle for the four triangles of `block` at once. Inlined into its caller,
/// which is compiled for AVX2 and for the baseline.
[[gnu::always_inline]] inline BlockNearest closestPointsOnBlock(const TriangleBlock& block, const Point* vertices,
                                                                const Point& p) {
    using lanes::Lanes;
    using lanes::LaneMask;
    constexpr unsigned w = TriangleBlock::width;
    LaneMask used;
    const CornerLanes corners = gatherCorners(block, vertices, 0, 1, 2, used);
    const Lanes(&a)[3] = corners.c[0];
    const Lanes(&b)[3] = corners.c[1];
    const Lanes(&c)[3] = corners.c[2];
    const Lanes ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const Lanes ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Lanes ap[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
    const Lanes bp[3] = {p[0] - b[0], p[1] - b[1], p[2] - b[2]};
    const Lanes cp[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    // Dot products written out, x, y, z: a helper returning lanes would pass them through memory
    // where it is not inlined, and changes the ABI between the AVX2 and baseline clones.
    const Lanes d1 = ab[0] * ap[0] + ab[1] * ap[1] + ab[2] * ap[2];
    const Lanes d2 = ac[0] * ap[0] + ac[1] * ap[1] + ac[2] * ap[2];
    const Lanes d3 = ab[0] * bp[0] + ab[1] * bp[1] + ab[2] * bp[2];
    const Lanes d4 = ac[0] * bp[0] + ac[1] * bp[1] + ac[2] * bp[2];
    const Lanes d5 = ab[0] * cp[0] + ab[1] * cp[1] + ab[2] * cp[2];
    const Lanes d6 = ac[0] * cp[0] + ac[1] * cp[1] + ac[2] * cp[2];
    const Lanes normal[3] = {ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2], ab[0] * ac[1] - ab[1] * ac[0]};
    const Lanes area = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2];
    const Lanes vc = d1 * d4 - d3 * d2;
    const Lanes vb = d5 * d2 - d1 * d6;
    const Lanes va = d3 * d6 - d5 * d4;
    // The regions in closestPointOnTriangle's order: the first that holds wins.
    const LaneMask atA = (d1 <= 0) & (d2 <= 0);
    const LaneMask atB = (d3 >= 0) & (d4 <= d3);
    const LaneMask atC = (d6 >= 0) & (d5 <= d6);
    const LaneMask flat = ~(area > 0);
    const LaneMask onAB = (vc <= 0) & (d1 >= 0) & (d3 <= 0);
    const LaneMask onAC = (vb <= 0) & (d2 >= 0) & (d6 <= 0);
    const LaneMask onBC = (va <= 0) & (d4 - d3 >= 0) & (d5 - d6 >= 0);
    const Lanes zero = {0, 0, 0, 0};
    const Lanes one = {1, 1, 1, 1};
    const Lanes denominator = 1 / (va + vb + vc);
    const Lanes wBC = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    Lanes u = vb * denominator;
    Lanes v = vc * denominator;
    u = onBC ? 1 - wBC : u;
    v = onBC ? wBC : v;
    u = onAC ? zero : u;
    v = onAC ? d2 / (d2 - d6) : v;
    u = onAB ? d1 / (d1 - d3) : u;
    v = onAB ? zero : v;
    u = atC ? zero : u;
    v = atC ? one : v;
    u = atB ? one : u;
    v = atB ? zero : v;
    u = atA ? zero : u;
    v = atA ? zero : v;
    const Lanes qx = a[0] + u * ab[0] + v * ac[0];
    const Lanes qy = a[1] + u * ab[1] + v * ac[1];
    const Lanes qz = a[2] + u * ab[2] + v * ac[2];
    const Lanes dx = p[0] - qx, dy = p[1] - qy, dz = p[2] - qz;
    const Lanes squared = dx * dx + dy * dy + dz * dz;
    BlockNearest result;
    std::memcpy(result.distanceSquared, &squared, sizeof squared);
    std::memcpy(result.u, &u, sizeof u);
    std::memcpy(result.v, &v, sizeof v);
    std::memcpy(result.x, &qx, sizeof qx);
    std::memcpy(result.y, &qy, sizeof qy);
    std::memcpy(result.z, &qz, sizeof qz);
    for (unsigned i = 0; i < w; ++i) {
        if (used[i] == 0) continue;
        result.used |= 1u << i;
        // A triangle without area (outside its corners' regions) takes the scalar road.
        if (flat[i] != 0 && atA[i] == 0 && atB[i] == 0 && atC[i] == 0) {
            const TrianglePoint q = closestPointOnTriangle(p, vertices[block.corner[0][i]], vertices[block.corner[1][i]],
                                                           vertices[block.corner[2][i]]);
            result.distanceSquared[i] = q.distanceSquared;
            result.u[i] = q.u;
            result.v[i] = q.v;
            result.x[i] = q.point[0];
            result.y[i] = q.point[1];
            result.z[i] = q.point[2];
        }
    }
    return result;
}

}  // namespace kdtree
