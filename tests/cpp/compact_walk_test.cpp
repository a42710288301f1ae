// The compact form of a built tree: its vector triangle test, its hit buffer, its layout, and
// its walk against the node walk on rays that trees find hard.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "query/compact_tree.h"
#include "query/distinct_hits.h"
#include "query/hit_buffer.h"
#include "query/triangle_block.h"
#include "node_walk_tree.h"
#include "quiet_log.h"
#include "test_meshes.h"
#include "tree_kinds.h"
#include "tree/kdtree.h"
#include "tree/leaf_node.h"
#include "tree/split_node.h"
#include "tree/logger.h"

namespace kdtree {
namespace {

using testing_support::Ray;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

class QuietCompactForm : public testing_support::QuietLogTest<> {};

bool sameBits(const Point& a, const Point& b) { return std::memcmp(a.data(), b.data(), sizeof(Point)) == 0; }

// Every lane of the vector test gives the scalar test's answer to the bit: random triangles and
// rays, and the cases where rounding and special values decide (edges, corners, grazing rays,
// NaN and infinite coordinates, zero directions, degenerate triangles), rays aimed a few units
// in the last place either side of a corner, and rays whose hit lies at about t = 1e-14.
TEST(TriangleBlock, EveryLaneIsTheScalarTest) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> gauss;
    std::uniform_int_distribution<int> pick(0, 9);
    const double specials[] = {0.0, -0.0, 1.0, 0.5, nan, inf, -inf, 1e-300, 1e300, 0.25};
    VertexStore vertices;
    for (int i = 0; i < 4000; ++i) {
        Point p{gauss(rng), gauss(rng), gauss(rng)};
        if (i % 17 == 0) p[i % 3] = specials[pick(rng)];
        vertices.push_back(p);
    }
    // Triangles with shared corners and edges, degenerate ones among them.
    std::uniform_int_distribution<std::uint32_t> corner(0, static_cast<std::uint32_t>(vertices.size() - 1));
    int hits = 0;
    for (int b = 0; b < 3000; ++b) {
        TriangleBlock block{};
        const unsigned used = 1 + b % TriangleBlock::width;
        for (unsigned lane = 0; lane < TriangleBlock::width; ++lane) {
            block.object[lane] = lane < used ? lane : TriangleBlock::noObject;
            for (int k = 0; k < 3; ++k) block.corner[k][lane] = corner(rng);
            if (lane == 1) block.corner[2][lane] = block.corner[1][lane];  // a degenerate one
        }
        // A ray aimed at a corner, an edge's midpoint, just beyond a corner or anywhere.
        const Point& a = vertices[block.corner[0][0]];
        const Point& c = vertices[block.corner[1][0]];
        const double nudge = (static_cast<double>(pick(rng)) - 4.5) * 1e-15;
        Point target = b % 3 == 0 ? a : Point{0.5 * (a[0] + c[0]), 0.5 * (a[1] + c[1]), 0.5 * (a[2] + c[2])};
        if (b % 5 == 1) {
            for (int k = 0; k < 3; ++k) target[k] = c[k] + nudge * (c[k] - a[k]);
        }
        if (b % 3 == 2) target = {gauss(rng), gauss(rng), gauss(rng)};
        Point origin{gauss(rng) * 3, gauss(rng) * 3, gauss(rng) * 3};
        Vector direction{target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]};
        if (b % 7 == 3) {
            // From where the hit lies at about t = 1e-14.
            const double back = 1e-14 * (1 + nudge);
            for (int k = 0; k < 3; ++k) origin[k] = target[k] - back * direction[k];
        }
        if (b % 11 == 0) direction[b % 3] = 0;
        if (b % 29 == 0) direction = {0, 0, 0};
        if (b % 31 == 0) origin[1] = specials[pick(rng)];
        const BlockHits found = intersectBlock(block, vertices.data(), origin, direction);
        for (unsigned lane = 0; lane < TriangleBlock::width; ++lane) {
            const std::optional<Point> expected =
                lane < used ? rayTriangleIntersection(origin, direction, vertices[block.corner[0][lane]],
                                                      vertices[block.corner[1][lane]], vertices[block.corner[2][lane]])
                            : std::nullopt;
            const bool hit = (found.mask >> lane) & 1u;
            ASSERT_EQ(hit, expected.has_value()) << "block " << b << " lane " << lane;
            if (hit) {
                ++hits;
                EXPECT_TRUE(sameBits({found.x[lane], found.y[lane], found.z[lane]}, *expected))
                    << "block " << b << " lane " << lane;
            }
        }
    }
    EXPECT_GT(hits, 500);
}

