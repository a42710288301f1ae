// Crossings counted exactly once: rays through shared edges and vertices of closed meshes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include "query/closed_mesh.h"
#include "query/exit_direction.h"
#include "query/watertight_block.h"
#include "node_walk_tree.h"
#include "quiet_log.h"
#include "test_meshes.h"
#include "tree_kinds.h"
#include "tree/kdtree.h"
#include "tree/logger.h"

namespace kdtree {
namespace {

using testing_support::Ray;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The root folder comes from a macro set by the build. Tests that load files from below it check
// that each file exists first, so a checkout without the shared data does not fail.
const std::filesystem::path sharedMeshes = std::filesystem::path(MIRELCAST_SHARED_DATA) / "meshes";

class Crossings : public testing_support::QuietLogTest<> {};

// The two triangles share the diagonal from (0,0,0) to (1,1,0), which the split-quad rays below
// hit at (0.5, 0.5, 0). The four outer edges belong to one triangle each, so this surface is open.
PolyhedralSource splitQuad() {
    return {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}}};
}

struct CrossingCase {
    const char* name;
    // A plain function pointer, so the table can hold named functions and lambdas, but only
    // lambdas that capture nothing.
    PolyhedralSource (*make)();
    Ray ray;
    // More than one value is listed where a ray runs along or just touches the surface. Both
    // values are then even, so either answer leaves the inside/outside parity unchanged.
    std::vector<std::uint64_t> allowed;  // the counts the ray may have
};

class CrossingTable : public Crossings, public testing::WithParamInterface<CrossingCase> {};

TEST_P(CrossingTable, CountsEachCrossingOnce) {
    const CrossingCase& c = GetParam();
    const PolyhedralSource mesh = c.make();
    // The same ray must give an allowed count for each algorithm with each kind of tree, so a new
    // tree is built for every pair. The message names the pair that failed.
    for (Algorithm a : {Algorithm::NOTREE, Algorithm::LOG, Algorithm::LOGSQUARED}) {
        for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
            KDTree tree(mesh.first, mesh.second, a, kind.options);
            const std::uint64_t count = tree.countCrossings(c.ray.origin, c.ray.direction);
            EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), count), c.allowed.end())
                << c.name << ": " << count << " crossings, algorithm " << int(a) << kind.suffix;
        }
    }
}

