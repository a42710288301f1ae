// The cost model, the best-plane record and the four selectors' building blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <random>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>

#include "selection/clipping.h"
#include "selection/described_cell_pricer.h"
#include "selection/empty_space.h"
#include "selection/log_n_plane.h"
#include "selection/log_n_squared_plane.h"
#include "selection/plane_event_algorithm.h"
#include "selection/squared_plane.h"
#include "plane_cases.h"
#include "test_meshes.h"

namespace kdtree {

// Reaches the protected and private steps of the event-based selectors.
struct PlaneEventAlgorithmTestAccess {
    static PlaneEventVector generate(const SplitParam& param, std::vector<Direction> axes) {
        return PlaneEventAlgorithm::generatePlaneEventsFromGeometry(param, std::move(axes));
    }
    template <class Price>
    static void sweep(const PlaneEventVector& events, DimensionCounters& counters, Price&& price) {
        PlaneEventAlgorithm::sweep(events, counters, std::forward<Price>(price));
    }
    static ChildLists<Geometry> subsets(const PlaneEventVector& events, const Plane& plane, bool planarLeft) {
        return LogNSquaredPlane::generateGeometrySubsets(std::make_shared<PlaneEventVector>(events), plane, planarLeft);
    }
    static auto classify(const PlaneEventVector& events, const Plane& plane, bool planarLeft) {
        return LogNPlane::classifyObjects(events, plane, planarLeft);
    }
    static auto clippedShapes(const SplitParam& param, const std::vector<std::uint64_t>& crossing,
                              const Plane& plane) {
        return LogNPlane::generatePlaneEventsForClippedShapes(param, crossing, plane);
    }
    static PlaneEventVector merge(PlaneEventVector a, const PlaneEventVector& b) {
        LogNPlane::mergeEventLists(a, b);
        return a;
    }
    static ChildLists<PlaneEventVector> children(const SplitParam& param, const PlaneEventVector& events,
                                                 const Plane& plane, bool planarLeft) {
        return LogNPlane::childGenerator(param, std::make_shared<PlaneEventVector>(events), plane, planarLeft);
    }
    /// The children of a node whose own list (held in `param`) the search reads in place.
    static ChildLists<PlaneEventVector> childrenFromNodeList(const SplitParam& param, const Plane& plane,
                                                             bool planarLeft) {
        const auto* own = &std::get<PlaneEventVector>(param.nodeGeometry);
        return LogNPlane::childGenerator(
            param, std::shared_ptr<PlaneEventVector>(std::shared_ptr<void>(), const_cast<PlaneEventVector*>(own)),
            plane, planarLeft);
    }
};

namespace {

using Access = PlaneEventAlgorithmTestAccess;
constexpr double inf = std::numeric_limits<double>::infinity();

PlaneEvent event(PlaneEventType type, double position, Direction axis, std::uint32_t object) {
    return PlaneEvent(type, Plane(position, axis), object);
}

std::set<std::uint64_t> asSet(const Geometry& g) { return {g.begin(), g.end()}; }

// A node over `objects` with the given cell and content.
SplitParam paramFor(const std::vector<GeometryObject>& objects, const Box& voxel, NodeGeometry content,
                    Algorithm algorithm = Algorithm::LOG) {
    SplitParam param;
    param.geometryObjects = &objects;
    param.nodeGeometry = std::move(content);
    param.voxel = voxel;
    param.selector = makePlaneSelectionAlgorithm(algorithm);
    return param;
}

struct SplitCostCase {
    Box cell;
    std::uint64_t left, right, planar;
    double cost;
    bool planarLeft;
};

class EvaluateSplit : public testing::TestWithParam<SplitCostCase> {};

TEST_P(EvaluateSplit, SurfaceAreaHeuristic) {
    const auto& c = GetParam();
    const auto [cost, planarLeft] = evaluateSplit(c.cell, Plane(1.0, Direction::X), c.left, c.right, c.planar);
    EXPECT_DOUBLE_EQ(cost, c.cost);
    EXPECT_EQ(planarLeft, c.planarLeft);
}

INSTANTIATE_TEST_SUITE_P(Table, EvaluateSplit,
                         testing::Values(SplitCostCase{Box({0, 0, 0}, {4, 1, 1}), 1, 1, 1, 22.0 / 9, true},
                                         SplitCostCase{Box({0, 0, 0}, {2, 1, 1}), 1, 1, 0, 2.2, true},
                                         SplitCostCase{Box({0, 0, 0}, {2, 1, 1}), 0, 2, 0, 1.76, true},
                                         SplitCostCase{Box({0, 0, 0}, {2, 1, 1}), 2, 0, 1, 2.24, true}));

TEST(EvaluateSplit, PlanarObjectsGoRightWhenThatIsCheaper) {
    // The right half is the smaller one here, so the planar object is cheaper there.
    const auto [cost, planarLeft] = evaluateSplit(Box({-3, 0, 0}, {2, 1, 1}), Plane(1.0, Direction::X), 1, 1, 1);
    const double pl = 2 * ((4.0 + 4.0) + 1) / (2 * ((5.0 + 5.0) + 1));
    const double pr = 2 * ((1.0 + 1.0) + 1) / (2 * ((5.0 + 5.0) + 1));
    EXPECT_DOUBLE_EQ(cost, (2 * pr + pl) + 1);
    EXPECT_FALSE(planarLeft);
}

TEST(EvaluateSplit, BoundaryAndDegenerateCells) {
    const Box cell({0, 0, 0}, {2, 1, 1});
    EXPECT_EQ(evaluateSplit(cell, Plane(0.0, Direction::X), 0, 3, 0).first, inf);
    EXPECT_EQ(evaluateSplit(cell, Plane(2.0, Direction::X), 3, 0, 0).first, inf);
    // A cell without area prices every plane as NaN, which no search accepts.
    EXPECT_TRUE(std::isnan(evaluateSplit(Box({0, 0, 0}, {2, 0, 0}), Plane(1.0, Direction::X), 1, 1, 0).first));
}

// The cells of the pricer tests: unit-sized, both signs of zero and a tiny width, zero width,
// far from the origin, and areas out of the estimate's range (tiny and huge).
const Box pricedCells[] = {Box({0, 0, 0}, {10, 1, 1}),
                           Box({-0.0, -3.5, 1e-9}, {0.3, 2.25, 1e-9 + 1e-12}),
                           Box({-1e6, 5, -2}, {1e6, 5, 7}),
                           Box({1e8, 1e8, 1e8}, {1e8 + 1e-4, 1e8 + 2e-4, 1e8 + 3e-4}),
                           Box({0, 0, 0}, {1e-150, 2e-150, 3e-150}),
                           Box({-1e150, 0, 0}, {1e150, 1e145, 3e140})};

// A sweep prices a described cell's planes through DescribedCellPricer, which must give
// evaluateSplit's bits: any other bit could pick another plane on a tie, so another tree.
TEST(DescribedCellPricer, GivesEvaluateSplitsBits) {
    std::mt19937_64 rng(31);
    std::size_t priced = 0;
    for (const Box& cell : pricedCells) {
        const DescribedCellPricer price(cell);
        testing_support::forEachPlaneOf(cell, rng, [&](const Plane& plane, std::uint64_t left, std::uint64_t right,
                                                       std::uint64_t planar) {
            const auto expected = evaluateSplit(cell, plane, left, right, planar);
            const auto got = price(plane, left, right, planar);
            ++priced;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got.first), std::bit_cast<std::uint64_t>(expected.first))
                << plane << " " << got.first << " " << expected.first;
            ASSERT_EQ(got.second, expected.second) << plane;
        });
    }
    EXPECT_GT(priced, 10000u);
}

