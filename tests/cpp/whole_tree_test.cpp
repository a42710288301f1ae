// Whole trees against the brute-force reference, for every algorithm, lazy and prebuilt.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>

#include "test_meshes.h"
#include "tree_kinds.h"
#include "tree/kdtree.h"
#include "tree/leaf_node.h"
#include "tree/logger.h"

namespace kdtree {
namespace {

using testing_support::Ray;

// The brute-force comparisons below loop over this list; tests that need split planes or
// event-built trees name their own subset.
const Algorithm allAlgorithms[] = {Algorithm::NOTREE, Algorithm::QUADRATIC, Algorithm::LOGSQUARED, Algorithm::LOG};

// Used only to label assertion failures. The switch has no default, so a compiler that warns about
// unhandled enumerators points here when an algorithm is added; until then such a value prints as
// "?".
const char* name(Algorithm a) {
    switch (a) {
        case Algorithm::NOTREE: return "NOTREE";
        case Algorithm::QUADRATIC: return "QUADRATIC";
        case Algorithm::LOGSQUARED: return "LOGSQUARED";
        case Algorithm::LOG: return "LOG";
    }
    return "?";
}

// The tree's answers equal the reference for every ray: singly on a lazy tree (the node walk),
// singly on a prebuilt one and in batches (the compact walk), described and tight trees alike.
void expectMatchesReference(const PolyhedralSource& mesh, const std::vector<Ray>& rays, Algorithm algorithm,
                            const std::vector<IntersectionSet>& expected) {
    // The batch calls take flat arrays with three doubles per ray, so ray k fills elements 3k to
    // 3k + 2: ray 2 starts at index 6. Both arrays keep the order of rays, which is what lets
    // results be matched to expected[k].
    std::vector<double> origins, directions;
    for (const Ray& r : rays) {
        origins.insert(origins.end(), r.origin.begin(), r.origin.end());
        directions.insert(directions.end(), r.direction.begin(), r.direction.end());
    }
    for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
        // Two separate objects, because prebuilding changes a tree: the lazy one must get its
        // queries without prebuildTree having run on it.
        KDTree lazy(mesh.first, mesh.second, algorithm, kind.options);
        KDTree prebuilt(mesh.first, mesh.second, algorithm, kind.options);
        prebuilt.prebuildTree();
        for (std::size_t k = 0; k < rays.size(); ++k) {
            for (KDTree* tree : {&lazy, &prebuilt}) {
                // A fresh set for each query keeps one ray's hits out of the next comparison.
                IntersectionSet hits;
                tree->getIntersections(rays[k].origin, rays[k].direction, hits);
                // A failing ASSERT returns from this helper only. The caller's loop goes on to the
                // next algorithm, so one run can report several algorithms at once.
                ASSERT_EQ(hits, expected[k]) << name(algorithm) << kind.suffix << (tree == &lazy ? " lazy" : " prebuilt")
                                             << " ray " << k;
                ASSERT_EQ(tree->countIntersections(rays[k].origin, rays[k].direction), expected[k].size());
            }
        }
        // A third tree, never prebuilt by the test, so the first batch call has to cope with a
        // tree that no query has touched. The counts are passed as a raw pointer and need their
        // full size beforehand.
        KDTree batched(mesh.first, mesh.second, algorithm, kind.options);
        std::vector<std::uint64_t> counts(rays.size());
        batched.countIntersectionsBatch(origins.data(), directions.data(), rays.size(), counts.data());
        std::vector<std::vector<Point>> lists;
        batched.getIntersectionsBatch(origins.data(), directions.data(), rays.size(), lists);
        std::vector<Point> flat;
        // Ray k owns the hits from rayStart[k] up to, but not including, rayStart[k + 1]. With 2,
        // 0 and 1 hits the offsets are 0, 2, 2, 3: one entry more than there are rays, the last
        // being the total.
        std::vector<std::size_t> rayStart;
        batched.getIntersectionsBatch(origins.data(), directions.data(), rays.size(), flat, rayStart);
        // This has to be an ASSERT: back() and the read of rayStart[k + 1] below rely on that
        // size.
        ASSERT_EQ(rayStart.size(), rays.size() + 1);
        EXPECT_EQ(rayStart.back(), flat.size());
        for (std::size_t k = 0; k < rays.size(); ++k) {
            ASSERT_EQ(counts[k], expected[k].size()) << name(algorithm) << kind.suffix << " batch ray " << k;
            // Copied in the set's iteration order, so the batch lists must match in order and in
            // number of points, not merely in content.
            const std::vector<Point> want(expected[k].begin(), expected[k].end());
            ASSERT_EQ(lists[k], want) << name(algorithm) << kind.suffix << " batch ray " << k;
            ASSERT_EQ(std::vector<Point>(flat.begin() + rayStart[k], flat.begin() + rayStart[k + 1]), want)
                << name(algorithm) << kind.suffix << " flat batch ray " << k;
        }
    }
}

// The result is indexed like rays. It is worked out once per mesh and then shared by the
// algorithms, since brute force depends on no tree.
std::vector<IntersectionSet> reference(const PolyhedralSource& mesh, const std::vector<Ray>& rays) {
    std::vector<IntersectionSet> result;
    for (const Ray& ray : rays) result.push_back(testing_support::bruteForce(mesh.first, mesh.second, ray));
    return result;
}

// Each face names the same three vertices, so the copies have identical extents and no plane can
// part some of them from the rest. Splitting can't thin them out, and the builder has to stop by
// itself.
PolyhedralSource copiesOfOneTriangle(int count) {
    PolyhedralSource mesh{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0.5}}, {}};
    for (int i = 0; i < count; ++i) mesh.second.push_back({0, 1, 2});
    return mesh;
}

