// The surface hierarchy that first hits, occlusion, crossings and closest points take: its
// structure, and its answers against one leaf holding every triangle, on rays and points where
// box tests go wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <type_traits>

#include "geometry/vector_ops.h"
#include "query/any_hit.h"
#include "query/bvh_walk.h"
#include "query/closest_point.h"
#include "query/crossings.h"
#include "query/exit_direction.h"
#include "query/first_hit.h"
#include "query/surface_bvh.h"
#include "named_meshes.h"
#include "quiet_log.h"
#include "test_meshes.h"
#include "tree/kdtree.h"
#include "tree/logger.h"

namespace kdtree {
namespace {

using testing_support::Ray;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

class SurfaceBvhTest : public testing_support::QuietLogTest<> {};

using testing_support::NamedMesh;

PolyhedralSource shifted(PolyhedralSource mesh, double offset) {
    for (Point& p : mesh.first) {
        for (double& x : p) x += offset;
    }
    return mesh;
}

// Triangles around one centre: every centroid the same, so no plane separates them.
PolyhedralSource pinwheel(int count) {
    PolyhedralSource mesh;
    for (int k = 0; k < count; ++k) {
        const double a = 2 * M_PI * k / count;
        const auto base = static_cast<std::uint64_t>(mesh.first.size());
        mesh.first.push_back({std::cos(a), std::sin(a), 0.01 * k});
        mesh.first.push_back({-std::cos(a), -std::sin(a), -0.01 * k});
        mesh.first.push_back({0, 0, 1});
        mesh.second.push_back({base, base + 1, base + 2});
    }
    return mesh;
}

std::vector<NamedMesh> meshes() {
    std::vector<NamedMesh> all = testing_support::generatedMeshes();
    all.push_back({"pinwheel", pinwheel(40)});
    all.push_back({"torus far from the origin", shifted(testing_support::torus(2.0, 0.6, 16, 10), 1e9)});
    all.push_back({"large torus", testing_support::torus(2.0, 0.6, 128, 48)});
    return all;
}

std::vector<Ray> hostileRays(const PolyhedralSource& mesh) {
    std::vector<Ray> rays = testing_support::randomRays(mesh.first, 200, 5);
    const std::vector<Ray> degenerate = testing_support::degenerateRays(mesh, 30, 6);
    rays.insert(rays.end(), degenerate.begin(), degenerate.end());
    // From the vertices themselves, and rays that hit nothing by their own numbers.
    const std::size_t step = std::max<std::size_t>(1, mesh.first.size() / 60);
    for (std::size_t k = 0; k < mesh.first.size(); k += step) rays.push_back({mesh.first[k], {0.3, -0.5, 0.8}});
    const Point o = mesh.first.front();
    rays.push_back({o, {0, 0, 0}});
    rays.push_back({o, {nan, 1, 0}});
    rays.push_back({o, {inf, 1, 0}});
    rays.push_back({{nan, o[1], o[2]}, {1, 0, 0}});
    rays.push_back({{-inf, o[1], o[2]}, {1, 0, 0}});
    rays.push_back({o, {1e-310, 1, 0}});
    return rays;
}

std::shared_ptr<const SurfaceBvh> bvhOf(const KDTree& tree) {
    const std::vector<GeometryObject> objects(tree.geometry().first, tree.geometry().second);
    return buildSurfaceBvh(objects, tree.vertexList());
}

/// The generated meshes and the bunny, when the shared data is there.
std::vector<NamedMesh> meshesAndBunny() {
    return testing_support::withBunny(meshes());
}

/// Calls `body(mesh, everything, objects, bvh)` for meshesAndBunny, with the compact form of one
/// leaf holding every triangle and the mesh's hierarchy.
template <class Body>
void forEachReference(Body&& body) {
    for (const NamedMesh& m : meshesAndBunny()) {
        KDTree reference(m.mesh.first, m.mesh.second, Algorithm::NOTREE);
        const std::vector<GeometryObject> objects(reference.geometry().first, reference.geometry().second);
        const auto bvh = bvhOf(reference);
        ASSERT_TRUE(bvh) << m.name;
        body(m, reference.compactTree(), objects, *bvh);
    }
}

// Checks that a leaf's triangles lie in its box, and counts them by object.
void checkLeaf(const SurfaceBvh& bvh, std::uint32_t ref, const float (*box)[2], std::vector<int>& seen) {
    for (unsigned b = 0; b < SurfaceBvh::blockCount(ref); ++b) {
        const TriangleBlock& block = bvh.blocks.at(SurfaceBvh::firstBlock(ref) + b);
        for (unsigned lane = 0; lane < TriangleBlock::width; ++lane) {
            if (block.object[lane] == TriangleBlock::noObject) continue;
            ++seen.at(block.object[lane]);
            for (const auto& corner : block.corner) {
                const Point& p = (*bvh.vertices)[corner[lane]];
                for (int a = 0; box && a < 3; ++a) {
                    EXPECT_LE(box[a][0], p[a]);
                    EXPECT_GE(box[a][1], p[a]);
                }
            }
        }
    }
}

// Walks the hierarchy below `ref`, checking that each box holds its subtree's corners, and
// counts the leaves' triangles by object.
void checkSubtree(const SurfaceBvh& bvh, std::uint32_t ref, const float (*box)[2], unsigned depth,
                  std::vector<int>& seen, unsigned& deepest) {
    deepest = std::max(deepest, depth);
    if (SurfaceBvh::isLeaf(ref)) {
        ASSERT_LE(SurfaceBvh::blockCount(ref), SurfaceBvh::maxLeafBlocks);
        checkLeaf(bvh, ref, box, seen);
        return;
    }
    const BvhNode& node = bvh.nodes.at(ref);
    unsigned children = 0;
    for (unsigned i = 0; i < 4; ++i) {
        if (node.child[i] == SurfaceBvh::noChild) continue;
        ++children;
        float childBox[3][2];
        for (int a = 0; a < 3; ++a) {
            childBox[a][0] = node.bounds[2 * a][i];
            childBox[a][1] = node.bounds[2 * a + 1][i];
            if (box) {
                EXPECT_LE(box[a][0], childBox[a][0]);
                EXPECT_GE(box[a][1], childBox[a][1]);
            }
        }
        checkSubtree(bvh, node.child[i], childBox, depth + 1, seen, deepest);
    }
    EXPECT_GE(children, 2u);
}

// The same over the wide form, whose leaves are the four-wide form's.
void checkWideSubtree(const SurfaceBvh& bvh, std::uint32_t ref, const float (*box)[2], unsigned depth,
                      std::vector<int>& seen, unsigned& deepest, std::vector<std::uint32_t>& leaves) {
    deepest = std::max(deepest, depth);
    if (SurfaceBvh::isLeaf(ref)) {
        leaves.push_back(ref);
        checkLeaf(bvh, ref, box, seen);
        return;
    }
    const WideBvhNode& node = bvh.wideNodes.at(ref);
    unsigned children = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if (node.child[i] == SurfaceBvh::noChild) {
            // A missing child's box is inverted, so no ray enters it.
            for (int a = 0; a < 3; ++a) EXPECT_GT(node.bounds[2 * a][i], node.bounds[2 * a + 1][i]);
            continue;
        }
        ++children;
        float childBox[3][2];
        for (int a = 0; a < 3; ++a) {
            childBox[a][0] = node.bounds[2 * a][i];
            childBox[a][1] = node.bounds[2 * a + 1][i];
        }
        checkWideSubtree(bvh, node.child[i], childBox, depth + 1, seen, deepest, leaves);
    }
    EXPECT_GE(children, 2u);
}

TEST_F(SurfaceBvhTest, HoldsEveryTriangleOnceInBoxesThatContainIt) {
    for (const NamedMesh& m : meshes()) {
        KDTree tree(m.mesh.first, m.mesh.second, Algorithm::NOTREE);
        const auto bvh = bvhOf(tree);
        ASSERT_TRUE(bvh) << m.name;
        std::vector<int> seen(m.mesh.second.size(), 0);
        unsigned deepest = 0;
        checkSubtree(*bvh, bvh->root, nullptr, 0, seen, deepest);
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; })) << m.name;
        EXPECT_LE(deepest, SurfaceBvh::maxDepth) << m.name;

        // The wide form: the same leaves, each once, in boxes that hold their triangles.
        std::vector<int> wideSeen(m.mesh.second.size(), 0);
        std::vector<std::uint32_t> leaves;
        unsigned wideDeepest = 0;
        checkWideSubtree(*bvh, bvh->wideRoot, nullptr, 0, wideSeen, wideDeepest, leaves);
        EXPECT_EQ(wideSeen, seen) << m.name;
        EXPECT_LE(wideDeepest, deepest) << m.name;
        std::sort(leaves.begin(), leaves.end());
        EXPECT_EQ(std::adjacent_find(leaves.begin(), leaves.end()), leaves.end()) << m.name;
        if (m.mesh.second.size() > 1000) {
            EXPECT_LT(wideDeepest, deepest) << m.name;
        }
    }
}