// The sweep skips the planes that DescribedCellPricer::exceeds rules out: it must never rule
// out a plane whose cost is not above the bound, and it should rule out those that cost
// clearly more, wherever the cell's area allows the estimate.
TEST(DescribedCellPricer, RulesOutOnlyPlanesThatCostMore) {
    std::mt19937_64 rng(37);
    testing_support::RulingOut counted;
    for (const Box& cell : pricedCells) {
        const double area = cell.surfaceArea();
        testing_support::checkRulingOut(DescribedCellPricer(cell), cell,
                                        std::isnormal(area) && area >= 1e-280 && area <= 1e280, rng, counted);
    }
    EXPECT_GT(counted.clearlyDearer, 1000u);
    EXPECT_EQ(counted.ruledOut, counted.clearlyDearer);
}

TEST(OptimalPlane, LowerCostThenLowerPositionWins) {
    SplitParam param;
    param.dimension = Direction::Y;
    for (bool lowFirst : {true, false}) {
        PlaneSelectionAlgorithm::OptimalPlane<int> best(param, nullptr);
        EXPECT_EQ(best.plane.orientation, Direction::Y);
        const Plane low(1.0, Direction::X);
        const Plane high(2.0, Direction::X);
        offerPlane(best, lowFirst ? low : high, 5.0, true, lowFirst ? 1 : 2);
        offerPlane(best, lowFirst ? high : low, 5.0, true, lowFirst ? 2 : 1);
        EXPECT_EQ(best.plane.axisCoordinate, 1.0);
        EXPECT_EQ(best.data, 1);
    }
    PlaneSelectionAlgorithm::OptimalPlane<int> best(param, nullptr);
    offerPlane(best, Plane(1.0, Direction::X), 5.0, true, 1);
    offerPlane(best, Plane(1.0, Direction::Z), 5.0, false, 2);  // equal cost and position: the later one
    EXPECT_EQ(best.data, 2);
    offerPlane(best, Plane(9.0, Direction::X), 4.0, true, 3);  // cheaper, whatever its position
    EXPECT_EQ(best.data, 3);
    offerPlane(best, Plane(0.0, Direction::X), std::nan(""), true, 4);  // NaN never wins
    EXPECT_EQ(best.data, 3);
    EXPECT_EQ(best.cost, 4.0);
}

TEST(OptimalPlane, FinishWithoutFiniteCandidateGivesNoLists) {
    SplitParam param;
    bool generated = false;
    PlaneSelectionAlgorithm::OptimalPlane<int> best(param, [&](auto&, int, bool) {
        generated = true;
        return ChildGeometry{};
    });
    offerPlane(best, Plane(0.0, Direction::X), inf, false, 7);
    const PlaneSearchResult result = finishSearch(best);
    EXPECT_EQ(result.cost, inf);
    EXPECT_FALSE(generated);
    const auto& lists = std::get<ChildLists<Geometry>>(result.children);
    EXPECT_FALSE(lists.left);
    EXPECT_FALSE(lists.right);
}

TEST(Selectors, FactoryAndNoTree) {
    try {
        makePlaneSelectionAlgorithm(static_cast<Algorithm>(4));
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown algorithm");
    }
    SplitParam param;
    const PlaneSearchResult result = makePlaneSelectionAlgorithm(Algorithm::NOTREE)->findPlane(param);
    EXPECT_EQ(result.cost, inf);
    EXPECT_EQ(result.plane, Plane(0.0, Direction::X));
    const auto& lists = std::get<ChildLists<Geometry>>(result.children);
    ASSERT_TRUE(lists.left && lists.right);
    EXPECT_TRUE(lists.left->empty() && lists.right->empty());
}

TEST(Selectors, ObjectCountOfEventsCountsDistinctObjects) {
    PlaneEventVector events;
    for (int i = 0; i < 6; ++i) events.push_back(event(PlaneEventType::START, i, Direction::X, 4));
    events.push_back(event(PlaneEventType::START, 0, Direction::X, 9));
    events.push_back(event(PlaneEventType::END, 1, Direction::X, 9));
    SplitParam param;
    param.nodeGeometry = events;
    EXPECT_EQ(objectCount(param), 2u);
    param.nodeGeometry = Geometry{5, 5, 1};
    EXPECT_EQ(objectCount(param), 3u);
}

TEST(DimensionCounters, SharedOrPerAxisRecords) {
    DimensionCounters one(1, SideCounts{0, 5, 0});
    one[Direction::Y].left = 2;
    EXPECT_EQ(one[Direction::Z].left, 2u);
    DimensionCounters three(3, SideCounts{0, 5, 0});
    three[Direction::Y].left = 2;
    EXPECT_EQ(three[Direction::Z].left, 0u);
    try {
        DimensionCounters none(0, SideCounts{});
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Dimension count must be greater than zero");
    }
}

TEST(EventGeneration, TriangleAndPointEventsInOrder) {
    const auto objects = testing_support::makeObjects({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5, 0.25, 0.75}}, {{0, 1, 2}, {3}});
    const SplitParam triangle = paramFor(objects, Box({0, 0, 0}, {2, 2, 2}), Geometry{0});
    EXPECT_EQ(Access::generate(triangle, {Direction::X, Direction::Y, Direction::Z}),
              (PlaneEventVector{event(PlaneEventType::START, 0, Direction::X, 0),
                                event(PlaneEventType::START, 0, Direction::Y, 0),
                                event(PlaneEventType::PLANAR, 0, Direction::Z, 0),
                                event(PlaneEventType::END, 1, Direction::X, 0),
                                event(PlaneEventType::END, 1, Direction::Y, 0)}));
    const SplitParam point = paramFor(objects, Box({0, 0, 0}, {2, 2, 2}), Geometry{1});
    EXPECT_EQ(Access::generate(point, {Direction::X, Direction::Y, Direction::Z}),
              (PlaneEventVector{event(PlaneEventType::PLANAR, 0.25, Direction::Y, 1),
                                event(PlaneEventType::PLANAR, 0.5, Direction::X, 1),
                                event(PlaneEventType::PLANAR, 0.75, Direction::Z, 1)}));
    EXPECT_EQ(Access::generate(point, {Direction::Y}),
              (PlaneEventVector{event(PlaneEventType::PLANAR, 0.25, Direction::Y, 1)}));
    const PlaneEventVector given{event(PlaneEventType::END, 3, Direction::Z, 7)};
    EXPECT_EQ(Access::generate(paramFor(objects, Box(), given), {Direction::Y}), given);
}

