#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "query/surface_bvh.h"
#include "query/triangle_block.h"
#include "query/walk.h"
#include "tree/child_choice.h"

namespace kdtree {

/// Whether the ray is finite and moves: the hierarchy's walk takes only such rays (the triangle
/// tests find no hit for the others).
inline bool movingFiniteRay(const Point& origin, const Vector& direction) {
    bool finite = true;
    for (std::size_t i = 0; i < 3; ++i) finite = finite && std::isfinite(origin[i]) && std::isfinite(direction[i]);
    return finite && (direction[0] != 0 || direction[1] != 0 || direction[2] != 0);
}

/// Where a ray enters and leaves each of four boxes at t >= 0, from its parameters at the
/// boxes' near and far faces on each axis. Two levels of maxima and minima. A NaN parameter (a
/// face through the moved origin of a ray parallel to it) never reaches the result: against a
/// number, a comparison with NaN picks the right-hand side, which is never NaN at the second
/// level. At the first it may drop another axis' parameter too, which only widens the interval.
struct BoxEntries {
    lanes::Lanes enter;
    lanes::Lanes leave;
};

[[gnu::always_inline]] inline BoxEntries combineSlabs(const lanes::Lanes (&tn)[3], const lanes::Lanes (&tf)[3]) {
    using lanes::Lanes;
    const Lanes zero = Lanes{0, 0, 0, 0};
    const Lanes unbounded = zero + std::numeric_limits<double>::infinity();
    const Lanes enterX = tn[0] > zero ? tn[0] : zero;
    const Lanes enterYZ = tn[1] > tn[2] ? tn[1] : tn[2];
    const Lanes leaveX = tf[0] < unbounded ? tf[0] : unbounded;
    const Lanes leaveYZ = tf[1] < tf[2] ? tf[1] : tf[2];
    return {enterYZ > enterX ? enterYZ : enterX, leaveYZ < leaveX ? leaveYZ : leaveX};
}

/// A child left for later by a walk of the hierarchy, with the key it is skipped by (a ray's
/// entry parameter, a query point's squared distance).
struct BvhPending {
    std::uint32_t ref;
    double key;
};

/// The stack a walk of the hierarchy keeps: a node pushes at most three children, and no node
/// lies deeper than maxDepth.
constexpr unsigned bvhStackSize = 3 * SurfaceBvh::maxDepth + 4;

/// Fetches the lines of the children of `node` in `mask` now, in parallel, rather than one
/// after another as the walk reaches them.
[[gnu::always_inline]] inline void prefetchChildren(const SurfaceBvh& bvh, const BvhNode& node, unsigned mask) {
    for (unsigned m = mask; m != 0; m &= m - 1) {
        const std::uint32_t child = node.child[__builtin_ctz(m)];
        const char* line = SurfaceBvh::isLeaf(child)
                               ? reinterpret_cast<const char*>(bvh.blocks.data() + SurfaceBvh::firstBlock(child))
                               : reinterpret_cast<const char*>(bvh.nodes.data() + child);
        __builtin_prefetch(line);
        __builtin_prefetch(line + 64);
    }
}

/// Pushes the children of `node` in `mask` (at least one) but the one of least key, farthest at
/// the bottom, and returns that one. `keys` are never negative (entry parameters, squared
/// distances), so their bits order as they do. Sorted without branches: a sort key is a key's
/// bits with the lane in the two lowest ones, which lowers the key by a few units in the last
/// place at most and so only delays skipping the child. Lanes not in `mask` sort last.
[[gnu::always_inline]] inline BvhPending pushAllButNearest(const BvhNode& node, const lanes::Lanes& keys, unsigned mask,
                                                           BvhPending* stack, unsigned& size) {
    double entries[4];
    __builtin_memcpy(entries, &keys, sizeof entries);
    if ((mask & (mask - 1)) == 0) {
        // One child, as at half the nodes a walk visits: nothing to sort.
        const unsigned lane = static_cast<unsigned>(__builtin_ctz(mask));
        return BvhPending{node.child[lane], entries[lane]};
    }
    const unsigned rest = mask & (mask - 1);
    if ((rest & (rest - 1)) == 0) {
        // Two children: one comparison (on a tie, the lower lane first, as the sort below).
        const unsigned first = static_cast<unsigned>(__builtin_ctz(mask));
        const unsigned second = static_cast<unsigned>(__builtin_ctz(rest));
        const bool swap = entries[second] < entries[first];
        const unsigned nearer = swap ? second : first;
        const unsigned farther = swap ? first : second;
        stack[size++] = BvhPending{node.child[farther], entries[farther]};
        return BvhPending{node.child[nearer], entries[nearer]};
    }
    std::uint64_t key[4];
    for (unsigned i = 0; i < 4; ++i) {
        std::uint64_t bits;
        __builtin_memcpy(&bits, &entries[i], sizeof bits);
        key[i] = (mask >> i) & 1u ? (bits & ~std::uint64_t{3}) | i : ~std::uint64_t{0};
    }
    const auto order = [&key](unsigned x, unsigned y) __attribute__((always_inline)) {
        const std::uint64_t low = key[x] < key[y] ? key[x] : key[y];
        const std::uint64_t high = key[x] < key[y] ? key[y] : key[x];
        key[x] = low;
        key[y] = high;
    };
    order(0, 1);
    order(2, 3);
    order(0, 2);
    order(1, 3);
    order(1, 2);
    const auto pending = [&](std::uint64_t k) __attribute__((always_inline)) {
        const std::uint64_t bits = k & ~std::uint64_t{3};
        double entry;
        __builtin_memcpy(&entry, &bits, sizeof entry);
        return BvhPending{node.child[k & 3u], entry};
    };
    for (unsigned k = static_cast<unsigned>(__builtin_popcount(mask)) - 1; k > 0; --k) stack[size++] = pending(key[k]);
    return pending(key[0]);
}

/// Visits the leaves of `bvh` whose boxes the ray meets at t >= 0 (the four-wide nodes, the slab
/// test in double precision), calling `visit(const TriangleBlock* blocks, unsigned count)`,
/// which returns true to end the walk. The boxes are grown by the walk's margin (cellMargin's
/// scale, of the mesh and the origin), which covers the rounding of the slab parameters and of
/// the hit points the triangle tests find in them. With `nearFirst`, the children a ray enters are visited nearest entry first
/// and a box entered beyond `limit` (read again at every step, so the visit may lower it) is
/// skipped with everything in it. The ray must be finite and move (movingFiniteRay). Allocates nothing.
template <bool nearFirst, class Visit>
[[gnu::always_inline]] inline void walkSurfaceBvhInDoubles(const SurfaceBvh& bvh, const Point& origin,
                                                           const Vector& direction, const double& limit, Visit&& visit) {
    using lanes::LaneMask;
    using lanes::Lanes;
    if (bvh.empty()) return;
    double magnitude = bvh.scale;
    for (std::size_t a = 0; a < 3; ++a) magnitude = std::fabs(origin[a]) > magnitude ? std::fabs(origin[a]) : magnitude;
    const double margin = magnitude * cellMarginScale;
    // Per axis: the rows of the faces the ray enters and leaves a box by, and the origin moved
    // so that subtracting it from a face moves the face outward by the margin.
    unsigned nearRow[3], farRow[3];
    Lanes inverse[3], nearShift[3], farShift[3];
    for (unsigned a = 0; a < 3; ++a) {
        const double inv = 1 / direction[a];
        const bool down = std::signbit(inv);
        nearRow[a] = 2 * a + (down ? 1 : 0);
        farRow[a] = 2 * a + (down ? 0 : 1);
        const double towardLower = origin[a] + margin;
        const double towardUpper = origin[a] - margin;
        inverse[a] = Lanes{inv, inv, inv, inv};
        const double n = down ? towardUpper : towardLower;
        const double f = down ? towardLower : towardUpper;
        nearShift[a] = Lanes{n, n, n, n};
        farShift[a] = Lanes{f, f, f, f};
    }
    BvhPending stack[bvhStackSize];
    unsigned size = 0;
    std::uint32_t ref = bvh.root;
    double tNear = 0;
    const BvhNode* nodes = bvh.nodes.data();
    const TriangleBlock* blocks = bvh.blocks.data();
    for (;;) {
        if (nearFirst && !mayHoldHitBefore(tNear, limit)) {
            // Nothing in this box can come before the hits already found.
        } else if (SurfaceBvh::isLeaf(ref)) {
            if (visit(blocks + SurfaceBvh::firstBlock(ref), SurfaceBvh::blockCount(ref))) return;
        } else {
            const BvhNode& node = nodes[ref];
            // The slab test of the four boxes at once.
            Lanes tn[3], tf[3];
            for (unsigned a = 0; a < 3; ++a) {
                const float* n = node.bounds[nearRow[a]];
                const float* f = node.bounds[farRow[a]];
                const Lanes nearFace{n[0], n[1], n[2], n[3]};
                const Lanes farFace{f[0], f[1], f[2], f[3]};
                tn[a] = (nearFace - nearShift[a]) * inverse[a];
                tf[a] = (farFace - farShift[a]) * inverse[a];
            }
            const auto [enter, leave] = combineSlabs(tn, tf);
            LaneMask entered = enter <= leave;
            if (nearFirst) {
                const double bound = limit + std::fabs(limit) * (2 * slabRoundingBound);
                entered &= enter <= Lanes{bound, bound, bound, bound};
            }
            unsigned mask = lanes::laneBits(entered);
            if (mask != 0) {
                prefetchChildren(bvh, node, mask);
                if (nearFirst) {
                    const BvhPending nearest = pushAllButNearest(node, enter, mask, stack, size);
                    ref = nearest.ref;
                    tNear = nearest.key;
                } else {
                    double entries[4];
                    __builtin_memcpy(entries, &enter, sizeof entries);
                    const unsigned lane = static_cast<unsigned>(__builtin_ctz(mask));
                    ref = node.child[lane];
                    tNear = entries[lane];
                    for (mask &= mask - 1; mask != 0; mask &= mask - 1) {
                        const unsigned other = static_cast<unsigned>(__builtin_ctz(mask));
                        stack[size++] = {node.child[other], entries[other]};
                    }
                }
                continue;
            }
        }
        if (size == 0) return;
        --size;
        ref = stack[size].ref;
        tNear = stack[size].key;
    }
}

namespace lanes {

// Eight floats and their masks, for the slab test of a wide node: one AVX register in code
// compiled for AVX2, two SSE registers in the baseline.
typedef float Floats __attribute__((vector_size(32)));
typedef std::int32_t FloatMask __attribute__((vector_size(32)));

/// Bit i set where lane i of `mask` is set (two SSE movemasks, baseline on x86-64).
[[gnu::always_inline]] inline unsigned laneBits(const FloatMask& mask) {
    typedef float Quad __attribute__((vector_size(16)));
    Floats bits;
    __builtin_memcpy(&bits, &mask, sizeof bits);
    const Quad low = __builtin_shufflevector(bits, bits, 0, 1, 2, 3);
    const Quad high = __builtin_shufflevector(bits, bits, 4, 5, 6, 7);
    return static_cast<unsigned>(__builtin_ia32_movmskps(low)) |
           (static_cast<unsigned>(__builtin_ia32_movmskps(high)) << 4);
}

}  // namespace lanes

/// A float at least (`up`) or at most `x`, which must lie within float range: its rounding to
/// float moved away by more than the rounding's error (half a unit in the last place).
[[gnu::always_inline]] inline float floatBeyond(double x, bool up) {
    const float f = static_cast<float>(x);
    const float step = std::fabs(f) * 0x1p-22f + 0x1p-149f;
    return up ? f + step : f - step;
}

/// The single-precision slab test's allowance. Its parameters take three float roundings past
/// the shifted faces (the difference, the inverse, the product): a relative error of at most
/// gamma(3) = 3u / (1 - 3u), u = 2^-24. A box is entered when its entry is at most its exit
/// grown by `floatSlabGrowth`, which covers twice that and the growth's own rounding; keys
/// (entries) are shrunk by `floatKeyShrink` below the exact entry, so skipping by them never
/// skips a box the double-precision test would enter.
inline constexpr float floatSlabGrowth = 1 + 0x1p-19f;
inline constexpr float floatKeyShrink = 1 - 0x1p-19f;

/// Whether the single-precision walk may take the ray: within these limits no slab parameter
/// overflows and the relative error bound holds (a parameter that underflows lies below any
/// hit's t > 1e-14). Origins and corners within 2^60 of zero, and direction components within
/// [2^-60, 2^60] in magnitude, or zero (the ray does not move along the axis; an infinite
/// inverse, which the test handles as the double one does). Besides, the origin and the corners
/// lie within 256 times the mesh's extent of zero: farther out, rounding the origin to float
/// would blur it across much of the mesh (answers would stay right, but the walk would enter
/// most boxes).
inline bool singlePrecisionWalkTakes(const SurfaceBvh& bvh, const Point& origin, const Vector& direction) {
    const double reach = std::min(0x1p60, 256 * bvh.extent);
    bool takes = bvh.scale <= reach;
    for (unsigned a = 0; a < 3; ++a) {
        const double d = std::fabs(direction[a]);
        takes = takes && std::fabs(origin[a]) <= reach && (d == 0 || (d >= 0x1p-60 && d <= 0x1p60));
    }
    return takes;
}

/// A ray as the single-precision slab test takes it: per axis, the rows of the faces it enters
/// and leaves a box by (as byte offsets into a wide node's bounds, which a node step adds
/// without scaling them), its inverse direction, and its origin shifted by the walk's margin
/// (cellMargin's scale, of the mesh and the origin) and rounded so that subtracting it moves
/// every face outward.
struct FloatSlabRay {
    static constexpr unsigned rowBytes = sizeof(WideBvhNode::bounds[0]);
    static_assert(6 * rowBytes <= 256, "a row's offset fits in a byte");
    unsigned char nearRowByte[3], farRowByte[3];
    float inverse[3], nearShift[3], farShift[3];
};

/// The single-precision slab test's form of the ray, which singlePrecisionWalkTakes. The three
/// axes in lanes, without a branch on the direction's signs (a ray's are what a predictor cannot
/// learn); each lane rounds as the scalar form: 1 / direction, origin -/+ margin, floatBeyond.
[[gnu::always_inline]] inline FloatSlabRay floatSlabRay(const SurfaceBvh& bvh, const Point& origin,
                                                        const Vector& direction) {
    using lanes::LaneMask;
    using lanes::Lanes;
    typedef float Quad __attribute__((vector_size(16)));
    typedef std::int32_t QuadBits __attribute__((vector_size(16)));
    double magnitude = bvh.scale;
    for (std::size_t a = 0; a < 3; ++a) magnitude = std::fabs(origin[a]) > magnitude ? std::fabs(origin[a]) : magnitude;
    const double margin = magnitude * cellMarginScale;
    const Lanes inverse = 1 / Lanes{direction[0], direction[1], direction[2], 1.0};
    const Lanes at{origin[0], origin[1], origin[2], 0.0};
    // Lanes travelling down (the inverse's sign bit set, -0 included) enter a box by its upper face.
    LaneMask down;
    __builtin_memcpy(&down, &inverse, sizeof down);
    down = down < 0;
    const Lanes zero{};
    // The near face's shift rounds the way the ray travels, the far face's against it.
    const Lanes towards = down != 0 ? zero - margin : zero + margin;
    const Quad nearRounded = __builtin_convertvector(at + towards, Quad);
    const Quad farRounded = __builtin_convertvector(at - towards, Quad);
    const QuadBits downs = __builtin_convertvector(down, QuadBits);
    // floatBeyond: the rounding moved by |f| 2^-22 + 2^-149, up or down.
    const auto step = [](const Quad& f) __attribute__((always_inline)) {
        QuadBits bits;
        __builtin_memcpy(&bits, &f, sizeof bits);
        bits &= 0x7fffffff;
        Quad magnitudeOf;
        __builtin_memcpy(&magnitudeOf, &bits, sizeof magnitudeOf);
        return magnitudeOf * 0x1p-22f + 0x1p-149f;
    };
    const Quad nearShift = downs != 0 ? nearRounded - step(nearRounded) : nearRounded + step(nearRounded);
    const Quad farShift = downs != 0 ? farRounded + step(farRounded) : farRounded - step(farRounded);
    const Quad inverseRounded = __builtin_convertvector(inverse, Quad);
    FloatSlabRay ray;
    const unsigned downBits = lanes::laneBits(down);
    for (unsigned a = 0; a < 3; ++a) {
        const unsigned isDown = (downBits >> a) & 1;
        ray.nearRowByte[a] = static_cast<unsigned char>((2 * a + isDown) * FloatSlabRay::rowBytes);
        ray.farRowByte[a] = static_cast<unsigned char>((2 * a + 1 - isDown) * FloatSlabRay::rowBytes);
        ray.nearShift[a] = nearShift[a];
        ray.farShift[a] = farShift[a];
        ray.inverse[a] = inverseRounded[a];
    }
    return ray;
}

/// The largest key of a box that may hold a hit at t <= `limit` (mayHoldHitBefore, rounded up
/// to a float).
[[gnu::always_inline]] inline float floatEntryBound(double limit) {
    const double bound = limit + std::fabs(limit) * (2 * slabRoundingBound);
    return bound <= 0x1p100 ? floatBeyond(bound, true) : std::numeric_limits<float>::infinity();
}

/// The children of a wide node the ray enters (bit i for child i, and lane i of `lanes` all
/// ones) and their keys, entries shrunk by floatKeyShrink.
struct WideEntries {
    /// A vector, which the walk keeps in a register (an array of floats, copied lane by lane
    /// through the stack, cost eight instructions a node).
    lanes::Floats keys;
    lanes::FloatMask lanes;
    unsigned mask;

