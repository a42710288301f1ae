// First hits, any hits, hit lists and closest points on the compact form, against every-object
// references, on meshes and rays where walks go wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "query/any_hit.h"
#include "query/camera.h"
#include "query/closest_point.h"
#include "query/first_hit.h"
#include "query/hit_list.h"
#include "query/point_triangle.h"
#include "query/walk.h"
#include "named_meshes.h"
#include "quiet_log.h"
#include "test_meshes.h"
#include "tree_kinds.h"
#include "tree/kdtree.h"
#include "tree/logger.h"

namespace kdtree {
namespace {

using testing_support::Ray;

// Stands for an open upper end of a ray's t window and for the starting distance of a nearest
// search, which a finite distance then beats.
constexpr double inf = std::numeric_limits<double>::infinity();

class SurfaceQueries : public testing_support::QuietLogTest<> {};

using testing_support::NamedMesh;

std::vector<NamedMesh> meshes() { return testing_support::generatedMeshes(); }

// Joins random rays, made from the vertices alone, with degenerate ones, which need the whole
// mesh. The tree comparison and the split comparison both draw their rays here, so a ray kind
// added here reaches both.
std::vector<Ray> hostileRays(const PolyhedralSource& mesh) {
    std::vector<Ray> rays = testing_support::randomRays(mesh.first, 200, 3);
    const std::vector<Ray> degenerate = testing_support::degenerateRays(mesh, 30, 4);
    rays.insert(rays.end(), degenerate.begin(), degenerate.end());
    return rays;
}

// The walk decides which leaves a ray visits and, for first hits, which it may skip; one leaf
// holding every triangle (NOTREE) is the reference.
TEST_F(SurfaceQueries, TreesAnswerAsOneLeafHoldingEverything) {
    for (const NamedMesh& m : meshes()) {
        KDTree reference(m.mesh.first, m.mesh.second, Algorithm::NOTREE);
        const CompactTree& all = reference.compactTree();
        // This one copy of the reference's objects also serves the trees built below with other
        // algorithms. That works because they are built from the same vertices and faces, and it
        // makes the object indices of two hit lists directly comparable.
        std::vector<GeometryObject> objects(reference.geometry().first, reference.geometry().second);
        for (Algorithm a : {Algorithm::LOG, Algorithm::LOGSQUARED, Algorithm::QUADRATIC}) {
            for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
                KDTree tree(m.mesh.first, m.mesh.second, a, kind.options);
                const CompactTree& compact = tree.compactTree();
                for (const Ray& ray : hostileRays(m.mesh)) {
                    // One buffer at a time: a thread's buffers of one kind share their spill list.
                    std::vector<SurfaceHit> want, have;
                    {
                        BasicHitBuffer<SurfaceHit> buffer;
                        const SurfaceHit* hits = listHits(all, objects, ray.origin, ray.direction, buffer);
                        // The hits are copied out while the buffer still exists, so the lists can
                        // be compared after both buffers have gone out of scope.
                        want.assign(hits, hits + buffer.size());
                    }
                    {
                        BasicHitBuffer<SurfaceHit> buffer;
                        const SurfaceHit* hits = listHits(compact, objects, ray.origin, ray.direction, buffer);
                        have.assign(hits, hits + buffer.size());
                    }
                    // A fatal check, since the loop below indexes want with the length of have and
                    // would read past its end if the tree reported extra hits.
                    ASSERT_EQ(have.size(), want.size()) << m.name;
                    for (std::size_t k = 0; k < have.size(); ++k) {
                        EXPECT_EQ(have[k].object, want[k].object) << m.name;
                        // Compared for exact equality, not closeness: the order in which leaves
                        // are visited must not change a single bit of t. Together with the object
                        // check this also fixes the order of hits with equal t.
                        EXPECT_EQ(have[k].t, want[k].t) << m.name;
                    }
                    // The distinct points of the list are the described query's answer.
                    IntersectionSet points;
                    for (const SurfaceHit& hit : have) points.insert(hit.point);
                    EXPECT_EQ(points, testing_support::bruteForce(m.mesh.first, m.mesh.second, ray)) << m.name;

                    // With the window open from 0 to infinity the first hit has to be the head of
                    // the sorted list, object included. Where two triangles are hit at the same t,
                    // firstHit must therefore settle the tie the way listHits orders it.
                    const SurfaceHit first = firstHit(compact, objects, ray.origin, ray.direction, 0.0, inf);
                    EXPECT_EQ(first.object, want.empty() ? SurfaceHit::noObject : want[0].object) << m.name;
                    if (!want.empty()) {
                        EXPECT_EQ(first.t, want[0].t) << m.name;
                        // A cap below the first hit misses; a window behind it sees the later ones.
                        EXPECT_EQ(firstHit(compact, objects, ray.origin, ray.direction, 0.0, want[0].t * 0.999).object,
                                  SurfaceHit::noObject);
                        // Moves the window's start just past the first hit. The list ends with its
                        // farthest hit, so one comparison tells whether anything is left: hits at
                        // 2 and 5 give later = 2.0002 and 5 qualifies, while a single hit at 2
                        // leaves nothing.
                        const double later = want[0].t * 1.0001;
                        EXPECT_EQ(anyHit(compact, objects, ray.origin, ray.direction, later, inf), want.back().t >= later)
                            << m.name;
                        // The window's upper end is inclusive: ending it exactly on the first hit
                        // still counts, and ending it at 0.999 of that t does not. The scaling
                        // needs t above zero, as a hit at t = 0 would leave the cap where it was.
                        EXPECT_TRUE(anyHit(compact, objects, ray.origin, ray.direction, 0, want[0].t));
                        EXPECT_FALSE(anyHit(compact, objects, ray.origin, ray.direction, 0, want[0].t * 0.999));
                    } else {
                        EXPECT_FALSE(anyHit(compact, objects, ray.origin, ray.direction, 0, inf));
                    }
                }
            }
        }
    }
}

// The loose decision of the near-first walks must enter every child the exact one enters, at
// every node and for every ray, the hostile ones included.
TEST_F(SurfaceQueries, LooseDecisionsEnterEveryChildTheExactOnesEnterAndSettleSingleSidesExactly) {
    // Reduces a choice to which children it enters, as a pair of lesser and greater. The Behind
    // and Ahead values differ in more than the side, but count the same here; a value not listed
    // enters neither child.
    const auto children = [](ChildChoice c) {
        const bool lesser = c == ChildChoice::Both || c == ChildChoice::BehindLesser || c == ChildChoice::AheadLesser;
        const bool greater = c == ChildChoice::Both || c == ChildChoice::BehindGreater || c == ChildChoice::AheadGreater;
        return std::pair{lesser, greater};
    };
    std::vector<NamedMesh> deeper = meshes();
    // A finer mesh than the generated ones, added so that the comparison also covers a tree with
    // many more splits.
    deeper.push_back({"fine torus", testing_support::torus(2.0, 0.6, 96, 48)});
    for (const NamedMesh& m : deeper) {
        KDTree tree(m.mesh.first, m.mesh.second, Algorithm::LOG, testing_support::deepTight);
        const CompactTree& compact = tree.compactTree();
        // Every split node with its cell.
        std::vector<std::pair<std::uint32_t, Box>> splits;
        // An explicit stack of node index and cell, starting at node 0 with the root cell. Cells
        // are worked out on the way down by cutting the parent's cell at its split plane.
        std::vector<std::pair<std::uint32_t, Box>> pending{{0, compact.rootCell}};
        while (!pending.empty()) {
            // Taken by value, because pop_back destroys the element on the next line and a
            // reference would dangle.
            const auto [index, cell] = pending.back();
            pending.pop_back();
            const CompactNode& node = compact.nodes[index];
            if (node.isLeaf()) continue;
            splits.push_back({index, cell});
            const auto [lesser, greater] = cell.splitBox(Plane(node.split, static_cast<Direction>(node.axis())));
            // The lesser child is stored directly after its parent, the greater one at the index
            // the parent holds: node 4 with index 9 has its children at 5 and 9. A child flagged
            // empty must not be followed.
            if (!(node.flags & CompactNode::emptyLesser)) pending.push_back({index + 1, lesser});
            if (!(node.flags & CompactNode::emptyGreater)) pending.push_back({node.index, greater});
        }
        // Counts the comparisons in which the exact decision entered some child. Without it the
        // test could pass on rays that miss everything, where the implication below holds
        // trivially.
        std::size_t compared = 0;
        for (const Ray& ray : hostileRays(m.mesh)) {
            // A zero direction component becomes an infinity here, with the sign of the zero. Such
            // rays run parallel to split planes, and the three decisions receive the same values
            // for them.
            const Vector inverse{1 / ray.direction[0], 1 / ray.direction[1], 1 / ray.direction[2]};
            // One margin per ray, taken from the root cell and used for the smaller cells below it
            // as well.
            const double margin = cellMargin(compact.rootCell, ray.origin);
            // Pairs the ray with every collected split, not just those a walk would reach, so
            // decisions on cells the ray misses are compared too.
            for (const auto& [index, cell] : splits) {
                const Plane plane(compact.nodes[index].split, static_cast<Direction>(compact.nodes[index].axis()));
                const CellInterval interval = cellInterval(cellSlabs(cell, ray.origin, ray.direction, inverse, margin));
                const auto exact = children(decideSplit(interval, plane, ray.origin, ray.direction, inverse, margin).choice);
                const auto loose =
                    children(decideSplitLoosely(interval, plane, ray.origin, ray.direction, inverse, margin).choice);
                // One direction only: the loose decision may enter a child too many, which costs
                // time, but never one too few, which could lose a hit. Exact lesser with loose
                // both passes; exact both with loose lesser fails.
                ASSERT_TRUE((!exact.first || loose.first) && (!exact.second || loose.second)) << m.name;
                // Where the loose decision settles the sides, they are the exact ones.
                if (marginSettlesSides(margin)) {
                    // Here the two sides must be equal, so a superfluous child fails as well. This
                    // is demanded only for margins that marginSettlesSides accepts.
                    ASSERT_EQ(children(decideSplitSides(interval, plane, ray.origin, ray.direction, inverse, margin).choice),
                              exact)
                        << m.name;
                }
                compared += exact.first || exact.second;
            }
        }
        EXPECT_GT(compared, 0u);
    }
}

// The reference for closest points: a plain scan over the faces with no tree involved. Squared
// distances are compared and the root is taken once at the end. The strict comparison keeps the
// lowest face index on a tie, and a mesh without faces leaves the distance infinite.
SurfacePoint nearestByEveryTriangle(const PolyhedralSource& mesh, const Point& p) {
    SurfacePoint best;
    double bestSquared = inf;
    for (std::size_t f = 0; f < mesh.second.size(); ++f) {
        const auto& face = mesh.second[f];
        const TrianglePoint q = closestPointOnTriangle(p, mesh.first[face[0]], mesh.first[face[1]], mesh.first[face[2]]);
        if (q.distanceSquared < bestSquared) {
            bestSquared = q.distanceSquared;
            best.object = static_cast<std::uint32_t>(f);
            best.point = q.point;
        }
    }
    best.distance = std::sqrt(bestSquared);
    return best;
}

TEST_F(SurfaceQueries, ClosestPointsAreTheNearestOfAllTriangles) {
    for (const NamedMesh& m : meshes()) {
        const Box box = Box::boundingBox(m.mesh.first);
        // Seeded anew for each mesh, so the points drawn for one mesh do not depend on which
        // meshes came before it.
        std::mt19937_64 rng(9);
        std::vector<Point> points;
        for (int k = 0; k < 300; ++k) {
            Point p;
            for (int i = 0; i < 3; ++i) {
                const double extent = box.maxPoint[i] - box.minPoint[i];
                // Reaches one full extent beyond the box on both sides, so that queries fall
                // inside and well outside: a box from 0 to 2 gives coordinates from -2 to 4.
                p[i] = std::uniform_real_distribution<double>(box.minPoint[i] - extent, box.maxPoint[i] + extent)(rng);
            }
            points.push_back(p);
        }
        // On vertices and on the box's faces, where cells meet.
        for (std::size_t k = 0; k < m.mesh.first.size(); k += 7) points.push_back(m.mesh.first[k]);
        for (Algorithm a : {Algorithm::LOG, Algorithm::QUADRATIC}) {
            for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
                KDTree tree(m.mesh.first, m.mesh.second, a, kind.options);
                std::vector<GeometryObject> objects(tree.geometry().first, tree.geometry().second);
                for (const Point& p : points) {
                    const SurfacePoint want = nearestByEveryTriangle(m.mesh, p);
                    const SurfacePoint got = closestPoint(tree.compactTree(), objects, p);
                    // Distance and point must match exactly, but the object is left out: triangles
                    // that share the nearest edge or vertex are equally near, and either is a
                    // right answer.
                    EXPECT_EQ(got.distance, want.distance) << m.name;
                    EXPECT_EQ(got.point, want.point) << m.name;
                }
            }
        }
    }
}

