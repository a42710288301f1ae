// The tight trees' cost model and stopping rule, and the trees it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <random>
#include <vector>

#include "selection/split_policy.h"
#include "plane_cases.h"
#include "test_meshes.h"
#include "tree_kinds.h"
#include "tree/kdtree.h"
#include "tree/leaf_node.h"
#include "tree/logger.h"
#include "tree/tree_node_factory.h"

namespace kdtree {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

struct CostCase {
    const char* name;
    double plane;  // on X, in the cell (0, 0, 0)-(10, 1, 1)
    std::uint64_t left, right, planar;
    double cost;
    bool planarLeft;
};

class TightCost : public testing::TestWithParam<CostCase> {};

// Cell (0,0,0)-(10,1,1): area 2 (10 + 10 + 1) = 42; a cut at x gives 2 (2x + 1) on the left.
TEST_P(TightCost, Table) {
    const SplitPolicy policy;
    const CostCase& c = GetParam();
    const auto [cost, planarLeft] =
        policy.evaluateSplit(Box({0, 0, 0}, {10, 1, 1}), Plane(c.plane, Direction::X), c.left, c.right, c.planar);
    if (std::isinf(c.cost)) {
        EXPECT_EQ(cost, c.cost) << c.name;
        return;
    }
    EXPECT_NEAR(cost, c.cost, 1e-12 * c.cost) << c.name;
    EXPECT_EQ(planarLeft, c.planarLeft) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TightCost,
    testing::Values(
        // Areas 2 (9 + 1) = 20 and 2 (11 + 1) = 24 of 42.
        CostCase{"both_sides", 4.5, 4, 4, 0, 8 + (4 * 20.0 / 42 + 4 * 24.0 / 42), true},
        CostCase{"boundary_planes_are_never_candidates", 0.0, 0, 8, 0, inf, false},
        CostCase{"boundary_upper", 10.0, 8, 0, 0, inf, false},
        // An empty slab of 3 (30% of the cell): the bonus applies. Right area 2 (14 + 1) = 30.
        CostCase{"real_empty_slab_gets_the_bonus", 3.0, 0, 8, 0, 0.8 * (8 + 8 * 30.0 / 42), true},
        // An empty sliver of 0.5 (5%): no bonus, so it costs more than the leaf's 8.
        CostCase{"sliver_gets_no_bonus", 0.5, 0, 8, 0, 8 + 8 * 40.0 / 42, true},
        // Planar objects go to the cheaper side: the smaller one here.
        CostCase{"planar_to_the_smaller_side", 2.0, 3, 3, 2, 8 + (5 * 10.0 / 42 + 3 * 34.0 / 42), true}),
    [](const auto& info) { return std::string(info.param.name); });

// A sweep prices a cell's planes through CellPricer, which must give evaluateSplit's bits, in
// cells of both signs of zero and of zero width.
TEST(TightCost, CellPricerGivesEvaluateSplitsBits) {
    const SplitPolicy policy = SplitPolicy::forObjectCount(1000);
    const Box cells[] = {Box({0, 0, 0}, {10, 1, 1}), Box({-0.0, -3.5, 1e-9}, {0.3, 2.25, 1e-9 + 1e-12}),
                         Box({-1e6, 5, -2}, {1e6, 5, 7})};
    std::mt19937_64 rng(17);
    for (const Box& cell : cells) {
        const SplitPolicy::CellPricer price(policy, cell);
        testing_support::forEachPlaneOf(cell, rng, [&](const Plane& plane, std::uint64_t left, std::uint64_t right, std::uint64_t planar) {
            const auto expected = policy.evaluateSplit(cell, plane, left, right, planar);
            const auto got = price(plane, left, right, planar);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got.first), std::bit_cast<std::uint64_t>(expected.first))
                << plane;
            ASSERT_EQ(got.second, expected.second) << plane;
        });
    }
}