    /// The entries of the children in `mask`, with `keys`.
    static WideEntries of(unsigned mask, const float* keys) {
        WideEntries entries{{}, {}, mask};
        for (unsigned lane = 0; lane < 8; ++lane) {
            entries.keys[lane] = keys[lane];
            entries.lanes[lane] = (mask >> lane) & 1 ? -1 : 0;
        }
        return entries;
    }
};

/// The slab test of a wide node's eight boxes in single precision, made conservative: every face
/// moved outward (FloatSlabRay), the exit grown by floatSlabGrowth and the entry keys shrunk by
/// floatKeyShrink, so it enters every box the double-precision test enters (and a few more by a
/// hair). NaN parameters are dropped as there (combineSlabs). With `bounded`, boxes whose key
/// exceeds `keyBound` are not entered.
template <bool bounded>
[[gnu::always_inline]] inline WideEntries enterWideNode(const WideBvhNode& node, const FloatSlabRay& ray,
                                                        float keyBound) {
    using lanes::FloatMask;
    using lanes::Floats;
    // A scalar added to `zero` fills every lane.
    const Floats zero{};
    Floats tn[3], tf[3];
    for (unsigned a = 0; a < 3; ++a) {
        Floats nearFace, farFace;
        const char* bounds = reinterpret_cast<const char*>(node.bounds);
        __builtin_memcpy(&nearFace, bounds + ray.nearRowByte[a], sizeof nearFace);
        __builtin_memcpy(&farFace, bounds + ray.farRowByte[a], sizeof farFace);
        tn[a] = (nearFace - ray.nearShift[a]) * ray.inverse[a];
        tf[a] = (farFace - ray.farShift[a]) * ray.inverse[a];
    }
    // combineSlabs in eight lanes.
    const Floats unbounded = zero + std::numeric_limits<float>::infinity();
    const Floats enterX = tn[0] > zero ? tn[0] : zero;
    const Floats enterYZ = tn[1] > tn[2] ? tn[1] : tn[2];
    const Floats leaveX = tf[0] < unbounded ? tf[0] : unbounded;
    const Floats leaveYZ = tf[1] < tf[2] ? tf[1] : tf[2];
    const Floats enter = enterYZ > enterX ? enterYZ : enterX;
    const Floats leave = leaveYZ < leaveX ? leaveYZ : leaveX;
    const Floats keys = enter * floatKeyShrink;
    FloatMask entered = enter <= leave * floatSlabGrowth;
    if (bounded) entered &= keys <= zero + keyBound;
    WideEntries result;
    result.mask = lanes::laneBits(entered);
    result.lanes = entered;
    result.keys = keys;
    return result;
}

/// A child left for later by a walk of the wide nodes, with its key.
struct WidePending {
    std::uint32_t ref;
    float key;
};

/// The stack a walk of the wide nodes keeps: no node lies deeper than maxDepth, each node above
/// it left at most seven children there, and a node writes eight entries past them
/// (takeWideChildren<true>, packWideChildren).
constexpr unsigned wideStackSize = 7 * SurfaceBvh::maxDepth + 8;

/// Asks for the lines of a wide node's child (a wide node or a leaf's blocks) ahead of its visit:
/// the four lines from its start, without a branch, since whether the child is a leaf is what a
/// branch predictor cannot learn (a leaf's blocks take at most maxLeafBlocks; the rest are the
/// next leaves', which the walk often visits next).
[[gnu::always_inline]] inline void prefetchWideChild(const SurfaceBvh& bvh, std::uint32_t child) {
    static_assert(SurfaceBvh::maxLeafBlocks * sizeof(TriangleBlock) <= sizeof(WideBvhNode));
    // A selection by masks, which the compiler keeps free of branches.
    const std::uintptr_t leaf = std::uintptr_t{0} - (SurfaceBvh::isLeaf(child) ? 1 : 0);
    const std::uintptr_t blocks = reinterpret_cast<std::uintptr_t>(bvh.blocks.data()) +
                                  std::uintptr_t{SurfaceBvh::firstBlock(child)} * sizeof(TriangleBlock);
    const std::uintptr_t node = reinterpret_cast<std::uintptr_t>(bvh.wideNodes.data()) +
                                std::uintptr_t{child} * sizeof(WideBvhNode);
    const std::uintptr_t line = (blocks & leaf) | (node & ~leaf);
    for (unsigned offset = 0; offset < sizeof(WideBvhNode); offset += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(line + offset));
    }
}