// Coordinates so large that the boxes' areas overflow to infinity (and to NaN where a box is
// flat): the collapse into wide nodes compares those areas, and must still place every leaf.
TEST_F(SurfaceBvhTest, HoldsEveryTriangleOnceWhereBoxAreasOverflow) {
    for (const double scale : {1e160, 1e300}) {
        PolyhedralSource mesh = testing_support::torus(2.0, 0.6, 32, 12);
        for (Point& p : mesh.first) {
            for (double& x : p) x *= scale;
        }
        // A flat strip as well: boxes of zero height and infinite width.
        const auto base = static_cast<std::uint64_t>(mesh.first.size());
        for (int k = 0; k < 40; ++k) mesh.first.push_back({(k - 20) * 0.05 * scale, (k % 2) * 0.05 * scale, 0});
        for (std::uint64_t k = 0; k + 2 < 40; ++k) mesh.second.push_back({base + k, base + k + 1, base + k + 2});
        KDTree tree(mesh.first, mesh.second, Algorithm::NOTREE);
        const auto bvh = bvhOf(tree);
        ASSERT_TRUE(bvh) << scale;
        std::vector<int> seen(mesh.second.size(), 0);
        unsigned deepest = 0;
        checkSubtree(*bvh, bvh->root, nullptr, 0, seen, deepest);
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; })) << scale;
        std::vector<int> wideSeen(mesh.second.size(), 0);
        std::vector<std::uint32_t> leaves;
        unsigned wideDeepest = 0;
        checkWideSubtree(*bvh, bvh->wideRoot, nullptr, 0, wideSeen, wideDeepest, leaves);
        EXPECT_EQ(wideSeen, seen) << scale;
        EXPECT_LE(wideDeepest, SurfaceBvh::maxDepth) << scale;
    }
}

