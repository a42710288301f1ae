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

/// A run of the triangle order being split: [begin, end) and the triangles' box.
struct Range {
    std::uint32_t begin;
    std::uint32_t end;
    Bounds box;
    /// Binary splits from the root to this range.
    unsigned depth;
    /// Whether it stays a leaf.
    bool leaf = false;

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
        // Every leaf holds a triangle and every node two children or more.
        const std::size_t capacity = std::max<std::size_t>(objects.size(), 1);
        nodes.reset(new BvhNode[capacity]);
        blocks.reset(new TriangleBlock[capacity]);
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
            bvh->root = buildRef(root);
        }
        bvh->nodes.assign(nodes.get(), nodes.get() + nodeCount.load());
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

    /// Builds the subtree of `range` and returns its reference.
    std::uint32_t buildRef(const Range& range) {
        Range children[4] = {range};
        unsigned count = 1;
        // Split the child with the largest box until there are four or none will split.
        while (count < 4) {
            int pick = -1;
            for (unsigned i = 0; i < count; ++i) {
                if (!children[i].leaf && (pick < 0 || children[i].box.area() > children[pick].box.area())) pick = int(i);
            }
            if (pick < 0) break;
            Range lesser, greater;
            if (!split(children[pick], lesser, greater)) {
                children[pick].leaf = true;
                continue;
            }
            children[pick] = lesser;
            children[count++] = greater;
        }
        if (count == 1) return makeLeaf(range);
        const std::uint32_t index = nodeCount.fetch_add(1);
        std::uint32_t refs[4];
        oneapi::tbb::task_group group;
        bool spawned = false;
        // The hand-over to the tasks and back happens inside libtbb, which ThreadSanitizer does
        // not see: marked for it (nothing elsewhere).
        detail::handOver(&group);
        for (unsigned i = 0; i < count; ++i) {
            if (children[i].leaf) {
                refs[i] = makeLeaf(children[i]);
            } else if (children[i].size() > parallelGrain) {
                group.run([this, &group, &refs, &children, i] {
                    detail::takeOver(&group);
                    refs[i] = buildRef(children[i]);
                    detail::handOver(&group);
                });
                spawned = true;
            } else {
                refs[i] = buildRef(children[i]);
            }
        }
        if (spawned) group.wait();
        detail::takeOver(&group);
        BvhNode& node = nodes[index];
        for (unsigned i = 0; i < 4; ++i) {
            const bool present = i < count;
            for (int a = 0; a < 3; ++a) {
                node.bounds[2 * a][i] = present ? roundDown(children[i].box.lo[a]) : std::numeric_limits<float>::infinity();
                node.bounds[2 * a + 1][i] = present ? roundUp(children[i].box.hi[a]) : -std::numeric_limits<float>::infinity();
            }
            node.child[i] = present ? refs[i] : SurfaceBvh::noChild;
            node.unused[i] = 0;
        }
        return index;
    }

    const std::vector<GeometryObject>& objects;
    std::vector<std::uint32_t> order;
    std::vector<Bounds> boxes;
    // Sized for the worst case and left untouched beyond what is used.
    std::unique_ptr<BvhNode[]> nodes;
    std::unique_ptr<TriangleBlock[]> blocks;
    std::atomic<std::uint32_t> nodeCount{0};
    std::atomic<std::uint32_t> blockCount{0};
};

/// The children of `ref`, a node of `nodes`, for a wide node: its inner children give their
/// places to their own children, the largest box first, while all of them fit; boxes are
/// copied, so each still holds its subtree. Returns how many.
struct WideSlot {
    std::uint32_t ref;
    float bounds[6];
};
constexpr unsigned wideWidth = 8;