namespace lanes {

/// Eight 32-bit integers, for ordering a wide node's children without a branch.
typedef std::int32_t Ints __attribute__((vector_size(32)));

/// One stage of a bitonic sorting network on eight lanes, for blocks of `K` lanes compared
/// `J` apart; the stages of sortDescending in turn leave the lanes in descending order.
template <int K, int J>
[[gnu::always_inline]] inline void bitonicStage(Ints& v) {
    const Ints partner = __builtin_shufflevector(v, v, 0 ^ J, 1 ^ J, 2 ^ J, 3 ^ J, 4 ^ J, 5 ^ J, 6 ^ J, 7 ^ J);
    const Ints low = v < partner ? v : partner;
    const Ints high = v < partner ? partner : v;
    // Lane i keeps the larger of its pair where it is the pair's first lane in a block sorted
    // downward, or its second lane in a block sorted upward.
    // A blend by constant lanes (one instruction with its lanes in the encoding, where a
    // selection by a mask has the mask loaded).
    constexpr auto from = [](int i) { return (((i & K) == 0) == ((i ^ J) > i)) ? 8 + i : i; };
    v = __builtin_shufflevector(low, high, from(0), from(1), from(2), from(3), from(4), from(5), from(6), from(7));
}

/// Puts the eight lanes of `v` in descending order (signed).
[[gnu::always_inline]] inline void sortDescending(Ints& v) {
    bitonicStage<2, 1>(v);
    bitonicStage<4, 2>(v);
    bitonicStage<4, 1>(v);
    bitonicStage<8, 4>(v);
    bitonicStage<8, 2>(v);
    bitonicStage<8, 1>(v);
}

/// For each mask of eight lanes, the set lanes in ascending order, then zeros: the indices that
/// move a mask's lanes to the front of a vector, in order. A row is a vector of eight 32-bit
/// lanes, read as one (rows of bytes, widened after the read, cost two dozen scalar
/// instructions a node).
struct LeftPackTable {
    alignas(32) std::int32_t lanes[256][8];
    constexpr LeftPackTable() : lanes{} {
        for (unsigned mask = 0; mask < 256; ++mask) {
            unsigned k = 0;
            for (unsigned lane = 0; lane < 8; ++lane) {
                if ((mask >> lane) & 1) lanes[mask][k++] = static_cast<std::int32_t>(lane);
            }
        }
    }
};
inline constexpr LeftPackTable leftPackTable{};

/// The lanes of `v` in the order `order` into `out` (lane i of `out` is lane order[i] of `v`,
/// which must lie in 0 to 7). Clang, which builds the fuzz targets, has no shuffle by a
/// variable mask.
[[gnu::always_inline]] inline void permute(const Ints& v, const Ints& order, Ints& out) {
#if defined(__clang__)
    for (unsigned i = 0; i < 8; ++i) out[i] = v[order[i] & 7];
#else
    out = __builtin_shuffle(v, order);
#endif
}

}  // namespace lanes