// Repeats are dropped as the ordered set drops them: +0.0 equals -0.0, a last-bit difference is
// two points, and beyond the buffer's inline room nothing is lost.
TEST(HitBuffer, DistinctAsTheOrderedSet) {
    std::mt19937_64 rng(3);
    std::uniform_int_distribution<int> small(0, 5);
    for (std::size_t count : {0u, 1u, 7u, 48u, 49u, 200u, 1000u}) {
        HitBuffer buffer;
        IntersectionSet set;
        for (std::size_t i = 0; i < count; ++i) {
            Point p{double(small(rng)), double(small(rng)), i % 5 == 0 ? -0.0 : 0.0};
            if (i % 7 == 0) p[1] = std::nextafter(p[1], 10.0);
            buffer.add(p);
            set.insert(p);
        }
        const Point* points = buffer.distinct();
        ASSERT_EQ(buffer.size(), set.size()) << count << " points";
        EXPECT_TRUE(std::equal(set.begin(), set.end(), points)) << count << " points";
    }
}

// Two hits, which take a path of their own: ordered, and one where they are equal as the set
// sees them, the first added kept (so a -0.0 added first stays -0.0, as before).
TEST(HitBuffer, TwoHitsAsTheOrderedSet) {
    const double next = std::nextafter(1.0, 2.0);
    const std::pair<Point, Point> pairs[] = {{{1, 2, 3}, {1, 2, 3}},     {{0, -0.0, 1}, {0, 0, 1}},
                                             {{1, 2, 3}, {1, 2, next}},  {{1, 2, next}, {1, 2, 1}},
                                             {{2, 0, 0}, {1, 5, 5}},     {{-0.0, 0, 0}, {0, 0, 0}}};
    for (const auto& [a, b] : pairs) {
        HitBuffer buffer;
        IntersectionSet set;
        for (const Point& p : {a, b}) {
            buffer.add(p);
            set.insert(p);
        }
        const Point* points = buffer.distinct();
        ASSERT_EQ(buffer.size(), set.size());
        EXPECT_TRUE(std::equal(set.begin(), set.end(), points));
        for (std::size_t k = 0; k < buffer.size(); ++k) {
            const Point& kept = *std::next(set.begin(), static_cast<std::ptrdiff_t>(k));
            for (std::size_t axis = 0; axis < 3; ++axis) EXPECT_EQ(std::signbit(points[k][axis]), std::signbit(kept[axis]));
        }
    }
}