struct Priced {
    Plane plane;
    SideCounts counts;
};

std::vector<Priced> sweepCounts(const PlaneEventVector& events, unsigned records, std::uint64_t objects) {
    DimensionCounters counters(records, SideCounts{0, objects, 0});
    std::vector<Priced> priced;
    Access::sweep(events, counters, [&](const Plane& p, const SideCounts& c) { priced.push_back({p, c}); });
    return priced;
}

void expectCounts(const std::vector<Priced>& priced, const std::vector<std::array<double, 4>>& expected) {
    ASSERT_EQ(priced.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(priced[i].plane.axisCoordinate, expected[i][0]) << "candidate " << i;
        EXPECT_EQ(priced[i].counts.left, expected[i][1]) << "candidate " << i;
        EXPECT_EQ(priced[i].counts.right, expected[i][2]) << "candidate " << i;
        EXPECT_EQ(priced[i].counts.planar, expected[i][3]) << "candidate " << i;
    }
}

TEST(Sweep, AdjacentObjectsMeetAtOnePlane) {
    // Object 0 spans [0, 1], object 1 spans [1, 2].
    const PlaneEventVector events{event(PlaneEventType::START, 0, Direction::X, 0),
                                  event(PlaneEventType::END, 1, Direction::X, 0),
                                  event(PlaneEventType::START, 1, Direction::X, 1),
                                  event(PlaneEventType::END, 2, Direction::X, 1)};
    expectCounts(sweepCounts(events, 1, 2), {{0, 0, 2, 0}, {1, 1, 1, 0}, {2, 2, 0, 0}});
}

TEST(Sweep, PlanarObject) {
    // Object 0 lies in x = 1, object 1 spans [0.5, 1.5].
    const PlaneEventVector events{event(PlaneEventType::START, 0.5, Direction::X, 1),
                                  event(PlaneEventType::PLANAR, 1, Direction::X, 0),
                                  event(PlaneEventType::END, 1.5, Direction::X, 1)};
    expectCounts(sweepCounts(events, 1, 2), {{0.5, 0, 2, 0}, {1, 1, 1, 1}, {1.5, 2, 0, 0}});
}

TEST(Sweep, MixedAxesUseTheirOwnCounters) {
    const PlaneEventVector events{event(PlaneEventType::START, 0, Direction::X, 0),
                                  event(PlaneEventType::START, 0, Direction::Y, 0),
                                  event(PlaneEventType::END, 1, Direction::X, 0),
                                  event(PlaneEventType::END, 1, Direction::Y, 0)};
    expectCounts(sweepCounts(events, 3, 1), {{0, 0, 1, 0}, {0, 0, 1, 0}, {1, 1, 0, 0}, {1, 1, 0, 0}});
}

// Planes closer than the plane tolerance are one plane: a group takes the ENDs, PLANARs and
// STARTs that follow its first event on it, in that order, so a type that comes earlier in
// that order starts a new group at its own position.
TEST(Sweep, GroupsTakeTypesInOrderAcrossTolerantPositions) {
    const double x = 1.0;
    const double near = std::nextafter(x, 2.0);  // a different double, the same plane
    ASSERT_TRUE(Plane(x, Direction::X) == Plane(near, Direction::X));
    // END, PLANAR and START at x and just above: one group of all four.
    expectCounts(sweepCounts({event(PlaneEventType::END, x, Direction::X, 0), event(PlaneEventType::PLANAR, x, Direction::X, 1),
                              event(PlaneEventType::PLANAR, near, Direction::X, 2), event(PlaneEventType::START, near, Direction::X, 3)},
                             1, 4),
                 {{x, 0, 1, 2}});
    // START at x, then END just above: two groups.
    expectCounts(sweepCounts({event(PlaneEventType::START, x, Direction::X, 0), event(PlaneEventType::END, near, Direction::X, 1)}, 1, 2),
                 {{x, 0, 2, 0}, {near, 1, 1, 0}});
    // END and START at x, PLANAR just above: the PLANAR opens its own group.
    expectCounts(sweepCounts({event(PlaneEventType::END, x, Direction::X, 0), event(PlaneEventType::START, x, Direction::X, 1),
                              event(PlaneEventType::PLANAR, near, Direction::X, 2)},
                             1, 3),
                 {{x, 0, 2, 0}, {near, 1, 1, 1}});
}

TEST(Sweep, NaNPositionsAreGroupsOfTheirOwn) {
    const double nan = std::nan("");
    const PlaneEventVector events{event(PlaneEventType::START, 0, Direction::X, 0),
                                  event(PlaneEventType::END, nan, Direction::X, 0),
                                  event(PlaneEventType::END, nan, Direction::X, 1)};
    EXPECT_EQ(sweepCounts(events, 1, 2).size(), 3u);
}

TEST(SquaredPlane, RefusesEventsBeforeAnyWork) {
    const auto selector = makePlaneSelectionAlgorithm(Algorithm::QUADRATIC);
    SplitParam param;
    param.nodeGeometry = PlaneEventVector{};
    try {
        selector->findPlane(param);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "SquaredPlane does not support PlaneEventLists in SplitParam argument");
    }
}

TEST(SquaredPlane, SplitGeometryClassifiesClippedShapes) {
    // 0 left of x = 1, 1 crossing, 2 lying in it, 3 right, 4 outside the cell (clips to nothing).
    const auto objects = testing_support::makeObjects(
        {{0, 0, 0}, {0.5, 1, 0}, {0.5, 0, 1}, {1.5, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {2, 0, 0},
         {1.5, 1, 0}, {1.5, 0, 1}, {5, 5, 5}, {6, 5, 5}, {5, 6, 5}},
        {{0, 1, 2}, {0, 3, 1}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}});
    const SplitParam param = paramFor(objects, Box({0, 0, 0}, {2, 2, 2}), Geometry{0, 1, 2, 3, 4});
    const auto lists = SquaredPlane::splitGeometry(param, Plane(1.0, Direction::X));
    EXPECT_EQ(lists.left, (Geometry{0, 1}));
    EXPECT_EQ(lists.right, (Geometry{1, 3}));
    EXPECT_EQ(lists.planar, (Geometry{2, 4}));
    const auto left = SquaredPlane::childGenerator(lists, true);
    EXPECT_EQ(*left.left, (Geometry{0, 1, 2, 4}));
    EXPECT_EQ(*left.right, (Geometry{1, 3}));
    const auto right = SquaredPlane::childGenerator(lists, false);
    EXPECT_EQ(*right.right, (Geometry{1, 3, 2, 4}));
}