/// Writes the children of `node` and their keys, in the lane order `order`, onto `stack` at
/// `size`: all eight, of which the caller counts those that matter.
[[gnu::always_inline]] inline void writeWideChildren(const WideBvhNode& node, lanes::Ints keys, lanes::Ints order,
                                                     WidePending* stack, unsigned size) {
    using lanes::Ints;
    Ints refs;
    __builtin_memcpy(&refs, node.child, sizeof refs);
    Ints orderedRefs, orderedKeys;
    lanes::permute(refs, order, orderedRefs);
    lanes::permute(keys, order, orderedKeys);
    static_assert(sizeof(WidePending) == 8 && offsetof(WidePending, key) == 4);
    const Ints low = __builtin_shufflevector(orderedRefs, orderedKeys, 0, 8, 1, 9, 2, 10, 3, 11);
    const Ints high = __builtin_shufflevector(orderedRefs, orderedKeys, 4, 12, 5, 13, 6, 14, 7, 15);
    __builtin_memcpy(stack + size, &low, sizeof low);
    __builtin_memcpy(stack + size + 4, &high, sizeof high);
}

/// Pushes the children of `node` a ray enters onto `stack` but the first in the node, in node
/// order, and returns that first one; `entries.mask` must not be empty. For walks that visit
/// every box a ray enters, or stop at any hit, where the order of visits does not change the
/// answer. Without a branch: the entered lanes but the first are moved to the front by a
/// permutation looked up by their mask, and all eight lanes are written onto the stack, of
/// which the moved ones count (the stack needs room for eight entries past its size). What the
/// walk waits for before its next step is only the first entered lane's child, where the
/// nearest-first form waits for its sorting network.
[[gnu::always_inline]] inline WidePending packWideChildren(const WideBvhNode& node, const WideEntries& entries,
                                                           WidePending* stack, unsigned& size) {
    using lanes::Ints;
    const unsigned first = static_cast<unsigned>(__builtin_ctz(entries.mask));
    const unsigned rest = entries.mask & (entries.mask - 1);
    Ints packed;
    __builtin_memcpy(&packed, lanes::leftPackTable.lanes[rest], sizeof packed);
    Ints keys;
    __builtin_memcpy(&keys, &entries.keys, sizeof keys);
    writeWideChildren(node, keys, packed, stack, size);
    size += static_cast<unsigned>(__builtin_popcount(rest));
    return {node.child[first], entries.keys[first]};
}

