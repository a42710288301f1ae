#include "query/surface_bvh.h"

#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "selection/parallel.h"

namespace kdtree {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

struct Bounds {
    double lo[3] = {inf, inf, inf};
    double hi[3] = {-inf, -inf, -inf};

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

/// A run of the triangle order being split: [begin, end) and the triangles' box.
struct Range {
    std::uint32_t begin;
    std::uint32_t end;
    Bounds box;
    /// Binary splits from the root to this range.
    unsigned depth;

    std::uint32_t size() const { return end - begin; }
};

constexpr unsigned bins = 16;
constexpr unsigned triangleWidth = TriangleBlock::width;
/// Below this depth of binary splits the heuristic picks the planes; from it on, the median
/// does, which bounds the depth by medianDepth + log2 of the triangle count.
constexpr unsigned medianDepth = SurfaceBvh::maxDepth - 32;
/// The cost of one more level of boxes, in block tests.
constexpr double traversalCost = 1.0;
/// Ranges with more triangles than this build on their own task.
constexpr std::uint32_t parallelGrain = 4096;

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

class Builder {
public:
    explicit Builder(const std::vector<GeometryObject>& objects)
        : objects(objects), order(objects.size()), boxes(objects.size()) {
        for (std::uint32_t i = 0; i < order.size(); ++i) {
            order[i] = i;
            for (std::size_t k = 0; k < 3; ++k) {
                const Point& p = objects[i].corner(k);
                const double corner[3] = {p[0], p[1], p[2]};
                boxes[i].grow(corner);
            }
        }
        // Every leaf holds a triangle and every node two children.
        const std::size_t capacity = std::max<std::size_t>(objects.size(), 1);
        binary.reset(new BinaryNode[capacity]);
        blocks.reset(new TriangleBlock[capacity]);
        leafBoxes.reset(new Bounds[capacity]);
    }

    std::shared_ptr<SurfaceBvh> build(const VertexStore& meshVertices) {
        auto bvh = std::make_shared<SurfaceBvh>();
        if (!order.empty()) {
            Range root{0, static_cast<std::uint32_t>(order.size()), {}, 0};
            for (std::uint32_t i = 0; i < order.size(); ++i) root.box.grow(boxes[i]);
            for (int a = 0; a < 3; ++a) {
                bvh->scale = std::max({bvh->scale, std::fabs(root.box.lo[a]), std::fabs(root.box.hi[a])});
                bvh->extent = std::max(bvh->extent, root.box.hi[a] - root.box.lo[a]);
            }
            const std::uint32_t top = buildRef(root);
            bvh->root = collapse(top, bvh->nodes);
            bvh->wideRoot = collapse(top, bvh->wideNodes);
        }
        bvh->blocks.assign(blocks.get(), blocks.get() + blockCount.load());
        // The corners in the order the blocks name them.
        auto corners = std::make_shared<VertexStore>();
        std::vector<std::uint32_t> renamed(meshVertices.size(), SurfaceBvh::noChild);
        for (TriangleBlock& block : bvh->blocks) {
            for (auto& lanes : block.corner) {
                for (std::uint32_t& vertex : lanes) {
                    if (renamed[vertex] == SurfaceBvh::noChild) {
                        renamed[vertex] = static_cast<std::uint32_t>(corners->size());
                        corners->push_back(meshVertices[vertex]);
                    }
                    vertex = renamed[vertex];
                }
            }
        }
        corners->shrink_to_fit();
        bvh->vertices = std::move(corners);
        return bvh;
    }

private:
    double centroid(std::uint32_t object, int axis) const { return 0.5 * (boxes[object].lo[axis] + boxes[object].hi[axis]); }

    /// Splits `range` in two by the heuristic over binned centroids (by the median below
    /// medianDepth or when the centroids coincide), or returns false when a leaf is cheaper.
    bool split(const Range& range, Range& lesser, Range& greater) {
        const std::uint32_t n = range.size();
        if (n <= triangleWidth) return false;
        Bounds centroids;
        for (std::uint32_t i = range.begin; i < range.end; ++i) {
            const double c[3] = {centroid(order[i], 0), centroid(order[i], 1), centroid(order[i], 2)};
            centroids.grow(c);
        }
        int bestAxis = -1;
        unsigned bestBin = 0;
        double bestCost = inf;
        if (range.depth < medianDepth) {
            for (int a = 0; a < 3; ++a) {
                const double extent = centroids.hi[a] - centroids.lo[a];
                if (!(extent > 0)) continue;
                const double scale = bins / extent;
                std::uint32_t count[bins] = {};
                Bounds box[bins];
                for (std::uint32_t i = range.begin; i < range.end; ++i) {
                    const std::uint32_t object = order[i];
                    const unsigned b = binOf(centroid(object, a), centroids.lo[a], scale);
                    ++count[b];
                    box[b].grow(boxes[object]);
                }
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
        std::uint32_t* first = order.data() + range.begin;
        std::uint32_t* last = order.data() + range.end;
        std::uint32_t* middle;
        if (bestAxis >= 0) {
            const double lo = centroids.lo[bestAxis];
            const double scale = bins / (centroids.hi[bestAxis] - lo);
            middle = std::partition(first, last, [&](std::uint32_t object) {
                return binOf(centroid(object, bestAxis), lo, scale) <= bestBin;
            });
        } else {
            int axis = 0;
            for (int a = 1; a < 3; ++a) {
                if (centroids.hi[a] - centroids.lo[a] > centroids.hi[axis] - centroids.lo[axis]) axis = a;
            }
            middle = first + n / 2;
            std::nth_element(first, middle, last, [&](std::uint32_t x, std::uint32_t y) {
                return centroid(x, axis) < centroid(y, axis);
            });
        }
        const auto boundsOf = [&](std::uint32_t* from, std::uint32_t* to) {
            Bounds box;
            for (; from != to; ++from) box.grow(boxes[*from]);
            return box;
        };
        const std::uint32_t cut = static_cast<std::uint32_t>(middle - order.data());
        lesser = Range{range.begin, cut, boundsOf(first, middle), range.depth + 1};
        greater = Range{cut, range.end, boundsOf(middle, last), range.depth + 1};
        return true;
    }

    static unsigned binOf(double c, double lo, double scale) {
        const double b = (c - lo) * scale;
        return b < bins ? static_cast<unsigned>(b) : bins - 1;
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
                    const std::uint32_t object = order[i];
                    for (std::size_t k = 0; k < 3; ++k) {
                        block.corner[k][lane] = checkedCount(objects[object].vertex_indices()[k],
                                                             std::numeric_limits<std::uint32_t>::max() - 1, "vertices");
                    }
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
    std::vector<std::uint32_t> order;
    std::vector<Bounds> boxes;
    // Sized for the worst case and left untouched beyond what is used.
    std::unique_ptr<BinaryNode[]> binary;
    std::unique_ptr<TriangleBlock[]> blocks;
    /// Each leaf's box, by its first block.
    std::unique_ptr<Bounds[]> leafBoxes;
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