// Rays that no random generator produces: zero, NaN and infinite components, axis-parallel
// rays, rays lying in the tree's split planes, origins on the surface and on vertices.
std::vector<Ray> hostileRays(KDTree& tree, const PolyhedralSource& mesh) {
    std::vector<Ray> rays{{{0, 0, 0}, {0, 0, 0}},     {{nan, 0, 0}, {1, 0, 0}},  {{0, 0, 0}, {nan, 1, 0}},
                          {{0, 0, 0}, {inf, 1, 0}},   {{inf, 0, 0}, {-1, 0, 0}}, {{0.1, 0.2, 0.3}, {0, 0, 1e-310}},
                          {{0.1, 0.2, -5}, {0, 0, 1}}, {{-5, 0.1, 0.2}, {1, 0, 0}}, {{1e300, 1e300, 1e300}, {-1, -1, -1}}};
    for (std::size_t i = 0; i < mesh.first.size(); i += 7) {
        const Point& v = mesh.first[i];
        rays.push_back({v, {0.3, -0.2, 0.9}});  // from a vertex, so from the surface
        rays.push_back({{v[0], v[1], v[2] - 10}, {0, 0, 1}});
    }
    for (std::size_t f = 0; f < mesh.second.size(); f += 5) {
        if (mesh.second[f].size() != 3) continue;
        const Point& a = mesh.first[mesh.second[f][0]];
        const Point& b = mesh.first[mesh.second[f][1]];
        const Point& c = mesh.first[mesh.second[f][2]];
        rays.push_back({{(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3, (a[2] + b[2] + c[2]) / 3}, {-0.4, 0.7, 0.2}});
    }
    auto [begin, end] = tree.planes();
    int planes = 0;
    for (auto it = begin; it != end && planes < 60; ++it, ++planes) {
        const auto [plane, cell] = *it;
        const std::size_t a = axisIndex(plane.orientation);
        Ray ray{cell.minPoint, {0, 0, 0}};
        ray.origin[a] = plane.axisCoordinate;
        ray.origin[(a + 1) % 3] -= 1;
        ray.direction[(a + 1) % 3] = 1;
        ray.direction[(a + 2) % 3] = planes % 2 ? 0.3 : 0.0;
        rays.push_back(ray);
    }
    return rays;
}

struct WalkCase {
    const char* name;
    PolyhedralSource (*make)();
};

class CompactWalk : public QuietCompactForm, public testing::WithParamInterface<WalkCase> {};

// The node walk of a lazy tree, the compact walk of a prebuilt tree (singly and in batches) and
// the brute force agree on every ray, for every algorithm, described and tight.
TEST_P(CompactWalk, EqualsTheNodeWalkOnHostileRays) {
    const PolyhedralSource mesh = GetParam().make();
    for (Algorithm a : {Algorithm::NOTREE, Algorithm::QUADRATIC, Algorithm::LOGSQUARED, Algorithm::LOG}) {
        for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
            testing_support::NodeWalkTree lazy(mesh, a, kind.options, 1);
            KDTree prebuilt(mesh.first, mesh.second, a, kind.options);
            prebuilt.prebuildTree();
            ASSERT_NE(prebuilt.readyCompactTree(), nullptr);
            KDTree planesOf(mesh.first, mesh.second, a, kind.options);
            const std::vector<Ray> rays = hostileRays(planesOf, mesh);
            std::vector<double> origins, directions;
            for (const Ray& r : rays) {
                origins.insert(origins.end(), r.origin.begin(), r.origin.end());
                directions.insert(directions.end(), r.direction.begin(), r.direction.end());
            }
            std::vector<std::uint64_t> counts(rays.size());
            prebuilt.countIntersectionsBatch(origins.data(), directions.data(), rays.size(), counts.data());
            for (std::size_t k = 0; k < rays.size(); ++k) {
                IntersectionSet nodeWalk, compactWalk;
                lazy.use().getIntersections(rays[k].origin, rays[k].direction, nodeWalk);
                prebuilt.getIntersections(rays[k].origin, rays[k].direction, compactWalk);
                const IntersectionSet expected = testing_support::bruteForce(mesh.first, mesh.second, rays[k]);
                ASSERT_EQ(nodeWalk, expected) << "algorithm " << int(a) << kind.suffix << " ray " << k;
                ASSERT_EQ(compactWalk, expected) << "algorithm " << int(a) << kind.suffix << " ray " << k;
                ASSERT_EQ(counts[k], expected.size()) << "algorithm " << int(a) << kind.suffix << " ray " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Meshes, CompactWalk,
    testing::Values(WalkCase{"torus", [] { return testing_support::torus(); }},
                    WalkCase{"soup", [] { return testing_support::triangleSoup(300, 4); }},
                    WalkCase{"points", [] { return testing_support::pointCloud(200, 8); }},
                    WalkCase{"mixed",
                             [] {
                                 auto mesh = testing_support::heightField(10);
                                 const auto points = testing_support::pointCloud(50, 2);
                                 const auto base = static_cast<std::uint64_t>(mesh.first.size());
                                 for (std::size_t i = 0; i < points.first.size(); ++i) {
                                     mesh.first.push_back(points.first[i]);
                                     mesh.second.push_back({base + i});
                                 }
                                 return mesh;
                             }},
                    WalkCase{"nan_vertex",
                             [] {
                                 auto mesh = testing_support::latLongSphere();
                                 mesh.first[5][2] = std::nan("");
                                 return mesh;
                             }},
                    WalkCase{"cube", [] { return testing_support::subdividedCube(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The compact form holds the node tree: one node per node but the leaves without objects, which
// their parents mark, every leaf's objects in its blocks and its list of other objects; nodes,
// blocks and other objects in depth-first order, lesser child first, however deep the tree (its
// parts are laid out apart and joined).
TEST_F(QuietCompactForm, LayoutHoldsTheNodeTree) {
    auto mesh = testing_support::heightField(40);
    mesh.first.push_back({0.5, 0.5, 0.5});
    mesh.second.push_back({mesh.first.size() - 1});
    KDTree tree(mesh.first, mesh.second, Algorithm::LOG, TreeOptions{true});
    const CompactTree& compact = tree.compactTree();
    std::size_t nodes = 0, emptyLeaves = 0, blocks = 0, others = 0, depth = 0;
    struct Pending {
        std::shared_ptr<TreeNode> node;
        std::uint32_t index;
        std::size_t depth;
    };
    std::vector<Pending> pending{{tree.getRootNode(), 0, 0}};
    while (!pending.empty()) {
        auto [node, index, level] = pending.back();
        pending.pop_back();
        EXPECT_EQ(index, nodes) << "depth-first positions";
        depth = std::max(depth, level);
        ++nodes;
        const CompactNode& flat = compact.nodes[index];
        if (node->isSplit()) {
            auto& split = static_cast<SplitNode&>(*node);
            ASSERT_FALSE(flat.isLeaf());
            EXPECT_EQ(flat.split, split.splitPlane.axisCoordinate);
            EXPECT_EQ(flat.axis(), axisIndex(split.splitPlane.orientation));
            // A leaf without objects has no node: the lesser child follows its parent unless it is
            // one, and then the greater child does.
            bool lesserEmpty = false;
            std::vector<Pending> children;
            for (int side = 0; side < 2; ++side) {
                const std::shared_ptr<TreeNode> child = split.builtChild(side);
                const bool empty = child->isLeaf() && static_cast<LeafNode&>(*child).objectIndices().empty();
                EXPECT_EQ(empty, (flat.flags & (side ? CompactNode::emptyGreater : CompactNode::emptyLesser)) != 0);
                if (side == 0) lesserEmpty = empty;
                if (empty) {
                    ++emptyLeaves;
                    continue;
                }
                if (side == 1 && lesserEmpty) {
                    EXPECT_EQ(flat.index, index + 1);
                }
                children.push_back({child, side == 0 ? index + 1 : flat.index, level + 1});
            }
            // The lesser child is taken first.
            pending.insert(pending.end(), children.rbegin(), children.rend());
        } else {
            ASSERT_TRUE(flat.isLeaf());
            const CompactLeaf leaf = flat.leaf();
            EXPECT_EQ(leaf.firstBlock, blocks);
            EXPECT_EQ(leaf.firstOther, others);
            blocks += leaf.blockCount;
            others += leaf.otherCount;
            std::vector<std::uint64_t> held;
            for (std::uint32_t b = 0; b < leaf.blockCount; ++b) {
                for (std::uint32_t object : compact.blocks[leaf.firstBlock + b].object) {
                    if (object != TriangleBlock::noObject) held.push_back(object);
                }
            }
            held.insert(held.end(), compact.others.begin() + leaf.firstOther,
                        compact.others.begin() + leaf.firstOther + leaf.otherCount);
            std::vector<std::uint64_t> expected = static_cast<LeafNode&>(*node).objectIndices();
            std::sort(held.begin(), held.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(held, expected);
        }
    }
    EXPECT_EQ(nodes, compact.nodes.size());
    EXPECT_EQ(blocks, compact.blocks.size());
    EXPECT_EQ(others, compact.others.size());
    EXPECT_GT(depth, 10u) << "deep enough for parts laid out apart";
    EXPECT_GT(emptyLeaves, 0u) << "a tight tree cuts empty space off";
    EXPECT_TRUE(compact.hasPointObjects);
}

std::string textOf(const KDTree& tree) {
    std::ostringstream text;
    text << tree;
    return text.str();
}

bool sameLayout(const CompactTree& a, const CompactTree& b) {
    const auto sameBytes = [](const auto& x, const auto& y) {
        // memcmp must not be given the null data of an empty vector.
        return x.size() == y.size() &&
               (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
    };
    return sameBytes(a.nodes, b.nodes) && sameBytes(a.blocks, b.blocks) && sameBytes(a.others, b.others);
}

// A lazy tree whose single rays have built every node lays itself out, once its walks reach
// nodeWalksBeforeLayout and not before, as a prebuilt tree is laid out, building no node; the
// rays after it answer as before, bit for bit.
TEST_F(QuietCompactForm, ALazyTreeWhoseWalksBuiltEveryNodeLaysItselfOut) {
    const PolyhedralSource mesh = testing_support::torus(2.0, 0.6, 16, 10);
    for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
        KDTree prebuilt(mesh.first, mesh.second, Algorithm::LOG, kind.options);
        prebuilt.prebuildTree();
        // Through the middle of both children of every split node, so that every node is built
        // (random rays miss the thin empty cells of tight trees), then random ones.
        std::vector<Ray> rays;
        auto [plane, end] = prebuilt.planes();
        for (; plane != end; ++plane) {
            const auto [split, cell] = *plane;
            const std::size_t a = axisIndex(split.orientation);
            for (const double side : {cell.minPoint[a], cell.maxPoint[a]}) {
                Point middle;
                for (std::size_t k = 0; k < 3; ++k) middle[k] = (cell.minPoint[k] + cell.maxPoint[k]) / 2;
                middle[a] = (side + split.axisCoordinate) / 2;
                const Vector direction{0.31, -0.52, 0.79};
                rays.push_back({{middle[0] - 20 * direction[0], middle[1] - 20 * direction[1],
                                 middle[2] - 20 * direction[2]},
                                direction});
            }
        }
        ASSERT_LT(rays.size(), KDTree::nodeWalksBeforeLayout);
        const std::vector<Ray> random = testing_support::randomRays(mesh.first, 2 * KDTree::nodeWalksBeforeLayout, 5);
        rays.insert(rays.end(), random.begin(), random.end());
        KDTree lazy(mesh.first, mesh.second, Algorithm::LOG, kind.options);
        const std::size_t before = KDTree::nodeWalksBeforeLayout - 1;
        for (std::size_t k = 0; k < before; ++k) lazy.countIntersections(rays[k].origin, rays[k].direction);
        EXPECT_EQ(lazy.readyCompactTree(), nullptr) << kind.suffix << ": laid out before its walks reached the mark";
        const std::string text = textOf(lazy);
        ASSERT_EQ(text, textOf(prebuilt)) << kind.suffix << ": the rays should have built every node";
        for (std::size_t k = before; k < rays.size(); ++k) {
            IntersectionSet hits, expected;
            lazy.getIntersections(rays[k].origin, rays[k].direction, hits);
            prebuilt.getIntersections(rays[k].origin, rays[k].direction, expected);
            ASSERT_EQ(hits.size(), expected.size()) << kind.suffix << ", ray " << k;
            ASSERT_TRUE(std::equal(hits.begin(), hits.end(), expected.begin(), sameBits))
                << kind.suffix << ", ray " << k;
            if (k == before) {
                ASSERT_NE(lazy.readyCompactTree(), nullptr) << kind.suffix;
                EXPECT_TRUE(sameLayout(*lazy.readyCompactTree(), *prebuilt.readyCompactTree())) << kind.suffix;
                EXPECT_EQ(textOf(lazy), text) << kind.suffix << ": the layout built nodes";
            }
        }
    }
}

// A lazy tree with nodes its rays have not reached stays lazy however many walks it takes: it
// is laid out only as it is, never by building the rest.
TEST_F(QuietCompactForm, ALazyTreeWithNodesNotBuiltStaysLazy) {
    const PolyhedralSource mesh = testing_support::torus(2.0, 0.6, 16, 10);
    KDTree lazy(mesh.first, mesh.second, Algorithm::LOG);
    // Rays from beside the mesh's box, away from it: the root is made, no child is entered.
    const Ray away{{0, 0, 10}, {0.1, 0.2, 1}};
    for (std::uint64_t k = 0; k < 4 * KDTree::nodeWalksBeforeLayout; ++k) {
        EXPECT_EQ(lazy.countIntersections(away.origin, away.direction), 0u);
    }
    EXPECT_EQ(lazy.readyCompactTree(), nullptr);
    ASSERT_TRUE(lazy.getRootNode()->isSplit());
    const auto& root = static_cast<const SplitNode&>(*lazy.getRootNode());
    EXPECT_FALSE(root.hasChild(0));
    EXPECT_FALSE(root.hasChild(1));
}

// At the debug level every walk of a lazy tree is the node walk and writes its lines, however
// many there are: the tree is not laid out, though every node is built.
TEST(CompactWalk, ALazyTreeAtTheDebugLevelKeepsItsNodeWalk) {
    const PolyhedralSource mesh = testing_support::torus(2.0, 0.6, 16, 10);
    KDTree lazy(mesh.first, mesh.second, Algorithm::NOTREE);
    const Ray ray{{-5, 0.1, 0.05}, {1, 0, 0}};
    getLogger()->set_level(spdlog::level::debug);
    testing::internal::CaptureStdout();
    for (std::uint64_t k = 0; k <= KDTree::nodeWalksBeforeLayout; ++k) {
        lazy.countIntersections(ray.origin, ray.direction);
    }
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    lazy.countIntersections(ray.origin, ray.direction);
    const std::string text = testing::internal::GetCapturedStdout();
    getLogger()->set_level(spdlog::level::info);
    EXPECT_EQ(lazy.readyCompactTree(), nullptr);
    EXPECT_NE(text.find("LeafNode: getIntersections called for nodeId 0"), std::string::npos);
}

// At the debug level a single ray takes the node walk, so every line of its steps appears; at
// the info level a prebuilt tree answers through the compact form with the same info lines.
TEST(CompactWalk, DebugLinesComeFromTheNodeWalk) {
    const auto mesh = testing_support::torus();
    KDTree tree(mesh.first, mesh.second, Algorithm::LOG, TreeOptions{true});
    getLogger()->set_level(spdlog::level::warn);
    tree.prebuildTree();
    const Ray ray{{-5, 0.1, 0.05}, {1, 0, 0}};
    for (auto level : {spdlog::level::debug, spdlog::level::info}) {
        getLogger()->set_level(level);
        testing::internal::CaptureStdout();
        const std::uint64_t count = tree.countIntersections(ray.origin, ray.direction);
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count, testing_support::bruteForce(mesh.first, mesh.second, ray).size());
        EXPECT_EQ(text.find("LeafNode: getIntersections called for nodeId ") != std::string::npos,
                  level == spdlog::level::debug);
        EXPECT_NE(text.find("KDTree: getIntersections finished"), std::string::npos);
        EXPECT_NE(text.find("KDTree: Intersections counted: " + std::to_string(count)), std::string::npos);
    }
    getLogger()->set_level(spdlog::level::info);
}

// Building the compact form reads every leaf's objects without converting it: a LOG leaf still
// converts (and says so) on its first query.
TEST(CompactWalk, LeavesStillConvertOnTheirFirstQuery) {
    const auto mesh = testing_support::torus();
    KDTree tree(mesh.first, mesh.second, Algorithm::LOG);
    getLogger()->set_level(spdlog::level::warn);
    tree.prebuildTree();
    getLogger()->set_level(spdlog::level::debug);
    testing::internal::CaptureStdout();
    IntersectionSet hits;
    tree.getIntersections({-5, 0.1, 0.05}, {1, 0, 0}, hits);
    const std::string text = testing::internal::GetCapturedStdout();
    getLogger()->set_level(spdlog::level::info);
    EXPECT_NE(text.find("LeafNode: Converting PlaneEventVector to Geometry for nodeId "), std::string::npos);
}

}  // namespace
}  // namespace kdtree