// Rays that touch boxes at a single corner or run along their edges and faces, where a slab
// test's rounding decides, and the families of hostileRays; plus rays whose inverse directions
// leave the single-precision range, which the double-precision walk takes instead.
std::vector<Ray> boxGrazingRays(const PolyhedralSource& mesh, const SurfaceBvh& bvh) {
    std::vector<Ray> rays = hostileRays(mesh);
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> unit(-1, 1);
    const Box box = Box::boundingBox(mesh.first);
    double size = 0;
    for (int a = 0; a < 3; ++a) size = std::max(size, box.maxPoint[a] - box.minPoint[a]);
    // The boxes of both forms: the eight-wide nodes' children are not all children of
    // four-wide ones.
    const auto grazeBoxesOf = [&](const auto& nodes) {
        constexpr unsigned width = sizeof(nodes[0].child) / sizeof(nodes[0].child[0]);
        const std::size_t step = std::max<std::size_t>(1, nodes.size() / 40);
        for (std::size_t n = 0; n < nodes.size(); n += step) {
            const auto& node = nodes[n];
            for (unsigned i = 0; i < width; ++i) {
                if (node.child[i] == SurfaceBvh::noChild) continue;
                const Point low{node.bounds[0][i], node.bounds[2][i], node.bounds[4][i]};
                const Point high{node.bounds[1][i], node.bounds[3][i], node.bounds[5][i]};
                for (int corner = 0; corner < 8; ++corner) {
                    const Point c{(corner & 1) ? high[0] : low[0], (corner & 2) ? high[1] : low[1],
                                  (corner & 4) ? high[2] : low[2]};
                    // Through the corner from afar, and from the corner along each axis and diagonal.
                    const Vector d{unit(rng), unit(rng), unit(rng)};
                    rays.push_back({{c[0] - 3 * size * d[0], c[1] - 3 * size * d[1], c[2] - 3 * size * d[2]}, d});
                    for (int a = 0; a < 3; ++a) {
                        Vector along{0, 0, 0};
                        along[a] = (corner >> a) & 1 ? -1 : 1;
                        Point from = c;
                        from[a] -= along[a] * size;
                        rays.push_back({from, along});
                    }
                    rays.push_back({c, {(corner & 1) ? -1.0 : 1.0, (corner & 2) ? -1.0 : 1.0, 0.0}});
                }
            }
        }
    };
    grazeBoxesOf(bvh.nodes);
    grazeBoxesOf(bvh.wideNodes);
    const Point o{box.minPoint[0] - size, 0.5 * (box.minPoint[1] + box.maxPoint[1]), 0.5 * (box.minPoint[2] + box.maxPoint[2])};
    for (const Vector& d : std::vector<Vector>{{1, 1e-20, 0}, {1, -3e-19, 1e-25}, {1e30, 2e29, 0}, {1, 0, 1e-40}}) {
        rays.push_back({o, d});
    }
    return rays;
}

// The single-precision walk of the wide nodes must enter every box the double-precision walk
// of the four-wide nodes enters: reach every leaf it reaches, cut short by the same limits,
// whether it sorts the children it enters or not.
TEST_F(SurfaceBvhTest, SinglePrecisionWalkReachesEveryLeafTheDoubleWalkReaches) {
    forEachReference([](const NamedMesh& m, const CompactTree&, const std::vector<GeometryObject>&,
                        const SurfaceBvh& bvh) {
        std::size_t taken = 0, notTaken = 0, reachedByDoubles = 0, reachedByFloats = 0;
        for (const Ray& ray : boxGrazingRays(m.mesh, bvh)) {
            if (!movingFiniteRay(ray.origin, ray.direction)) continue;
            if (!singlePrecisionWalkTakes(bvh, ray.origin, ray.direction)) {
                ++notTaken;
                continue;
            }
            ++taken;
            // Limits cut through boxes; the first hit's t is often exactly a box's entry (a
            // corner, an edge or a face of a triangle on its box's face).
            const double hitT = firstHit(bvh, ray.origin, ray.direction, 0.0, inf).t;
            for (const double limit : {inf, 0.5, 1.0, 3.0, hitT}) {
                std::vector<const TriangleBlock*> byDoubles, byFloats, unordered;
                walkSurfaceBvhInDoubles<true>(bvh, ray.origin, ray.direction, limit,
                                              [&](const TriangleBlock* blocks, unsigned) {
                                                  byDoubles.push_back(blocks);
                                                  return false;
                                              });
                walkSurfaceBvhInFloats<true, true>(bvh, ray.origin, ray.direction, limit,
                                             [&](const TriangleBlock* blocks, unsigned) {
                                                 byFloats.push_back(blocks);
                                                 return false;
                                             });
                walkSurfaceBvhInFloats<true, false>(bvh, ray.origin, ray.direction, limit,
                                                    [&](const TriangleBlock* blocks, unsigned) {
                                                        unordered.push_back(blocks);
                                                        return false;
                                                    });
                std::sort(byDoubles.begin(), byDoubles.end());
                std::sort(byFloats.begin(), byFloats.end());
                std::sort(unordered.begin(), unordered.end());
                // The order of the visits never changes which boxes are entered.
                EXPECT_EQ(unordered, byFloats) << m.name;
                ASSERT_TRUE(std::includes(byFloats.begin(), byFloats.end(), byDoubles.begin(), byDoubles.end()))
                    << m.name << ": origin " << ray.origin[0] << " " << ray.origin[1] << " " << ray.origin[2]
                    << ", direction " << ray.direction[0] << " " << ray.direction[1] << " " << ray.direction[2]
                    << ", limit " << limit;
                // Conservative, not blind: a few boxes more at most on any ray (the rays graze
                // this hierarchy's boxes, whose layout varies between builds), and few overall.
                EXPECT_LE(byFloats.size(), byDoubles.size() + 8) << m.name;
                reachedByDoubles += byDoubles.size();
                reachedByFloats += byFloats.size();
            }
        }
        EXPECT_LE(reachedByFloats, reachedByDoubles + reachedByDoubles / 50) << m.name;
        if (bvh.scale > 256 * bvh.extent) {
            EXPECT_EQ(taken, 0u) << m.name << ": too far from the origin for its size";
        } else {
            EXPECT_GT(taken, 500u) << m.name;
        }
        EXPECT_GE(notTaken, 3u) << m.name;
    });
}