// One parameter of the suite. make is a plain function pointer, so the lambdas given for it can't
// capture anything. name also becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct MeshCase {
    const char* name;
    PolyhedralSource (*make)();
    int rays;
};

class AgainstBruteForce : public testing::TestWithParam<MeshCase> {
protected:
    // The level belongs to the shared logger, hence the reset to info afterwards. Plain TESTs that
    // share this suite name don't run through the fixture and set the level themselves.
    static void SetUpTestSuite() { getLogger()->set_level(spdlog::level::warn); }
    static void TearDownTestSuite() { getLogger()->set_level(spdlog::level::info); }
};

TEST_P(AgainstBruteForce, EveryAlgorithmLazyAndPrebuilt) {
    const auto mesh = GetParam().make();
    // The empty mesh has no vertices to place rays around, so a single vertex at the origin is
    // passed instead. The fixed seed gives the same rays on each run.
    const auto rays = testing_support::randomRays(mesh.first.empty() ? Vertices{{0, 0, 0}} : mesh.first,
                                                  GetParam().rays, 20261216);
    const auto expected = reference(mesh, rays);
    std::size_t hits = 0;
    for (const auto& set : expected) hits += set.size();
    // Without this, a set of rays that all miss would compare empty sets with empty sets and pass.
    // The mesh without faces is exempt, as it can't be hit.
    if (!mesh.second.empty()) {
        EXPECT_GT(hits, 0u) << "the rays should hit something";
    }
    for (Algorithm a : allAlgorithms) expectMatchesReference(mesh, rays, a, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Meshes, AgainstBruteForce,
    testing::Values(MeshCase{"torus", [] { return testing_support::torus(); }, 300},
                    MeshCase{"soup", [] { return testing_support::triangleSoup(400, 11); }, 300},
                    MeshCase{"height_field", [] { return testing_support::heightField(24); }, 300},
                    MeshCase{"points", [] { return testing_support::pointCloud(300, 5); }, 300},
                    MeshCase{"one_triangle", [] { return PolyhedralSource{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}}; }, 200},
                    MeshCase{"empty", [] { return PolyhedralSource{}; }, 20},
                    MeshCase{"copies_of_one_triangle", [] { return copiesOfOneTriangle(2000); }, 60},
                    MeshCase{"nan_vertex",
                             [] {
                                 auto mesh = testing_support::torus();
                                 // Puts a NaN into a vertex that the torus already has, alongside
                                 // the otherwise finite mesh.
                                 mesh.first[0][1] = std::nan("");
                                 mesh.first.push_back({std::nan(""), 0, 0});
                                 // The index is that of the vertex pushed just before, so the
                                 // order of these two lines matters. The face has one vertex only,
                                 // and that one holds a NaN too.
                                 mesh.second.push_back({mesh.first.size() - 1});
                                 return mesh;
                             },
                             300}),
    [](const auto& info) { return std::string(info.param.name); });

