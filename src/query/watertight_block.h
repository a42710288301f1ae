#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "geometry/point.h"
#include "query/triangle_block.h"

namespace kdtree {

/// A ray prepared for the watertight triangle test (Woop, Benthin and Wald 2013, "Watertight
/// Ray/Triangle Intersection"): the axis along which it moves most becomes z, and the shear
/// that maps the ray onto the z axis through the origin.
struct ShearedRay {
    Point origin;
    std::size_t kx, ky, kz;
    double sx, sy, sz;
    /// False for a ray that can cross nothing: a zero direction, or a NaN or infinite component.
    bool valid;
};

inline ShearedRay shearRay(const Point& origin, const Vector& direction) {
    ShearedRay ray{origin, 0, 1, 2, 0, 0, 0, true};
    for (std::size_t i = 0; i < 3; ++i) ray.valid = ray.valid && std::isfinite(origin[i]) && std::isfinite(direction[i]);
    std::size_t kz = 0;
    for (std::size_t i = 1; i < 3; ++i) kz = std::fabs(direction[i]) > std::fabs(direction[kz]) ? i : kz;
    ray.valid = ray.valid && direction[kz] != 0;
    if (!ray.valid) return ray;
    ray.kz = kz;
    ray.kx = (kz + 1) % 3;
    ray.ky = (kz + 2) % 3;
    ray.sx = direction[ray.kx] / direction[kz];
    ray.sy = direction[ray.ky] / direction[kz];
    ray.sz = 1 / direction[kz];
    return ray;
}

/// The watertight crossing test of one ray against the four triangles of `block`: lane i
/// crosses when bit i is set. The corners, translated to the origin and sheared, give three edge
/// functions; the ray crosses a triangle in front of its origin (t > 0) when all three have one
/// sign, from either side. A shared edge's function is computed from the same sheared corners in
/// both triangles and comes out exactly negated, so a ray through it crosses exactly one of them.
/// An edge function of exactly zero takes the sign it has at the ray's point moved by
/// (-e, e^2) in the sheared plane, e infinitesimal: that of the edge's rise in y, or of its run in
/// x when it has none. The move is the same for every triangle, so a ray through a vertex or an
/// edge crosses a closed mesh there exactly once, and a ray that only grazes it crosses 0 or 2
/// times. Triangles seen edge-on (zero projected area) are never crossed.
[[gnu::always_inline]] inline unsigned crossBlock(const TriangleBlock& block, const Point* vertices,
                                                  const ShearedRay& ray) {
    using lanes::LaneMask;
    using lanes::Lanes;
    LaneMask used;
    // corner, ray axis (x, y, z), lanes
    const CornerLanes corner = gatherCorners(block, vertices, ray.kx, ray.ky, ray.kz, used);
    const double ox = ray.origin[ray.kx], oy = ray.origin[ray.ky], oz = ray.origin[ray.kz];
    Lanes x[3], y[3], tz[3];
    for (unsigned k = 0; k < 3; ++k) {
        const Lanes cx = corner.c[k][0], cy = corner.c[k][1], cz = corner.c[k][2];
        // Translate to the origin, then shear along z.
        tz[k] = cz - oz;
        x[k] = (cx - ox) - ray.sx * tz[k];
        y[k] = (cy - oy) - ray.sy * tz[k];
    }
    // Edge functions: U of the edge C to B, V of A to C, W of B to A (A, B, C the corners).
    const Lanes u = x[2] * y[1] - y[2] * x[1];
    const Lanes v = x[0] * y[2] - y[0] * x[2];
    const Lanes e = x[1] * y[0] - y[1] * x[0];
    // The lanes in front of the origin: t / det > 0. (Bits, not lanes: a lambda returning
    // lanes changes the ABI between the compiled forms.)
    const auto inFront = [&]() __attribute__((always_inline)) {
        const Lanes z0 = ray.sz * tz[0], z1 = ray.sz * tz[1], z2 = ray.sz * tz[2];
        const Lanes det = u + v + e;
        const Lanes t = u * z0 + v * z1 + e * z2;
        return lanes::laneBits(LaneMask(((det > 0) & (t > 0)) | ((det < 0) & (t < 0))));
    };
    const Lanes zero{0, 0, 0, 0};
    const LaneMask someZero = (u == zero) | (v == zero) | (e == zero);
    if (__builtin_expect(lanes::laneBits(someZero & used) == 0, 1)) {
        // No edge function is exactly zero (the rule below then changes nothing); most blocks
        // end here without a crossing.
        const LaneMask strict = ((u > 0) & (v > 0) & (e > 0)) | ((u < 0) & (v < 0) & (e < 0));
        const unsigned inside = lanes::laneBits(used & strict);
        return inside == 0 ? 0 : inside & inFront();
    }
    // The sign of an edge function from P to Q at the moved point: its own when not zero, else
    // that of Q's rise over P in y, or of its run in x.
    const LaneMask riseCB = (y[1] > y[2]) | ((y[1] == y[2]) & (x[1] > x[2]));
    const LaneMask fallCB = (y[1] < y[2]) | ((y[1] == y[2]) & (x[1] < x[2]));
    const LaneMask riseAC = (y[2] > y[0]) | ((y[2] == y[0]) & (x[2] > x[0]));
    const LaneMask fallAC = (y[2] < y[0]) | ((y[2] == y[0]) & (x[2] < x[0]));
    const LaneMask riseBA = (y[0] > y[1]) | ((y[0] == y[1]) & (x[0] > x[1]));
    const LaneMask fallBA = (y[0] < y[1]) | ((y[0] == y[1]) & (x[0] < x[1]));
    const LaneMask allPositive =
        ((u > 0) | ((u == 0) & riseCB)) & ((v > 0) | ((v == 0) & riseAC)) & ((e > 0) | ((e == 0) & riseBA));
    const LaneMask allNegative =
        ((u < 0) | ((u == 0) & fallCB)) & ((v < 0) | ((v == 0) & fallAC)) & ((e < 0) | ((e == 0) & fallBA));
    return lanes::laneBits(used & (allPositive | allNegative)) & inFront();
}

}  // namespace kdtree