// Directions need not have unit length. The slanted split-quad ray reaches z = 0 at t = 0.5, at
// (0.25 + 0.25, 0.75 - 0.25) = (0.5, 0.5), on the diagonal, where two triangles meet but one
// crossing is due. The edge graze reaches (1, 1, 0.25) and the corner graze (1, 1, 1), both at t =
// 1. Zero or non-finite input must count 0. The last lambda turns each name into part of the
// test's name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Hostile, CrossingTable,
    testing::Values(
        // Each pole is shared by a fan of triangles; the described count finds one point per
        // distinct rounding of the fan's hits.
        CrossingCase{"through_both_poles", [] { return testing_support::latLongSphere(12, 80); }, {{0, 0, -5}, {0, 0, 1}}, {2}},
        CrossingCase{"from_the_centre_through_a_pole", [] { return testing_support::latLongSphere(12, 80); }, {{0, 0, 0}, {0, 0, 1}}, {1}},
        CrossingCase{"cube_diagonal_through_two_corners", testing_support::subdividedCube, {{-2, -2, -2}, {1, 1, 1}}, {2}},
        CrossingCase{"cube_through_edge_midpoints", testing_support::subdividedCube, {{-2, 0, 0.5}, {1, 0, 0}}, {2}},
        CrossingCase{"cube_through_face_centres", testing_support::subdividedCube, {{0, 0, 5}, {0, 0, -1}}, {2}},
        CrossingCase{"split_quad_through_its_diagonal", splitQuad, {{0.5, 0.5, 1}, {0, 0, -1}}, {1}},
        CrossingCase{"split_quad_slanted_through_its_diagonal", splitQuad, {{0.25, 0.75, 1}, {0.5, -0.5, -2}}, {1}},
        // Along the cube's edge x = y = 1 (the ray lies in two face planes: edge-on triangles).
        CrossingCase{"along_a_cube_edge", testing_support::subdividedCube, {{1, 1, -2}, {0, 0, 1}}, {0, 2}},
        // Touching the cube only at its edge x = y = 1: a graze, never a single crossing.
        CrossingCase{"grazing_a_cube_edge", testing_support::subdividedCube, {{2, 0, 0.25}, {-1, 1, 0}}, {0, 2}},
        CrossingCase{"grazing_a_cube_corner", testing_support::subdividedCube, {{2, 0, 0}, {-1, 1, 1}}, {0, 2}},
        CrossingCase{"zero_direction", testing_support::subdividedCube, {{0, 0, 0}, {0, 0, 0}}, {0}},
        CrossingCase{"nan_direction", testing_support::subdividedCube, {{0, 0, 0}, {nan, 1, 0}}, {0}},
        CrossingCase{"infinite_direction", testing_support::subdividedCube, {{0, 0, 0}, {inf, 1, 0}}, {0}},
        CrossingCase{"nan_origin", testing_support::subdividedCube, {{nan, 0, 0}, {1, 0, 0}}, {0}},
        CrossingCase{"infinite_origin", testing_support::subdividedCube, {{-inf, 0, 0}, {1, 0, 0}}, {0}},
        CrossingCase{"empty_mesh", [] { return PolyhedralSource{}; }, {{0, 0, 0}, {1, 0, 0}}, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The parity of a point's crossings is the parity of its winding number, whatever the ray:
// rays through every vertex and edge midpoint, from outside (even) and from inside (odd).
void expectParity(const PolyhedralSource& mesh, const Point& inside, const char* what) {
    // Parity only tells inside from outside on a closed surface. A failed ASSERT leaves just this
    // helper; the calling test goes on with its next mesh.
    ASSERT_TRUE(isClosedSurface(testing_support::makeObjects(mesh.first, mesh.second))) << what;
    KDTree tree(mesh.first, mesh.second, Algorithm::LOG, TreeOptions{true});
    // Vertices come first, then edge midpoints up to rounding. Each triangle adds its own three
    // edges, so an edge shared by two triangles is listed twice, which only repeats a target.
    std::vector<Point> targets = mesh.first;
    for (const auto& face : mesh.second) {
        for (std::size_t k = 0; k < 3; ++k) {
            const Point& a = mesh.first[face[k]];
            const Point& b = mesh.first[face[(k + 1) % 3]];
            targets.push_back({0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1]), 0.5 * (a[2] + b[2])});
        }
    }
    const Box box = Box::boundingBox(mesh.first);
    // The longest side of the box sets the distance for ray origins. The box's diagonal is at most
    // sqrt(3), about 1.73, times this, so a point 3 * size away from any point of the box lies
    // outside it.
    double size = 0;
    for (int i = 0; i < 3; ++i) size = std::max(size, box.maxPoint[i] - box.minPoint[i]);
    // The fixed seed gives the same rays on every run, so a failure can be reproduced.
    std::mt19937_64 rng(9);
    std::normal_distribution<double> gauss;
    std::size_t wrong = 0;
    // The stride thins out large meshes: 7000 targets give 7000 / 3000 = 2, so every second one is
    // tried, and fewer than 6000 are ever used. The max with 1 keeps the stride from being 0 on
    // small meshes, which would loop forever.
    for (std::size_t k = 0; k < targets.size(); k += std::max<std::size_t>(1, targets.size() / 3000)) {
        const Point& target = targets[k];
        Point outside;
        double length = 0;
        for (int i = 0; i < 3; ++i) length += (outside[i] = gauss(rng)) * outside[i];
        for (int i = 0; i < 3; ++i) outside[i] = inside[i] + 3 * size * outside[i] / std::sqrt(length);
        // Axis-parallel rays from outside, and rays from the inside point through the target.
        const std::size_t axis = k % 3;
        Ray parallel{target, {0, 0, 0}};
        // The target lies in the box, whose width along this axis is at most size, so stepping
        // back 3 * size puts the origin well before the box. The target is then reached at t = 3 *
        // size.
        parallel.origin[axis] -= 3 * size;
        parallel.direction[axis] = 1;
        // The order matters, as the check below expects an odd count from index 2 alone. The first
        // and last directions are target minus origin, which puts the target at t = 1.
        const Ray rays[3] = {{outside, {target[0] - outside[0], target[1] - outside[1], target[2] - outside[2]}},
                             parallel,
                             {inside, {target[0] - inside[0], target[1] - inside[1], target[2] - inside[2]}}};
        for (int r = 0; r < 3; ++r) {
            const std::uint64_t count = tree.countCrossings(rays[r].origin, rays[r].direction);
            // Rays 0 and 1 start outside and must count even, 0 included; ray 2 starts at the
            // inside point and must count odd.
            if (count % 2 != (r == 2 ? 1u : 0u)) {
                ++wrong;
                ADD_FAILURE() << what << ": " << count << " crossings of ray kind " << r << " to target " << k << " ("
                              << target[0] << ", " << target[1] << ", " << target[2] << ")";
            }
        }
    }
    // The failures above already fail the test; this adds their total for the mesh.
    EXPECT_EQ(wrong, 0u) << what;
}