TEST(SquaredPlane, ExaminesOnlyItsNodesAxis) {
    const auto mesh = testing_support::triangleSoup(60, 3);
    const auto objects = testing_support::makeObjects(mesh.first, mesh.second);
    Geometry all(objects.size());
    std::iota(all.begin(), all.end(), 0);
    for (Direction d : allDirections) {
        SplitParam param = paramFor(objects, Box::boundingBox(mesh.first), all, Algorithm::QUADRATIC);
        param.dimension = d;
        const PlaneSearchResult result = param.selector->findPlane(param);
        ASSERT_LT(result.cost, inf);
        EXPECT_EQ(result.plane.orientation, d);
    }
}

TEST(SquaredPlane, FindsThePlaneItsOwnClassificationPricesBest) {
    // Every candidate priced by splitGeometry's lists, the best kept by the search's rule: the
    // search must choose the same plane, cost and children. A cell smaller than the soup makes
    // clipping matter; a NaN corner and triangles outside the cell are among the objects.
    auto mesh = testing_support::triangleSoup(80, 5);
    mesh.first[7][1] = std::numeric_limits<double>::quiet_NaN();
    const auto objects = testing_support::makeObjects(mesh.first, mesh.second);
    Geometry all(objects.size());
    std::iota(all.begin(), all.end(), 0);
    const Box cell({-0.6, -0.7, -0.5}, {0.7, 0.6, 0.8});
    for (Direction d : allDirections) {
        SplitParam param = paramFor(objects, cell, all, Algorithm::QUADRATIC);
        param.dimension = d;
        double bestCost = inf;
        double bestCoordinate = 0;
        bool bestPlanarLeft = false;
        for (std::uint64_t index : all) {
            const Box bounds = clippedBounds(cell, objects[index].vertices());
            for (double c : {bounds.minPoint[axisIndex(d)], bounds.maxPoint[axisIndex(d)]}) {
                const auto lists = SquaredPlane::splitGeometry(param, Plane(c, d));
                const auto [cost, planarLeft] =
                    evaluateSplit(param, Plane(c, d), lists.left.size(), lists.right.size(), lists.planar.size());
                if (cost < bestCost || (cost == bestCost && c <= bestCoordinate)) {
                    bestCost = cost;
                    bestCoordinate = c;
                    bestPlanarLeft = planarLeft;
                }
            }
        }
        const PlaneSearchResult result = param.selector->findPlane(param);
        ASSERT_LT(bestCost, inf);
        EXPECT_EQ(result.cost, bestCost);
        EXPECT_EQ(result.plane.axisCoordinate, bestCoordinate);
        const auto expected = SquaredPlane::childGenerator(SquaredPlane::splitGeometry(param, result.plane), bestPlanarLeft);
        const auto& children = std::get<ChildLists<Geometry>>(result.children);
        EXPECT_EQ(*children.left, *expected.left);
        EXPECT_EQ(*children.right, *expected.right);
    }
}