// Rays lying exactly in the tree's split planes, starting outside each cell: they run along
// the boundary between two children, where objects that touch the plane from either side lie.
TEST(AgainstBruteForce, RaysLyingInSplitPlanes) {
    getLogger()->set_level(spdlog::level::warn);
    const auto mesh = testing_support::heightField(16);
    // NOTREE is left out because the rays are derived from split planes, and the test asserts that
    // there are some.
    for (Algorithm a : {Algorithm::QUADRATIC, Algorithm::LOGSQUARED, Algorithm::LOG}) {
        KDTree tree(mesh.first, mesh.second, a);
        std::vector<Ray> rays;
        auto [begin, end] = tree.planes();
        for (auto it = begin; it != end; ++it) {
            const auto [plane, cell] = *it;
            const std::size_t axis = static_cast<std::size_t>(plane.orientation);
            // The two axes that span the plane, taken cyclically: for axis 2 they are 0 and 1.
            const std::size_t u = (axis + 1) % 3;
            const std::size_t v = (axis + 2) % 3;
            for (double slope : {0.0, 0.37, -1.3}) {
                // Example: a cell from (0, 0, 0) to (2, 4, 6) split at x = 1 gives the origin (1,
                // -1, 3) and the direction (0, 1, slope). The zero along the split axis keeps the
                // ray exactly in the plane, and the step of -1 along u puts its start outside the
                // cell.
                Ray ray;
                ray.origin = cell.minPoint;
                ray.origin[axis] = plane.axisCoordinate;
                ray.origin[u] -= 1;
                ray.origin[v] += 0.5 * (cell.maxPoint[v] - cell.minPoint[v]);
                ray.direction = {0, 0, 0};
                ray.direction[u] = 1;
                ray.direction[v] = slope;
                rays.push_back(ray);
            }
        }
        // Guards against a vacuous pass: a tree that reported no planes would leave the loop below
        // with nothing to check.
        ASSERT_FALSE(rays.empty());
        for (std::size_t k = 0; k < rays.size(); ++k) {
            IntersectionSet hits;
            tree.getIntersections(rays[k].origin, rays[k].direction, hits);
            EXPECT_EQ(hits, testing_support::bruteForce(mesh.first, mesh.second, rays[k])) << name(a) << " ray " << k;
        }
    }
    getLogger()->set_level(spdlog::level::info);
}