// A point nearer a face than the rounding of the coordinates (a find of fuzz_tree_answers): the
// nearest point computed on face 25 comes out 7.8e-17 away though the face and its box lie 1e-16
// away, beyond the best distance found before it, 9.5e-17 (face 18). The walks leave room for
// the rounding of the coordinates, not only for that of the distance, and find face 25 too.
TEST(ClosestPoints, NearerThanTheRoundingOfTheCoordinates) {
    // Many faces repeat a corner index or join coinciding vertices, so they have no area. Vertex
    // and face order matter, because the face numbers 18 and 25 are positions in the second list.
    const PolyhedralSource mesh{
        {
            {-1, -0.75, -1}, {-1, -1, -0.75}, {-1, -1, -1}, {-1, -1, -0.75}, {-1, -1, -1},
            {0.33333333333333331, -1, -1}, {-1, -0.75, -1}, {-1, -1, 0.5}, {1e-300, 1e-300, 1e-300},
            {1e-300, 1e-300, 1e-300}, {1e-300, 1e-300, 1e-300}, {1e-300, 1e-300, 0}, {-1, -1, -1},
            {1e-300, -1, 1e-300}, {1e-300, 1e-300, 1e-300}, {1e-300, 1e-300, 1e-300},
            {1e-300, 1e-300, 0.33333333333333331}, {1e-300, 1e-300, 1e-300}, {1e-300, 1e-300, 1e-300},
            {1e-300, 1e-300, 1e-300}, {1e-300, 1e-300, 1e-300}, {1e-300, 1e-300, -1}, {0.75, -1, 0.25}},
        {
            {3, 8, 15}, {7, 16, 9}, {12, 21, 16}, {15, 22, 12}, {2, 11, 2}, {20, 14, 22}, {3, 6, 14}, {20, 21, 22},
            {7, 6, 3}, {0, 0, 0}, {0, 9, 22}, {17, 17, 17}, {16, 16, 8}, {13, 17, 18}, {1, 3, 11}, {14, 5, 14},
            {6, 7, 16}, {21, 7, 17}, {9, 16, 5}, {5, 6, 17}, {11, 4, 0}, {0, 0, 15}, {17, 11, 11}, {11, 11, 14},
            {5, 14, 6}, {7, 16, 21}, {7, 17, 5}, {16, 6, 20}, {9, 17, 19}, {8, 3, 8}, {20, 6, 20}, {5, 12, 10},
            {6, 19, 20}, {13, 10, 20}, {2, 6, 18}, {3, 17, 1}, {21, 14, 20}, {3, 15, 13}}};
    // Face 25 has corners 7, 16 and 21, whose largest x is 1e-300. With the query at x = 1e-16,
    // the face and its box therefore lie 1e-16 away along x.
    const Point query{1e-16, 0, 1e-16};
    const SurfacePoint want = nearestByEveryTriangle(mesh, query);
    // Makes sure the plain scan still picks face 25 under this build's arithmetic. If it did not,
    // the comparisons below would no longer exercise the rounding case.
    ASSERT_EQ(want.object, 25u);
    for (Algorithm a : {Algorithm::LOG, Algorithm::LOGSQUARED, Algorithm::QUADRATIC}) {
        for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
            KDTree tree(mesh.first, mesh.second, a, kind.options);
            std::vector<GeometryObject> objects(tree.geometry().first, tree.geometry().second);
            const SurfacePoint walked = closestPoint(tree.compactTree(), objects, query);
            EXPECT_EQ(walked.object, want.object) << static_cast<int>(a) << kind.suffix;
            EXPECT_EQ(walked.distance, want.distance) << static_cast<int>(a) << kind.suffix;
            // The batch entry point takes raw coordinates, a count and an output array. Run with a
            // single query, it has to agree with the walk called directly.
            SurfacePoint batch;
            tree.closestPoints(query.data(), 1, &batch);
            EXPECT_EQ(batch.object, want.object) << static_cast<int>(a) << kind.suffix;
            EXPECT_EQ(batch.distance, want.distance) << static_cast<int>(a) << kind.suffix;
        }
    }
}