// A ray's walk split between cursors taken in turns must visit the leaves of the plain walk, each
// once (the cursors hand parts of their stacks to each other), and end when a visit asks it to.
TEST_F(SurfaceBvhTest, CursorsVisitTheLeavesOfTheWalkEachOnce) {
    std::vector<NamedMesh> all = meshesAndBunny();
    all.push_back({"one triangle", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}}});
    for (const NamedMesh& m : all) {
        KDTree reference(m.mesh.first, m.mesh.second, Algorithm::NOTREE);
        const auto bvh = bvhOf(reference);
        ASSERT_TRUE(bvh) << m.name;
        std::size_t walked = 0;
        for (const Ray& ray : boxGrazingRays(m.mesh, *bvh)) {
            if (!movingFiniteRay(ray.origin, ray.direction) ||
                !singlePrecisionWalkTakes(*bvh, ray.origin, ray.direction)) {
                continue;
            }
            const auto leavesOf = [&](auto&& walk, std::size_t stopAt) {
                std::vector<const TriangleBlock*> leaves;
                walk([&](const TriangleBlock* blocks, unsigned count) {
                    EXPECT_EQ(count, 1u);
                    leaves.push_back(blocks);
                    return leaves.size() == stopAt;
                });
                return leaves;
            };
            const auto plain = [&](auto&& visit) {
                walkSurfaceBvhInFloats<false, false>(*bvh, ray.origin, ray.direction, inf, visit);
            };
            std::vector<const TriangleBlock*> want = leavesOf(plain, 0);
            std::sort(want.begin(), want.end());
            walked += want.empty() ? 0 : 1;
            const auto byCursors = [&](auto cursors, std::size_t stopAt) {
                return leavesOf(
                    [&](auto&& visit) {
                        walkSurfaceBvhByCursors<decltype(cursors)::value>(*bvh, ray.origin, ray.direction, visit);
                    },
                    stopAt);
            };
            const auto check = [&](auto cursors) {
                std::vector<const TriangleBlock*> got = byCursors(cursors, 0);
                std::sort(got.begin(), got.end());
                ASSERT_EQ(got, want) << m.name << ", " << decltype(cursors)::value << " cursors: origin "
                                     << ray.origin[0] << " " << ray.origin[1] << " " << ray.origin[2]
                                     << ", direction " << ray.direction[0] << " " << ray.direction[1] << " "
                                     << ray.direction[2];
                for (const std::size_t stopAt : {std::size_t{1}, want.size() / 2 + 1}) {
                    if (stopAt > want.size()) continue;
                    EXPECT_EQ(byCursors(cursors, stopAt).size(), stopAt) << m.name;
                }
            };
            check(std::integral_constant<unsigned, 1>{});
            check(std::integral_constant<unsigned, singleRayCursors>{});
            check(std::integral_constant<unsigned, 5>{});
        }
        // Too far from the origin for its size, a mesh takes the double-precision walk alone.
        if (bvh->scale <= 256 * bvh->extent) {
            EXPECT_GT(walked, 100u) << m.name;
        }
    }
}

TEST(SinglePrecisionWalk, TakesRaysWhoseParametersStayInFloatRange) {
    SurfaceBvh bvh;
    bvh.scale = 10;
    bvh.extent = 0x1p60;
    const struct {
        Point origin;
        Vector direction;
        bool takes;
    } cases[] = {
        {{0, 0, 0}, {1, 2, 3}, true},
        {{-5, 2, 1e17}, {0, 0, -1}, true},          // two axes without motion: infinite inverses
        {{0, 0, 0}, {1, 1e-20, 0}, false},          // a component below 2^-60: an inverse of 1e20
        {{0, 0, 0}, {1e30, 1, 1}, false},           // a component above 2^60: an inverse of 1e-30
        {{0, 0, 0}, {-0x1p60, 1, 1}, true},         // at the edges of the range
        {{0, 0, 0}, {0x1p-60, 1, 1}, true},
        {{0, 0, 0x1p60}, {1, 1, 1}, true},
        {{0, 0, 3e18}, {1, 1, 1}, false},           // an origin beyond 2^60
    };
    for (const auto& c : cases) {
        EXPECT_EQ(singlePrecisionWalkTakes(bvh, c.origin, c.direction), c.takes)
            << c.origin[2] << " " << c.direction[0] << " " << c.direction[1];
    }
    bvh.scale = 1e19;
    EXPECT_FALSE(singlePrecisionWalkTakes(bvh, {0, 0, 0}, {1, 2, 3})) << "corners beyond 2^60";
    // A mesh far from the origin for its size, and origins far from a small mesh.
    bvh.extent = 1;
    bvh.scale = 300;
    EXPECT_FALSE(singlePrecisionWalkTakes(bvh, {0, 0, 0}, {1, 2, 3}));
    bvh.scale = 200;
    EXPECT_TRUE(singlePrecisionWalkTakes(bvh, {0, 0, 0}, {1, 2, 3}));
    EXPECT_FALSE(singlePrecisionWalkTakes(bvh, {0, 300, 0}, {1, 2, 3}));
}