/// Pushes the children of `node` a ray enters onto `stack`, all but one, and returns that one.
/// With `ordered`, nearest entry first: the farthest at the bottom, the
/// nearest returned, ordered by their keys with the three lowest bits cleared (keys that close
/// are told apart by lane). Without, the first in the node is returned and the rest pushed in
/// node order. `entries.mask` must not be empty.
///
/// The unordered form asks for every entered child's lines ahead. The ordered form asks for
/// none (its caller asks for the child it goes to next) and has no branch, since which children
/// a ray enters, and in what order, is what a branch predictor cannot learn: the lanes are
/// ordered by a sorting network on their keys, and all eight are written onto the stack, of
/// which the entered ones count; so the stack needs room for eight entries past its size. The
/// walks in turns that need no order take packWideChildren, which has no branch either; one ray
/// walking alone waits for each of its loads, and takes the unordered form here, which asks for
/// every entered child ahead.
template <bool ordered>
[[gnu::always_inline]] inline WidePending takeWideChildren(const SurfaceBvh& bvh, const WideBvhNode& node,
                                                           const WideEntries& entries, WidePending* stack,
                                                           unsigned& size) {
    if constexpr (!ordered) {
        unsigned mask = entries.mask;
        for (unsigned m = mask; m != 0; m &= m - 1) prefetchWideChild(bvh, node.child[__builtin_ctz(m)]);
        const unsigned first = static_cast<unsigned>(__builtin_ctz(mask));
        for (mask &= mask - 1; mask != 0; mask &= mask - 1) {
            const unsigned other = static_cast<unsigned>(__builtin_ctz(mask));
            stack[size++] = {node.child[other], entries.keys[other]};
        }
        return {node.child[first], entries.keys[first]};
    } else {
        using lanes::Ints;
        const unsigned mask = entries.mask;
        // Each lane's key (a float no less than 0, so its bits order as integers) with its three
        // lowest bits replaced by the lane; lanes not entered sort last.
        const Ints lane{0, 1, 2, 3, 4, 5, 6, 7};
        Ints keys;
        __builtin_memcpy(&keys, &entries.keys, sizeof keys);
        Ints code = entries.lanes != 0 ? ((keys & ~7) | lane) : (lane | std::numeric_limits<std::int32_t>::min());
        lanes::sortDescending(code);
        writeWideChildren(node, keys, code & 7, stack, size);
        size += static_cast<unsigned>(__builtin_popcount(mask)) - 1;
        return stack[size];
    }
}