// A sweep skips the planes that CellPricer::exceeds rules out: it must never rule out a plane
// whose cost is not above the bound (else a build could miss its best plane), and it should
// rule out those that cost clearly more (else it saves nothing). Cells far from the origin, of
// a tiny width and flat on one axis; policies with the bonus off and with a traversal cost too
// small for the estimate.
TEST(TightCost, CellPricerRulesOutOnlyPlanesThatCostMore) {
    SplitPolicy noBonus = SplitPolicy::forObjectCount(1000, SplitPolicy::surfaceTraversalCost);
    noBonus.emptySideFactor = 0;
    SplitPolicy tinyTraversal = SplitPolicy::forObjectCount(1000);
    tinyTraversal.traversalCost = 1e-200;
    const SplitPolicy policies[] = {SplitPolicy::forObjectCount(1000),
                                    SplitPolicy::forObjectCount(1000, SplitPolicy::surfaceTraversalCost), noBonus,
                                    tinyTraversal};
    const Box cells[] = {Box({0, 0, 0}, {10, 1, 1}), Box({-0.0, -3.5, 1e-9}, {0.3, 2.25, 1e-9 + 1e-12}),
                         Box({-1e6, 5, -2}, {1e6, 5, 7}), Box({1e8, 1e8, 1e8}, {1e8 + 1e-4, 1e8 + 2e-4, 1e8 + 3e-4})};
    std::mt19937_64 rng(23);
    testing_support::RulingOut counted;
    for (const SplitPolicy& policy : policies) {
        for (const Box& cell : cells) {
            // Under the tiny traversal cost no estimate is made.
            testing_support::checkRulingOut(SplitPolicy::CellPricer(policy, cell), cell, &policy != &policies[3], rng,
                                            counted);
        }
    }
    // Every plane inside a cell that costs a billionth more than the bound is ruled out.
    EXPECT_GT(counted.clearlyDearer, 1000u);
    EXPECT_EQ(counted.ruledOut, counted.clearlyDearer);
}

// A node that noPlanePays makes a leaf without a search must be one whose search would find
// no plane that pays: no plane of any cell, with any counts, may cost less than
// leastPlaneCost. Planes outside the cell, which clipped events may give by rounding, cost
// +inf, as those on its faces do. The policies of both walks, one without the bonus, one with a bonus factor
// above 1 and one with a negative traversal cost; the cells of the pricer's test.
TEST(TightPolicy, NoPlaneCostsLessThanTheLeastPlaneCost) {
    SplitPolicy noBonus = SplitPolicy::forObjectCount(1000, SplitPolicy::surfaceTraversalCost);
    noBonus.emptySideFactor = 0;
    SplitPolicy penalty = SplitPolicy::forObjectCount(1000);
    penalty.emptySideFactor = 1.5;
    SplitPolicy negative = SplitPolicy::forObjectCount(1000);
    negative.traversalCost = -3;
    const SplitPolicy policies[] = {SplitPolicy::forObjectCount(1000),
                                    SplitPolicy::forObjectCount(1000, SplitPolicy::surfaceTraversalCost), noBonus,
                                    penalty, negative};
    const Box cells[] = {Box({0, 0, 0}, {10, 1, 1}), Box({-0.0, -3.5, 1e-9}, {0.3, 2.25, 1e-9 + 1e-12}),
                         Box({-1e6, 5, -2}, {1e6, 5, 7}), Box({1e8, 1e8, 1e8}, {1e8 + 1e-4, 1e8 + 2e-4, 1e8 + 3e-4})};
    std::mt19937_64 rng(29);
    std::size_t priced = 0;
    for (const SplitPolicy& policy : policies) {
        const double least = policy.leastPlaneCost();
        ASSERT_FALSE(std::isnan(least));
        for (const Box& cell : cells) {
            testing_support::forEachPlaneOf(cell, rng, [&](const Plane& plane, std::uint64_t left, std::uint64_t right,
                                          std::uint64_t planar) {
                const double cost = policy.evaluateSplit(cell, plane, left, right, planar).first;
                const auto a = static_cast<std::size_t>(plane.orientation);
                const double x = plane.axisCoordinate;
                if (!(x > cell.minPoint[a] && x < cell.maxPoint[a]) && !std::isnan(x)) {
                    ASSERT_EQ(cost, inf) << plane;
                    return;
                }
                if (std::isnan(cost)) return;
                ++priced;
                ASSERT_GE(cost, least) << plane << " " << left << " " << right << " " << planar;
            });
        }
    }
    EXPECT_GT(priced, 10000u);
    // A cut whose empty side is a real slab costs the least: 0.8 of the traversal cost and a
    // little more. Leaves of up to that many objects need no search, and one more object may
    // pay for a cut.
    const SplitPolicy surface = SplitPolicy::forObjectCount(1000, SplitPolicy::surfaceTraversalCost);
    const auto most = static_cast<std::uint64_t>(std::floor(0.8 * SplitPolicy::surfaceTraversalCost));
    EXPECT_TRUE(surface.noPlanePays(most));
    EXPECT_FALSE(surface.noPlanePays(most + 1));
    // The objects in the last thousandth of a long thin cell: areas 1999 and 3 of 2001.
    const double cut =
        surface.evaluateSplit(Box({0, 0, 0}, {1000, 1, 1}), Plane(999, Direction::X), 0, most + 1, 0).first;
    EXPECT_TRUE(surface.pays(cut, most + 1)) << cut;
    // Constants without a bound give none, and so no leaf without a search.
    SplitPolicy negativeObjects = surface;
    negativeObjects.intersectionCost = -1;
    EXPECT_FALSE(negativeObjects.noPlanePays(0));
}

