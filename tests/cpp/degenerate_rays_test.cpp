// Rays through vertices and edges, along cell faces and box faces: every tree must find every
// hit the brute force finds. Random rays almost never meet these boundaries.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "node_walk_tree.h"
#include "quiet_log.h"
#include "test_meshes.h"
#include "tree_kinds.h"
#include "tree/child_choice.h"
#include "tree/kdtree.h"
#include "tree/logger.h"

namespace kdtree {
namespace {

using testing_support::Ray;

const std::filesystem::path sharedMeshes = std::filesystem::path(MIRELCAST_SHARED_DATA) / "meshes";

class QuietLog : public testing_support::QuietLogTest<> {};

// Every tree, lazy and prebuilt, gives the brute force's points on every ray.
void expectEveryTreeFindsEveryHit(const PolyhedralSource& mesh, const std::vector<Ray>& rays, const char* what) {
    std::vector<IntersectionSet> expected;
    std::size_t hits = 0;
    for (const Ray& ray : rays) {
        expected.push_back(testing_support::bruteForce(mesh.first, mesh.second, ray));
        hits += expected.back().size();
    }
    ASSERT_GT(hits, 0u) << what << ": the rays should hit something";
    std::vector<double> origins, directions;
    for (const Ray& r : rays) {
        origins.insert(origins.end(), r.origin.begin(), r.origin.end());
        directions.insert(directions.end(), r.direction.begin(), r.direction.end());
    }
    for (Algorithm a : {Algorithm::QUADRATIC, Algorithm::LOGSQUARED, Algorithm::LOG}) {
        for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
            // Lazy: the node walk; prebuilt: the compact walk, singly and in a batch.
            testing_support::NodeWalkTree lazy(mesh, a, kind.options, 1);
            KDTree prebuilt(mesh.first, mesh.second, a, kind.options);
            prebuilt.prebuildTree();
            std::vector<std::vector<Point>> batch;
            prebuilt.getIntersectionsBatch(origins.data(), directions.data(), rays.size(), batch);
            for (std::size_t k = 0; k < rays.size(); ++k) {
                std::ostringstream ray;
                ray << what << ", algorithm " << static_cast<int>(a) << kind.suffix << ", ray " << k
                    << " from (" << rays[k].origin[0] << ", " << rays[k].origin[1] << ", " << rays[k].origin[2]
                    << ") along (" << rays[k].direction[0] << ", " << rays[k].direction[1] << ", "
                    << rays[k].direction[2] << ")";
                for (KDTree* tree : {&lazy.use(), &prebuilt}) {
                    IntersectionSet found;
                    tree->getIntersections(rays[k].origin, rays[k].direction, found);
                    ASSERT_EQ(found, expected[k]) << ray.str() << (tree == &prebuilt ? " prebuilt" : " lazy");
                }
                ASSERT_EQ(batch[k], std::vector<Point>(expected[k].begin(), expected[k].end())) << ray.str() << " batch";
            }
        }
    }
}

// Regression: along the cube's edge, and along a vertical edge from below. Both rays run in
// the face planes of cells (a zero direction component with the origin on the face), which
// the plain slab test takes for a miss: 0 * inf becomes t = 0, so the cell seems to end at the
// origin. The trees answered [] where the brute force finds two points.
TEST_F(QuietLog, CubeRaysAlongEdges) {
    const PolyhedralSource cube = testing_support::subdividedCube();
    const std::vector<Ray> rays{{{-2, 1, -1}, {1, 0, 0}}, {{1, 1, -2}, {0, 0, 1}}};
    const IntersectionSet first{{-1, 1, -1}, {1, 1, -1}};
    const IntersectionSet second{{1, 1, -1}, {1, 1, 1}};
    EXPECT_EQ(testing_support::bruteForce(cube.first, cube.second, rays[0]), first);
    EXPECT_EQ(testing_support::bruteForce(cube.first, cube.second, rays[1]), second);
    expectEveryTreeFindsEveryHit(cube, rays, "cube edges");
}

struct FamilyCase {
    const char* name;
    PolyhedralSource (*make)();
    std::size_t perFamily;
};

class DegenerateRays : public testing_support::QuietLogTest<testing::TestWithParam<FamilyCase>> {};

TEST_P(DegenerateRays, EveryTreeFindsEveryHit) {
    const PolyhedralSource mesh = GetParam().make();
    if (mesh.first.empty()) GTEST_SKIP() << "shared meshes not found at " << sharedMeshes;
    expectEveryTreeFindsEveryHit(mesh, testing_support::degenerateRays(mesh, GetParam().perFamily, 20261216),
                                 GetParam().name);
}

PolyhedralSource sharedOrEmpty(const char* file) {
    const auto path = sharedMeshes / file;
    return std::filesystem::exists(path) ? testing_support::loadObj(path.string()) : PolyhedralSource{};
}

INSTANTIATE_TEST_SUITE_P(
    Meshes, DegenerateRays,
    testing::Values(FamilyCase{"cube", [] { return testing_support::subdividedCube(); }, 64},
                    FamilyCase{"cube_obj", [] { return sharedOrEmpty("odedstein-meshes/cube.obj"); }, 64},
                    FamilyCase{"sphere_obj", [] { return sharedOrEmpty("odedstein-meshes/sphere.obj"); }, 150},
                    FamilyCase{"lat_long_sphere", [] { return testing_support::latLongSphere(); }, 250},
                    FamilyCase{"torus", [] { return testing_support::torus(); }, 120},
                    FamilyCase{"height_field", [] { return testing_support::heightField(12); }, 120}),
    [](const auto& info) { return std::string(info.param.name); });

// The decision itself, on the unit cell cut at x = 0.5.
struct ChoiceCase {
    const char* name;
    Point origin;
    Vector direction;
    ChildChoice expected;
};

class ChildChoiceTable : public testing::TestWithParam<ChoiceCase> {};

TEST_P(ChildChoiceTable, Decides) {
    const Box cell({0, 0, 0}, {1, 1, 1});
    const Plane plane(0.5, Direction::X);
    const ChoiceCase& c = GetParam();
    const Vector inverse{1 / c.direction[0], 1 / c.direction[1], 1 / c.direction[2]};
    EXPECT_EQ(chooseChildren(cell, plane, c.origin, c.direction, inverse, cellMargin(cell, c.origin)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildChoiceTable,
    testing::Values(
        // Along the cell's top face (y = 1) from outside: enters the cell, crosses the plane.
        ChoiceCase{"along_upper_face", {-1, 1, 0.5}, {1, 0, 0}, ChildChoice::Both},
        ChoiceCase{"along_lower_face", {-1, 0, 0.5}, {1, 0, 0}, ChildChoice::Both},
        ChoiceCase{"along_an_edge", {-1, 1, 1}, {1, 0, 0}, ChildChoice::Both},
        // Along the face, but beside the cell: a miss.
        ChoiceCase{"beside_the_face", {-1, 1 + 1e-12, 0.5}, {1, 0, 0}, ChildChoice::Miss},
        // Up the cell's edge x = 1, y = 0: parallel to the plane, which lies behind (t = -inf).
        ChoiceCase{"up_a_vertical_edge", {1, 0, -2}, {0, 0, 1}, ChildChoice::BehindGreater},
        ChoiceCase{"up_the_lesser_edge", {0, 0, -2}, {0, 0, 1}, ChildChoice::AheadLesser},
        // Touching the cell at its corner (1, 1, 1) only.
        ChoiceCase{"through_a_corner", {2, 2, 0}, {-1, -1, 1}, ChildChoice::AheadGreater},
        ChoiceCase{"behind", {0.2, 0.5, 0.5}, {-1, 0, 0}, ChildChoice::BehindLesser},
        ChoiceCase{"cell_behind", {2, 0.5, 0.5}, {1, 0, 0}, ChildChoice::Miss},
        ChoiceCase{"in_the_split_plane", {0.5, -1, 0.5}, {0, 1, 0}, ChildChoice::Both}),
    [](const auto& info) { return std::string(info.param.name); });

// Rays that touch a cell only at its corner (0.375, 0.625, 0.875), exactly in real numbers:
// leaving the x and z slabs and entering the y slab there, with integer directions and origins
// 1.5 direction lengths before the corner, both exact in binary. The reciprocal of each component rounds differently, so the plain slab test puts
// tNear a unit above tFar for some of them; the conservative one meets every one.
TEST(ChildChoice, CornerTouchesSurviveRounding) {
    const Box cell({0, 0, 0}, {0.375, 0.625, 0.875});
    const Plane plane(0.1, Direction::Y);
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> component(1, 97);
    int plainMisses = 0;
    int misses = 0;
    for (int k = 0; k < 4000; ++k) {
        const Vector direction{double(component(rng)), -double(component(rng)), double(component(rng))};
        Point origin;
        for (int i = 0; i < 3; ++i) origin[i] = cell.maxPoint[i] - 1.5 * direction[i];
        const Vector inverse{1 / direction[0], 1 / direction[1], 1 / direction[2]};
        const auto [tNear, tFar] = cell.rayBoxIntersection(origin, inverse);
        plainMisses += tNear > tFar;
        misses += chooseChildren(cell, plane, origin, direction, inverse, cellMargin(cell, origin)) == ChildChoice::Miss;
    }
    EXPECT_GT(plainMisses, 0) << "the family should contain rays that rounding separates";
    EXPECT_EQ(misses, 0);
}

}  // namespace
}  // namespace kdtree
