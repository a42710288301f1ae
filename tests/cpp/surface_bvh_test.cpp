// The surface hierarchy that first hits, occlusion and crossings take: its structure, and its
// answers against one leaf holding every triangle, on rays where box tests go wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "query/any_hit.h"
#include "query/bvh_walk.h"
#include "query/crossings.h"
#include "query/first_hit.h"
#include "query/surface_bvh.h"
#include "test_meshes.h"
#include "tree/kdtree.h"
#include "tree/logger.h"

namespace kdtree {
namespace {

using testing_support::Ray;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

class SurfaceBvhTest : public testing::Test {
protected:
    void SetUp() override { getLogger()->set_level(spdlog::level::warn); }
    void TearDown() override { getLogger()->set_level(spdlog::level::info); }
};

struct NamedMesh {
    const char* name;
    PolyhedralSource mesh;
};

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
    return {{"torus", testing_support::torus(2.0, 0.6, 16, 10)},
            {"subdivided cube", testing_support::subdividedCube()},
            {"lat-long sphere", testing_support::latLongSphere(8, 14)},
            {"height field", testing_support::heightField(8)},
            {"triangle soup", testing_support::triangleSoup(80, 7)},
            {"pinwheel", pinwheel(40)},
            {"torus far from the origin", shifted(testing_support::torus(2.0, 0.6, 16, 10), 1e9)},
            {"large torus", testing_support::torus(2.0, 0.6, 128, 48)}};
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

// Walks the hierarchy below `ref`, checking that each box holds its subtree's corners, and
// counts the leaves' triangles by object.
void checkSubtree(const SurfaceBvh& bvh, std::uint32_t ref, const float (*box)[2], unsigned depth,
                  std::vector<int>& seen, unsigned& deepest) {
    deepest = std::max(deepest, depth);
    if (SurfaceBvh::isLeaf(ref)) {
        ASSERT_LE(SurfaceBvh::blockCount(ref), SurfaceBvh::maxLeafBlocks);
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
    }
}

// Answers depend on the triangles alone: the hierarchy must find what one leaf holding every
// triangle finds, the ties at equal t included.
TEST_F(SurfaceBvhTest, AnswersAsOneLeafHoldingEverything) {
    std::vector<NamedMesh> all = meshes();
    const auto bunny = std::filesystem::path(MIRELCAST_SHARED_DATA) / "meshes/continuous-remeshing/bunny.obj";
    if (std::filesystem::exists(bunny)) all.push_back({"bunny", testing_support::loadObj(bunny.string())});
    for (const NamedMesh& m : all) {
        KDTree reference(m.mesh.first, m.mesh.second, Algorithm::NOTREE);
        const CompactTree& everything = reference.compactTree();
        const std::vector<GeometryObject> objects(reference.geometry().first, reference.geometry().second);
        const auto bvh = bvhOf(reference);
        ASSERT_TRUE(bvh) << m.name;
        std::size_t hits = 0;
        for (const Ray& ray : hostileRays(m.mesh)) {
            const SurfaceHit want = firstHit(everything, objects, ray.origin, ray.direction, inf);
            const SurfaceHit have = firstHit(*bvh, ray.origin, ray.direction, inf);
            ASSERT_EQ(have.object, want.object) << m.name;
            EXPECT_EQ(countCrossings(*bvh, ray.origin, ray.direction),
                      countCrossings(everything, ray.origin, ray.direction))
                << m.name;
            if (!want.found()) {
                EXPECT_FALSE(anyHit(*bvh, ray.origin, ray.direction, 0, inf)) << m.name;
                continue;
            }
            ++hits;
            EXPECT_EQ(have.t, want.t) << m.name;
            EXPECT_EQ(have.u, want.u) << m.name;
            EXPECT_EQ(have.point, want.point) << m.name;
            // A cap below the first hit misses; a window beyond it sees what lies there.
            EXPECT_FALSE(firstHit(*bvh, ray.origin, ray.direction, want.t * 0.999).found()) << m.name;
            EXPECT_TRUE(anyHit(*bvh, ray.origin, ray.direction, 0, want.t)) << m.name;
            EXPECT_FALSE(anyHit(*bvh, ray.origin, ray.direction, 0, want.t * 0.999)) << m.name;
            const double later = want.t * 1.0001;
            EXPECT_EQ(anyHit(*bvh, ray.origin, ray.direction, later, inf),
                      anyHit(everything, objects, ray.origin, ray.direction, later, inf))
                << m.name;
        }
        EXPECT_GT(hits, 50u) << m.name;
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
    EXPECT_FALSE(firstHit(*bvh, {0, 0, 0}, {1, 0, 0}, inf).found());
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
    mixed.firstHits(origin, direction, 1, inf, &withPoint);
    triangles.firstHits(origin, direction, 1, inf, &without);
    EXPECT_EQ(withPoint.object, mesh.second.size() - 1);
    EXPECT_DOUBLE_EQ(withPoint.t, 1.0);
    ASSERT_TRUE(without.found());
    EXPECT_NEAR(without.t, 5 - 2.6, 0.1);
    std::uint64_t crossings = 0;
    triangles.countCrossingsBatch(origin, direction, 1, &crossings);
    EXPECT_EQ(crossings, 4u);
}

}  // namespace
}  // namespace kdtree