/// walkSurfaceBvhInDoubles over the wide nodes, with the slab test of eight boxes at once in
/// single precision (enterWideNode), which enters every box the double-precision test enters;
/// answers that depend on the triangles alone do not change. With `bounded`, boxes entered
/// beyond `limit` are skipped; with `ordered`, the children a ray enters are visited nearest
/// entry first, otherwise in the order of the node. The ray must be finite and move, and
/// singlePrecisionWalkTakes it.
template <bool bounded, bool ordered, class Visit>
[[gnu::always_inline]] inline void walkSurfaceBvhInFloats(const SurfaceBvh& bvh, const Point& origin,
                                                          const Vector& direction, const double& limit, Visit&& visit) {
    if (bvh.wideRoot == SurfaceBvh::noChild) return;
    const FloatSlabRay ray = floatSlabRay(bvh, origin, direction);
    // The visit may lower the limit, so the bound is taken again after each leaf.
    float keyBound = bounded ? floatEntryBound(limit) : 0.0f;
    WidePending stack[wideStackSize];
    unsigned size = 0;
    WidePending at{bvh.wideRoot, 0};
    const WideBvhNode* nodes = bvh.wideNodes.data();
    const TriangleBlock* blocks = bvh.blocks.data();
    for (;;) {
        if (bounded && at.key > keyBound) {
            // Nothing in this box can come before the hits already found.
        } else if (SurfaceBvh::isLeaf(at.ref)) {
            if (visit(blocks + SurfaceBvh::firstBlock(at.ref), SurfaceBvh::blockCount(at.ref))) return;
            if (bounded) keyBound = floatEntryBound(limit);
        } else {
            const WideEntries entries = enterWideNode<bounded>(nodes[at.ref], ray, keyBound);
            if (entries.mask != 0) {
                if (ordered) {
                    // One ray alone waits for each load: every child it enters is asked for.
                    for (unsigned m = entries.mask; m != 0; m &= m - 1) {
                        prefetchWideChild(bvh, nodes[at.ref].child[__builtin_ctz(m)]);
                    }
                }
                at = takeWideChildren<ordered>(bvh, nodes[at.ref], entries, stack, size);
                continue;
            }
        }
        if (size == 0) return;
        at = stack[--size];
    }
}