unsigned wideChildren(const std::vector<BvhNode>& nodes, std::uint32_t ref, WideSlot (&slots)[wideWidth]) {
    unsigned count = 0;
    const auto childCount = [&](std::uint32_t node) {
        unsigned children = 0;
        for (std::uint32_t child : nodes[node].child) children += child != SurfaceBvh::noChild ? 1 : 0;
        return children;
    };
    const auto takeChildren = [&](std::uint32_t node) {
        for (unsigned i = 0; i < 4; ++i) {
            if (nodes[node].child[i] == SurfaceBvh::noChild) continue;
            WideSlot& slot = slots[count++];
            slot.ref = nodes[node].child[i];
            for (int row = 0; row < 6; ++row) slot.bounds[row] = nodes[node].bounds[row][i];
        }
    };
    takeChildren(ref);
    for (;;) {
        int pick = -1;
        double largest = -1;
        for (unsigned i = 0; i < count; ++i) {
            if (SurfaceBvh::isLeaf(slots[i].ref) || count - 1 + childCount(slots[i].ref) > wideWidth) continue;
            const float* b = slots[i].bounds;
            const double x = double(b[1]) - b[0], y = double(b[3]) - b[2], z = double(b[5]) - b[4];
            const double area = x * y + y * z + z * x;
            if (area > largest) {
                largest = area;
                pick = int(i);
            }
        }
        if (pick < 0) break;
        const std::uint32_t inner = slots[pick].ref;
        slots[pick] = slots[--count];
        takeChildren(inner);
    }
    return count;
}

/// Writes a wide node with the children `slots`, inner children by the wide nodes `refs` gives.
void writeWideNode(const WideSlot (&slots)[wideWidth], unsigned count, const std::uint32_t* refs,
                   WideBvhNode& node) {
    for (unsigned i = 0; i < wideWidth; ++i) {
        const bool present = i < count;
        for (int row = 0; row < 6; ++row) {
            const float missing = row % 2 == 0 ? std::numeric_limits<float>::infinity()
                                               : -std::numeric_limits<float>::infinity();
            node.bounds[row][i] = present ? slots[i].bounds[row] : missing;
        }
        node.child[i] = present ? refs[i] : SurfaceBvh::noChild;
    }
}

/// Fills the wide node `index` of `wide` for `ref`, a node of `nodes`, and lays out its
/// subtree after it: the node's inner children side by side, then the subtree of each in turn.
/// A walk that leaves one child for a sibling finds it near the first in memory (laid out
/// depth first, a sibling came after the whole subtree of the one before it: first hits and
/// counting took up to 3% longer on the dragon, as long on the other meshes).
void widenSideBySide(const std::vector<BvhNode>& nodes, std::uint32_t ref, std::uint32_t index,
                     std::vector<WideBvhNode>& wide) {
    WideSlot slots[wideWidth];
    const unsigned count = wideChildren(nodes, ref, slots);
    std::uint32_t refs[wideWidth];
    for (unsigned i = 0; i < count; ++i) {
        if (SurfaceBvh::isLeaf(slots[i].ref)) {
            refs[i] = slots[i].ref;
        } else {
            refs[i] = checkedCount(wide.size(), SurfaceBvh::leafBit - 1, "nodes");
            wide.emplace_back();
        }
    }
    writeWideNode(slots, count, refs, wide[index]);
    for (unsigned i = 0; i < count; ++i) {
        if (!SurfaceBvh::isLeaf(slots[i].ref)) widenSideBySide(nodes, slots[i].ref, refs[i], wide);
    }
}

/// Lays out the hierarchy under `root` in `nodes` as wide nodes in `wide` (widenSideBySide),
/// and returns the root's reference there.
std::uint32_t widen(const std::vector<BvhNode>& nodes, std::uint32_t root, std::vector<WideBvhNode>& wide) {
    if (root == SurfaceBvh::noChild || SurfaceBvh::isLeaf(root)) return root;
    const std::uint32_t index = checkedCount(wide.size(), SurfaceBvh::leafBit - 1, "nodes");
    wide.emplace_back();
    widenSideBySide(nodes, root, index, wide);
    return index;
}

}  // namespace

std::shared_ptr<const SurfaceBvh> buildSurfaceBvh(const std::vector<GeometryObject>& objects,
                                                  const VertexStore& vertices) {
    checkedCount(objects.size(), SurfaceBvh::leafBit - 1, "triangles");
    for (const GeometryObject& object : objects) {
        if (object.vertex_indices().size() != 3) return nullptr;
        for (std::size_t k = 0; k < 3; ++k) {
            const Point& p = object.corner(k);
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return nullptr;
        }
    }
    Builder builder(objects);
    std::shared_ptr<SurfaceBvh> bvh = builder.build(vertices);
    bvh->wideRoot = widen(bvh->nodes, bvh->root, bvh->wideNodes);
    bvh->wideNodes.shrink_to_fit();
    return bvh;
}

}  // namespace kdtree
