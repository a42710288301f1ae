#pragma once

#include "geometry/vector_ops.h"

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

}  // namespace kdtree