// A query with its expected answer. The region is a label printed when a check fails.
struct RegionCase {
    const char* region;
    Point query;
    // Weights of the second and third corner: the nearest point is a + u(b - a) + v(d - a), and
    // the first corner has weight 1 - u - v.
    double u, v;
};

class TriangleRegions : public testing::TestWithParam<RegionCase> {};

// The triangle (0,0,0), (2,0,0), (0,2,0): every Voronoi region of corners, edges and face.
TEST_P(TriangleRegions, NearestPointLiesInItsRegion) {
    const RegionCase& c = GetParam();
    const Point a{0, 0, 0}, b{2, 0, 0}, d{0, 2, 0};
    const TrianglePoint q = closestPointOnTriangle(c.query, a, b, d);
    EXPECT_DOUBLE_EQ(q.u, c.u) << c.region;
    EXPECT_DOUBLE_EQ(q.v, c.v) << c.region;
    // Holds because the first corner is the origin and the other two lie 2 along x and y. For
    // "edge 12", u = v = 0.5 gives (1, 1, 0), and the query (2, 2, 1) is then at squared distance
    // 1 + 1 + 1 = 3.
    const Point expected{2 * c.u, 2 * c.v, 0};
    double squared = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(q.point[i], expected[i]) << c.region;
        squared += (c.query[i] - expected[i]) * (c.query[i] - expected[i]);
    }
    EXPECT_DOUBLE_EQ(q.distanceSquared, squared) << c.region;
}