// Triangles lying in the faces of cells, as on a lattice, where split planes fall on the
// corners' coordinates: clipping rounded a crossing an ulp off a face and cut away the part of
// the triangle (0.75, 0.75, 0.75), (0.75, -1, 0.75), (1, 0.75, 0.75) beyond it, so described
// LOG and LOGSQUARED trees lost its hit by the first ray (a fuzzer's find, reduced). Rays through
// every corner and edge midpoint, along the axes and that ray's direction, besides.
TEST(AgainstBruteForce, TrianglesLyingInCellFaces) {
    getLogger()->set_level(spdlog::level::warn);
    // Several faces repeat an index and so collapse to a point, like {0, 0, 0}, or to a segment,
    // like {1, 0, 0}. Face {0, 5, 2} is the triangle described above, lying wholly in z = 0.75.
    const PolyhedralSource mesh{{{0.75, 0.75, 0.75}, {1, -0.5, 0.5}, {1, 0.75, 0.75}, {0.75, -0.75, -0.25}, {0.5, 0.25, 0},
                                 {0.75, -1, 0.75}, {0.75, 0.25, -1}, {0.75, 0, 0.75}, {0, -0.5, -1}},
                                {{0, 0, 0}, {1, 0, 2}, {3, 4, 1}, {0, 5, 2}, {1, 0, 0}, {3, 0, 0}, {0, 6, 6}, {6, 6, 2},
                                 {7, 3, 0}, {6, 8, 7}, {3, 0, 0}}};
    // This ray must stay first, as expected[0] is checked by itself below. It reaches z = 0.75 at
    // t = 2.125 / 0.75, about 2.83, at roughly (0.833, 0.25, 0.75), which is inside face {0, 5,
    // 2}.
    std::vector<Ray> rays{{{0.125, 2.375, 2.875}, {0.25, -0.75, -0.75}}};
    std::vector<Point> targets = mesh.first;
    for (const auto& face : mesh.second) {
        for (std::size_t i = 0; i < face.size(); ++i) {
            const Point& a = mesh.first[face[i]];
            // The modulo closes the outline, joining the last vertex to the first. Coordinates are
            // multiples of 1/4, so midpoints are multiples of 1/8 and exact in binary; collapsed
            // edges just give the corner again.
            const Point& b = mesh.first[face[(i + 1) % face.size()]];
            targets.push_back({(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2});
        }
    }
    const std::vector<Vector> directions{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {0.25, -0.75, -0.75}};
    for (const Point& target : targets) {
        for (const Vector& d : directions) {
            // Starts three direction lengths before the target, so the ray passes through it at t
            // = 3, again without rounding. With 9 corners, 33 midpoints and 7 directions this
            // makes 294 rays besides the first.
            rays.push_back({{target[0] - 3 * d[0], target[1] - 3 * d[1], target[2] - 3 * d[2]}, d});
        }
    }
    const auto expected = reference(mesh, rays);
    // Pins the reference itself to a known count, so that the trees and the brute force can't
    // agree on a lost hit.
    EXPECT_EQ(expected[0].size(), 2u);
    for (Algorithm a : allAlgorithms) expectMatchesReference(mesh, rays, a, expected);
    getLogger()->set_level(spdlog::level::info);
}

// A ray from infinity past a triangle, whose test gave a "hit" at (-inf, inf, inf): the brute
// force found it and the described trees, which the ray enters nowhere, did not. No tree and no
// reference counts a point that is not finite. The vertices that no face uses set the root cell.
TEST(AgainstBruteForce, RaysFromInfinityHitNothingAtInfinity) {
    getLogger()->set_level(spdlog::level::warn);
    const double inf = std::numeric_limits<double>::infinity();
    const PolyhedralSource mesh{{{0, 1.0 / 3, 1.0 / 3}, {0.25, 0.5, -1}, {-1, 0.25, -1}, {-0.75, 0.25, -1}, {0.75, -0.5, 0.5},
                                 {0.75, 1, -1}, {-1, -0.5, 0.5}, {-0.75, -0.5, 0.25}, {-0.5, -1, 0}, {-0.25, 0, -0.5},
                                 {-0.75, -0.75, 0.75}, {0.25, 0, 0}, {0.25, 0, 0.25}, {0.25, -0.5, 0.25}, {0.25, -1, 0.5},
                                 {0.75, -0.25, -0.5}, {0, -1, 0.75}, {0.75, -1, -0.25}, {-0.75, 1, 0.5}, {1, -1, 0.5},
                                 {0.25, 0.5, 0.75}, {0, 0.25, -0.5}, {-1, 1, 0}},
                                {{17, 19, 12}, {2}}};
    std::vector<Ray> rays;
    // Six rays: one origin coordinate at a time is set to plus or minus infinity, while the other
    // two and the direction stay finite.
    for (const double at : {inf, -inf}) {
        for (std::size_t a = 0; a < 3; ++a) {
            Ray ray{{-0.5, 0.25, 0.25}, {-0.75, 0.5, 0.75}};
            ray.origin[a] = at;
            rays.push_back(ray);
        }
    }
    const auto expected = reference(mesh, rays);
    // Checked on the reference first, since a non-finite hit reported by both sides would pass the
    // comparison.
    for (const auto& hits : expected) EXPECT_TRUE(hits.empty());
    for (Algorithm a : allAlgorithms) expectMatchesReference(mesh, rays, a, expected);
    getLogger()->set_level(spdlog::level::info);
}

// Total surface-area cost of the built tree, relative to the root cell.
double sahCost(KDTree& tree) {
    // A split adds its cell's share of the root area, a leaf its share times its number of
    // triangles. A root split with two leaves of share 0.6 holding 3 and 4 triangles costs 1 + 1.8
    // + 2.4 = 5.2. The whole tree is built first, so the sum covers finished nodes.
    tree.prebuildTree();
    const std::shared_ptr<TreeNode> root = tree.getRootNode();
    double rootArea = 0;
    double cost = 0;
    std::vector<std::pair<std::shared_ptr<TreeNode>, Box>> stack;
    if (root->isSplit()) {
        const Box cell = static_cast<SplitNode&>(*root).voxel;
        rootArea = cell.surfaceArea();
        stack.push_back({root, cell});
    } else {
        // An unsplit root has a share of 1, so its cost is simply its triangle count.
        return static_cast<double>(static_cast<LeafNode&>(*root).geometry().size());
    }
    while (!stack.empty()) {
        // The pair is copied out, not bound by reference, because pop_back destroys the stack's
        // element.
        auto [node, cell] = stack.back();
        stack.pop_back();
        const double share = cell.surfaceArea() / rootArea;
        if (node->isSplit()) {
            auto& split = static_cast<SplitNode&>(*node);
            cost += share;
            // The boxes must go with the children in this order, child 0 with the lesser side and
            // child 1 with the greater; swapping them would weight each subtree by its sibling's
            // area.
            const auto [lesser, greater] = split.voxel.splitBox(split.splitPlane);
            stack.push_back({split.getChildNode(0), lesser});
            stack.push_back({split.getChildNode(1), greater});
        } else {
            cost += share * static_cast<double>(static_cast<LeafNode&>(*node).geometry().size());
        }
    }
    return cost;
}

// The macro has to be defined by the build as a string naming the data directory.
const std::filesystem::path sharedMeshes = std::filesystem::path(MIRELCAST_SHARED_DATA) / "meshes";

TEST(RealMeshes, EventAlgorithmsAgreeWithTheReferenceAndWithEachOther) {
    const std::vector<std::string> files{"odedstein-meshes/bunny.obj", "continuous-remeshing/armadillo.obj",
                                         "raytracing-YuxingZhang/dragon.obj"};
    getLogger()->set_level(spdlog::level::warn);
    for (const std::string& file : files) {
        const auto path = sharedMeshes / file;
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared meshes not found at " << path;
        const auto mesh = testing_support::loadObj(path.string());
        const auto rays = testing_support::randomRays(mesh.first, 60, 7);
        const auto expected = reference(mesh, rays);
        for (Algorithm a : {Algorithm::LOGSQUARED, Algorithm::LOG}) expectMatchesReference(mesh, rays, a, expected);

        // New trees with default options, apart from those queried above, so only the algorithm
        // differs between the two costs.
        KDTree logTree(mesh.first, mesh.second, Algorithm::LOG);
        KDTree logSquaredTree(mesh.first, mesh.second, Algorithm::LOGSQUARED);
        const double logCost = sahCost(logTree);
        const double logSquaredCost = sahCost(logSquaredTree);
        // The two need not build identical trees, only equally good ones: for a LOGSQUARED cost of
        // 50, LOG may land between 49 and 51.
        EXPECT_NEAR(logCost / logSquaredCost, 1.0, 0.02) << file << ": LOG " << logCost << ", LOGSQUARED " << logSquaredCost;
        // The triangle count is what a single unsplit leaf would cost, so the tree must beat
        // having no splits.
        EXPECT_LT(logCost, static_cast<double>(mesh.second.size())) << file;
    }
    getLogger()->set_level(spdlog::level::info);
}

TEST(RealMeshes, QuadraticOnASmallMesh) {
    const auto path = sharedMeshes / "odedstein-meshes/spot_low_resolution.obj";
    // Checked before the logger's level is changed, because a skip returns at once and would pass
    // over the reset at the end.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared meshes not found at " << path;
    getLogger()->set_level(spdlog::level::warn);
    const auto mesh = testing_support::loadObj(path.string());
    const auto rays = testing_support::randomRays(mesh.first, 100, 3);
    expectMatchesReference(mesh, rays, Algorithm::QUADRATIC, reference(mesh, rays));
    getLogger()->set_level(spdlog::level::info);
}

TEST(DepthCap, NestedTrianglesReachTheCapWithItsWarning) {
    // Triangles cutting off the corners [0, 2^-k]^3 of one cube: every split peels the largest
    // ones off and leaves the rest filling the whole cell, so the tree keeps going down.
    PolyhedralSource mesh;
    for (std::uint64_t k = 0; k < 150; ++k) {
        // A power of two, so the corner is exact: k = 3 gives 0.125. Even the smallest, 2^-149, is
        // far above the limit of normal doubles, so no triangle collapses to zero size.
        const double c = std::ldexp(1.0, -static_cast<int>(k));
        mesh.first.insert(mesh.first.end(), {{c, 0, 0}, {0, c, 0}, {0, 0, c}});
        // Each triangle has three vertices of its own; triangle 2 uses 6, 7 and 8.
        mesh.second.push_back({3 * k, 3 * k + 1, 3 * k + 2});
    }
    const auto rays = testing_support::randomRays(mesh.first, 100, 17);
    const auto expected = reference(mesh, rays);
    for (Algorithm a : {Algorithm::LOGSQUARED, Algorithm::LOG}) {
        KDTree tree(mesh.first, mesh.second, a);
        // The capture must enclose the prebuild, during which the warning is written, and must end
        // before the next round, since only one capture of stdout may be active. The logger's
        // level has to let warnings through here.
        testing::internal::CaptureStdout();
        tree.prebuildTree();
        const std::string text = testing::internal::GetCapturedStdout();
        // The text stops before the node's id, so the test doesn't depend on which node reaches
        // the cap. It does depend on the logger printing its level as "[warning]".
        EXPECT_NE(text.find("[warning] TreeNodeFactory: Max recursion depth reached, creating LeafNode for nodeId "),
                  std::string::npos)
            << name(a);
        getLogger()->set_level(spdlog::level::warn);
        for (std::size_t k = 0; k < rays.size(); ++k) {
            IntersectionSet hits;
            // Reaching the cap may cost speed but not correctness: a leaf made there must still
            // yield the hits of the triangles left in it.
            tree.getIntersections(rays[k].origin, rays[k].direction, hits);
            EXPECT_EQ(hits, expected[k]) << name(a) << " ray " << k;
        }
        // Reset inside the loop, so the next algorithm's build starts with the same logging as the
        // first.
        getLogger()->set_level(spdlog::level::info);
    }
}

}  // namespace
}  // namespace kdtree
