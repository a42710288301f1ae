// Batches on trees with large leaves find the hits in them through the surface hierarchy, and so
// do single rays once a batch has made the shortcut: the points must be those of the leaves' own
// tests (the compact walk of a tree that never made it) on every ray.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_meshes.h"
#include "tree_kinds.h"
#include "tree/kdtree.h"
#include "tree/logger.h"

namespace kdtree {
namespace {

using testing_support::Ray;

class LargeLeavesTest : public testing::Test {
protected:
    void SetUp() override { getLogger()->set_level(spdlog::level::warn); }
    void TearDown() override { getLogger()->set_level(spdlog::level::info); }
};

void expectBatchesGiveTheLeavesOwnHits(const PolyhedralSource& mesh, Algorithm algorithm, const char* what) {
    KDTree reference(mesh.first, mesh.second, algorithm);
    reference.prebuildTree();
    KDTree tree(mesh.first, mesh.second, algorithm);
    std::vector<Ray> rays = testing_support::degenerateRays(mesh, 60, 7);
    const std::vector<Ray> random = testing_support::randomRays(mesh.first, 300, 8);
    rays.insert(rays.end(), random.begin(), random.end());
    // Rays the hierarchy does not take: the leaves answer them.
    rays.push_back({{0, 0, 0}, {0, 0, 0}});
    rays.push_back({{0, 0, 0}, {std::nan(""), 1, 0}});
    std::vector<double> origins, directions;
    for (const Ray& r : rays) {
        origins.insert(origins.end(), r.origin.begin(), r.origin.end());
        directions.insert(directions.end(), r.direction.begin(), r.direction.end());
    }
    std::vector<std::vector<Point>> lists;
    tree.getIntersectionsBatch(origins.data(), directions.data(), rays.size(), lists);
    std::vector<std::uint64_t> counts(rays.size());
    tree.countIntersectionsBatch(origins.data(), directions.data(), rays.size(), counts.data());
    ASSERT_NE(tree.readyLargeLeaves(), nullptr) << what << ": the tree should have large leaves";
    ASSERT_EQ(reference.readyLargeLeaves(), nullptr);
    std::size_t hits = 0;
    for (std::size_t k = 0; k < rays.size(); ++k) {
        IntersectionSet expected, single;
        reference.getIntersections(rays[k].origin, rays[k].direction, expected);
        tree.getIntersections(rays[k].origin, rays[k].direction, single);
        hits += expected.size();
        ASSERT_EQ(lists[k], std::vector<Point>(expected.begin(), expected.end())) << what << ", ray " << k;
        ASSERT_EQ(counts[k], expected.size()) << what << ", ray " << k;
        ASSERT_EQ(single, expected) << what << ", single ray " << k;
        ASSERT_EQ(tree.countIntersections(rays[k].origin, rays[k].direction), expected.size()) << what << ", ray " << k;
    }
    EXPECT_GT(hits, rays.size()) << what << ": the rays should hit the mesh";
}

TEST_F(LargeLeavesTest, BatchesGiveTheLeavesOwnHits) {
    const PolyhedralSource torus = testing_support::torus(2.0, 0.6, 64, 32);
    expectBatchesGiveTheLeavesOwnHits(torus, Algorithm::NOTREE, "torus, one leaf");
    expectBatchesGiveTheLeavesOwnHits(torus, Algorithm::LOG, "torus");
    expectBatchesGiveTheLeavesOwnHits(torus, Algorithm::LOGSQUARED, "torus");
    const auto bunny = std::filesystem::path(MIRELCAST_SHARED_DATA) / "meshes/continuous-remeshing/bunny.obj";
    if (!std::filesystem::exists(bunny)) GTEST_SKIP() << "shared meshes not found at " << bunny;
    const PolyhedralSource mesh = testing_support::loadObj(bunny.string());
    expectBatchesGiveTheLeavesOwnHits(mesh, Algorithm::LOG, "bunny");
}

// Only where leaves are large and the mesh has a hierarchy.
TEST_F(LargeLeavesTest, TakenOnlyWhereTheyHelp) {
    KDTree tight(testing_support::torus().first, testing_support::torus().second, Algorithm::LOG,
                testing_support::deepTight);
    EXPECT_EQ(tight.largeLeaves(), nullptr) << "a tight tree's leaves hold a few triangles";
    const PolyhedralSource cloud = testing_support::pointCloud(400, 3);
    KDTree points(cloud.first, cloud.second, Algorithm::NOTREE);
    EXPECT_EQ(points.largeLeaves(), nullptr) << "points have no surface hierarchy";
}

}  // namespace
}  // namespace kdtree