TEST(LogNSquaredPlane, SubsetsByPositionTypeAndPlanarSide) {
    // Extents on X: 0 [0, 1], 1 [2, 3], 2 [1, 2]; 3 ends at 1.5, 4 starts at 1.5, 5 lies in 1.5.
    const PlaneEventVector events{
        event(PlaneEventType::START, 0, Direction::X, 0),   event(PlaneEventType::END, 1, Direction::X, 0),
        event(PlaneEventType::START, 1, Direction::X, 2),   event(PlaneEventType::END, 1.5, Direction::X, 3),
        event(PlaneEventType::PLANAR, 1.5, Direction::X, 5), event(PlaneEventType::START, 1.5, Direction::X, 4),
        event(PlaneEventType::START, 2, Direction::X, 1),   event(PlaneEventType::END, 2, Direction::X, 2),
        event(PlaneEventType::END, 3, Direction::X, 1)};
    const auto planarLeft = Access::subsets(events, Plane(1.5, Direction::X), true);
    EXPECT_EQ(asSet(*planarLeft.left), (std::set<std::uint64_t>{0, 2, 3, 5}));
    EXPECT_EQ(asSet(*planarLeft.right), (std::set<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(planarLeft.left->size(), 4u);  // each object once
    const auto planarRight = Access::subsets(events, Plane(1.5, Direction::X), false);
    EXPECT_EQ(asSet(*planarRight.left), (std::set<std::uint64_t>{0, 2, 3}));
    EXPECT_EQ(asSet(*planarRight.right), (std::set<std::uint64_t>{1, 2, 4, 5}));
}

TEST(LogNSquaredPlane, LeavesDimensionAtZ) {
    const auto mesh = testing_support::triangleSoup(30, 5);
    const auto objects = testing_support::makeObjects(mesh.first, mesh.second);
    Geometry all(objects.size());
    std::iota(all.begin(), all.end(), 0);
    SplitParam param = paramFor(objects, Box::boundingBox(mesh.first), all, Algorithm::LOGSQUARED);
    param.dimension = Direction::Y;
    param.selector->findPlane(param);
    EXPECT_EQ(param.dimension, Direction::Z);
}

TEST(LogNSquaredPlane, EqualCostsOnTwoAxesGoToTheLaterAxis) {
    // A cube-symmetric pair of boxes: X and Z offer the same cost at the same position.
    const auto objects = testing_support::makeObjects(
        {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {3, 3, 3}, {4, 3, 4}, {3, 4, 4}}, {{0, 1, 2}, {3, 4, 5}});
    SplitParam param = paramFor(objects, Box({0, 0, 0}, {4, 4, 4}), Geometry{0, 1}, Algorithm::LOGSQUARED);
    const PlaneSearchResult result = param.selector->findPlane(param);
    EXPECT_EQ(result.plane.orientation, Direction::Z);
}

TEST(LogNPlane, ClassifiesByTheChosenAxisOnly) {
    // Extents on X: 0 [0, 1], 1 [2, 3], 2 [1, 2]; events on Y of object 0 must not matter.
    const PlaneEventVector events{
        event(PlaneEventType::START, 0, Direction::X, 0), event(PlaneEventType::START, 0, Direction::Y, 0),
        event(PlaneEventType::END, 1, Direction::X, 0),   event(PlaneEventType::START, 1, Direction::X, 2),
        event(PlaneEventType::END, 2, Direction::X, 2),   event(PlaneEventType::START, 2, Direction::X, 1),
        event(PlaneEventType::END, 3, Direction::X, 1),   event(PlaneEventType::END, 9, Direction::Y, 0)};
    const auto sides = Access::classify(events, Plane(1.5, Direction::X), true);
    EXPECT_EQ(sides.of(0), LogNPlane::Side::LEFT_ONLY);
    EXPECT_EQ(sides.of(1), LogNPlane::Side::RIGHT_ONLY);
    EXPECT_EQ(sides.of(2), LogNPlane::Side::BOTH);
    // An END at the plane goes left, a START at it right, a flat part's END/START pair right.
    const auto atPlane = Access::classify(events, Plane(1.0, Direction::X), true);
    EXPECT_EQ(atPlane.of(0), LogNPlane::Side::LEFT_ONLY);
    EXPECT_EQ(atPlane.of(2), LogNPlane::Side::RIGHT_ONLY);
    const PlaneEventVector flat{event(PlaneEventType::END, 1, Direction::X, 4), event(PlaneEventType::START, 1, Direction::X, 4)};
    EXPECT_EQ(Access::classify(flat, Plane(1.0, Direction::X), true).of(4), LogNPlane::Side::RIGHT_ONLY);
    const PlaneEventVector planar{event(PlaneEventType::PLANAR, 1, Direction::X, 6)};
    EXPECT_EQ(Access::classify(planar, Plane(1.0, Direction::X), true).of(6), LogNPlane::Side::LEFT_ONLY);
    EXPECT_EQ(Access::classify(planar, Plane(1.0, Direction::X), false).of(6), LogNPlane::Side::RIGHT_ONLY);
}

// A thread keeps its side arrays from node to node: the next node must see none of the last
// node's sides, and sides alive together must not share them.
// Bounds read from an object in place equal those of its copied corners, bit for bit (the
// sign of a zero included), inside, on and across the cell's faces, and for bad corners.
TEST(ClippedBounds, InPlaceEqualsCopiedCorners) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    const auto store = std::make_shared<VertexStore>(VertexStore{
        {0.25, 0.25, 0.25}, {0.75, 0.5, 0.25}, {0.5, 0.75, 0.75},  // inside
        {0.0, 0.5, 0.5},    {1.0, 0.5, 0.5},   {0.5, 1.0, 0.0},    // on faces
        {-0.5, 0.5, 0.5},   {1.5, 0.5, 0.5},   {0.5, 0.25, 0.5},   // across
        {-0.0, 0.5, 0.5},   {0.0, 0.25, 0.5},  {-0.0, 0.75, 0.5},  // zeros of both signs
        {nan, 0.5, 0.5},    {inf, 0.5, 0.5},   {0.5, 0.5, 0.5}});
    const Box cell({0, 0, 0}, {1, 1, 1});
    const Box signedZeroCell({-0.0, 0, 0}, {1, 1, 1});
    const std::vector<std::vector<std::uint64_t>> objects{
        {0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 11}, {10, 9, 11}, {11, 10, 9}, {14}, {0}, {12, 0, 1}, {13, 0, 1}};
    const auto bits = [](const Box& b) {
        std::array<std::uint64_t, 6> out;
        for (std::size_t i = 0; i < 3; ++i) {
            std::memcpy(&out[i], &b.minPoint[i], sizeof(double));
            std::memcpy(&out[3 + i], &b.maxPoint[i], sizeof(double));
        }
        return out;
    };
    for (const Box& voxel : {cell, signedZeroCell}) {
        for (std::size_t k = 0; k < objects.size(); ++k) {
            const GeometryObject object(objects[k], k, store);
            EXPECT_EQ(bits(clippedBounds(voxel, object)), bits(clippedBounds(voxel, object.vertices()))) << "object " << k;
        }
    }
    // Triangles across the cell's faces and corners, some with corners on its faces: clipped
    // in place, they give the bounds of clipping a copy of their corners, bit for bit.
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> coordinate(-0.6, 1.6);
    const double grid[] = {-0.5, 0.0, 0.5, 1.0, 1.5};
    for (int round = 0; round < 3000; ++round) {
        auto corners = std::make_shared<VertexStore>(3);
        for (Point& p : *corners) {
            for (double& x : p) x = rng() % 3 == 0 ? grid[rng() % 5] : coordinate(rng);
        }
        const GeometryObject triangle({0, 1, 2}, 0, corners);
        for (const Box& voxel : {cell, signedZeroCell}) {
            ASSERT_EQ(bits(clippedBounds(voxel, triangle)), bits(clippedBounds(voxel, triangle.vertices())))
                << "round " << round;
        }
    }
    // A lone point that is not finite lies in no cell; one outside the cell is refused.
    EXPECT_EQ(bits(clippedBounds(cell, GeometryObject({12}, 0, store))), bits(Box()));
    EXPECT_THROW(clippedBounds(cell, GeometryObject({6}, 0, store)), std::runtime_error);
    EXPECT_THROW(clippedBounds(cell, GeometryObject({0, 1, 99}, 0, store)), std::out_of_range);
}

TEST(LogNPlane, SidesStartAfreshForEveryNode) {
    // Object 0 on [0, 1], object 1 on [2, 3].
    const PlaneEventVector first{event(PlaneEventType::START, 0, Direction::X, 0), event(PlaneEventType::END, 1, Direction::X, 0),
                                 event(PlaneEventType::START, 2, Direction::X, 1), event(PlaneEventType::END, 3, Direction::X, 1)};
    {
        const auto sides = Access::classify(first, Plane(1.5, Direction::X), true);
        ASSERT_EQ(sides.of(0), LogNPlane::Side::LEFT_ONLY);
        ASSERT_EQ(sides.of(1), LogNPlane::Side::RIGHT_ONLY);
        EXPECT_EQ(sides.count(LogNPlane::Side::LEFT_ONLY), 1u);
        EXPECT_EQ(sides.count(LogNPlane::Side::RIGHT_ONLY), 1u);
    }
    // Object 0 crosses this plane, object 1 has no event on its axis.
    const PlaneEventVector second{event(PlaneEventType::START, 0, Direction::X, 0), event(PlaneEventType::END, 3, Direction::X, 0),
                                  event(PlaneEventType::START, 0, Direction::Y, 1)};
    const auto next = Access::classify(second, Plane(1.5, Direction::X), true);
    EXPECT_EQ(next.of(0), LogNPlane::Side::BOTH);
    EXPECT_EQ(next.of(1), LogNPlane::Side::BOTH);
    EXPECT_EQ(next.count(LogNPlane::Side::LEFT_ONLY), 0u);
    const auto together = Access::classify(first, Plane(1.5, Direction::X), true);
    EXPECT_EQ(together.of(0), LogNPlane::Side::LEFT_ONLY);
    EXPECT_EQ(next.of(0), LogNPlane::Side::BOTH);
}

TEST(LogNPlane, MergePutsNewEventsFirstOnTies) {
    const PlaneEventVector passed{event(PlaneEventType::START, 1, Direction::X, 1), event(PlaneEventType::END, 3, Direction::X, 1)};
    const PlaneEventVector added{event(PlaneEventType::START, 1, Direction::X, 2), event(PlaneEventType::END, 2, Direction::X, 2)};
    const PlaneEventVector merged = Access::merge(passed, added);
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged[0].objectIndex, 2u);
    EXPECT_EQ(merged[1].objectIndex, 1u);
    EXPECT_EQ(merged[2].coordinate(), 2);
    EXPECT_EQ(merged[3].coordinate(), 3);
    // Runs of equal events, either list possibly empty, and long lists with few added events
    // or the other way round (the merge finds where each added event goes by steps that double
    // back from the end, then halve): the order of a stable merge that takes the added first.
    struct Sizes {
        int kept, adding, positions, rounds;
        bool exact;  // the sizes as given, else drawn up to them
    };
    std::mt19937 rng(11);
    for (const Sizes& sizes : {Sizes{12, 12, 4, 200, false}, Sizes{5000, 3, 300, 1, true}, Sizes{5000, 200, 300, 1, true},
                               Sizes{3, 5000, 300, 1, true}, Sizes{2000, 2000, 300, 1, true}, Sizes{4096, 1, 300, 1, true}}) {
        for (int round = 0; round < sizes.rounds; ++round) {
            PlaneEventVector lists[2];
            for (std::uint32_t k = 0; k < 2; ++k) {
                const int most = k == 0 ? sizes.kept : sizes.adding;
                const int n = sizes.exact ? most : std::uniform_int_distribution<int>(0, most)(rng);
                for (int i = 0; i < n; ++i) {
                    lists[k].push_back(event(static_cast<PlaneEventType>(rng() % 3), double(rng() % sizes.positions),
                                             static_cast<Direction>(rng() % 3), 10000 * k + static_cast<std::uint32_t>(i)));
                }
                std::stable_sort(lists[k].begin(), lists[k].end(), PlaneEvent::TotalLess{});
            }
            PlaneEventVector expected;
            std::merge(lists[1].begin(), lists[1].end(), lists[0].begin(), lists[0].end(), std::back_inserter(expected),
                       PlaneEvent::TotalLess{});
            ASSERT_EQ(Access::merge(lists[0], lists[1]), expected) << sizes.kept << " and " << sizes.adding << ", round " << round;
        }
    }
}