// The queries lie above, below and in the triangle's plane, so the height must affect the distance
// but not u and v. For "face", (0.5, 0.5, -4) projects onto (0.5, 0.5, 0), which is u = v = 0.25.
INSTANTIATE_TEST_SUITE_P(
    Ericson, TriangleRegions,
    testing::Values(RegionCase{"corner 0", {-1, -1, 3}, 0, 0}, RegionCase{"corner 1", {3, -1, 0}, 1, 0},
                    RegionCase{"corner 2", {-1, 3, -2}, 0, 1}, RegionCase{"edge 01", {1, -1, 1}, 0.5, 0},
                    RegionCase{"edge 02", {-1, 0.5, 0}, 0, 0.25}, RegionCase{"edge 12", {2, 2, 1}, 0.5, 0.5},
                    RegionCase{"face", {0.5, 0.5, -4}, 0.25, 0.25}));

TEST(TriangleWithoutArea, NearestPointIsOnItsEdges) {
    // Three corners on a line, and a triangle whose corners coincide.
    const TrianglePoint onLine = closestPointOnTriangle({1.5, 1, 0}, {0, 0, 0}, {1, 0, 0}, {3, 0, 0});
    // The corners span x from 0 to 3, so the nearest point is (1.5, 0, 0), straight below the
    // query. The weights are not checked, as several describe that point: u = 0, v = 0.5 and u =
    // 0.75, v = 0.25 both give 1.5.
    EXPECT_DOUBLE_EQ(onLine.distanceSquared, 1.0);
    EXPECT_DOUBLE_EQ(onLine.point[0], 1.5);
    const TrianglePoint collapsed = closestPointOnTriangle({0, 3, 4}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0});
    EXPECT_DOUBLE_EQ(collapsed.distanceSquared, 25.0);
    // With the corners on one point, edge lengths and area are zero, and dividing by them would
    // give 0/0. The distance alone, 9 + 16 = 25, would not reveal a NaN in the weights.
    EXPECT_FALSE(std::isnan(collapsed.u) || std::isnan(collapsed.v));
}