// A wide node hands its entered children over nearest first: the nearest comes back, the rest
// lie on the stack above what was there, farthest at the bottom, each once, with its own key;
// every mask of entered lanes, keys tied, a unit in the last place apart, zero and infinite.
TEST(WideChildren, ComeNearestFirstAndOnlyTheEnteredOnes) {
    SurfaceBvh bvh;
    bvh.wideNodes.resize(9);
    bvh.blocks.resize(4);
    WideBvhNode& node = bvh.wideNodes[0];
    for (std::uint32_t i = 0; i < 8; ++i) node.child[i] = i % 3 == 0 ? SurfaceBvh::leafRef(i / 3, 1) : i + 1;
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::array<float, 8>> keyRows = {
        {0, 1, 2, 3, 4, 5, 6, 7},           {7, 6, 5, 4, 3, 2, 1, 0},
        {2.5f, 2.5f, 0, 2.5f, inf, 1e-30f, 3e30f, 2.5f},
        {1, 1 + 0x1p-23f, 1 + 0x1p-22f, 1, 0, 0, inf, inf}};
    for (const auto& keys : keyRows) {
        for (unsigned mask = 1; mask < 256; ++mask) {
            const WideEntries entries = WideEntries::of(mask, keys.data());
            WidePending stack[16];
            for (unsigned i = 0; i < 16; ++i) stack[i] = {1000 + i, -1};
            unsigned size = 3;
            const WidePending nearest = takeWideChildren<true>(bvh, node, entries, stack, size);
            const unsigned entered = static_cast<unsigned>(__builtin_popcount(mask));
            ASSERT_EQ(size, 3 + entered - 1) << mask;
            for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(stack[i].ref, 1000 + i) << "below the stack's size, " << mask;
            std::vector<WidePending> handed(stack + 3, stack + size);
            handed.push_back(nearest);
            std::vector<std::uint32_t> refs, expected;
            for (std::size_t k = 0; k < handed.size(); ++k) {
                const unsigned lane = static_cast<unsigned>(
                    std::find(node.child, node.child + 8, handed[k].ref) - node.child);
                ASSERT_LT(lane, 8u) << mask;
                EXPECT_TRUE((mask >> lane) & 1) << "a lane not entered, " << mask;
                EXPECT_EQ(handed[k].key, keys[lane]) << mask;
                // Ordered by the keys' bits above the lowest three (a relative 2^-21 and less
                // tells nothing apart that matters for the order of visits).
                if (k > 0) {
                    EXPECT_GE(std::bit_cast<std::uint32_t>(handed[k - 1].key) >> 3,
                              std::bit_cast<std::uint32_t>(handed[k].key) >> 3)
                        << "farthest at the bottom, " << mask;
                }
                refs.push_back(handed[k].ref);
            }
            for (unsigned lane = 0; lane < 8; ++lane) {
                if ((mask >> lane) & 1) expected.push_back(node.child[lane]);
            }
            std::sort(refs.begin(), refs.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(refs, expected) << mask;
        }
    }
}

// The packed form hands its entered children over in node order: the first comes back, the
// rest lie on the stack above what was there, each once with its own key; every mask.
TEST(WideChildren, PackedComeInNodeOrderAndOnlyTheEnteredOnes) {
    WideBvhNode node;
    for (std::uint32_t i = 0; i < 8; ++i) node.child[i] = i % 3 == 0 ? SurfaceBvh::leafRef(i / 3, 1) : 100 + i;
    const float keys[8] = {2.5f, 2.5f, 0, 7, std::numeric_limits<float>::infinity(), 1e-30f, 3e30f, 1};
    for (unsigned mask = 1; mask < 256; ++mask) {
        const WideEntries entries = WideEntries::of(mask, keys);
        WidePending stack[16];
        for (unsigned i = 0; i < 16; ++i) stack[i] = {1000 + i, -1};
        unsigned size = 3;
        const WidePending first = packWideChildren(node, entries, stack, size);
        std::vector<unsigned> lanes;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if ((mask >> lane) & 1) lanes.push_back(lane);
        }
        ASSERT_EQ(size, 3 + lanes.size() - 1) << mask;
        for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(stack[i].ref, 1000 + i) << "below the stack's size, " << mask;
        EXPECT_EQ(first.ref, node.child[lanes[0]]) << mask;
        EXPECT_EQ(first.key, keys[lanes[0]]) << mask;
        for (std::size_t k = 1; k < lanes.size(); ++k) {
            EXPECT_EQ(stack[3 + k - 1].ref, node.child[lanes[k]]) << mask;
            EXPECT_EQ(stack[3 + k - 1].key, keys[lanes[k]]) << mask;
        }
    }
}

// Answers depend on the triangles alone: the hierarchy must find what one leaf holding every
// triangle finds, the ties at equal t included.
TEST_F(SurfaceBvhTest, AnswersAsOneLeafHoldingEverything) {
    forEachReference([](const NamedMesh& m, const CompactTree& everything, const std::vector<GeometryObject>& objects,
                        const SurfaceBvh& bvh) {
        std::size_t hits = 0;
        for (const Ray& ray : hostileRays(m.mesh)) {
            const SurfaceHit want = firstHit(everything, objects, ray.origin, ray.direction, 0.0, inf);
            const SurfaceHit have = firstHit(bvh, ray.origin, ray.direction, 0.0, inf);
            ASSERT_EQ(have.object, want.object) << m.name;
            EXPECT_EQ(countCrossings(bvh, ray.origin, ray.direction),
                      countCrossings(everything, ray.origin, ray.direction))
                << m.name;
            if (!want.found()) {
                EXPECT_FALSE(anyHit(bvh, ray.origin, ray.direction, 0, inf)) << m.name;
                continue;
            }
            ++hits;
            EXPECT_EQ(have.t, want.t) << m.name;
            EXPECT_EQ(have.u, want.u) << m.name;
            EXPECT_EQ(have.point, want.point) << m.name;
            // A cap below the first hit misses; a window beyond it sees what lies there.
            EXPECT_FALSE(firstHit(bvh, ray.origin, ray.direction, 0.0, want.t * 0.999).found()) << m.name;
            EXPECT_TRUE(anyHit(bvh, ray.origin, ray.direction, 0, want.t)) << m.name;
            EXPECT_FALSE(anyHit(bvh, ray.origin, ray.direction, 0, want.t * 0.999)) << m.name;
            const double later = want.t * 1.0001;
            EXPECT_EQ(anyHit(bvh, ray.origin, ray.direction, later, inf),
                      anyHit(everything, objects, ray.origin, ray.direction, later, inf))
                << m.name;
            // A window that starts at the first hit keeps it; one that starts just past it finds
            // the next hit, the same through both.
            EXPECT_EQ(firstHit(bvh, ray.origin, ray.direction, want.t, inf).object, want.object) << m.name;
            const double past = std::nextafter(want.t, inf);
            const SurfaceHit next = firstHit(everything, objects, ray.origin, ray.direction, past, inf);
            const SurfaceHit nextThrough = firstHit(bvh, ray.origin, ray.direction, past, inf);
            ASSERT_EQ(nextThrough.object, next.object) << m.name;
            if (next.found()) {
                EXPECT_GE(next.t, past) << m.name;
                EXPECT_EQ(nextThrough.t, next.t) << m.name;
                EXPECT_EQ(nextThrough.point, next.point) << m.name;
            }
        }
        EXPECT_GT(hits, 50u) << m.name;
    });
}