TEST_F(Crossings, ParityThroughVerticesAndEdgesOfClosedMeshes) {
    // The point passed with each mesh must really lie inside it, because the third kind of ray is
    // expected to count odd from there.
    expectParity(testing_support::subdividedCube(), {0.1, 0.2, 0.3}, "cube");
    expectParity(testing_support::latLongSphere(16, 40), {0.05, -0.1, 0.2}, "latitude-longitude sphere");
    expectParity(testing_support::torus(), {2.0, 0.0, 0.05}, "torus");
    for (const char* file : {"odedstein-meshes/sphere.obj", "odedstein-meshes/spot_low_resolution.obj",
                             "continuous-remeshing/horse.obj"}) {
        const auto path = sharedMeshes / file;
        // The skip ends the whole test at the first missing file, so later files are not tried.
        // The generated meshes above have been checked by then.
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared meshes not found at " << path;
        const auto mesh = testing_support::loadObj(path.string());
        // A point inside: halfway between two opposite hits of a ray through the box's centre.
        const Box box = Box::boundingBox(mesh.first);
        const Point centre{0.5 * (box.minPoint[0] + box.maxPoint[0]), 0.5 * (box.minPoint[1] + box.maxPoint[1]),
                           0.5 * (box.minPoint[2] + box.maxPoint[2])};
        // Starts one unit below the box and tilts slightly off the z axis. All three components
        // are positive, so x, y and z all grow along the ray, and hits sorted by coordinates are
        // also sorted along it.
        const Ray probe{{centre[0], centre[1], box.minPoint[2] - 1}, {1e-3, 2e-3, 1}};
        const IntersectionSet hits = testing_support::bruteForce(mesh.first, mesh.second, probe);
        // Must stop here with fewer than two hits, since the next lines dereference the first and
        // second.
        ASSERT_GE(hits.size(), 2u) << file;
        const Point& a = *hits.begin();
        // Coming from outside, the ray enters at the first hit and leaves at the second, so their
        // midpoint is inside. Two hits further apart in the order could have a gap between them.
        const Point& b = *std::next(hits.begin());
        expectParity(mesh, {0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1]), 0.5 * (a[2] + b[2])}, file);
    }
}

// Where a ray meets no edge and no vertex, every crossing is a distinct hit point.
TEST_F(Crossings, EqualTheCountOfRaysThatMeetNoEdge) {
    const auto mesh = testing_support::torus(2.0, 0.6, 40, 20);
    KDTree tree(mesh.first, mesh.second, Algorithm::LOG, TreeOptions{true});
    const auto rays = testing_support::randomRays(mesh.first, 2000, 3);
    // The batch calls take flat arrays with three doubles per ray, so ray k occupies entries 3k to
    // 3k + 2 of each.
    std::vector<double> origins, directions;
    for (const Ray& r : rays) {
        origins.insert(origins.end(), r.origin.begin(), r.origin.end());
        directions.insert(directions.end(), r.direction.begin(), r.direction.end());
    }
    std::vector<std::uint64_t> crossings(rays.size()), counts(rays.size());
    tree.countCrossingsBatch(origins.data(), directions.data(), rays.size(), crossings.data());
    tree.countIntersectionsBatch(origins.data(), directions.data(), rays.size(), counts.data());
    std::size_t compared = 0;
    for (std::size_t k = 0; k < rays.size(); ++k) {
        // Batch and single-ray answers must agree for every ray, including those left out of the
        // comparison with distinct hits below.
        EXPECT_EQ(crossings[k], tree.countCrossings(rays[k].origin, rays[k].direction)) << "ray " << k;
        if (k % 4 == 0) continue;  // axis-parallel ones may run through the torus's vertex rings
        EXPECT_EQ(crossings[k], counts[k]) << "ray " << k;
        ++compared;
    }
    // Guards against a test that passes by comparing nothing: of 2000 rays, skipping every fourth
    // leaves 1500.
    EXPECT_GT(compared, 1000u);
}