TEST(PinholeCamera, RejectsWhatMakesNoImage) {
    const PinholeCamera good{60, {0, 0, 0}, {0, 0, 5}, {0, 1, 0}, 4, 3};
    EXPECT_NO_THROW(validateCamera(good));
    // Each copy is spoiled in one respect only, so its rejection can be put down to that. The
    // check above that the unspoiled camera passes is what gives these rejections meaning.
    std::vector<PinholeCamera> bad(7, good);
    bad[0].fovDegrees = 0;
    // The field of view is an open range: 0 degrees sees nothing, and at 180 the tangent of the
    // half angle has no finite value.
    bad[1].fovDegrees = 180;
    bad[2].width = 0;
    // Leaves no viewing direction.
    bad[3].eye = bad[3].center;
    // Parallel to the line from eye to center, which runs along z, so their cross product is zero
    // and the image has no sideways axis.
    bad[4].up = {0, 0, -3};
    bad[5].center[1] = std::numeric_limits<double>::quiet_NaN();
    // 3 x width x height beyond a size_t: the rays' arrays would be sized by its wrapped value.
    bad[6].width = bad[6].height = std::size_t{1} << 32;
    for (const PinholeCamera& camera : bad) EXPECT_THROW(validateCamera(camera), std::invalid_argument);
}