// Batches walk several rays in turns. Each ray must get the answer (and first hits the normal)
// of its own walk whatever rays share its turns (ones the single-precision walk does not take, ones that
// end at once) and however many there are; nothing past the batch is written.
TEST_F(SurfaceBvhTest, BatchesAnswerEachRayAsItsOwnWalk) {
    forEachReference([](const NamedMesh& m, const CompactTree&, const std::vector<GeometryObject>& objects,
                        const SurfaceBvh& bvh) {
        std::vector<Ray> rays = hostileRays(m.mesh);
        const Point& corner = m.mesh.first.front();
        rays.insert(rays.begin() + 3, Ray{{corner[0] + 1e20, corner[1], corner[2]}, {-1, 1e-3, 0}});
        rays.insert(rays.begin() + 5, Ray{corner, {1e-70, 1, 0.5}});
        std::vector<double> origins, directions;
        for (const Ray& ray : rays) {
            origins.insert(origins.end(), ray.origin.begin(), ray.origin.end());
            directions.insert(directions.end(), ray.direction.begin(), ray.direction.end());
        }
        const Vector untouched{7, 7, 7};
        const Box bounds = Box::boundingBox(m.mesh.first);
        for (const auto& [tMin, tMax] : {std::pair{0.0, inf}, std::pair{0.0, 3.0}, std::pair{1.5, inf}}) {
            for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{6}, rays.size()}) {
                std::vector<SurfaceHit> hits(n + 1);
                std::vector<Vector> normals(n + 1, untouched);
                std::unique_ptr<bool[]> occluded(new bool[n + 1]);
                occluded[n] = true;
                std::vector<std::uint64_t> crossings(n + 1, 7);
                std::unique_ptr<bool[]> inside(new bool[n + 1]);
                inside[n] = true;
                firstHits(bvh, origins.data(), directions.data(), n, HitWindows{tMin, tMax}, hits.data(), normals.data());
                anyHits(bvh, origins.data(), directions.data(), n, HitWindows{0.5, tMax}, occluded.get());
                countCrossings(bvh, origins.data(), directions.data(), n, crossings.data());
                // The ray origins as the points of an inside test.
                insideByCrossings(bvh, bounds, origins.data(), n, inside.get());
                for (std::size_t i = 0; i < n; ++i) {
                    const SurfaceHit want = firstHit(bvh, rays[i].origin, rays[i].direction, tMin, tMax);
                    ASSERT_EQ(hits[i].object, want.object) << m.name << ", ray " << i;
                    EXPECT_EQ(occluded[i], anyHit(bvh, rays[i].origin, rays[i].direction, 0.5, tMax))
                        << m.name << ", ray " << i;
                    EXPECT_EQ(crossings[i], countCrossings(bvh, rays[i].origin, rays[i].direction)) << m.name;
                    EXPECT_EQ(inside[i],
                              countCrossings(bvh, rays[i].origin, exitDirection(bounds, rays[i].origin)) % 2 == 1)
                        << m.name << ", point " << i;
                    if (!want.found()) {
                        EXPECT_TRUE(std::isnan(normals[i][0]) && std::isnan(normals[i][2])) << m.name;
                        continue;
                    }
                    EXPECT_EQ(hits[i].t, want.t) << m.name;
                    EXPECT_EQ(hits[i].point, want.point) << m.name;
                    EXPECT_EQ(normals[i], unitNormal(objects[want.object])) << m.name << ", ray " << i;
                }
                EXPECT_FALSE(hits[n].found());
                EXPECT_EQ(normals[n], untouched);
                EXPECT_TRUE(occluded[n]);
                EXPECT_EQ(crossings[n], 7u);
                EXPECT_TRUE(inside[n]);
            }
        }
    });
}

// Windows of their own: each ray of a batch takes its hits in its window alone, whatever rays
// share its turns. The windows end at a ray's own first hit, just short of it or just past it,
// so a window read for the wrong ray changes the answer.
TEST_F(SurfaceBvhTest, BatchesTakeEachRaysOwnWindow) {
    forEachReference([](const NamedMesh& m, const CompactTree&, const std::vector<GeometryObject>&,
                        const SurfaceBvh& bvh) {
        const std::vector<Ray> rays = hostileRays(m.mesh);
        const std::size_t n = rays.size();
        std::vector<double> origins, directions, lower(n), upper(n);
        for (std::size_t i = 0; i < n; ++i) {
            origins.insert(origins.end(), rays[i].origin.begin(), rays[i].origin.end());
            directions.insert(directions.end(), rays[i].direction.begin(), rays[i].direction.end());
            const double first = firstHit(bvh, rays[i].origin, rays[i].direction, 0.0, inf).t;
            const double at = std::isfinite(first) ? first : 1.0;
            lower[i] = i % 3 == 0 ? std::nextafter(at, inf) : 0.0;
            upper[i] = i % 2 == 0 ? at : (i % 3 == 0 ? inf : 0.5 * at);
        }
        std::size_t changed = 0;
        for (const HitWindows& windows : {HitWindows{0.0, inf, lower.data(), upper.data()},
                                          HitWindows{0.25, inf, nullptr, upper.data()},
                                          HitWindows{0.0, 2.0, lower.data(), nullptr}}) {
            std::vector<SurfaceHit> hits(n);
            std::unique_ptr<bool[]> occluded(new bool[n]);
            firstHits(bvh, origins.data(), directions.data(), n, windows, hits.data());
            anyHits(bvh, origins.data(), directions.data(), n, windows, occluded.get());
            for (std::size_t i = 0; i < n; ++i) {
                const Ray& ray = rays[i];
                const SurfaceHit want = firstHit(bvh, ray.origin, ray.direction, windows.tMin(i), windows.tMax(i));
                ASSERT_EQ(hits[i].object, want.object) << m.name << ", ray " << i;
                ASSERT_TRUE(hits[i].t == want.t || (std::isnan(hits[i].t) && std::isnan(want.t))) << m.name;
                EXPECT_EQ(occluded[i], anyHit(bvh, ray.origin, ray.direction, windows.tMin(i), windows.tMax(i)))
                    << m.name << ", ray " << i;
                changed += want.object != firstHit(bvh, ray.origin, ray.direction, 0.0, inf).object;
            }
        }
        EXPECT_GT(changed, n / 4) << m.name << ": the windows must change many answers to test anything";
    });
}

