#include "query/surface_bvh.h"

#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <thrust/iterator/counting_iterator.h>

#include "query/vector_clones.h"
#include "selection/parallel.h"

namespace kdtree {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

/// A box. Four lanes a corner, so that the binning's vector form reads and grows a corner at
/// once; the fourth lane takes no part in any box (the binning may leave anything there).
struct Bounds {
    double lo[4] = {inf, inf, inf, inf};
    double hi[4] = {-inf, -inf, -inf, -inf};

    void grow(const Bounds& other) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], other.lo[a]);
            hi[a] = std::max(hi[a], other.hi[a]);
        }
    }
    void grow(const double (&p)[3]) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
    /// Half the surface area; 0 for an empty box.
    double area() const {
        if (lo[0] > hi[0]) return 0;
        const double x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
        return x * y + y * z + z * x;
    }
};

/// A node of the binary hierarchy the splits make: its triangles' box and its two children,
/// each a binary node's index or a leaf's reference (SurfaceBvh::leafRef).
struct BinaryNode {
    Bounds box;
    std::uint32_t child[2];
};

/// A run of the triangle order being split: [begin, end), the triangles' box and the bounds of
/// their centroids.
struct Range {
    std::uint32_t begin;
    std::uint32_t end;
    Bounds box;
    Bounds centroids;
    /// Binary splits from the root to this range.
    unsigned depth;

    std::uint32_t size() const { return end - begin; }
};

/// A triangle as the splits see it: its box, with its index in the fourth lane of both corners
/// (an integer below 2^32, exact as a double). The splits move these, not indices, so binning
/// a range reads it front to back.
struct alignas(64) Ref {
    Bounds box;

    std::uint32_t object() const { return static_cast<std::uint32_t>(box.lo[3]); }
    /// The middle of its box, which the splits bin.
    double centroid(int axis) const { return 0.5 * (box.lo[axis] + box.hi[axis]); }
};
static_assert(sizeof(Ref) == 64);

constexpr unsigned bins = 16;
constexpr unsigned triangleWidth = TriangleBlock::width;
/// Below this depth of binary splits the heuristic picks the planes; from it on, the median
/// does, which bounds the depth by medianDepth + log2 of the triangle count.
constexpr unsigned medianDepth = SurfaceBvh::maxDepth - 32;
/// The cost of one more level of boxes, in block tests.
constexpr double traversalCost = 1.0;
/// Ranges with more triangles than this build on their own task.
constexpr std::uint32_t parallelGrain = 4096;
/// Ranges of at least this many triangles are binned in parts on the task pool (the top of the
/// hierarchy, where a range's subtrees are not yet spread over the threads).
constexpr std::uint32_t binnedInPartsFrom = 1u << 14;
/// The triangles of one part of such a binning, at least.
constexpr std::uint32_t binningPart = 1u << 12;

/// The triangles of a range binned by centroid along each axis: per bin, their count and box.
struct Bins {
    std::uint32_t count[3][bins] = {};
    Bounds box[3][bins];

    /// Takes in the bins of triangles that come after these in the order (so bounds that tie
    /// keep this one's, as one pass over both would).
    void merge(const Bins& later) {
        for (int a = 0; a < 3; ++a) {
            for (unsigned b = 0; b < bins; ++b) {
                count[a][b] += later.count[a][b];
                box[a][b].grow(later.box[a][b]);
            }
        }
    }
};