TEST(ClosedSurface, EveryEdgeSharedByExactlyTwoTriangles) {
    const auto objects = [](const PolyhedralSource& m) { return testing_support::makeObjects(m.first, m.second); };
    EXPECT_TRUE(isClosedSurface(objects(testing_support::subdividedCube())));
    EXPECT_TRUE(isClosedSurface(objects(testing_support::torus())));
    // Only the diagonal has two triangles here; the outer edges have one.
    EXPECT_FALSE(isClosedSurface(objects(splitQuad())));
    EXPECT_FALSE(isClosedSurface(objects(testing_support::heightField(4))));
    // An empty mesh has no edge that breaks the rule, yet must still be reported as not closed.
    EXPECT_FALSE(isClosedSurface(objects(PolyhedralSource{})));
    auto cube = testing_support::subdividedCube();
    // Taking away one triangle leaves each of its three edges with a single triangle.
    cube.second.pop_back();
    EXPECT_FALSE(isClosedSurface(objects(cube)));
    cube = testing_support::subdividedCube();
    cube.second.push_back(cube.second.front());  // an edge of three triangles
    EXPECT_FALSE(isClosedSurface(objects(cube)));
    cube = testing_support::subdividedCube();
    // The vertex must be added before the face, whose index is taken from the new size. A face
    // with a single index makes a point object.
    cube.first.push_back({5, 5, 5});
    cube.second.push_back({cube.first.size() - 1});  // a point object is no part of the surface
    EXPECT_TRUE(isClosedSurface(objects(cube)));
}

// A closed mesh's inside test takes one ray; an open one keeps the vote of three.
TEST_F(Crossings, ContainsOnClosedAndOpenMeshes) {
    for (bool closed : {true, false}) {
        auto mesh = testing_support::latLongSphere(16, 40);
        // The missing triangle opens the surface, so the answers now come from the vote. The
        // expected results stay the same for both versions.
        if (!closed) mesh.second.pop_back();
        KDTree tree(mesh.first, mesh.second, Algorithm::LOG, TreeOptions{true});
        EXPECT_EQ(tree.isClosed(), closed);
        // Five points as x, y, z triples. The last two lie on the z axis, just inside and just
        // outside the sphere, and must get different answers.
        const std::vector<double> points{0, 0, 0, 0.1, 0.2, -0.3, 2, 0, 0, 0, 0, 0.999, 0, 0, 1.001};
        bool inside[5];
        tree.contains(points.data(), 5, inside);
        EXPECT_TRUE(inside[0] && inside[1] && !inside[2] && inside[3] && !inside[4]) << (closed ? "closed" : "open");
    }
}