// Points where nearest-point searches go wrong: on vertices and edge midpoints (at distance 0 from
// several triangles, where the lower face must win), pushed off the surface along a face's normal
// (just beyond a box's face), at face centres, far away, and random ones in and around the box.
std::vector<Point> hostilePoints(const PolyhedralSource& mesh) {
    std::vector<Point> points;
    std::mt19937_64 rng(11);
    const Box box = Box::boundingBox(mesh.first);
    for (int k = 0; k < 150; ++k) {
        Point p;
        for (int a = 0; a < 3; ++a) {
            const double extent = box.maxPoint[a] - box.minPoint[a];
            p[a] = std::uniform_real_distribution<double>(box.minPoint[a] - 0.3 * extent, box.maxPoint[a] + 0.3 * extent)(rng);
        }
        points.push_back(p);
    }
    const std::size_t step = std::max<std::size_t>(1, mesh.second.size() / 40);
    for (std::size_t f = 0; f < mesh.second.size(); f += step) {
        const auto& face = mesh.second[f];
        const Point& a = mesh.first[face[0]];
        const Point& b = mesh.first[face[1]];
        const Point& c = mesh.first[face[2]];
        const Vector n = cross(subtract(b, a), subtract(c, a));
        const double length = std::sqrt(dot(n, n));
        points.push_back(a);
        points.push_back({0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1]), 0.5 * (a[2] + b[2])});
        const Point centre{(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3, (a[2] + b[2] + c[2]) / 3};
        points.push_back(centre);
        if (length > 0) {
            for (double off : {1e-9, 1e-3, -0.05}) {
                points.push_back({centre[0] + off * n[0] / length, centre[1] + off * n[1] / length,
                                  centre[2] + off * n[2] / length});
            }
        }
    }
    points.push_back({box.maxPoint[0] * 1e6 + 1e6, 0, 0});
    points.push_back({0.5 * (box.minPoint[0] + box.maxPoint[0]), 0.5 * (box.minPoint[1] + box.maxPoint[1]),
                      0.5 * (box.minPoint[2] + box.maxPoint[2])});
    return points;
}

TEST_F(SurfaceBvhTest, FindsTheNearestPointAsOneLeafHoldingEverything) {
    forEachReference([](const NamedMesh& m, const CompactTree& everything, const std::vector<GeometryObject>& objects,
                        const SurfaceBvh& bvh) {
        std::size_t onSurface = 0;
        for (const Point& p : hostilePoints(m.mesh)) {
            const SurfacePoint want = closestPoint(everything, objects, p);
            const SurfacePoint have = closestPoint(bvh, p);
            ASSERT_TRUE(want.found()) << m.name;
            ASSERT_EQ(have.object, want.object) << m.name << " at " << p[0] << " " << p[1] << " " << p[2];
            EXPECT_EQ(have.distance, want.distance) << m.name;
            EXPECT_EQ(have.u, want.u) << m.name;
            EXPECT_EQ(have.v, want.v) << m.name;
            EXPECT_EQ(have.point, want.point) << m.name;
            onSurface += want.distance == 0;
        }
        EXPECT_GT(onSurface, 40u) << m.name << ": ties at distance 0 were to be tested";
    });
    KDTree empty(Vertices{}, Faces{}, Algorithm::NOTREE);
    const auto none = bvhOf(empty);
    ASSERT_TRUE(none);
    EXPECT_EQ(closestPoint(*none, {1, 2, 3}).distance, inf);
    EXPECT_FALSE(closestPoint(*none, {1, 2, 3}).found());
    const auto torus = testing_support::torus(2.0, 0.6, 8, 6);
    const auto bvh = bvhOf(KDTree(torus.first, torus.second, Algorithm::NOTREE));
    for (const Point& p : {Point{nan, 0, 0}, Point{0, inf, 0}, Point{0, 0, -inf}}) {
        EXPECT_TRUE(std::isnan(closestPoint(*bvh, p).distance));
        EXPECT_FALSE(closestPoint(*bvh, p).found());
    }
}

// A box's interval on the ray: the tightest of the three slabs and t >= 0; a NaN parameter on any
// axis, near or far, must never shut a box the other axes leave open.
TEST(BoxSlabs, NaNParametersNeverShutABox) {
    using lanes::Lanes;
    const Lanes near[3] = {{1, -1, 2, 0}, {3, -2, 1, 0}, {2, -3, 0.5, 0}};
    const Lanes far[3] = {{4, 5, 2, inf}, {6, 1, 3, inf}, {5, 7, 9, inf}};
    const BoxEntries plain = combineSlabs(near, far);
    const double enter[4] = {3, 0, 2, 0}, leave[4] = {4, 1, 2, inf};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(plain.enter[i], enter[i]);
        EXPECT_EQ(plain.leave[i], leave[i]);
    }
    for (unsigned axis = 0; axis < 3; ++axis) {
        for (bool nearFace : {true, false}) {
            Lanes tn[3] = {near[0], near[1], near[2]};
            Lanes tf[3] = {far[0], far[1], far[2]};
            (nearFace ? tn : tf)[axis] = Lanes{nan, nan, nan, nan};
            const BoxEntries widened = combineSlabs(tn, tf);
            for (unsigned i = 0; i < 4; ++i) {
                EXPECT_FALSE(std::isnan(widened.enter[i]) || std::isnan(widened.leave[i]));
                EXPECT_GE(widened.enter[i], 0.0);
                EXPECT_LE(widened.enter[i], enter[i]) << "axis " << axis << " lane " << i;
                EXPECT_GE(widened.leave[i], leave[i]) << "axis " << axis << " lane " << i;
            }
        }
    }
}

TEST_F(SurfaceBvhTest, MeshesItCannotHoldKeepTheCompactForm) {
    const auto points = testing_support::pointCloud(20, 3);
    EXPECT_FALSE(bvhOf(KDTree(points.first, points.second, Algorithm::NOTREE)));
    auto far = testing_support::torus(2.0, 0.6, 8, 6);
    far.first[3][1] = inf;
    EXPECT_FALSE(bvhOf(KDTree(far.first, far.second, Algorithm::NOTREE)));
    far.first[3][1] = nan;
    EXPECT_FALSE(bvhOf(KDTree(far.first, far.second, Algorithm::NOTREE)));

    const auto bvh = bvhOf(KDTree(Vertices{}, Faces{}, Algorithm::NOTREE));
    ASSERT_TRUE(bvh);
    EXPECT_TRUE(bvh->empty());
    EXPECT_FALSE(firstHit(*bvh, {0, 0, 0}, {1, 0, 0}, 0.0, inf).found());
    EXPECT_FALSE(anyHit(*bvh, {0, 0, 0}, {1, 0, 0}, 0, inf));
    EXPECT_EQ(countCrossings(*bvh, {0, 0, 0}, {1, 0, 0}), 0u);
}

