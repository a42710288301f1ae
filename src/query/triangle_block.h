#pragma once

#include <cstdint>
#include <cstring>

#include "geometry/point.h"

namespace kdtree {

/// Four triangles side by side: each lane's corner indices into the mesh's vertex list and its
/// object index. The corners are read from the vertex list at query time and the edges formed
/// there, V1 - V0 and V2 - V0 as the scalar test forms them. Lanes past a leaf's last triangle
/// carry `noObject`, name vertex 0 as every corner (so reading them stays in the list), and
/// never hit.
struct TriangleBlock {
    static constexpr unsigned width = 4;
    static constexpr std::uint32_t noObject = 0xffffffffu;

    std::uint32_t corner[3][width];
    std::uint32_t object[width];
};

/// The hits of the lanes of one block: lane i hits when bit i of `mask` is set, at
/// (x[i], y[i], z[i]), ray parameter t[i] and barycentric coordinates (u[i], v[i]) (the point is
/// V0 + u (V1 - V0) + v (V2 - V0)); t, u and v only when asked for. Only the lanes of `mask` are
/// filled in.
struct BlockHits {
    unsigned mask = 0;
    double x[TriangleBlock::width];
    double y[TriangleBlock::width];
    double z[TriangleBlock::width];
    double t[TriangleBlock::width];
    double u[TriangleBlock::width];
    double v[TriangleBlock::width];
};

namespace lanes {

// Four doubles and four lane masks; GCC lowers them to AVX2 registers in code compiled for
// AVX2, or to pairs of SSE2 registers for the baseline. Every operation is element-wise IEEE
// arithmetic, so a lane rounds exactly as the scalar test does (no contraction:
// -ffp-contract=off).
typedef double Lanes __attribute__((vector_size(32)));
typedef std::int64_t LaneMask __attribute__((vector_size(32)));


/// Bit i set where lane i of `mask` is set: two SSE2 movemasks (baseline on x86-64, so both
/// compiled forms of a query may use them), where a loop over the lanes compiles to a dozen
/// extracts and shifts.
[[gnu::always_inline]] inline unsigned laneBits(const LaneMask& mask) {
    typedef double Pair __attribute__((vector_size(16)));
    Lanes bits;
    __builtin_memcpy(&bits, &mask, sizeof bits);
    const Pair low = __builtin_shufflevector(bits, bits, 0, 1);
    const Pair high = __builtin_shufflevector(bits, bits, 2, 3);
    return static_cast<unsigned>(__builtin_ia32_movmskpd(low)) |
           (static_cast<unsigned>(__builtin_ia32_movmskpd(high)) << 2);
}

}  // namespace lanes

/// The corners of a block's triangles in lanes: `c[k][a]` holds axis a of corner k of every
/// lane. Built from the loaded coordinates directly (a scalar store followed by a wide load of
/// the same bytes waits for the stores to retire).
struct CornerLanes {
    lanes::Lanes c[3][3];
};

/// Reads the corners of the block's triangles, axes `ax`, `ay`, `az` of each point going to
/// lanes 0, 1, 2 of CornerLanes; a spare lane reads vertex 0. `used` gets the mask of the lanes
/// holding a triangle.
[[gnu::always_inline]] inline CornerLanes gatherCorners(const TriangleBlock& block, const Point* vertices, std::size_t ax,
                                                        std::size_t ay, std::size_t az, lanes::LaneMask& used) {
    static_assert(TriangleBlock::width == 4);
    const std::size_t axes[3] = {ax, ay, az};
    used = lanes::LaneMask{block.object[0] != TriangleBlock::noObject ? -1 : 0,
                           block.object[1] != TriangleBlock::noObject ? -1 : 0,
                           block.object[2] != TriangleBlock::noObject ? -1 : 0,
                           block.object[3] != TriangleBlock::noObject ? -1 : 0};
    typedef double Pair __attribute__((vector_size(16)));
    CornerLanes corners;
    for (unsigned k = 0; k < 3; ++k) {
        const Point& p0 = vertices[block.corner[k][0]];
        const Point& p1 = vertices[block.corner[k][1]];
        const Point& p2 = vertices[block.corner[k][2]];
        const Point& p3 = vertices[block.corner[k][3]];
        // x and y of each corner in one load, transposed into lanes; z one by one.
        Pair xy[4];
        __builtin_memcpy(&xy[0], p0.data(), sizeof(Pair));
        __builtin_memcpy(&xy[1], p1.data(), sizeof(Pair));
        __builtin_memcpy(&xy[2], p2.data(), sizeof(Pair));
        __builtin_memcpy(&xy[3], p3.data(), sizeof(Pair));
        const lanes::Lanes evenOdd02 = __builtin_shufflevector(xy[0], xy[2], 0, 1, 2, 3);
        const lanes::Lanes evenOdd13 = __builtin_shufflevector(xy[1], xy[3], 0, 1, 2, 3);
        const lanes::Lanes natural[3] = {__builtin_shufflevector(evenOdd02, evenOdd13, 0, 4, 2, 6),
                                         __builtin_shufflevector(evenOdd02, evenOdd13, 1, 5, 3, 7),
                                         lanes::Lanes{p0[2], p1[2], p2[2], p3[2]}};
        for (unsigned a = 0; a < 3; ++a) corners.c[k][a] = natural[axes[a]];
    }
    return corners;
}

/// The triangle test (Moeller-Trumbore, hits from either side, t > 1e-14) of one ray against
/// four triangles at once, their corners in `corners` (axes x, y, z at a = 0, 1, 2), the lanes
/// of `used` holding one each. Each lane runs the scalar test's operations in the same order,
/// so hits and their points are bit for bit those of rayTriangleIntersection. Inlined into each
/// query, which is compiled for AVX2 and for the baseline instruction set. With
/// `withParameters`, t, u and v are filled in too (queries that need only the points skip
/// storing them).
template <bool withParameters = false>
[[gnu::always_inline]] inline BlockHits intersectLanes(const CornerLanes& corners, const lanes::LaneMask& used,
                                                       const Point& origin, const Vector& direction) {
    using lanes::Lanes;
    using lanes::LaneMask;
    const Lanes v0x = corners.c[0][0], v0y = corners.c[0][1], v0z = corners.c[0][2];
    const Lanes v1x = corners.c[1][0], v1y = corners.c[1][1], v1z = corners.c[1][2];
    const Lanes v2x = corners.c[2][0], v2y = corners.c[2][1], v2z = corners.c[2][2];
    const double dx = direction[0], dy = direction[1], dz = direction[2];
    // E1 = V1 - V0, E2 = V2 - V0
    const Lanes e1x = v1x - v0x, e1y = v1y - v0y, e1z = v1z - v0z;
    const Lanes e2x = v2x - v0x, e2y = v2y - v0y, e2z = v2z - v0z;
    // P = D x E2; det = E1 . P (terms summed x, y, z)
    const Lanes px = dy * e2z - dz * e2y;
    const Lanes py = dz * e2x - dx * e2z;
    const Lanes pz = dx * e2y - dy * e2x;
    const Lanes det = e1x * px + e1y * py + e1z * pz;
    const Lanes inv = 1 / det;
    // T = O - V0; u = (T . P) * inv
    const Lanes tx = origin[0] - v0x;
    const Lanes ty = origin[1] - v0y;
    const Lanes tz = origin[2] - v0z;
    const Lanes u = (tx * px + ty * py + tz * pz) * inv;
    // Q = T x E1; v = (D . Q) * inv; t = (E2 . Q) * inv
    const Lanes qx = ty * e1z - tz * e1y;
    const Lanes qy = tz * e1x - tx * e1z;
    const Lanes qz = tx * e1y - ty * e1x;
    const Lanes v = (dx * qx + dy * qy + dz * qz) * inv;
    const Lanes t = (e2x * qx + e2y * qy + e2z * qz) * inv;
    // The scalar test's rejections, each written so that NaN rejects as it does there; the hit
    // point is formed only for a block with a lane left (most blocks have none), and a point
    // that is not finite (x - x is 0 for finite x only) rejects its lane.
    const LaneMask hit = used & ~((-1e-14 < det) & (det < 1e-14)) & ~((u < 0) | (u > 1)) &
                         ~((v < 0) | (u + v > 1)) & (t > 1e-14);
    BlockHits result;
    result.mask = lanes::laneBits(hit);
    if (result.mask == 0) return result;
    const Lanes x = t * dx + origin[0];
    const Lanes y = t * dy + origin[1];
    const Lanes z = t * dz + origin[2];
    const Lanes zero{0, 0, 0, 0};
    result.mask = lanes::laneBits(hit & (x - x == zero) & (y - y == zero) & (z - z == zero));
    std::memcpy(result.x, &x, sizeof x);
    std::memcpy(result.y, &y, sizeof y);
    std::memcpy(result.z, &z, sizeof z);
    if constexpr (withParameters) {
        std::memcpy(result.t, &t, sizeof t);
        std::memcpy(result.u, &u, sizeof u);
        std::memcpy(result.v, &v, sizeof v);
    }
    return result;
}

/// intersectLanes against the four triangles of `block`, their corners read from `vertices`.
template <bool withParameters = false>
[[gnu::always_inline]] inline BlockHits intersectBlock(const TriangleBlock& block, const Point* vertices,
                                                       const Point& origin, const Vector& direction) {
    lanes::LaneMask used;
    const CornerLanes corners = gatherCorners(block, vertices, 0, 1, 2, used);
    return intersectLanes<withParameters>(corners, used, origin, direction);
}

}  // namespace kdtree
