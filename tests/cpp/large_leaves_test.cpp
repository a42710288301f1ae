// Batches on trees with large leaves find the hits in them through the surface hierarchy, and so
// do single rays once a batch has made the shortcut, and a lazy tree's single rays once the
// hierarchy is made: the points must be those of the leaves' own tests (the compact walk of a
// tree that never made it, or the brute force) on every ray.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "query/hierarchy_leaf_hits.h"
#include "node_walk_tree.h"
#include "quiet_log.h"
#include "test_meshes.h"
#include "tree_kinds.h"
#include "tree/kdtree.h"
#include "tree/logger.h"

namespace kdtree {
namespace {

using testing_support::Ray;

class LargeLeavesTest : public testing_support::QuietLogTest<> {};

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

// Rays of every kind for a mesh: the degenerate families, random rays, and rays the hierarchy
// does not take (no direction, a NaN one, an infinite origin), which the leaves answer.
std::vector<Ray> everyKindOfRay(const PolyhedralSource& mesh) {
    std::vector<Ray> rays = testing_support::degenerateRays(mesh, 40, 3);
    const std::vector<Ray> random = testing_support::randomRays(mesh.first, 200, 4);
    rays.insert(rays.end(), random.begin(), random.end());
    rays.push_back({{0, 0, 0}, {0, 0, 0}});
    rays.push_back({{0, 0, 0}, {std::nan(""), 1, 0}});
    rays.push_back({{-std::numeric_limits<double>::infinity(), 0.1, 0.2}, {1, 0, 0}});
    return rays;
}

// Once the mesh's hierarchy is made, single rays on a lazy tree find the hits of the large
// leaves they reach through it: the points of the leaves' own tests (the brute force) on every
// kind of ray, for one leaf of the whole mesh, described and tight trees; the tree stays lazy.
TEST_F(LargeLeavesTest, LazyTreesFindTheLargeLeavesHitsThroughTheHierarchy) {
    const PolyhedralSource torus = testing_support::torus(2.0, 0.6, 64, 32);
    const std::vector<Ray> rays = everyKindOfRay(torus);
    struct Case {
        const char* what;
        Algorithm algorithm;
        TreeOptions options;
    };
    for (const Case& c : {Case{"NOTREE", Algorithm::NOTREE, {}}, Case{"LOG", Algorithm::LOG, {}},
                          Case{"LOGSQUARED", Algorithm::LOGSQUARED, {}}, Case{"LOG tight", Algorithm::LOG, {true}}}) {
        testing_support::NodeWalkTree lazy(torus, c.algorithm, c.options, 2);
        std::size_t hits = 0;
        for (std::size_t k = 0; k < rays.size(); ++k) {
            KDTree& tree = lazy.use();
            ASSERT_NE(tree.surfaceBvh(), nullptr);
            const IntersectionSet expected = testing_support::bruteForce(torus.first, torus.second, rays[k]);
            IntersectionSet single;
            tree.getIntersections(rays[k].origin, rays[k].direction, single);
            ASSERT_EQ(single, expected) << c.what << ", ray " << k;
            ASSERT_EQ(tree.countIntersections(rays[k].origin, rays[k].direction), expected.size()) << c.what << ", ray " << k;
            hits += expected.size();
            ASSERT_EQ(tree.readyCompactTree(), nullptr) << c.what << ", ray " << k;
        }
        EXPECT_GT(hits, rays.size()) << c.what << ": the rays should hit the mesh";
    }
}

// Through the hierarchy, the hits of the triangles that given lists hold, and only those: each
// list a part of the torus (every third triangle, a run of them), one list or two that share
// triangles (whose points come once), as each list's own tests give them.
TEST_F(LargeLeavesTest, TheHierarchyGivesTheHitsOfTheListsTrianglesOnly) {
    const PolyhedralSource torus = testing_support::torus(2.0, 0.6, 64, 32);
    KDTree tree(torus.first, torus.second, Algorithm::NOTREE);
    const SurfaceBvh* bvh = tree.surfaceBvh();
    ASSERT_NE(bvh, nullptr);
    const std::vector<GeometryObject> objects(tree.geometry().first, tree.geometry().second);
    LeafBlocks thirds, run;
    for (std::uint64_t t = 0; t < objects.size(); ++t) {
        const GeometryObject& o = objects[t];
        if (t % 3 == 0) thirds.add(o.corner(0), o.corner(1), o.corner(2), t);
        if (t >= 1000 && t < 3000) run.add(o.corner(0), o.corner(1), o.corner(2), t);
    }
    thirds.finish();
    run.finish();
    const std::vector<Ray> rays = testing_support::randomRays(torus.first, 300, 12);
    struct Found {
        std::vector<Point> points;
    };
    const HitSink keep = [](void* into, const Point& hit) { static_cast<Found*>(into)->points.push_back(hit); };
    std::size_t hits = 0;
    for (const std::vector<const LeafBlocks*>& lists : std::vector<std::vector<const LeafBlocks*>>{{&thirds}, {&thirds, &run}}) {
        for (std::size_t k = 0; k < rays.size(); ++k) {
            std::vector<Point> expected;
            for (std::uint64_t t = 0; t < objects.size(); ++t) {
                if (std::none_of(lists.begin(), lists.end(), [&](const LeafBlocks* l) { return l->holds(t); })) continue;
                const GeometryObject& o = objects[t];
                if (const auto hit = rayTriangleIntersection(rays[k].origin, rays[k].direction, o.corner(0), o.corner(1), o.corner(2))) {
                    expected.push_back(*hit);
                }
            }
            Found found;
            hierarchyHitsOfLeaves(*bvh, lists.data(), static_cast<unsigned>(lists.size()), rays[k].origin,
                                  rays[k].direction, keep, &found);
            std::sort(expected.begin(), expected.end());
            std::sort(found.points.begin(), found.points.end());
            ASSERT_EQ(found.points, expected) << lists.size() << " lists, ray " << k;
            hits += expected.size();
        }
    }
    EXPECT_GT(hits, 100u);
}

// Standard output while alive, at the debug level.
class DebugLines {
public:
    DebugLines() {
        getLogger()->set_level(spdlog::level::debug);
        testing::internal::CaptureStdout();
    }
    ~DebugLines() {
        if (!taken) text();
    }
    /// The lines written, each without its time.
    std::string text() {
        taken = true;
        const std::string captured = testing::internal::GetCapturedStdout();
        getLogger()->set_level(spdlog::level::warn);
        std::string lines;
        for (std::size_t at = 0; at < captured.size();) {
            const std::size_t end = std::min(captured.find('\n', at), captured.size());
            const std::size_t time = captured.find("] ", at);
            lines.append(captured, time < end ? time + 2 : at, end - (time < end ? time + 2 : at));
            lines += '\n';
            at = end + 1;
        }
        return lines;
    }

private:
    bool taken = false;
};

// At the debug level a lazy tree's walk tests every leaf itself, hierarchy or not, and so writes
// the lines of every leaf it reaches.
TEST_F(LargeLeavesTest, DebugLinesOfALazyTreeStayThoseOfEveryLeaf) {
    const PolyhedralSource torus = testing_support::torus(2.0, 0.6, 64, 32);
    const std::vector<Ray> rays = testing_support::randomRays(torus.first, 6, 9);
    KDTree with(torus.first, torus.second, Algorithm::LOG);
    KDTree without(torus.first, torus.second, Algorithm::LOG);
    ASSERT_NE(with.surfaceBvh(), nullptr);
    for (const Ray& ray : rays) {
        // The nodes the ray reaches are built first, on both trees alike.
        IntersectionSet built;
        with.getIntersections(ray.origin, ray.direction, built);
        without.getIntersections(ray.origin, ray.direction, built);
        DebugLines withLines;
        IntersectionSet a;
        with.getIntersections(ray.origin, ray.direction, a);
        const std::string withText = withLines.text();
        DebugLines withoutLines;
        IntersectionSet b;
        without.getIntersections(ray.origin, ray.direction, b);
        const std::string withoutText = withoutLines.text();
        EXPECT_EQ(withText, withoutText);
        EXPECT_EQ(a, b);
        if (!a.empty()) {
            EXPECT_NE(withText.find("LeafNode: getIntersections called for nodeId"), std::string::npos);
        }
    }
}

// Single rays on a lazy tree make the hierarchy once their walks' work (blocks tested, plus a
// walk's own cost) reaches the mesh's share, and answer the same before and after; at the debug
// level, where the walk cannot take it, they never make it.
TEST_F(LargeLeavesTest, SingleRaysOfALazyTreeMakeTheHierarchy) {
    const PolyhedralSource torus = testing_support::torus(2.0, 0.6, 64, 32);
    const std::vector<Ray> rays = everyKindOfRay(torus);
    const std::uint64_t share = KDTree::homeCellsWorkPerObject * torus.second.size();
    // Every walk costs at least singleRayWalkWork, so the share is reached by then.
    const std::size_t most = share / KDTree::singleRayWalkWork + 1;
    KDTree tree(torus.first, torus.second, Algorithm::LOG);
    std::size_t k = 0;
    for (; k < most && tree.readySurfaceBvh() == nullptr; ++k) {
        const Ray& ray = rays[k % rays.size()];
        ASSERT_EQ(tree.countIntersections(ray.origin, ray.direction),
                  testing_support::bruteForce(torus.first, torus.second, ray).size())
            << "ray " << k;
    }
    EXPECT_NE(tree.readySurfaceBvh(), nullptr);
    EXPECT_GT(k, 10u) << "the hierarchy should wait for the rays' work";
    for (std::size_t j = 0; j < rays.size(); ++j) {
        ASSERT_EQ(tree.countIntersections(rays[j].origin, rays[j].direction),
                  testing_support::bruteForce(torus.first, torus.second, rays[j]).size())
            << "ray " << j << " after the hierarchy";
    }
    KDTree debug(torus.first, torus.second, Algorithm::LOG);
    {
        DebugLines lines;
        for (std::size_t j = 0; j < k + 10; ++j) {
            debug.countIntersections(rays[j % rays.size()].origin, rays[j % rays.size()].direction);
        }
    }
    EXPECT_EQ(debug.readySurfaceBvh(), nullptr);
}

// Threads walking single rays on one lazy tree past that point: the nodes are built as they are
// reached, one thread makes the hierarchy while the others go on testing every leaf, and every
// answer stays the brute force's.
TEST_F(LargeLeavesTest, SingleRaysOfSeveralThreadsOnALazyTree) {
    const PolyhedralSource torus = testing_support::torus(2.0, 0.6, 32, 16);
    const std::vector<Ray> rays = everyKindOfRay(torus);
    std::vector<std::size_t> expected;
    for (const Ray& ray : rays) expected.push_back(testing_support::bruteForce(torus.first, torus.second, ray).size());
    for (const TreeOptions options : {TreeOptions{}, TreeOptions{true}}) {
        KDTree tree(torus.first, torus.second, Algorithm::LOG, options);
        constexpr unsigned threads = 4;
        const std::size_t perThread = KDTree::homeCellsWorkPerObject * torus.second.size() / KDTree::singleRayWalkWork;
        const std::vector<std::size_t> wrong = testing_support::wrongCountsOfThreads(tree, rays, expected, threads, perThread);
        EXPECT_EQ(wrong, std::vector<std::size_t>(threads, 0)) << (options.tight ? "tight" : "described");
        EXPECT_NE(tree.readySurfaceBvh(), nullptr);
    }
}

}  // namespace
}  // namespace kdtree