// The tree answers through the hierarchy where it can and through the compact form elsewhere;
// both ways agree with the reference for a mesh with a point among its triangles.
TEST_F(SurfaceBvhTest, TreesChooseTheirFormByTheirObjects) {
    auto mesh = testing_support::torus(2.0, 0.6, 12, 8);
    // A vertex in front of the torus, on the ray's path; a point object of the mixed mesh.
    mesh.first.push_back({-4, 0, 0});
    KDTree triangles(mesh.first, mesh.second, Algorithm::LOG);
    EXPECT_NE(triangles.surfaceBvh(), nullptr);
    EXPECT_EQ(triangles.readyCompactTree(), nullptr) << "the hierarchy needs no node of the k-d tree";
    mesh.second.push_back({mesh.first.size() - 1});
    KDTree mixed(mesh.first, mesh.second, Algorithm::LOG);
    EXPECT_EQ(mixed.surfaceBvh(), nullptr);
    const double origin[3] = {-5, 0.01, 0};
    const double direction[3] = {1, 0, 0};
    SurfaceHit withPoint, without;
    mixed.firstHits(origin, direction, 1, 0.0, inf, &withPoint);
    triangles.firstHits(origin, direction, 1, 0.0, inf, &without);
    EXPECT_EQ(withPoint.object, mesh.second.size() - 1);
    EXPECT_DOUBLE_EQ(withPoint.t, 1.0);
    ASSERT_TRUE(without.found());
    EXPECT_NEAR(without.t, 5 - 2.6, 0.1);
    std::uint64_t crossings = 0;
    triangles.countCrossingsBatch(origin, direction, 1, &crossings);
    EXPECT_EQ(crossings, 4u);
    // Nearest points: the point object of the mixed mesh is a candidate; the triangles' answer
    // comes from the hierarchy, still without a node of the tree.
    const double near[3] = {-3.9, 0, 0};
    SurfacePoint fromMixed, fromTriangles;
    mixed.closestPoints(near, 1, &fromMixed);
    triangles.closestPoints(near, 1, &fromTriangles);
    EXPECT_EQ(fromMixed.object, mesh.second.size() - 1);
    EXPECT_NEAR(fromMixed.distance, 0.1, 1e-12);
    ASSERT_TRUE(fromTriangles.found());
    EXPECT_LT(fromTriangles.object, mesh.second.size() - 1);
    EXPECT_NEAR(fromTriangles.distance, 3.9 - 2.6, 0.1);
    double signedDistance = 0;
    const double centre[3] = {2, 0, 0};
    triangles.signedDistances(centre, 1, &signedDistance);
    // Inside the tube, a little less than its radius from the facets.
    EXPECT_LT(signedDistance, -0.5);
    EXPECT_GT(signedDistance, -0.6);
    EXPECT_EQ(triangles.readyCompactTree(), nullptr) << "the hierarchy needs no node of the k-d tree";
}

// The columns of a batch of first hits hold the records row by row, through the hierarchy and
// through the compact form, over more rays than one range of the task pool; a miss has face -1,
// and a column not asked for is left alone.
TEST_F(SurfaceBvhTest, FirstHitColumnsHoldTheRecords) {
    auto mesh = testing_support::torus(2.0, 0.6, 12, 8);
    KDTree triangles(mesh.first, mesh.second, Algorithm::LOG);
    mesh.first.push_back({-4, 0, 0});
    mesh.second.push_back({mesh.first.size() - 1});
    KDTree mixed(mesh.first, mesh.second, Algorithm::LOG);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> coordinate(-4, 4);
    const std::size_t n = 700;
    std::vector<double> origins(3 * n), directions(3 * n);
    for (double& x : origins) x = coordinate(rng);
    // Aimed at points of the torus's box, so most rays hit.
    for (std::size_t i = 0; i < 3 * n; ++i) directions[i] = coordinate(rng) * (i % 3 == 2 ? 0.15 : 0.65) - origins[i];
    for (KDTree* tree : {&triangles, &mixed}) {
        std::vector<SurfaceHit> hits(n);
        std::vector<Vector> normals(n);
        tree->firstHits(origins.data(), directions.data(), n, 0.0, inf, hits.data(), normals.data());
        std::vector<double> t(n, -1), uv(2 * n, -1), point(3 * n, -1), normal(3 * n, -1);
        std::vector<std::int64_t> face(n, -2);
        tree->firstHits(origins.data(), directions.data(), n, HitWindows{},
                        FirstHitColumns{t.data(), face.data(), uv.data(), point.data(), normal.data()});
        std::size_t found = 0;
        const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
        for (std::size_t i = 0; i < n; ++i) {
            found += hits[i].found() ? 1 : 0;
            EXPECT_EQ(t[i], hits[i].t) << i;
            EXPECT_EQ(face[i], hits[i].found() ? std::int64_t(hits[i].object) : -1) << i;
            EXPECT_TRUE(same(uv[2 * i], hits[i].u) && same(uv[2 * i + 1], hits[i].v)) << i;
            for (std::size_t a = 0; a < 3; ++a) {
                EXPECT_TRUE(same(point[3 * i + a], hits[i].point[a])) << i;
                EXPECT_TRUE(same(normal[3 * i + a], normals[i][a])) << i;
            }
        }
        EXPECT_GT(found, n / 10);
        EXPECT_LT(found, n);
        // Only the face column asked for.
        std::vector<std::int64_t> faceOnly(n, -2);
        tree->firstHits(origins.data(), directions.data(), n, HitWindows{}, FirstHitColumns{nullptr, faceOnly.data()});
        EXPECT_EQ(faceOnly, face);
    }
}

}  // namespace
}  // namespace kdtree