#if MIRELCAST_PICKS_AVX2
/// Bins `count` triangles into `out` as Builder::binPart does, with AVX2: each corner of a box
/// is read and grown into its bins four lanes at once (the fourth lane grown too, and never
/// read). The same operations on each of the first three lanes (std::min and std::max as
/// Bounds::grow takes them, in the same order), so the same bins.
__attribute__((target("avx2"))) void binRefsWithAvx2(const Ref* refs, std::uint32_t count, const double (&lo)[3],
                                                     const double (&step)[3], Bins& out) {
    typedef double Quad __attribute__((vector_size(32)));
    const Quad low{lo[0], lo[1], lo[2], 0};
    const Quad scale{step[0], step[1], step[2], 0};
    for (std::uint32_t i = 0; i < count; ++i) {
        Quad lower, upper;
        __builtin_memcpy(&lower, refs[i].box.lo, sizeof lower);
        __builtin_memcpy(&upper, refs[i].box.hi, sizeof upper);
        // The centroid as Ref::centroid, then its bin's position on each axis.
        const Quad at = ((lower + upper) * 0.5 - low) * scale;
        for (int a = 0; a < 3; ++a) {
            const unsigned b = at[a] < bins ? static_cast<unsigned>(at[a]) : bins - 1;
            ++out.count[a][b];
            Bounds& box = out.box[a][b];
            Quad boxLo, boxHi;
            __builtin_memcpy(&boxLo, box.lo, sizeof boxLo);
            __builtin_memcpy(&boxHi, box.hi, sizeof boxHi);
            boxLo = lower < boxLo ? lower : boxLo;
            boxHi = boxHi < upper ? upper : boxHi;
            __builtin_memcpy(box.lo, &boxLo, sizeof boxLo);
            __builtin_memcpy(box.hi, &boxHi, sizeof boxHi);
        }
    }
}

/// Whether binning takes binRefsWithAvx2: the processor runs AVX2. (The builds without the
/// query clones, the thread-sanitized one among them, bin in the baseline form alone.)
bool binsWithAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

double blocksFor(std::uint32_t triangles) { return static_cast<double>((triangles + triangleWidth - 1) / triangleWidth); }

std::uint32_t checkedCount(std::size_t value, std::size_t limit, const char* what) {
    if (value > limit) throw std::length_error(std::string("surface hierarchy: too many ") + what);
    return static_cast<std::uint32_t>(value);
}

float roundDown(double x) {
    float f = static_cast<float>(x);
    return static_cast<double>(f) > x ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}