TEST(TightPolicy, DepthBoundGrowsWithTheMesh) {
    EXPECT_EQ(SplitPolicy::forObjectCount(1).depthBound, 8u);
    EXPECT_EQ(SplitPolicy::forObjectCount(1024).depthBound, 21u);  // 8 + 13
    EXPECT_EQ(SplitPolicy::forObjectCount(std::uint64_t{1} << 50).depthBound, 64u);
}

const std::filesystem::path sharedMeshes = std::filesystem::path(MIRELCAST_SHARED_DATA) / "meshes";

struct Shape {
    std::size_t leaves = 0, references = 0, deepest = 0, capped = 0;
};

Shape shapeOf(KDTree& tree) {
    Shape shape;
    std::vector<std::shared_ptr<TreeNode>> pending{tree.getRootNode()};
    while (!pending.empty()) {
        const std::shared_ptr<TreeNode> node = pending.back();
        pending.pop_back();
        const std::size_t depth = nodeDepth(node->nodeId);
        shape.deepest = std::max(shape.deepest, depth);
        if (node->isSplit()) {
            auto& split = static_cast<SplitNode&>(*node);
            pending.push_back(split.getChildNode(0));
            pending.push_back(split.getChildNode(1));
        } else {
            ++shape.leaves;
            shape.capped += depth >= TreeNodeFactory::maxDepth;
            shape.references += static_cast<LeafNode&>(*node).objectIndices().size();
        }
    }
    return shape;
}

// Tight trees stay sane on real meshes: within the depth bound, no leaf at the depth cap, at
// most three leaf references per triangle, and leaves of about the size their walk pays for:
// under 200 triangles on average (the described trees' hold 136 to 11,000 on these meshes),
// and at the compact walk's traversal cost, a few triangles.
TEST(TightPolicy, TreesOfTheSharedMeshesStaySane) {
    getLogger()->set_level(spdlog::level::warn);
    for (const char* file : {"odedstein-meshes/bunny.obj", "continuous-remeshing/armadillo.obj",
                             "raytracing-YuxingZhang/dragon.obj", "continuous-remeshing/lucy.obj"}) {
        const auto path = sharedMeshes / file;
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared meshes not found at " << path;
        const auto mesh = testing_support::loadObj(path.string());
        KDTree tight(mesh.first, mesh.second, Algorithm::LOG, TreeOptions{true});
        KDTree deep(mesh.first, mesh.second, Algorithm::LOG, testing_support::deepTight);
        tight.prebuildTree();
        deep.prebuildTree();
        const double faces = static_cast<double>(mesh.second.size());
        for (KDTree* tree : {&tight, &deep}) {
            const Shape t = shapeOf(*tree);
            const char* kind = tree == &deep ? " deep" : "";
            EXPECT_EQ(t.capped, 0u) << file << kind;
            EXPECT_LE(t.deepest, SplitPolicy::forObjectCount(mesh.second.size()).depthBound) << file << kind;
            EXPECT_LE(double(t.references) / faces, 3.0) << file << kind;
            EXPECT_LT(double(t.references) / double(t.leaves), 200.0) << file << kind;
        }
        const Shape t = shapeOf(deep);
        EXPECT_LT(double(t.references) / double(t.leaves), 16.0) << file;
    }
    getLogger()->set_level(spdlog::level::info);
}