TEST(LogNPlane, CrossingObjectsGetSixNewEventsPerSide) {
    // The triangle spans x in [0, 2] and crosses x = 1.
    const auto objects = testing_support::makeObjects({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 1}}, {{0, 1, 2}, {3}});
    const SplitParam param = paramFor(objects, Box({0, 0, 0}, {2, 2, 2}), Geometry{0, 1});
    const auto [left, right] = Access::clippedShapes(param, {0}, Plane(1.0, Direction::X));
    ASSERT_EQ(left.size(), 6u);
    ASSERT_EQ(right.size(), 6u);
    EXPECT_TRUE(std::is_sorted(left.begin(), left.end(), PlaneEvent::TotalLess{}));
    // The right part is x in [1, 2], y in [0, 1], flat in z: END and START at z = 0, no PLANAR.
    EXPECT_EQ(right[0], event(PlaneEventType::START, 0, Direction::Y, 0));
    EXPECT_EQ(right[1], event(PlaneEventType::END, 0, Direction::Z, 0));
    EXPECT_EQ(right[2], event(PlaneEventType::START, 0, Direction::Z, 0));
    EXPECT_EQ(right.back(), event(PlaneEventType::END, 2, Direction::X, 0));

    // Whole children: object 1 (a point at x = 0) passes down left unchanged, object 0 is re-clipped.
    const PlaneEventVector events = Access::generate(param, {Direction::X, Direction::Y, Direction::Z});
    const auto children = Access::children(param, events, Plane(1.0, Direction::X), true);
    EXPECT_TRUE(std::is_sorted(children.left->begin(), children.left->end(), PlaneEvent::TotalLess{}));
    EXPECT_TRUE(std::is_sorted(children.right->begin(), children.right->end(), PlaneEvent::TotalLess{}));
    EXPECT_EQ(objectCount(*children.left), 2u);
    EXPECT_EQ(objectCount(*children.right), 1u);
    EXPECT_EQ(children.leftCount, std::optional<std::uint64_t>(2));
    EXPECT_EQ(children.rightCount, std::optional<std::uint64_t>(1));
    EXPECT_EQ(children.left->size(), 9u);
    EXPECT_EQ(children.right->size(), 6u);
}

TEST(LogNPlane, KnownChildCountsAreTheListsDistinctObjects) {
    // The counts handed to the children spare a count of each list; they must be exact.
    const auto mesh = testing_support::triangleSoup(500, 21);
    const auto objects = testing_support::makeObjects(mesh.first, mesh.second);
    Geometry all(objects.size());
    std::iota(all.begin(), all.end(), 0);
    SplitParam param = paramFor(objects, Box::boundingBox(mesh.first), all, Algorithm::LOG);
    for (int level = 0; level < 4; ++level) {
        PlaneSearchResult result = param.selector->findPlane(param);
        ASSERT_LT(result.cost, inf);
        auto& lists = std::get<ChildLists<PlaneEventVector>>(result.children);
        ASSERT_TRUE(lists.leftCount && lists.rightCount);
        EXPECT_EQ(*lists.leftCount, objectCount(*lists.left));
        EXPECT_EQ(*lists.rightCount, objectCount(*lists.right));
        // Go down the larger side with the count it was given.
        const bool left = *lists.leftCount >= *lists.rightCount;
        param.voxel = left ? param.voxel.splitBox(result.plane).first : param.voxel.splitBox(result.plane).second;
        param.nodeGeometry = left ? *lists.left : *lists.right;
        param.knownObjectCount = left ? lists.leftCount : lists.rightCount;
    }
}