// An open mesh's inside test is the vote of its three rays' distinct-hit parities, each as a
// single ray on a lazy tree counts it (the node walk): for every algorithm and kind of tree, at
// points in and around the mesh, on its vertices, edges and faces, and not finite.
TEST_F(Crossings, OpenMeshesVoteAsTheirRaysCount) {
    std::vector<std::pair<const char*, PolyhedralSource>> open;
    open.emplace_back("sphere less a face", testing_support::latLongSphere(16, 40));
    // The outer pair holds the name and the mesh, and the mesh is itself a pair of vertices and
    // faces, so second.second is the face list.
    open.back().second.second.pop_back();
    open.emplace_back("torus less a band", testing_support::torus(2.0, 0.6, 24, 12));
    open.back().second.second.resize(open.back().second.second.size() - 24);
    open.emplace_back("height field", testing_support::heightField(12));
    for (const auto& [name, mesh] : open) {
        const Box box = Box::boundingBox(mesh.first);
        std::mt19937_64 rng(8);
        std::vector<double> points;
        const auto add = [&points](const Point& p) { points.insert(points.end(), p.begin(), p.end()); };
        for (int k = 0; k < 150; ++k) {
            Point p;
            for (std::size_t a = 0; a < 3; ++a) {
                const double extent = box.maxPoint[a] - box.minPoint[a];
                // Widening the box by a tenth of its extent on each side gives points both in and
                // around the mesh.
                p[a] = std::uniform_real_distribution<double>(box.minPoint[a] - 0.1 * extent,
                                                              box.maxPoint[a] + 0.1 * extent)(rng);
            }
            add(p);
        }
        // Every seventh face adds one of its vertices, the midpoint of an edge and its centroid.
        // These points lie on the surface up to rounding, where a ray's hits are most sensitive to
        // how the count is made.
        for (std::size_t f = 0; f < mesh.second.size(); f += 7) {
            const Point& a = mesh.first[mesh.second[f][0]];
            const Point& b = mesh.first[mesh.second[f][1]];
            const Point& c = mesh.first[mesh.second[f][2]];
            add(a);
            add({(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2});
            add({(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3, (a[2] + b[2] + c[2]) / 3});
        }
        // No fixed answer is demanded for the non-finite points, only that contains agrees with
        // the vote.
        add({nan, 0, 0});
        add({inf, 0, 0});
        const std::size_t n = points.size() / 3;
        for (Algorithm a : {Algorithm::NOTREE, Algorithm::LOGSQUARED, Algorithm::LOG}) {
            for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
                // The last argument equals the number of rays cast after each use() below, one for
                // each direction of the inside test.
                testing_support::NodeWalkTree lazy(mesh, a, kind.options, std::size(insideTestDirections));
                KDTree tree(mesh.first, mesh.second, a, kind.options);
                // On a closed mesh contains would take a single ray, and there would be no vote to
                // compare.
                ASSERT_FALSE(tree.isClosed()) << name;
                // A vector<bool> packs its values into bits and has no bool array to pass on, so
                // each answer gets a char of its own.
                std::vector<char> inside(n);
                tree.contains(points.data(), n, reinterpret_cast<bool*>(inside.data()));
                std::size_t insideCount = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    const Point p{points[3 * i], points[3 * i + 1], points[3 * i + 2]};
                    int odd = 0;
                    KDTree& walked = lazy.use();
                    // Adds 1 for each ray with an odd count, so odd runs from 0 to 3 and two votes
                    // decide. Counts of 1, 2 and 3 give 1 + 0 + 1 = 2, which is inside.
                    for (const Vector& d : insideTestDirections) odd += walked.countIntersections(p, d) % 2;
                    ASSERT_EQ(bool(inside[i]), odd >= 2)
                        << name << ", algorithm " << static_cast<int>(a) << kind.suffix << ", point " << i;
                    insideCount += odd >= 2;
                }
                // Agreement would show little if every point were outside, so at least one must be
                // voted inside.
                EXPECT_GT(insideCount, 0u) << name;
            }
        }
    }
}