std::string treeText(KDTree& tree) {
    tree.prebuildTree();
    std::ostringstream text;
    text << tree;
    return text.str();
}

// The traversal cost follows what answers the queries: the surface hierarchy's for a mesh of
// finite triangles, the compact walk's for points and for a mesh with a corner that is not
// finite; a cost given in the options overrides both. Whether empty space is cut first follows
// what answers the queries too, whatever the cost.
TEST(TightPolicy, TraversalCostFollowsWhatAnswersTheQueries) {
    getLogger()->set_level(spdlog::level::warn);
    const auto torus = testing_support::torus(2.0, 0.6, 48, 24);
    auto broken = torus;
    broken.first[5] = {std::numeric_limits<double>::quiet_NaN(), 0, 0};
    const auto cloud = testing_support::pointCloud(3000, 4);
    const auto texts = [](const PolyhedralSource& mesh, double cost) {
        KDTree chosen(mesh.first, mesh.second, Algorithm::LOG, TreeOptions{true});
        KDTree given(mesh.first, mesh.second, Algorithm::LOG, TreeOptions{true, cost});
        return std::pair{treeText(chosen), treeText(given)};
    };
    const auto [surface, surfaceGiven] = texts(torus, SplitPolicy::surfaceTraversalCost);
    EXPECT_EQ(surface, surfaceGiven);
    const auto [surfaceDeep, deepGiven] = texts(torus, SplitPolicy::compactWalkTraversalCost);
    EXPECT_NE(surfaceDeep, deepGiven) << "the given cost builds another tree";
    for (const auto& [name, mesh] : {std::pair{"a corner not finite", broken}, std::pair{"points", cloud}}) {
        const auto [chosen, given] = texts(mesh, SplitPolicy::compactWalkTraversalCost);
        EXPECT_EQ(chosen, given) << name;
    }
    const auto cutsEmptySpaceFirst = [](const PolyhedralSource& mesh, double cost) {
        return KDTree(mesh.first, mesh.second, Algorithm::LOG, TreeOptions{true, cost}).policy()->emptySpaceFirst;
    };
    for (const double cost : {0.0, SplitPolicy::compactWalkTraversalCost}) {
        EXPECT_TRUE(cutsEmptySpaceFirst(torus, cost)) << cost;
        EXPECT_FALSE(cutsEmptySpaceFirst(broken, cost)) << cost;
        EXPECT_FALSE(cutsEmptySpaceFirst(cloud, cost)) << cost;
    }
    EXPECT_EQ(KDTree(torus.first, torus.second, Algorithm::LOG).policy(), nullptr);
    for (const double cost : {-1.0, std::numeric_limits<double>::quiet_NaN(), inf}) {
        EXPECT_THROW(KDTree(torus.first, torus.second, Algorithm::LOG, TreeOptions{true, cost}), std::invalid_argument)
            << cost;
    }
    getLogger()->set_level(spdlog::level::info);
}

// Leaves of a tight tree: a single object is never searched; the depth bound stops the tree
// with a debug line of its own.
TEST(TightPolicy, StopsAtTheLeafSizeAndTheDepthBound) {
    const auto mesh = testing_support::triangleSoup(2, 1);
    KDTree tree(mesh.first, mesh.second, Algorithm::LOG, TreeOptions{true});
    getLogger()->set_level(spdlog::level::debug);
    testing::internal::CaptureStdout();
    tree.prebuildTree();
    const std::string text = testing::internal::GetCapturedStdout();
    getLogger()->set_level(spdlog::level::info);
    EXPECT_TRUE(tree.getRootNode()->isLeaf());
    EXPECT_NE(text.find("TreeNodeFactory: Tight tree stops at its depth bound or leaf size, creating LeafNode for "
                        "nodeId 0"),
              std::string::npos);
}

}  // namespace
}  // namespace kdtree