TEST(LogNPlane, PlanesWithEveryObjectOnOneSideHandTheWholeListToThatSide) {
    // Objects in x in [1, 2] of the cell [0, 4]: a triangle, a triangle flat in x at x = 1, and
    // a point at x = 2. Cuts of empty space at and beyond their bounds put them all on one side,
    // whose list is then the node's own, unchanged (taken over once the split is taken); the
    // split step makes the same lists when the node's object count is not known.
    const auto objects = testing_support::makeObjects(
        {{1, 0, 0}, {2, 1, 0}, {1, 1, 1}, {1, 0, 0}, {1, 2, 0}, {1, 0, 2}, {2, 0.5, 0.5}}, {{0, 1, 2}, {3, 4, 5}, {6}});
    const Box cell({0, 0, 0}, {4, 4, 4});
    const SplitParam fromIndices = paramFor(objects, cell, Geometry{0, 1, 2});
    const PlaneEventVector events = Access::generate(fromIndices, {allDirections.begin(), allDirections.end()});
    const auto same = [](const PlaneEventVector& a, const PlaneEventVector& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!(a[i] == b[i]) || std::signbit(a[i].coordinate()) != std::signbit(b[i].coordinate())) return false;
        }
        return true;
    };
    struct Case {
        Plane plane;
        bool planarLeft;
        bool allLeft;
    };
    const Case cases[] = {
        {Plane(0.5, Direction::X), true, false},   // below every object
        {Plane(1.0, Direction::X), false, false},  // at their lower bound, the flat one sent right
        {Plane(2.0, Direction::X), true, true},    // at their upper bound
        {Plane(3.0, Direction::X), false, true},   // above every object
        {Plane(2.5, Direction::Y), true, true},    // on another axis
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.plane.axisCoordinate << " " << static_cast<int>(c.plane.orientation));
        SplitParam unknown = paramFor(objects, cell, events);
        const auto byStep = Access::childrenFromNodeList(unknown, c.plane, c.planarLeft);
        ASSERT_FALSE(byStep.fromNodeList);
        const auto& stepFull = c.allLeft ? *byStep.left : *byStep.right;
        EXPECT_TRUE(same(stepFull, events));
        EXPECT_TRUE((c.allLeft ? byStep.right : byStep.left)->empty());

        SplitParam known = paramFor(objects, cell, events);
        known.knownObjectCount = 3;
        auto lists = Access::childrenFromNodeList(known, c.plane, c.planarLeft);
        EXPECT_EQ(lists.leftCount, std::optional<std::uint64_t>(c.allLeft ? 3 : 0));
        EXPECT_EQ(lists.rightCount, std::optional<std::uint64_t>(c.allLeft ? 0 : 3));
        ASSERT_TRUE(lists.fromNodeList);
        EXPECT_TRUE(same(std::get<PlaneEventVector>(known.nodeGeometry), events)) << "before the split is taken";
        lists.fromNodeList(known.nodeGeometry, *lists.left, *lists.right);
        EXPECT_TRUE(same(*(c.allLeft ? lists.left : lists.right), stepFull));
        EXPECT_TRUE((c.allLeft ? lists.right : lists.left)->empty());

        // A list the search made itself (from object indices) moves to that side at once.
        const auto fromRoot = Access::children(fromIndices, events, c.plane, c.planarLeft);
        EXPECT_FALSE(fromRoot.fromNodeList);
        EXPECT_TRUE(same(*(c.allLeft ? fromRoot.left : fromRoot.right), events));
        EXPECT_TRUE((c.allLeft ? fromRoot.right : fromRoot.left)->empty());
    }
    // A plane through the objects is no such cut: the flat triangle at x = 1 goes left.
    SplitParam known = paramFor(objects, cell, events);
    known.knownObjectCount = 3;
    const auto split = Access::childrenFromNodeList(known, Plane(1.0, Direction::X), true);
    EXPECT_EQ(split.leftCount, std::optional<std::uint64_t>(1));
    EXPECT_EQ(split.rightCount, std::optional<std::uint64_t>(2));
}

// Tight trees cut off empty space before any search. Five triangles in x in [1, 1.2] and five in
// [2.8, 3], spanning the cell [0, 4]^3 in y and z: with no bonus for empty sides, a sweep would
// split between the two groups (at 1.2), but the cut of the empty slab below them (at 1, as cheap
// as the one above them at 3 and lower) pays, so it comes first, with every object on its right;
// so for every selector, from events and from object indices alike.
TEST(EmptySpace, ACutOfAnEmptySlabThatPaysComesFirst) {
    std::vector<Point> corners;
    std::vector<std::vector<std::uint64_t>> faces;
    for (const double x : {1.0, 2.8}) {
        for (int k = 0; k < 5; ++k) {
            faces.push_back({corners.size(), corners.size() + 1, corners.size() + 2});
            corners.insert(corners.end(), {{x, 0, 0}, {x + 0.2, 4, 0}, {x, 0, 4}});
        }
    }
    const auto objects = testing_support::makeObjects(corners, faces);
    const Box cell({0, 0, 0}, {4, 4, 4});
    SplitPolicy policy = SplitPolicy::forObjectCount(10);
    policy.traversalCost = 0.1;
    policy.emptySideFactor = 1.0;
    policy.emptySpaceFirst = true;
    Geometry all(10);
    std::iota(all.begin(), all.end(), 0);
    const PlaneEventVector events = Access::generate(paramFor(objects, cell, all), {allDirections.begin(), allDirections.end()});
    const Plane cut(1.0, Direction::X);
    for (const Algorithm algorithm : {Algorithm::LOG, Algorithm::LOGSQUARED, Algorithm::QUADRATIC}) {
        for (const bool fromEvents : {false, true}) {
            if (fromEvents && algorithm == Algorithm::QUADRATIC) continue;
            SCOPED_TRACE(testing::Message() << static_cast<int>(algorithm) << (fromEvents ? " events" : " indices"));
            SplitParam param = paramFor(objects, cell, fromEvents ? NodeGeometry(events) : NodeGeometry(all), algorithm);
            param.policy = &policy;
            param.knownObjectCount = 10;
            PlaneSearchResult found = param.selector->findPlane(param);
            EXPECT_EQ(found.plane, cut);
            EXPECT_EQ(found.cost, policy.evaluateSplit(cell, cut, 0, 10, 0).first);
            EXPECT_EQ(objectCount(found.children, 0), 0u);
            EXPECT_EQ(objectCount(found.children, 1), 10u);
            // The node's own list goes whole to the right once the split is taken.
            std::visit(
                [&](auto& lists) {
                    if (lists.fromNodeList) lists.fromNodeList(param.nodeGeometry, *lists.left, *lists.right);
                    EXPECT_TRUE(lists.left->empty());
                    EXPECT_EQ(objectCount(*lists.right), 10u);
                },
                found.children);
            // LOG hands a child the whole event list with its span: the one the child's cell gives.
            if (const auto* lists = std::get_if<ChildLists<PlaneEventVector>>(&found.children);
                lists != nullptr && algorithm == Algorithm::LOG) {
                const Box childSpan = reachOfEvents(*lists->right, cell.splitBox(cut).second);
                ASSERT_TRUE(lists->rightReach);
                EXPECT_EQ(lists->rightReach->minPoint, childSpan.minPoint);
                EXPECT_EQ(lists->rightReach->maxPoint, childSpan.maxPoint);
            }
        }
    }
    // The objects' reach from their events: the first and last event of each axis.
    const Box reach = reachOfEvents(events, cell);
    EXPECT_EQ(reach.minPoint, (Point{1, 0, 0}));
    EXPECT_EQ(reach.maxPoint, (Point{3, 4, 4}));
}