TEST(MatrixCamera, RejectsWhatMakesNoImage) {
    // A quarter turn about z and a translation.
    const MatrixCamera good{{{500, 0, 32}, {0, 480, 24}, {0, 0, 1}},
                            {{0, -1, 0, 1}, {1, 0, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}},
                            64,
                            48};
    EXPECT_NO_THROW(validateCamera(good));
    std::vector<MatrixCamera> bad(9, good);
    bad[0].height = 0;
    bad[1].intrinsic[0][2] = std::numeric_limits<double>::infinity();
    // The last row of the intrinsic matrix must be 0, 0, 1; a small entry there is refused, not
    // ignored.
    bad[2].intrinsic[2][0] = 1e-3;
    bad[3].intrinsic[1][1] = -480;
    // Likewise the last row of the extrinsic matrix has to stay 0, 0, 0, 1.
    bad[4].extrinsic[3][2] = 0.5;
    // The first row's length changes by only about 5e-7, but its product with the second row
    // becomes 1e-3, so the two are no longer perpendicular.
    bad[5].extrinsic[0][0] = 1e-3;  // no longer orthonormal
    // The rows stay orthonormal and only the determinant turns from 1 to -1, so a test of lengths
    // and angles alone would let this through.
    bad[6].extrinsic[2][2] = -1;    // a reflection
    bad[7].extrinsic[1][3] = std::numeric_limits<double>::quiet_NaN();
    // Half the largest size_t fits by itself; multiplied by the height of 48 it does not.
    bad[8].width = std::numeric_limits<std::size_t>::max() / 2;
    for (const MatrixCamera& camera : bad) EXPECT_THROW(validateCamera(camera), std::invalid_argument);
    // Within single precision's rounding of a rotation, still one.
    MatrixCamera rounded = good;
    // Floats just inside -1 are about 6e-8 apart, and 3e-8 is slightly over half of that, so the
    // cast gives about -1 + 6e-8 instead of falling back to -1. A smaller offset such as 2e-8
    // would round to -1 and test the unchanged camera again.
    rounded.extrinsic[0][1] = static_cast<double>(static_cast<float>(-1 + 3e-8));
    EXPECT_NO_THROW(validateCamera(rounded));
}

}  // namespace
}  // namespace kdtree