/// The cursors of one ray's walk that visits every leaf along it (walkSurfaceBvhByCursors): for
/// a single count on the shared meshes, two took 0.87 to 0.95 of the time of one walk
/// (walkSurfaceBvhInFloats), three and four longer than two.
constexpr unsigned singleRayCursors = 2;

/// The walk of walkSurfaceBvhInFloats<false, false> by `cursors` walks of one ray taken in
/// turns, each a step (a wide node's slab test, or a leaf) at a time over a part of the
/// hierarchy: while one waits for the box it asked for ahead, the others work, as the rays of
/// walkRaysInTurns do. Each keeps a stack of its own, so each is a depth-first walk and its
/// stack stays within wideStackSize; a cursor with nothing left takes the bottom entry of
/// another's stack (the largest part left there) and walks it. The leaves visited are those of
/// walkSurfaceBvhInFloats<false, false>, each once, in another order: for walks whose answer
/// does not depend on the order. `visit(const TriangleBlock* blocks, unsigned count)` returns
/// true to end the walk. The ray must be finite and move, and singlePrecisionWalkTakes it.
/// Allocates nothing.
template <unsigned cursors, class Visit>
[[gnu::always_inline]] inline void walkSurfaceBvhByCursors(const SurfaceBvh& bvh, const Point& origin,
                                                           const Vector& direction, Visit&& visit) {
    static_assert(cursors >= 1);
    if (bvh.wideRoot == SurfaceBvh::noChild) return;
    const FloatSlabRay ray = floatSlabRay(bvh, origin, direction);
    const WideBvhNode* nodes = bvh.wideNodes.data();
    const TriangleBlock* blocks = bvh.blocks.data();
    struct Cursor {
        /// The box it goes to next, asked for ahead.
        std::uint32_t at;
        bool busy;
        /// Its stack's entries are [bottom, size).
        unsigned bottom;
        unsigned size;
        WidePending stack[wideStackSize];
    };
    Cursor cursor[cursors];
    for (Cursor& c : cursor) {
        c.busy = false;
        c.bottom = c.size = 0;
    }
    cursor[0].at = bvh.wideRoot;
    cursor[0].busy = true;
    prefetchWideChild(bvh, bvh.wideRoot);
    // Gives the idle cursor `c` the bottom entry of the fullest other stack; false when every
    // stack is empty.
    const auto take = [&](Cursor& c) __attribute__((always_inline)) {
        Cursor* fullest = nullptr;
        unsigned most = 0;
        for (Cursor& other : cursor) {
            if (other.size - other.bottom > most) {
                most = other.size - other.bottom;
                fullest = &other;
            }
        }
        if (fullest == nullptr) return false;
        c.at = fullest->stack[fullest->bottom++].ref;
        if (fullest->bottom == fullest->size) fullest->bottom = fullest->size = 0;
        c.busy = true;
        prefetchWideChild(bvh, c.at);
        return true;
    };
    // One step of `c`: up to the next box it has asked for ahead. False when its stack is empty.
    const auto step = [&](Cursor& c, bool& ended) __attribute__((always_inline)) {
        if (SurfaceBvh::isLeaf(c.at)) {
            if (visit(blocks + SurfaceBvh::firstBlock(c.at), SurfaceBvh::blockCount(c.at))) {
                ended = true;
                return false;
            }
        } else {
            const WideEntries entries = enterWideNode<false>(nodes[c.at], ray, 0.0f);
            if (entries.mask != 0) {
                c.at = packWideChildren(nodes[c.at], entries, c.stack, c.size).ref;
                prefetchWideChild(bvh, c.at);
                return true;
            }
        }
        if (c.size == c.bottom) {
            c.bottom = c.size = 0;
            return false;
        }
        c.at = c.stack[--c.size].ref;
        prefetchWideChild(bvh, c.at);
        return true;
    };
    for (;;) {
        bool any = false;
        for (Cursor& c : cursor) {
            if (!c.busy && !take(c)) continue;
            any = true;
            bool ended = false;
            if (!step(c, ended)) {
                if (ended) return;
                c.busy = false;
            }
        }
        if (!any) return;
    }
}