// No cut where no slab of empty space is a tenth of the cell, where none pays, or on an axis
// whose objects or cell reach NaN or infinity; a reach is NaN on an axis with an event or bound at NaN.
TEST(EmptySpace, NoCutWithoutASlabThatPays) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    SplitPolicy policy = SplitPolicy::forObjectCount(3);
    policy.traversalCost = 0.1;
    const Box reach({1, 0, 0}, {2, 2, 2});
    const Box cell({0, 0, 0}, {4, 2, 2});
    ASSERT_TRUE(emptySpaceCut(policy, cell, reach, 3));
    EXPECT_EQ(emptySpaceCut(policy, cell, reach, 3)->plane, Plane(2.0, Direction::X));
    EXPECT_TRUE(emptySpaceCut(policy, cell, reach, 3)->objectsLeft);
    EXPECT_FALSE(emptySpaceCut(policy, Box({0.95, -0.1, -0.1}, {2.05, 2.1, 2.1}), reach, 3));
    EXPECT_FALSE(emptySpaceCut(SplitPolicy::forObjectCount(3, SplitPolicy::surfaceTraversalCost), cell, reach, 3));
    EXPECT_FALSE(emptySpaceCut(policy, cell, Box({1, 0, 0}, {nan, 2, 2}), 3));
    EXPECT_FALSE(emptySpaceCut(policy, cell, Box({-inf, 0, 0}, {2, 2, 2}), 3));
    EXPECT_FALSE(emptySpaceCut(policy, Box({-inf, 0, 0}, {4, 2, 2}), Box({1, 0, 0}, {4, 2, 2}), 3));
    // Reach from events: the first and last event of each axis inside the cell (an object with no
    // part in it, its bounds the zero box, lies outside), NaN without one and everywhere for an
    // event at NaN.
    const auto event = [](PlaneEventType type, double x, Direction d, std::uint64_t object) {
        return PlaneEvent(type, Plane(x, d), object);
    };
    PlaneEventVector events{event(PlaneEventType::PLANAR, 0, Direction::X, 2), event(PlaneEventType::PLANAR, 0, Direction::Y, 2),
                            event(PlaneEventType::PLANAR, 0, Direction::Z, 2), event(PlaneEventType::START, 0.5, Direction::Y, 1),
                            event(PlaneEventType::START, 1, Direction::X, 0), event(PlaneEventType::END, 1, Direction::Y, 1),
                            event(PlaneEventType::START, 1.5, Direction::X, 1), event(PlaneEventType::END, 2, Direction::X, 0),
                            event(PlaneEventType::END, 3, Direction::X, 1)};
    const Box inner({0.25, 0.25, 0.25}, {4, 4, 4});
    const Box found = reachOfEvents(events, inner);
    EXPECT_EQ(found.minPoint[0], 1.0);
    EXPECT_EQ(found.maxPoint[0], 3.0);
    EXPECT_EQ(found.minPoint[1], 0.5);
    EXPECT_EQ(found.maxPoint[1], 1.0);
    EXPECT_TRUE(std::isnan(found.minPoint[2]) && std::isnan(found.maxPoint[2]));
    EXPECT_EQ(reachOfEvents(events, Box({0, 0, 0}, {4, 4, 4})).minPoint, (Point{0, 0, 0})) << "the zero box inside";
    events.push_back(event(PlaneEventType::END, nan, Direction::Y, 1));
    const Box withNaN = reachOfEvents(events, inner);
    for (std::size_t a = 0; a < 3; ++a) EXPECT_TRUE(std::isnan(withNaN.minPoint[a]) && std::isnan(withNaN.maxPoint[a])) << a;
    EXPECT_TRUE(std::isnan(reachOfBounds({Box({0, 0, 0}, {1, 1, 1}), Box({0, nan, 0}, {1, 1, 1})}).minPoint[1]));
    EXPECT_EQ(reachOfBounds({Box({0, 0, 0}, {1, 1, 1}), Box({-1, 0.5, 0}, {0.5, 3, 1})}).maxPoint, (Point{1, 3, 1}));
}

TEST(LogNPlane, ANodesOwnLongListBecomesItsLeftChildsOnlyOnceTheSplitIsTaken) {
    // A node's own list long enough (at least 65,536 events) is kept whole through the search:
    // the left child's list is made from it in place when the split is taken. The children's
    // lists must then be those of a search over a list of its own, and the node's list must be
    // whole until that point (a leaf made instead, or a failure, still needs it).
    const auto mesh = testing_support::triangleSoup(20000, 4);
    const auto objects = testing_support::makeObjects(mesh.first, mesh.second);
    Geometry all(objects.size());
    std::iota(all.begin(), all.end(), 0);
    const Box cell = Box::boundingBox(mesh.first);
    SplitParam fromObjects = paramFor(objects, cell, all);
    const PlaneEventVector events = Access::generate(fromObjects, {allDirections.begin(), allDirections.end()});
    ASSERT_GE(events.size(), std::size_t{1} << 16);
    // The same events in event order (events at one position, axis and type may come in any
    // order of their objects: the crossing objects' new ones are merged in ahead of the list's).
    const auto sameEvents = [](PlaneEventVector a, PlaneEventVector b, const char* what) {
        ASSERT_EQ(a.size(), b.size()) << what;
        EXPECT_TRUE(std::is_sorted(a.begin(), a.end(), PlaneEvent::TotalLess{})) << what;
        std::sort(a.begin(), a.end(), PlaneEvent::SortLess{});
        std::sort(b.begin(), b.end(), PlaneEvent::SortLess{});
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_TRUE(a[i] == b[i] && std::signbit(a[i].coordinate()) == std::signbit(b[i].coordinate()))
                << what << ", event " << i;
        }
    };

    PlaneSearchResult expected = fromObjects.selector->findPlane(fromObjects);
    const auto& want = std::get<ChildLists<PlaneEventVector>>(expected.children);
    ASSERT_FALSE(want.fromNodeList);

    SplitParam fromList = paramFor(objects, cell, events);
    PlaneSearchResult result = fromList.selector->findPlane(fromList);
    auto& got = std::get<ChildLists<PlaneEventVector>>(result.children);
    EXPECT_EQ(result.plane, expected.plane);
    EXPECT_EQ(result.cost, expected.cost);
    ASSERT_TRUE(got.fromNodeList);
    sameEvents(std::get<PlaneEventVector>(fromList.nodeGeometry), events, "node's list before the split is taken");
    sameEvents(*got.right, *want.right, "right list");
    EXPECT_EQ(got.leftCount, want.leftCount);
    EXPECT_EQ(got.rightCount, want.rightCount);
    got.fromNodeList(fromList.nodeGeometry, *got.left, *got.right);
    sameEvents(*got.left, *want.left, "left list made from the node's");
}

}  // namespace
}  // namespace kdtree