// The inside test's ray leaves the mesh's box the shortest way: through the nearest face for a
// point inside, away from the box for one outside.
TEST(ExitDirection, LeavesTheBoxTheShortestWay) {
    // The three sides differ in length, so mixing up axes changes the result.
    const Box box({0, 0, 0}, {1, 2, 4});
    // Gives the smallest t at which the ray passes the face it heads for on some axis. For p = (3,
    // 1, 2) and d[0] > 0, the x term is (1 - 3) / d[0], which is negative: that face is already
    // behind, so the ray never enters the box. Here t counts multiples of d, and no component of d
    // may be zero.
    const auto leave = [&box](const Point& p, const Vector& d) {
        double t = std::numeric_limits<double>::infinity();
        for (std::size_t a = 0; a < 3; ++a) t = std::min(t, ((d[a] > 0 ? box.maxPoint[a] : box.minPoint[a]) - p[a]) / d[a]);
        return t;
    };
    // Near a face: along that face's axis, toward it.
    struct Case {
        Point point;
        std::size_t axis;
        bool up;
    };
    // Each point is far closer to one face than to the others. The first is 0.05 from x = 0, while
    // the next nearest face is 0.95 away, so the ray must head down the x axis.
    const Case cases[] = {{{0.05, 1, 2}, 0, false}, {{0.97, 1, 2}, 0, true}, {{0.5, 0.01, 2}, 1, false},
                          {{0.5, 1.99, 2}, 1, true}, {{0.5, 1, 0.001}, 2, false}, {{0.5, 1, 3.999}, 2, true}};
    for (const Case& c : cases) {
        const Vector& d = exitDirection(box, c.point);
        for (std::size_t a = 0; a < 3; ++a) {
            if (a != c.axis) {
                // The expected axis must have the strictly largest component; the others need not
                // be zero.
                EXPECT_LT(std::fabs(d[a]), std::fabs(d[c.axis]));
            }
        }
        EXPECT_EQ(d[c.axis] > 0, c.up) << c.point[0] << " " << c.point[1] << " " << c.point[2];
    }
    // Outside: away from the box, a ray that never enters it.
    for (const Point& p : {Point{3, 1, 2}, Point{0.5, -1, 2}, Point{0.5, 1, 9}, Point{-2, -2, -2}}) {
        EXPECT_LT(leave(p, exitDirection(box, p)), 0.0);
    }
    // No other direction leaves sooner.
    std::mt19937_64 rng(4);
    for (int k = 0; k < 500; ++k) {
        Point p;
        // The range from -1 to 5 reaches past the box on every axis, so points fall both inside
        // and outside it.
        for (std::size_t a = 0; a < 3; ++a) p[a] = std::uniform_real_distribution<double>(-1, 5)(rng);
        const double chosen = leave(p, exitDirection(box, p));
        // Ties must pass, since the chosen direction may be compared with itself.
        for (const Vector& d : exitDirections) EXPECT_LE(chosen, leave(p, d));
    }
}

// On a closed mesh, every direction gives a point off the surface the same crossing parity, so
// the inside test may take whichever leaves soonest.
TEST_F(Crossings, ParityIsTheSameInEveryDirection) {
    std::vector<PolyhedralSource> closed{testing_support::torus(2.0, 0.6, 24, 12), testing_support::latLongSphere(16, 40),
                                         testing_support::subdividedCube()};
    const auto bunny = std::filesystem::path(MIRELCAST_SHARED_DATA) / "meshes/continuous-remeshing/bunny.obj";
    // A missing file only drops this mesh; the generated ones are still tested.
    if (std::filesystem::exists(bunny)) closed.push_back(testing_support::loadObj(bunny.string()));
    // Gives the reference parity for each point, against which contains and all the exit
    // directions are checked.
    const Vector skewed{0.5773502691896258, 0.6118033988749895, 0.5407058821};
    for (const PolyhedralSource& mesh : closed) {
        KDTree tree(mesh.first, mesh.second, Algorithm::LOG, TreeOptions{true});
        // An open mesh could give different parities in different directions, so nothing below
        // would hold for it.
        ASSERT_TRUE(tree.isClosed());
        const Box box = Box::boundingBox(mesh.first);
        std::mt19937_64 rng(6);
        std::vector<double> points;
        for (int k = 0; k < 300; ++k) {
            for (std::size_t a = 0; a < 3; ++a) {
                const double extent = box.maxPoint[a] - box.minPoint[a];
                // Random points practically never fall on the surface itself, where parity could
                // depend on the direction.
                points.push_back(std::uniform_real_distribution<double>(box.minPoint[a] - 0.1 * extent,
                                                                        box.maxPoint[a] + 0.1 * extent)(rng));
            }
        }
        std::vector<char> inside(points.size() / 3);
        tree.contains(points.data(), inside.size(), reinterpret_cast<bool*>(inside.data()));
        std::size_t insideCount = 0;
        for (std::size_t i = 0; i < inside.size(); ++i) {
            const Point p{points[3 * i], points[3 * i + 1], points[3 * i + 2]};
            const bool odd = tree.countCrossings(p, skewed) % 2 == 1;
            EXPECT_EQ(bool(inside[i]), odd) << "point " << i;
            // Counts may differ between directions, say 1 and 3, so only their parity is compared.
            for (const Vector& d : exitDirections) EXPECT_EQ(tree.countCrossings(p, d) % 2 == 1, odd) << "point " << i;
            insideCount += odd;
        }
        // Makes sure that odd parity was really exercised on each mesh, not only points outside.
        EXPECT_GT(insideCount, 10u);
    }
}

}  // namespace
}  // namespace kdtree