/// Visits the leaves of `bvh` whose boxes the ray meets at t >= 0, through the wide nodes in
/// single precision where singlePrecisionWalkTakes the ray (walkSurfaceBvhInFloats<bounded,
/// ordered>; walkSurfaceBvhByCursors<singleRayCursors> for a walk neither bounded nor ordered)
/// and the four-wide nodes in double precision otherwise (walkSurfaceBvhInDoubles, which sorts
/// the children where it is bounded). Either enters every box the double-precision test
/// enters; answers that depend on the triangles alone are the same.
template <bool bounded, bool ordered, class Visit>
[[gnu::always_inline]] inline void walkSurfaceBvhEitherWay(const SurfaceBvh& bvh, const Point& origin,
                                                           const Vector& direction, const double& limit,
                                                           Visit&& visit) {
    if (singlePrecisionWalkTakes(bvh, origin, direction)) {
        if constexpr (!bounded && !ordered) {
            walkSurfaceBvhByCursors<singleRayCursors>(bvh, origin, direction, visit);
        } else {
            walkSurfaceBvhInFloats<bounded, ordered>(bvh, origin, direction, limit, visit);
        }
    } else {
        walkSurfaceBvhInDoubles<bounded>(bvh, origin, direction, limit, visit);
    }
}

/// Visits the leaves of `bvh` whose boxes the ray meets at t >= 0, as walkSurfaceBvhInDoubles
/// describes (with `nearFirst`, nearest entry first and bounded by `limit`), the fastest way
/// the ray allows (walkSurfaceBvhEitherWay).
template <bool nearFirst, class Visit>
[[gnu::always_inline]] inline void walkSurfaceBvh(const SurfaceBvh& bvh, const Point& origin, const Vector& direction,
                                                  const double& limit, Visit&& visit) {
    walkSurfaceBvhEitherWay<nearFirst, nearFirst>(bvh, origin, direction, limit, visit);
}

/// Visits the leaves of `bvh` whose boxes the ray meets at 0 <= t <= `limit` (read again at
/// every step), in no particular order, until `visit` returns true: for queries that stop at
/// any hit, where sorting the children costs more than it saves. The double-precision walk,
/// which rays outside the single-precision test's range take, still sorts them.
template <class Visit>
[[gnu::always_inline]] inline void walkSurfaceBvhWithin(const SurfaceBvh& bvh, const Point& origin,
                                                        const Vector& direction, const double& limit, Visit&& visit) {
    walkSurfaceBvhEitherWay<true, false>(bvh, origin, direction, limit, visit);
}

/// Visits the leaves of `bvh` whose boxes may hold a point as near to `query` as `reachSquared`
/// (a squared distance, read again at every step, so the visit may lower it), nearer boxes first,
/// calling `visit(const TriangleBlock* blocks, unsigned count)`. A box's distance is taken to its
/// float box, which holds its double one, so it never exceeds the distance of a point inside;
/// mayHoldNearer's allowance covers the rounding of both. `query` must be finite. Allocates
/// nothing.
template <class Visit>
[[gnu::always_inline]] inline void walkSurfaceBvhNearest(const SurfaceBvh& bvh, const Point& query,
                                                         const double& reachSquared, Visit&& visit) {
    using lanes::LaneMask;
    using lanes::Lanes;
    typedef std::uint32_t Refs __attribute__((vector_size(16)));
    typedef float Marks __attribute__((vector_size(16)));
    if (bvh.empty()) return;
    const Lanes zero{0, 0, 0, 0};
    const Lanes at[3] = {zero + query[0], zero + query[1], zero + query[2]};
    const Refs none{SurfaceBvh::noChild, SurfaceBvh::noChild, SurfaceBvh::noChild, SurfaceBvh::noChild};
    BvhPending stack[bvhStackSize];
    unsigned size = 0;
    std::uint32_t ref = bvh.root;
    double distance = 0;
    for (;;) {
        if (!mayHoldNearer(distance, reachSquared)) {
            // Nothing in this box is as near as the best candidate so far.
        } else if (SurfaceBvh::isLeaf(ref)) {
            visit(bvh.blocks.data() + SurfaceBvh::firstBlock(ref), SurfaceBvh::blockCount(ref));
        } else {
            const BvhNode& node = bvh.nodes[ref];
            // The four boxes' offsets from the point along each axis (0 within the box's slab),
            // their squares summed x, y, z. A missing child's inverted box is infinitely far.
            Lanes offset[3];
            for (unsigned a = 0; a < 3; ++a) {
                const float* lo = node.bounds[2 * a];
                const float* hi = node.bounds[2 * a + 1];
                const Lanes below = Lanes{lo[0], lo[1], lo[2], lo[3]} - at[a];
                const Lanes above = at[a] - Lanes{hi[0], hi[1], hi[2], hi[3]};
                const Lanes outside = below > above ? below : above;
                offset[a] = outside > zero ? outside : zero;
            }
            const Lanes squared = offset[0] * offset[0] + offset[1] * offset[1] + offset[2] * offset[2];
            // mayHoldNearer for the four boxes at once.
            const double bound = reachSquared * (1 + nearerAllowance);
            const LaneMask near = squared <= Lanes{bound, bound, bound, bound};
            Refs refs;
            __builtin_memcpy(&refs, node.child, sizeof refs);
            const auto present = refs != none;
            Marks marks;
            __builtin_memcpy(&marks, &present, sizeof marks);
            const unsigned mask = lanes::laneBits(near) & static_cast<unsigned>(__builtin_ia32_movmskps(marks));
            if (mask != 0) {
                prefetchChildren(bvh, node, mask);
                const BvhPending nearest = pushAllButNearest(node, squared, mask, stack, size);
                ref = nearest.ref;
                distance = nearest.key;
                continue;
            }
        }
        if (size == 0) return;
        --size;
        ref = stack[size].ref;
        distance = stack[size].key;
    }
}

}  // namespace kdtree
