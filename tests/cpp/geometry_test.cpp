// Planes, boxes, geometry objects and the ray tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

#include "geometry/box.h"
#include "geometry/geometry_object.h"
#include "geometry/plane.h"

namespace kdtree {
namespace {

// Inverse rays in these tables hold 1 / direction for each axis, so inf or -inf stands for a zero
// component and carries that zero's sign.
constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

TEST(Plane, NormalIsExactAndFlippedZerosStayPositive) {
    EXPECT_EQ(Plane(2.0, Direction::X).normal(), (Vector{1, 0, 0}));
    const Vector flipped = Plane(0.0, Direction::Y).normal(true);
    EXPECT_EQ(flipped, (Vector{0, -1, 0}));
    // Negating a zero component would give -0.0, which the comparison above accepts because -0.0
    // == 0.0; only the sign bit tells them apart.
    EXPECT_FALSE(std::signbit(flipped[0]));
    EXPECT_FALSE(std::signbit(flipped[2]));
    EXPECT_EQ(Plane(0.0, Direction::Z).normal(true), (Vector{0, 0, -1}));
}

TEST(Plane, UnknownOrientationIsRefusedWithoutTouchingMemory) {
    // The cast makes a value that names no axis. Used as an index it would reach past a point's
    // three coordinates, so each call below has to throw before using it.
    Plane bad(1.0, static_cast<Direction>(7));
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // three have different closure types and the braced list has no common type to deduce.
    for (auto call : {+[](const Plane& p) { p.normal(); }, +[](const Plane& p) { p.originPoint(); },
                      +[](const Plane& p) { p.rayPlaneIntersection({0, 0, 0}, {1, 1, 1}); }}) {
        try {
            call(bad);
            FAIL() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& e) {
            // All three calls share this one text, including the two that do not ask for a normal.
            EXPECT_STREQ(e.what(), "Unknown Direction enum value used during normal fetching.");
        }
    }
}

TEST(Plane, OriginPointAndThroughPointConstruction) {
    EXPECT_EQ(Plane(3.0, Direction::Z).originPoint(), (Point{0, 0, 3}));
    // Only the coordinate on the chosen axis is kept: of (1, 2, 3) with Y, that is 2.
    const Plane through(Point{1, 2, 3}, Direction::Y);
    EXPECT_EQ(through.axisCoordinate, 2.0);
    EXPECT_EQ(through.orientation, Direction::Y);
    const Plane byDefault;
    EXPECT_EQ(byDefault.axisCoordinate, 0.0);
    EXPECT_EQ(byDefault.orientation, Direction::X);
}

// One ray against one plane; expected is the ray parameter t at which they meet, negative when the
// plane lies behind the origin.
struct RayPlaneCase {
    const char* name;
    Plane plane;
    Point origin;
    Vector inverseRay;
    double expected;
};

class RayPlane : public testing::TestWithParam<RayPlaneCase> {};

TEST_P(RayPlane, Parameter) {
    const RayPlaneCase& c = GetParam();
    // The exact comparison also rules out NaN, which equals nothing, so a parallel ray has to give
    // 0 or a signed infinity as the table says.
    EXPECT_EQ(c.plane.rayPlaneIntersection(c.origin, c.inverseRay), c.expected);
}

// The values follow t = (plane - origin) * inverse. "ahead" is (1 - 0) * 0.5 = 0.5,
// "parallel_below" is (6 - 5) * inf = inf, and "parallel_above" is (4 - 5) * inf = -inf. An origin
// in the plane would give 0 * inf = NaN, and there the answer must be 0 for either sign of the
// infinity.
INSTANTIATE_TEST_SUITE_P(
    Table, RayPlane,
    testing::Values(RayPlaneCase{"ahead", Plane(1.0, Direction::X), {0, 5, 5}, {0.5, inf, inf}, 0.5},
                    RayPlaneCase{"behind", Plane(-1.0, Direction::X), {0, 5, 5}, {0.5, inf, inf}, -0.5},
                    RayPlaneCase{"in_plane_parallel", Plane(5.0, Direction::Y), {0, 5, 5}, {0.5, inf, inf}, 0.0},
                    RayPlaneCase{"in_plane_parallel_negative", Plane(5.0, Direction::Y), {0, 5, 5}, {1, -inf, 1}, 0.0},
                    RayPlaneCase{"parallel_below", Plane(6.0, Direction::Y), {0, 5, 5}, {0.5, inf, inf}, inf},
                    RayPlaneCase{"parallel_below_negative", Plane(6.0, Direction::Y), {0, 5, 5}, {1, -inf, 1}, -inf},
                    RayPlaneCase{"parallel_above", Plane(4.0, Direction::Z), {0, 5, 5}, {1, 1, inf}, -inf}),
    [](const auto& info) { return std::string(info.param.name); });

struct PlaneEqualityCase {
    Plane a;
    Plane b;
    bool equal;
};

class PlaneEquality : public testing::TestWithParam<PlaneEqualityCase> {};

TEST_P(PlaneEquality, AbsoluteToleranceAndAxis) {
    const auto& c = GetParam();
    // Both orders are checked, since a tolerance written for one side only could make equality
    // depend on which plane comes first.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
}

// Next to 1, 5e-16 rounds to two steps of a double, about 4.4e-16, and still counts as equal,
// while a gap of 1e-15 does not. Planes at the same coordinate on different axes differ, and a NaN
// plane is unequal even to its own copy.
INSTANTIATE_TEST_SUITE_P(Table, PlaneEquality,
                         testing::Values(PlaneEqualityCase{Plane(1.0, Direction::X), Plane(1.0 + 5e-16, Direction::X), true},
                                         PlaneEqualityCase{Plane(0.0, Direction::X), Plane(1e-15, Direction::X), false},
                                         PlaneEqualityCase{Plane(1.0, Direction::X), Plane(1.0, Direction::Y), false},
                                         PlaneEqualityCase{Plane(nan, Direction::Z), Plane(nan, Direction::Z), false},
                                         PlaneEqualityCase{Plane(), Plane(), true}));

TEST(Plane, TextForm) {
    // The stream keeps its default precision of six significant digits, so -1234567 comes out as
    // -1.23457e+06; the text is not a lossless form of the plane.
    const auto text = [](const Plane& p) {
        std::ostringstream os;
        os << p;
        return os.str();
    };
    EXPECT_EQ(text(Plane()), "(0, X)");
    EXPECT_EQ(text(Plane(2.5, Direction::Y)), "(2.5, Y)");
    EXPECT_EQ(text(Plane(-1234567.0, Direction::Z)), "(-1.23457e+06, Z)");
    // Printing an unknown axis leaves its letter out instead of throwing as normal() does, so such
    // a plane can still appear in a message.
    EXPECT_EQ(text(Plane(1.0, static_cast<Direction>(9))), "(1, )");
}

// The interval of t in which the line is inside the box. A miss shows as tNear > tFar, and a box
// behind the origin as two negative values, so callers have to check both.
struct SlabCase {
    const char* name;
    Point origin;
    Vector inverseRay;
    double tNear;
    double tFar;
};

class Slab : public testing::TestWithParam<SlabCase> {};

TEST_P(Slab, UnitBox) {
    const auto& c = GetParam();
    const Box box({0, 0, 0}, {1, 1, 1});
    const auto [tNear, tFar] = box.rayBoxIntersection(c.origin, c.inverseRay);
    EXPECT_EQ(tNear, c.tNear);
    EXPECT_EQ(tFar, c.tFar);
}

// In "through" the x slab gives (0 + 1) * 1 = 1 and (1 + 1) * 1 = 2, while y and z give -inf to
// inf and do not narrow it. In "beside_is_inverted" both y faces lie below the origin, so (0 - 2)
// * inf and (1 - 2) * inf are both -inf, and tFar drops to -inf.
INSTANTIATE_TEST_SUITE_P(
    Table, Slab,
    testing::Values(SlabCase{"through", {-1, 0.5, 0.5}, {1, inf, inf}, 1, 2},
                    SlabCase{"beside_is_inverted", {-1, 2, 0.5}, {1, inf, inf}, 1, -inf},
                    SlabCase{"from_inside", {0.5, 0.5, 0.5}, {1, inf, inf}, -0.5, 0.5},
                    SlabCase{"behind", {2, 0.5, 0.5}, {1, inf, inf}, -2, -1},
                    // On a face with a zero component: +0 and -0 swap the roles of the faces.
                    SlabCase{"on_min_face_plus_zero", {0.5, 0, 0.5}, {1, inf, inf}, 0, 0.5},
                    SlabCase{"on_max_face_plus_zero", {0.5, 1, 0.5}, {1, inf, inf}, -0.5, 0},
                    SlabCase{"on_min_face_minus_zero", {0.5, 0, 0.5}, {1, -inf, inf}, -0.5, 0},
                    SlabCase{"on_max_face_minus_zero", {0.5, 1, 0.5}, {1, -inf, inf}, 0, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Box, SurfaceArea) {
    EXPECT_EQ(Box({0, 0, 0}, {1, 2, 3}).surfaceArea(), 22);
    // With the corners swapped all three extents are negative, but the area sums products of two
    // extents, so the signs cancel: 2 * (2 + 6 + 3) = 22.
    EXPECT_EQ(Box({1, 2, 3}, {0, 0, 0}).surfaceArea(), 22);
    // A flat box still counts both of its sides: 2 * (2 * 3) = 12.
    EXPECT_EQ(Box({0, 0, 0}, {2, 3, 0}).surfaceArea(), 12);
}

TEST(Box, SplitKeepsOrderAndIgnoresPlanePosition) {
    const auto [lesser, greater] = Box({0, 0, 0}, {2, 2, 2}).splitBox(Plane(0.5, Direction::Y));
    EXPECT_EQ(lesser.minPoint, (Point{0, 0, 0}));
    EXPECT_EQ(lesser.maxPoint, (Point{2, 0.5, 2}));
    EXPECT_EQ(greater.minPoint, (Point{0, 0.5, 0}));
    EXPECT_EQ(greater.maxPoint, (Point{2, 2, 2}));
    // The plane is not clamped to the box. At x = 5 the lesser half grows past the box's own
    // maximum of 2 and the greater half runs from 5 down to 2, so a caller must keep the plane
    // inside if it needs valid halves.
    const auto [outsideLesser, outsideGreater] = Box({0, 0, 0}, {2, 2, 2}).splitBox(Plane(5, Direction::X));
    EXPECT_EQ(outsideLesser.maxPoint[0], 5);
    EXPECT_EQ(outsideGreater.minPoint[0], 5);  // inverted on that side
}

// The lists are compared as vectors, so the starting vertex and the direction of the result are
// pinned along with its points.
struct ClipCase {
    const char* name;
    std::vector<Point> input;
    std::vector<Point> expected;
};

class Clip : public testing::TestWithParam<ClipCase> {};

TEST_P(Clip, UnitBox) {
    const auto& c = GetParam();
    EXPECT_EQ(Box({0, 0, 0}, {1, 1, 1}).clipToVoxel(c.input), c.expected);
}

// In "crossing_triangle" the edge from (1.5, 0.5) to (0.5, 0.9) meets x = 1 halfway, at y = 0.7.
// Polygons wholly inside come back as if turned by one vertex for each of the six faces: 6 mod 3 =
// 0 leaves a triangle as it was, 6 mod 4 = 2 moves a quad on by two. A segment is taken as a
// closed polygon of two edges, out and back, so its crossing comes twice.
INSTANTIATE_TEST_SUITE_P(
    Table, Clip,
    testing::Values(
        ClipCase{"crossing_triangle",
                 {{0.5, 0.5, 0.5}, {1.5, 0.5, 0.5}, {0.5, 0.9, 0.5}},
                 {{1, 0.7, 0.5}, {0.5, 0.9, 0.5}, {0.5, 0.5, 0.5}, {1, 0.5, 0.5}}},
        ClipCase{"empty", {}, {}},
        ClipCase{"point_inside", {{0.2, 0.3, 0.4}}, {{0.2, 0.3, 0.4}}},
        ClipCase{"triangle_inside_keeps_order",
                 {{0.1, 0.1, 0.1}, {0.9, 0.1, 0.1}, {0.1, 0.9, 0.1}},
                 {{0.1, 0.1, 0.1}, {0.9, 0.1, 0.1}, {0.1, 0.9, 0.1}}},
        ClipCase{"quad_inside_rotates_by_two",
                 {{0.1, 0.1, 0.5}, {0.9, 0.1, 0.5}, {0.9, 0.9, 0.5}, {0.1, 0.9, 0.5}},
                 {{0.9, 0.9, 0.5}, {0.1, 0.9, 0.5}, {0.1, 0.1, 0.5}, {0.9, 0.1, 0.5}}},
        ClipCase{"segment_crossing_one_face_repeats_the_crossing",
                 {{0.5, 0.5, 0.5}, {1.5, 0.5, 0.5}},
                 {{0.5, 0.5, 0.5}, {1, 0.5, 0.5}, {1, 0.5, 0.5}}},
        ClipCase{"triangle_outside", {{2, 2, 2}, {3, 2, 2}, {2, 3, 2}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A lone point outside is an error, unlike a triangle outside, which gives an empty list. A NaN
// coordinate counts as outside too.
TEST(Box, ClipOfASinglePointOutsideFails) {
    const Box box({0, 0, 0}, {1, 1, 1});
    for (const Point& p : {Point{2, 0.5, 0.5}, Point{nan, 0.5, 0.5}}) {
        try {
            box.clipToVoxel({p});
            FAIL() << "expected std::runtime_error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Algorithmic Error! Single Point outside the voxel passed to Box::clipToVoxel");
        }
    }
}

// A crossing point lies on its edge: where the edge's ends share a coordinate (a triangle lying
// in a face of the box), interpolating between them can round an ulp past it, and the step
// against that face then cut away the part of the polygon beyond the crossing (here all but the
// edge at x = 0.75, so the triangle's part at x up to 0.96 went missing from the cell).
TEST(Box, ClipKeepsTheCoordinateAnEdgeKeeps) {
    const Box cell({0.75, -1, -0.25}, {1, 0.46428571428571425, 0.75});
    const std::vector<Point> clipped = cell.clipToVoxel({{0.75, 0.75, 0.75}, {0.75, -1, 0.75}, {1, 0.75, 0.75}});
    // The cut at the cell's upper y removes both corners at y = 0.75. What is left is the corner
    // at y = -1 and one crossing on each of the two edges that leave it.
    ASSERT_EQ(clipped.size(), 3u);
    // The comparison is exact because z = 0.75 is the cell's own upper face: a crossing one ulp
    // above it would count as outside in the step against that face.
    for (const Point& p : clipped) EXPECT_EQ(p[2], 0.75);
    // The slanted edge runs from x = 0.75 at y = -1 to x = 1 at y = 0.75, and is cut at the
    // fraction (0.4643 + 1) / 1.75, about 0.837, which gives x of about 0.959.
    EXPECT_NEAR(Box::boundingBox(clipped).maxPoint[0], 0.75 + 0.25 * (0.46428571428571425 + 1) / 1.75, 1e-15);
}

// The bounds of the clipped polygon hold the triangle's part inside the box: triangles and
// boxes on a lattice of quarters (so corners share coordinates and lie in faces of the boxes),
// triangles lying in a plane of the lattice, flat boxes, and boxes cut at a third (where the
// crossings round). Each triangle is sampled at barycentric sixteenths, which are exact there;
// a sample counts where the part around it has an area (a segment's length in a flat box):
// along each axis it lies strictly inside the box, or the box or the triangle is flat there.
// A part the box only touches may round away.
TEST(Box, ClippedBoundsHoldTheTrianglesPartInside) {
    // The standard fixes this generator's raw output, and braced lists are evaluated left to
    // right, so the same trials run on every platform. A standard distribution would not promise
    // that.
    std::mt19937 rng(17);
    // Nine values from -1 to 1 in steps of 0.25, few enough that shared coordinates are common.
    const auto lattice = [&rng] { return static_cast<double>(rng() % 9) * 0.25 - 1; };
    int checked = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        std::vector<Point> triangle(3);
        for (Point& v : triangle) v = {lattice(), lattice(), lattice()};
        // Every second triangle is pressed into a plane across one axis, the case in which it can
        // lie in a face of the box.
        if (trial % 2 == 0) {
            const std::size_t a = rng() % 3;
            for (Point& v : triangle) v[a] = triangle[0][a];
        }
        Point low{lattice(), lattice(), lattice()}, high{lattice(), lattice(), lattice()};
        for (std::size_t a = 0; a < 3; ++a) {
            if (low[a] > high[a]) std::swap(low[a], high[a]);
        }
        // This comes after the sorting, so a side shorter than a third ends with high below low.
        // Such an inverted box holds no sample and the trial checks nothing, unless the next step
        // flattens the same axis.
        if (trial % 3 == 0) high[rng() % 3] -= 1.0 / 3;
        if (trial % 5 == 0) {
            const std::size_t a = rng() % 3;
            high[a] = low[a];
        }
        const Box box(low, high);
        const Box bounds = Box::boundingBox(box.clipToVoxel(triangle));
        for (int i = 0; i <= 16; ++i) {
            // The bound i + j <= 16 keeps the third weight from going negative, so the samples
            // stay on the triangle: 153 of them for each one.
            for (int j = 0; i + j <= 16; ++j) {
                Point p;
                bool counts = true;
                for (std::size_t a = 0; a < 3; ++a) {
                    p[a] = triangle[0][a] + (triangle[1][a] - triangle[0][a]) * (i / 16.0) +
                           (triangle[2][a] - triangle[0][a]) * (j / 16.0);
                    const bool flat = low[a] == high[a] || (triangle[0][a] == triangle[1][a] && triangle[1][a] == triangle[2][a]);
                    // On a flat axis the strict test could never pass for a flat box, and would
                    // drop a triangle lying in a face, so there the limits themselves are allowed.
                    counts = counts && (flat ? p[a] >= low[a] && p[a] <= high[a] : p[a] > low[a] && p[a] < high[a]);
                }
                if (!counts) continue;
                ++checked;
                for (std::size_t a = 0; a < 3; ++a) {
                    // The slack covers the rounding of crossings on the faces cut at a third; the
                    // samples themselves carry no error.
                    ASSERT_GE(p[a], bounds.minPoint[a] - 1e-12) << "trial " << trial << " axis " << a;
                    ASSERT_LE(p[a], bounds.maxPoint[a] + 1e-12) << "trial " << trial << " axis " << a;
                }
            }
        }
    }
    // Guards against a pass without content: if the filter above rejected nearly every sample, the
    // loop would assert next to nothing.
    EXPECT_GT(checked, 50000);
}

TEST(Box, ClipTreatsInfiniteVerticesLikeTheGeneralCase) {
    // Against an infinite face the distance of an infinite vertex is NaN: outside.
    const Box unbounded({0, 0, 0}, {inf, 1, 1});
    EXPECT_THROW(unbounded.clipToVoxel({{inf, 0.5, 0.5}}), std::runtime_error);
}

TEST(Box, BoundingBox) {
    // No points give a box of zero size at the origin, not an inverted or infinite one, so the
    // result alone does not tell an empty list from a single point at the origin.
    EXPECT_EQ(Box::boundingBox({}).minPoint, (Point{0, 0, 0}));
    EXPECT_EQ(Box::boundingBox({}).maxPoint, (Point{0, 0, 0}));
    const Box single = Box::boundingBox({{1, 2, 3}});
    EXPECT_EQ(single.minPoint, (Point{1, 2, 3}));
    EXPECT_EQ(single.maxPoint, (Point{1, 2, 3}));
    const Box box = Box::boundingBox({{1, 5, -1}, {-2, 0, 4}, {0, 7, 0}});
    EXPECT_EQ(box.minPoint, (Point{-2, 0, -1}));
    EXPECT_EQ(box.maxPoint, (Point{1, 7, 4}));
}

TEST(Box, BoundingBoxIgnoresNaNCoordinatesEvenInTheFirstPoint) {
    // Bounds seeded directly from the first point would keep its NaN, since no comparison with NaN
    // holds. Here x takes 0 and 2 from the other points, and z ends at 1 because the last point's
    // NaN is passed over.
    const Box box = Box::boundingBox({{nan, 1, 1}, {0, 0, 0}, {2, 2, nan}});
    EXPECT_EQ(box.minPoint, (Point{0, 0, 0}));
    EXPECT_EQ(box.maxPoint, (Point{2, 2, 1}));
}

struct TriangleCase {
    const char* name;
    Point origin;
    Vector direction;
    std::optional<Point> hit;
};

class TriangleTest : public testing::TestWithParam<TriangleCase> {};

TEST_P(TriangleTest, UnitRightTriangleBothWindings) {
    const auto& c = GetParam();
    const Point v0{0, 0, 0}, v1{1, 0, 0}, v2{0, 1, 0};
    EXPECT_EQ(rayTriangleIntersection(c.origin, c.direction, v0, v1, v2), c.hit);
    // Swapping v1 and v2 turns the normal round. The same point has to come back, so neither side
    // of a triangle is culled.
    EXPECT_EQ(rayTriangleIntersection(c.origin, c.direction, v0, v2, v1), c.hit);
}

// Edges and corners belong to the triangle, but a hit needs t above zero: an origin lying on the
// surface gives none. The result is the point and not t, so doubling the direction changes
// nothing. "beside" fails because 0.6 + 0.6 exceeds 1, and a ray in the triangle's plane never
// hits.
INSTANTIATE_TEST_SUITE_P(
    Table, TriangleTest,
    testing::Values(TriangleCase{"hit", {0.25, 0.25, 1}, {0, 0, -1}, Point{0.25, 0.25, 0}},
                    TriangleCase{"hit_long_direction", {0.25, 0.25, 1}, {0, 0, -2}, Point{0.25, 0.25, 0}},
                    TriangleCase{"from_below", {0.25, 0.25, -1}, {0, 0, 1}, Point{0.25, 0.25, 0}},
                    TriangleCase{"behind", {0.25, 0.25, -1}, {0, 0, -1}, std::nullopt},
                    TriangleCase{"at_origin", {0.25, 0.25, 0}, {0, 0, -1}, std::nullopt},
                    TriangleCase{"edge_v0_v1", {0.5, 0, 1}, {0, 0, -1}, Point{0.5, 0, 0}},
                    TriangleCase{"edge_v1_v2", {0.5, 0.5, 1}, {0, 0, -1}, Point{0.5, 0.5, 0}},
                    TriangleCase{"corner", {0, 0, 1}, {0, 0, -1}, Point{0, 0, 0}},
                    TriangleCase{"beside", {0.6, 0.6, 1}, {0, 0, -1}, std::nullopt},
                    TriangleCase{"in_plane", {-1, 0.25, 0}, {1, 0, 0}, std::nullopt},
                    TriangleCase{"nan_origin", {nan, 0.25, 1}, {0, 0, -1}, std::nullopt},
                    TriangleCase{"zero_direction", {0.25, 0.25, 1}, {0, 0, 0}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A ray from infinity can pass every rejection of the test (u and v come out NaN) and give a
// point that is not finite; such a point lies on no triangle, so it is no hit (this one came
// out at (-inf, inf, inf)).
TEST(TriangleTest, NoHitAtAPointThatIsNotFinite) {
    const Point v0{0.75, -1, -0.25}, v1{1, -1, 0.5}, v2{0.25, 0, 0.25};
    EXPECT_EQ(rayTriangleIntersection({-0.5, inf, 0.25}, {-0.75, 0.5, 0.75}, v0, v1, v2), std::nullopt);
    EXPECT_EQ(rayTriangleIntersection({-0.5, 0.25, 0.25}, {-0.75, 0.5, 0.75}, v0, v1, v2), std::nullopt);
}

// A hit here is the foot of the perpendicular from the point to the line, which need not be the
// point itself.
struct PointCase {
    const char* name;
    Point origin;
    Vector direction;
    Point point;
    std::optional<Point> hit;
};

class PointTest : public testing::TestWithParam<PointCase> {};

TEST_P(PointTest, LineWithinATenth) {
    const auto& c = GetParam();
    EXPECT_EQ(rayPointIntersection(c.origin, c.direction, c.point), c.hit);
}

// In "near_line_gives_foot" the point is 0.05 from the line and the foot keeps the line's y of
// 0.05; in "too_far" the distance is 0.2 - 0.05 = 0.15. The whole line counts, so a point behind
// the origin is hit, unlike with triangles. A zero direction defines no line and gives nothing,
// even for a point at the origin.
INSTANTIATE_TEST_SUITE_P(
    Table, PointTest,
    testing::Values(PointCase{"on_line", {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, Point{1, 1, 1}},
                    PointCase{"near_line_gives_foot", {0, 0.05, 0}, {1, 0, 0}, {5, 0, 0}, Point{5, 0.05, 0}},
                    PointCase{"too_far", {0, 0.05, 0}, {1, 0, 0}, {5, 0.2, 0}, std::nullopt},
                    PointCase{"behind_origin_counts", {0, 0, 0}, {1, 0, 0}, {-5, 0, 0}, Point{-5, 0, 0}},
                    PointCase{"zero_direction", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, std::nullopt},
                    PointCase{"nan_point", {0, 0, 0}, {1, 0, 0}, {nan, 0, 0}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntersectionSet, DistinctByExactComparison) {
    IntersectionSet set;
    set.insert({1, 2, 3});
    set.insert({1, 2, 3});
    EXPECT_EQ(set.size(), 1u);
    set.insert({0.0, 0, 0});
    // The two zeros compare equal, so this adds nothing, while the next double after 3 below is a
    // separate point: no tolerance merges near hits.
    set.insert({-0.0, 0, 0});
    EXPECT_EQ(set.size(), 2u);
    set.insert({1, 2, std::nextafter(3.0, 4.0)});
    EXPECT_EQ(set.size(), 3u);
}

TEST(IntersectionSet, IteratesInAscendingOrder) {
    const IntersectionSet set{{2, 0, 0}, {1, 5, 5}, {1, 0, 9}};
    const std::vector<Point> ordered(set.begin(), set.end());
    // Points sort by x, then y, then z. The batch tests rely on this order when they compare a
    // batch's list with a set copied front to back.
    EXPECT_EQ(ordered, (std::vector<Point>{{1, 0, 9}, {1, 5, 5}, {2, 0, 0}}));
}

TEST(GeometryObject, VerticesFollowTheIndexList) {
    const auto store = std::make_shared<const VertexStore>(VertexStore{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
    const GeometryObject object({2, 0}, 7, store);
    // The order is that of the index list, not of the store: indices 2 and 0 give the third vertex
    // first.
    EXPECT_EQ(object.vertices(), (std::vector<Point>{{2, 2, 2}, {0, 0, 0}}));
    EXPECT_EQ(object.vertex_indices(), (std::vector<std::uint64_t>{2, 0}));
    EXPECT_EQ(object.objectId, 7u);
}

TEST(GeometryObject, IndexOutsideTheStoreIsRefused) {
    const auto store = std::make_shared<const VertexStore>(VertexStore{{0, 0, 0}});
    // Construction accepts the bad index 3; the check comes only when the vertices are read, so an
    // object that was built without an error may still throw later.
    const GeometryObject object({0, 3}, 0, store);
    EXPECT_THROW(object.vertices(), std::out_of_range);
}

}  // namespace
}  // namespace kdtree