float roundUp(double x) {
    float f = static_cast<float>(x);
    return static_cast<double>(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

/// Room for values that are written before they are read, left unwritten until then (the
/// builder's arrays are sized for the worst case and mostly used in part).
struct FreeSlots {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Slots = std::unique_ptr<T[], FreeSlots>;

template <class T>
Slots<T> slots(std::size_t n) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    // aligned_alloc takes a size that is a multiple of the alignment.
    const std::size_t alignment = std::max(alignof(T), alignof(std::max_align_t));
    const std::size_t bytes = std::max<std::size_t>(n, 1) * sizeof(T);
    void* p = std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
    if (p == nullptr) throw std::bad_alloc();
    return Slots<T>(static_cast<T*>(p));
}

class Builder {
public:
    explicit Builder(const std::vector<GeometryObject>& objects)
        : objects(objects), triangleCount(static_cast<std::uint32_t>(objects.size())),
          refs(slots<Ref>(objects.size())), corners(slots<Corners>(objects.size())) {
        const thrust::counting_iterator<std::uint32_t> first(0);
        parallelForEach(first, first + triangleCount, [&](std::uint32_t i) {
            const std::vector<std::uint64_t>& indices = objects[i].vertex_indices();
            const VertexStore& store = *objects[i].vertexStore();
            Bounds box;
            for (std::size_t k = 0; k < 3; ++k) {
                corners[i][k] = checkedCount(indices[k], std::numeric_limits<std::uint32_t>::max() - 1, "vertices");
                const Point& p = store[indices[k]];
                const double corner[3] = {p[0], p[1], p[2]};
                box.grow(corner);
            }
            box.lo[3] = box.hi[3] = static_cast<double>(i);
            refs[i] = Ref{box};
        }, 1024);
        // Every leaf holds a triangle and every node two children.
        const std::size_t capacity = std::max<std::size_t>(objects.size(), 1);
        binary = slots<BinaryNode>(capacity);
        blocks = slots<TriangleBlock>(capacity);
        leafBoxes = slots<Bounds>(capacity);
    }

    std::shared_ptr<SurfaceBvh> build(const VertexStore& meshVertices) {
        auto bvh = std::make_shared<SurfaceBvh>();
        if (triangleCount > 0) {
            Range root{0, triangleCount, {}, {}, 0};
            for (std::uint32_t i = 0; i < triangleCount; ++i) take(root, refs[i]);
            for (int a = 0; a < 3; ++a) {
                bvh->scale = std::max({bvh->scale, std::fabs(root.box.lo[a]), std::fabs(root.box.hi[a])});
                bvh->extent = std::max(bvh->extent, root.box.hi[a] - root.box.lo[a]);
            }
            const std::uint32_t top = buildRef(root);
            // The two forms and the corners' order depend on the binary hierarchy alone: made
            // side by side.
            oneapi::tbb::task_group group;
            detail::handOver(&group);
            group.run([&] {
                detail::takeOver(&group);
                bvh->root = collapse(top, bvh->nodes);
                detail::handOver(&group);
            });
            group.run([&] {
                detail::takeOver(&group);
                bvh->wideRoot = collapse(top, bvh->wideNodes);
                detail::handOver(&group);
            });
            placeCorners(*bvh, meshVertices);
            group.wait();
            detail::takeOver(&group);
        } else {
            placeCorners(*bvh, meshVertices);
        }
        return bvh;
    }

private:
    /// Gives `bvh` the blocks and the corners they index, in the order the blocks first name
    /// them.
    void placeCorners(SurfaceBvh& bvh, const VertexStore& meshVertices) const {
        bvh.blocks.assign(blocks.get(), blocks.get() + blockCount.load());
        auto placed = std::make_shared<VertexStore>();
        std::vector<std::uint32_t> renamed(meshVertices.size(), SurfaceBvh::noChild);
        for (TriangleBlock& block : bvh.blocks) {
            for (auto& lanes : block.corner) {
                for (std::uint32_t& vertex : lanes) {
                    if (renamed[vertex] == SurfaceBvh::noChild) {
                        renamed[vertex] = static_cast<std::uint32_t>(placed->size());
                        placed->push_back(meshVertices[vertex]);
                    }
                    vertex = renamed[vertex];
                }
            }
        }
        placed->shrink_to_fit();
        bvh.vertices = std::move(placed);
    }

    /// Grows `range`'s box and centroid bounds by the triangle `ref`.
    static void take(Range& range, const Ref& ref) {
        range.box.grow(ref.box);
        const double centroid[3] = {ref.centroid(0), ref.centroid(1), ref.centroid(2)};
        range.centroids.grow(centroid);
    }

    /// Bins the triangles at [begin, end) of the order into `out` on every axis, in one pass in
    /// their order (an axis of zero scale puts them all in its first bin); with AVX2 where the
    /// processor has it (binRefsWithAvx2, the same bins).
    void binPart(std::uint32_t begin, std::uint32_t end, const Bounds& centroids, const double (&scale)[3],
                 Bins& out) const {
        // Copies of their own, which the bins' stores cannot alias: they stay in registers.
        const double lo[3] = {centroids.lo[0], centroids.lo[1], centroids.lo[2]};
        const double step[3] = {scale[0], scale[1], scale[2]};
#if MIRELCAST_PICKS_AVX2
        if (binsWithAvx2()) {
            binRefsWithAvx2(refs.get() + begin, end - begin, lo, step, out);
            return;
        }
#endif
        for (std::uint32_t i = begin; i < end; ++i) {
            const Ref& ref = refs[i];
            for (int a = 0; a < 3; ++a) {
                const double at = (ref.centroid(a) - lo[a]) * step[a];
                const unsigned b = at < bins ? static_cast<unsigned>(at) : bins - 1;
                ++out.count[a][b];
                out.box[a][b].grow(ref.box);
            }
        }
    }

    /// Bins `range`'s triangles on every axis: in one pass, or for a long range in
    /// parts on the task pool, merged in order.
    void binRange(const Range& range, const double (&scale)[3], Bins& out) const {
        const std::uint32_t n = range.size();
        if (n < binnedInPartsFrom) {
            binPart(range.begin, range.end, range.centroids, scale, out);
            return;
        }
        const std::uint32_t parts = std::min<std::uint32_t>(n / binningPart, 64);
        std::vector<Bins> partBins(parts);
        const auto bound = [&](std::uint32_t part) {
            return range.begin + static_cast<std::uint32_t>(std::uint64_t{n} * part / parts);
        };
        const thrust::counting_iterator<std::uint32_t> first(0);
        parallelForEach(first, first + parts, [&](std::uint32_t part) {
            binPart(bound(part), bound(part + 1), range.centroids, scale, partBins[part]);
        }, 2);
        out = partBins[0];
        for (std::uint32_t part = 1; part < parts; ++part) out.merge(partBins[part]);
    }

    /// Splits `range` in two by the heuristic over binned centroids (by the median below
    /// medianDepth or when the centroids coincide), or returns false when a leaf is cheaper.
    bool split(const Range& range, Range& lesser, Range& greater) {
        const std::uint32_t n = range.size();
        if (n <= triangleWidth) return false;
        const Bounds& centroids = range.centroids;
        int bestAxis = -1;
        unsigned bestBin = 0;
        double bestCost = inf;
        Bins binnedRange;
        if (range.depth < medianDepth) {
            double scale[3] = {};
            bool binned[3] = {};
            bool any = false;
            for (int a = 0; a < 3; ++a) {
                const double extent = centroids.hi[a] - centroids.lo[a];
                binned[a] = extent > 0;
                if (binned[a]) scale[a] = bins / extent;
                any = any || binned[a];
            }
            if (any) binRange(range, scale, binnedRange);
            for (int a = 0; a < 3; ++a) {
                if (!binned[a]) continue;
                const std::uint32_t* count = binnedRange.count[a];
                const Bounds* box = binnedRange.box[a];
                // Costs of cutting after bin b: sweep from the right, then from the left.
                double rightArea[bins];
                std::uint32_t rightCount[bins];
                Bounds right;
                std::uint32_t rightSum = 0;
                for (unsigned b = bins - 1; b > 0; --b) {
                    right.grow(box[b]);
                    rightSum += count[b];
                    rightArea[b] = right.area();
                    rightCount[b] = rightSum;
                }
                Bounds left;
                std::uint32_t leftSum = 0;
                for (unsigned b = 0; b + 1 < bins; ++b) {
                    left.grow(box[b]);
                    leftSum += count[b];
                    if (leftSum == 0 || rightCount[b + 1] == 0) continue;
                    const double cost = left.area() * blocksFor(leftSum) + rightArea[b + 1] * blocksFor(rightCount[b + 1]);
                    if (cost < bestCost) {
                        bestCost = cost;
                        bestAxis = a;
                        bestBin = b;
                    }
                }
            }
        }
        const double area = range.box.area();
        if (bestAxis >= 0 && n <= SurfaceBvh::maxLeafBlocks * triangleWidth && area > 0 &&
            blocksFor(n) <= traversalCost + bestCost / area) {
            return false;
        }
        Ref* first = refs.get() + range.begin;
        Ref* last = refs.get() + range.end;
        lesser = Range{range.begin, 0, {}, {}, range.depth + 1};
        greater = Range{0, range.end, {}, {}, range.depth + 1};
        Ref* middle;
        if (bestAxis >= 0) {
            // The bin at most bestBin, which for the centroids (none below lo) is this; NaN fails both.
            const double lo = centroids.lo[bestAxis];
            const double scale = bins / (centroids.hi[bestAxis] - lo);
            const double limit = bestBin + 1.0;
            const int axis = bestAxis;
            middle = partition(first, last, lesser.centroids, greater.centroids, [=](const Ref& ref) {
                return (ref.centroid(axis) - lo) * scale < limit;
            });
            // Each side's box is that of its bins.
            for (unsigned b = 0; b < bins; ++b) (b <= bestBin ? lesser : greater).box.grow(binnedRange.box[axis][b]);
        } else {
            int axis = 0;
            for (int a = 1; a < 3; ++a) {
                if (centroids.hi[a] - centroids.lo[a] > centroids.hi[axis] - centroids.lo[axis]) axis = a;
            }
            middle = first + n / 2;
            std::nth_element(first, middle, last,
                             [axis](const Ref& x, const Ref& y) { return x.centroid(axis) < y.centroid(axis); });
            for (const Ref* at = first; at != middle; ++at) take(lesser, *at);
            for (const Ref* at = middle; at != last; ++at) take(greater, *at);
        }
        const std::uint32_t cut = static_cast<std::uint32_t>(middle - refs.get());
        lesser.end = cut;
        greater.begin = cut;
        return true;
    }

    /// Moves the triangles of [first, last) for which `isLesser` holds before the others and
    /// returns the first of the others; each one's centroid grows the bounds of its side.
    ///
    /// In place, by blocks (Edelkamp and Weiss's block partition): each end's next block of
    /// triangles is classified without a branch, the positions of those on the wrong side noted,
    /// and the noted ones swapped in pairs; what is left between the ends goes by the plain
    /// loop. The sides' centroid bounds are grown after, a side at a time.
    template <class IsLesser>
    static Ref* partition(Ref* first, Ref* last, Bounds& lesser, Bounds& greater, const IsLesser& isLesser) {
        constexpr std::ptrdiff_t block = 64;
        std::uint8_t wrongLeft[block], wrongRight[block];
        std::ptrdiff_t leftCount = 0, rightCount = 0, leftStart = 0, rightStart = 0;
        Ref* low = first;
        Ref* high = last;
        while (high - low > 2 * block) {
            if (leftCount == 0) {
                leftStart = 0;
                for (std::ptrdiff_t i = 0; i < block; ++i) {
                    wrongLeft[leftCount] = static_cast<std::uint8_t>(i);
                    leftCount += !isLesser(low[i]);
                }
            }
            if (rightCount == 0) {
                rightStart = 0;
                for (std::ptrdiff_t i = 0; i < block; ++i) {
                    wrongRight[rightCount] = static_cast<std::uint8_t>(i);
                    rightCount += isLesser(high[-1 - i]);
                }
            }
            const std::ptrdiff_t pairs = std::min(leftCount, rightCount);
            for (std::ptrdiff_t k = 0; k < pairs; ++k) {
                std::swap(low[wrongLeft[leftStart + k]], high[-1 - wrongRight[rightStart + k]]);
            }
            leftCount -= pairs;
            rightCount -= pairs;
            leftStart += pairs;
            rightStart += pairs;
            if (leftCount == 0) low += block;
            if (rightCount == 0) high -= block;
        }
        // A block with triangles still on the wrong side stays between the ends.
        for (;;) {
            while (low != high && isLesser(*low)) ++low;
            while (low != high && !isLesser(high[-1])) --high;
            if (low == high) break;
            --high;
            std::swap(*low, *high);
            ++low;
        }
        Bounds lowBounds = lesser;
        Bounds highBounds = greater;
        const auto grow = [](Bounds& bounds, const Ref& ref) __attribute__((always_inline)) {
            const double centroid[3] = {ref.centroid(0), ref.centroid(1), ref.centroid(2)};
            bounds.grow(centroid);
        };
        for (const Ref* at = first; at != low; ++at) grow(lowBounds, *at);
        for (const Ref* at = low; at != last; ++at) grow(highBounds, *at);
        lesser = lowBounds;
        greater = highBounds;
        return low;
    }

    std::uint32_t makeLeaf(const Range& range) {
        const unsigned count = (range.size() + triangleWidth - 1) / triangleWidth;
        const std::uint32_t first = blockCount.fetch_add(count);
        checkedCount(std::size_t(first) + count, SurfaceBvh::blockMask, "triangle blocks");
        leafBoxes[first] = range.box;
        for (unsigned b = 0; b < count; ++b) {
            TriangleBlock& block = blocks[first + b];
            for (unsigned lane = 0; lane < triangleWidth; ++lane) {
                const std::uint32_t i = range.begin + b * triangleWidth + lane;
                if (i < range.end) {
                    const std::uint32_t object = refs[i].object();
                    for (std::size_t k = 0; k < 3; ++k) block.corner[k][lane] = corners[object][k];
                    block.object[lane] = object;
                } else {
                    for (auto& corner : block.corner) corner[lane] = 0;
                    block.object[lane] = TriangleBlock::noObject;
                }
            }
        }
        return SurfaceBvh::leafRef(first, count);
    }

    /// Builds the binary hierarchy of `range` and returns its reference: a binary node's index
    /// or a leaf's.
    std::uint32_t buildRef(const Range& range) {
        Range lesser, greater;
        if (!split(range, lesser, greater)) return makeLeaf(range);
        const std::uint32_t index = binaryCount.fetch_add(1);
        std::uint32_t refs[2];
        if (lesser.size() > parallelGrain) {
            oneapi::tbb::task_group group;
            // The hand-over to the task and back happens inside libtbb, which ThreadSanitizer
            // does not see: marked for it (nothing elsewhere).
            detail::handOver(&group);
            group.run([this, &group, &refs, &lesser] {
                detail::takeOver(&group);
                refs[0] = buildRef(lesser);
                detail::handOver(&group);
            });
            refs[1] = buildRef(greater);
            group.wait();
            detail::takeOver(&group);
        } else {
            refs[0] = buildRef(lesser);
            refs[1] = buildRef(greater);
        }
        binary[index] = BinaryNode{range.box, {refs[0], refs[1]}};
        return index;
    }

    /// How the binary hierarchy collapses into nodes of `width` children at least cost, the sum
    /// of the areas of the nodes' boxes: what a ray pays in node steps, on average over rays
    /// that cross the whole mesh (its leaves are the binary ones whatever the collapse, and
    /// cost the same). Dynamic programming over the binary nodes after Ylitie, Karras and
    /// Laine (2017): for a binary node and k slots, the least cost of its subtree as at most k
    /// roots side by side.
    template <unsigned width>
    struct Collapse {
        /// Per binary node and k = 1..width (entry k - 1): the least cost, how many roots it
        /// takes (1: the binary node itself becomes a node; more: its children's forests side
        /// by side), and for each count j of roots, how many of them its lesser child's forest
        /// takes.
        std::unique_ptr<double[][width]> cost;
        std::unique_ptr<unsigned char[][width]> roots;
        std::unique_ptr<unsigned char[][width + 1]> lesserRoots;
    };

    template <unsigned width>
    Collapse<width> planCollapse() const {
        const std::uint32_t count = binaryCount.load();
        Collapse<width> plan;
        plan.cost.reset(new double[count][width]);
        plan.roots.reset(new unsigned char[count][width]);
        plan.lesserRoots.reset(new unsigned char[count][width + 1]);
        const auto costOf = [&](std::uint32_t ref, unsigned k) {
            return SurfaceBvh::isLeaf(ref) ? 0.0 : plan.cost[ref][k - 1];
        };
        // A node's index is taken before its children's: from the last, children come first.
        for (std::uint32_t n = count; n-- > 0;) {
            const BinaryNode& node = binary[n];
            double forest[width + 1];
            for (unsigned j = 2; j <= width; ++j) {
                for (unsigned k = 1; k < j; ++k) {
                    const double c = costOf(node.child[0], k) + costOf(node.child[1], j - k);
                    // The first split is taken whatever its cost: areas overflow to infinity, or
                    // to NaN in a flat box, on meshes of enormous coordinates, and every count of
                    // roots needs a split of them.
                    if (k == 1 || c < forest[j]) {
                        forest[j] = c;
                        plan.lesserRoots[n][j] = static_cast<unsigned char>(k);
                    }
                }
            }
            plan.cost[n][0] = node.box.area() + forest[width];
            plan.roots[n][0] = 1;
            for (unsigned k = 2; k <= width; ++k) {
                const bool opened = forest[k] < plan.cost[n][k - 2];
                plan.cost[n][k - 1] = opened ? forest[k] : plan.cost[n][k - 2];
                plan.roots[n][k - 1] = opened ? static_cast<unsigned char>(k) : plan.roots[n][k - 2];
            }
        }
        return plan;
    }

    /// Appends to `refs` (at `count`, which it advances) the roots the plan takes for the subtree
    /// of `ref` in at most `k` slots: `ref` itself, or its children's forests side by side.
    template <unsigned width>
    static void appendRoots(const Collapse<width>& plan, const BinaryNode* binary, std::uint32_t ref, unsigned k,
                            std::uint32_t* refs, unsigned& count) {
        const unsigned roots = SurfaceBvh::isLeaf(ref) ? 1 : plan.roots[ref][k - 1];
        if (roots == 1) {
            refs[count++] = ref;
            return;
        }
        const unsigned lesser = plan.lesserRoots[ref][roots];
        appendRoots(plan, binary, binary[ref].child[0], lesser, refs, count);
        appendRoots(plan, binary, binary[ref].child[1], roots - lesser, refs, count);
    }

    const Bounds& boxOf(std::uint32_t ref) const {
        return SurfaceBvh::isLeaf(ref) ? leafBoxes[SurfaceBvh::firstBlock(ref)] : binary[ref].box;
    }

    /// Lays out the binary hierarchy under `ref` as nodes of their width in `out`, collapsed as
    /// planCollapse plans, and returns the reference of its root there (`ref` itself for a leaf).
    template <class Node>
    std::uint32_t collapse(std::uint32_t ref, std::vector<Node>& out) const {
        if (SurfaceBvh::isLeaf(ref)) return ref;
        constexpr unsigned width = sizeof(Node::child) / sizeof(Node::child[0]);
        const Collapse<width> plan = planCollapse<width>();
        const std::uint32_t index = checkedCount(out.size(), SurfaceBvh::leafBit - 1, "nodes");
        out.emplace_back();
        layOut(plan, ref, index, out);
        out.shrink_to_fit();
        return index;
    }

    /// Fills node `index` of `out` for the binary node `ref` and lays out its subtree after it:
    /// the node's inner children side by side, then the subtree of each in turn (a walk that
    /// leaves one child for a sibling finds it near the first in memory; laid out depth first,
    /// a sibling came after the whole subtree of the one before it, and first hits and
    /// counting took up to 3% longer on the dragon).
    template <unsigned width, class Node>
    void layOut(const Collapse<width>& plan, std::uint32_t ref, std::uint32_t index, std::vector<Node>& out) const {
        // The node's children: its lesser child's forest, then its greater one's.
        std::uint32_t children[width];
        unsigned count = 0;
        const unsigned lesser = plan.lesserRoots[ref][width];
        appendRoots(plan, binary.get(), binary[ref].child[0], lesser, children, count);
        appendRoots(plan, binary.get(), binary[ref].child[1], width - lesser, children, count);
        std::uint32_t refs[width];
        for (unsigned i = 0; i < count; ++i) {
            if (SurfaceBvh::isLeaf(children[i])) {
                refs[i] = children[i];
            } else {
                refs[i] = checkedCount(out.size(), SurfaceBvh::leafBit - 1, "nodes");
                out.emplace_back();
            }
        }
        Node& node = out[index];
        for (unsigned i = 0; i < width; ++i) {
            const bool present = i < count;
            const Bounds* box = present ? &boxOf(children[i]) : nullptr;
            for (int a = 0; a < 3; ++a) {
                node.bounds[2 * a][i] = present ? roundDown(box->lo[a]) : std::numeric_limits<float>::infinity();
                node.bounds[2 * a + 1][i] = present ? roundUp(box->hi[a]) : -std::numeric_limits<float>::infinity();
            }
            node.child[i] = present ? refs[i] : SurfaceBvh::noChild;
        }
        for (unsigned i = 0; i < count; ++i) {
            if (!SurfaceBvh::isLeaf(children[i])) layOut(plan, children[i], refs[i], out);
        }
    }

    const std::vector<GeometryObject>& objects;
    std::uint32_t triangleCount;
    /// The triangles in the order the splits leave them.
    Slots<Ref> refs;
    /// Each triangle's corners, as indices into the mesh's vertices.
    using Corners = std::uint32_t[3];
    Slots<Corners> corners;
    // Sized for the worst case and left untouched beyond what is used.
    Slots<BinaryNode> binary;
    Slots<TriangleBlock> blocks;
    /// Each leaf's box, by its first block.
    Slots<Bounds> leafBoxes;
    std::atomic<std::uint32_t> binaryCount{0};
    std::atomic<std::uint32_t> blockCount{0};
};

}  // namespace

bool surfaceBvhTakes(const std::vector<GeometryObject>& objects) {
    for (const GeometryObject& object : objects) {
        if (object.vertex_indices().size() != 3) return false;
        for (std::size_t k = 0; k < 3; ++k) {
            const Point& p = object.corner(k);
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
        }
    }
    return true;
}

std::shared_ptr<const SurfaceBvh> buildSurfaceBvh(const std::vector<GeometryObject>& objects,
                                                  const VertexStore& vertices) {
    checkedCount(objects.size(), SurfaceBvh::leafBit - 1, "triangles");
    if (!surfaceBvhTakes(objects)) return nullptr;
    Builder builder(objects);
    return builder.build(vertices);
}

}  // namespace kdtree
