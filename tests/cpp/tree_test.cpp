// Logger, node numbering, leaves, split nodes, the node factory and the facade, with a
// scripted selector where a real search would hide the decision under test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <spdlog/spdlog.h>

#include "test_meshes.h"
#include "tree/kdtree.h"
#include "tree/leaf_node.h"
#include "tree/logger.h"
#include "tree/split_node.h"
#include "tree/tree_node_factory.h"

namespace kdtree {
namespace {

// Checks tree building and ray queries from the smallest part up to the whole tree, largely by
// comparing log lines and printed text. paramWith packs a cell, its contents and a selector into a
// SplitParam, which the tests hand straight to a leaf, a split node or the factory, so a single
// node can be examined without a tree around it. A scripted selector returns results made by
// lists, and its call counter shows how often a plane search ran. Since LogCapture redirects the
// process's stdout and changes the level of the one shared logger, captures must not overlap, and
// their text must be taken before the next one begins.
constexpr double inf = std::numeric_limits<double>::infinity();

// Captures what the logger writes while alive, at the given level.
class LogCapture {
public:
    // Replaces the shared logger's level and starts GoogleTest's stdout capture. GoogleTest allows
    // one stdout capture at a time, so a second LogCapture may only be made once this one's text
    // has been taken or the object is gone.
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug) {
        getLogger()->set_level(level);
        testing::internal::CaptureStdout();
    }
    // Ends the capture when text() was not called, for instance after a failed ASSERT or an
    // exception, so stdout is not left redirected for later tests. The flag keeps it from ending
    // the same capture twice. The level goes back to info, which the Logger test expects to find.
    ~LogCapture() {
        if (!taken) testing::internal::GetCapturedStdout();
        getLogger()->set_level(spdlog::level::info);
    }
    // Ends the capture as well as returning its text, so it may be called once per object, and
    // lines logged afterwards are not in the result. Tests with worker threads must join them
    // first.
    std::string text() {
        taken = true;
        const std::string captured = testing::internal::GetCapturedStdout();
        getLogger()->set_level(spdlog::level::info);
        return captured;
    }
    static int count(const std::string& text, const std::string& needle) {
        int n = 0;
        // Moves on by one character after a match, so overlapping matches count too: "aa" is found
        // twice in "aaa".
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

private:
    bool taken = false;
};

// A selector whose answer the test chooses.
class ScriptedSelector final : public PlaneSelectionAlgorithm {
public:
    explicit ScriptedSelector(std::function<PlaneSearchResult(SplitParam&)> answer) : script(std::move(answer)) {}
    PlaneSearchResult findPlane(SplitParam& param) const override {
        // Counted before the script runs, so a search that throws is still counted.
        calls.fetch_add(1);
        return script(param);
    }
    std::function<PlaneSearchResult(SplitParam&)> script;
    // Mutable because findPlane is const, and atomic because one selector may be called from
    // several threads, as the test of concurrent requests could do.
    mutable std::atomic<int> calls{0};
};

// Moves both lists into a search result without checking them against the plane or the cost, so a
// test can pair any cost with any division. The default plane x = 1 halves the default cell of
// paramWith.
PlaneSearchResult lists(double cost, Geometry left, Geometry right, Plane plane = Plane(1.0, Direction::X)) {
    return {plane, cost,
            ChildLists<Geometry>{std::make_unique<Geometry>(std::move(left)), std::make_unique<Geometry>(std::move(right))}};
}

SplitParam paramWith(std::shared_ptr<const PlaneSelectionAlgorithm> selector, Geometry content = {},
                     Box voxel = Box({0, 0, 0}, {2, 2, 2})) {
    // Static, because the param keeps only a pointer to the objects. The vector is empty, so
    // indices in the content refer to nothing here. A test whose node looks at its objects must
    // point geometryObjects at its own vector and keep that alive as long as the node.
    static const std::vector<GeometryObject> noObjects;
    SplitParam param;
    param.geometryObjects = &noObjects;
    param.nodeGeometry = std::move(content);
    param.voxel = voxel;
    param.selector = std::move(selector);
    return param;
}

TEST(Logger, OneNamedLoggerAtInfoThatDropsDebugLines) {
    const auto logger = getLogger();
    EXPECT_EQ(logger->name(), "KDTREE_LOGGER");
    EXPECT_EQ(logger, getLogger());
    EXPECT_EQ(spdlog::get("KDTREE_LOGGER"), logger);
    EXPECT_EQ(logger->level(), spdlog::level::info);

    // Captured directly, because LogCapture would set a level itself, and the dropped debug line
    // must follow from the logger's own default.
    testing::internal::CaptureStdout();
    logDebug("never ", 1);
    logInfo("KDTree: piece ", 42, " and ", 2.5);
    logWarning("warned");
    logError("failed");
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(text.find("never"), std::string::npos);
    EXPECT_NE(text.find("[KDTREE_LOGGER] [info] KDTree: piece 42 and 2.5\n"), std::string::npos);
    EXPECT_NE(text.find("[KDTREE_LOGGER] [warning] warned\n"), std::string::npos);
    EXPECT_NE(text.find("[KDTREE_LOGGER] [error] failed\n"), std::string::npos);
}

// A node's children are 2 * id + 1 and 2 * id + 2, so depth d covers the ids from 2^d - 1 to
// 2^(d+1) - 2. The table holds both ends of several levels: 7 and 14 are the first and last at
// depth 3, and 15 opens depth 4.
TEST(NodeDepth, IdsToDepths) {
    const std::vector<std::pair<NodeId, std::uint64_t>> table{{0, 0},  {1, 1},  {2, 1},  {5, 2},  {6, 2}, {7, 3},
                                                              {11, 3}, {12, 3}, {14, 3}, {15, 4}, {30, 4}, {31, 5}};
    for (const auto& [id, depth] : table) EXPECT_EQ(nodeDepth(id), depth) << toDecimal(id);
}

TEST(NodeId, WideIdsPrintWithoutWrapping) {
    // 2^64 + 5 would be cut to 5 in a 64-bit integer, so the full decimal text shows that neither
    // the id nor its printing narrows it.
    const NodeId beyond64Bits = (NodeId{1} << 64) + 5;
    EXPECT_EQ(toDecimal(beyond64Bits), "18446744073709551621");
    EXPECT_EQ(toDecimal(0), "0");
}

TEST(LeafNode, TextAndQueryOverItsObjects) {
    const auto mesh = testing_support::torus();
    auto objects = testing_support::makeObjects(mesh.first, mesh.second);
    SplitParam param = paramWith(makePlaneSelectionAlgorithm(Algorithm::NOTREE));
    param.geometryObjects = &objects;
    Geometry all(objects.size());
    std::iota(all.begin(), all.end(), 0);
    param.nodeGeometry = all;
    LeafNode leaf(param, 5);
    EXPECT_EQ(leaf.toString(), "LeafNode ID: 5, Depth: 2\n");
    std::ostringstream os;
    os << static_cast<const TreeNode&>(leaf);
    EXPECT_EQ(os.str(), leaf.toString());
    EXPECT_EQ(LeafNode(param, 7).toString(), "LeafNode ID: 7, Depth: 3\n");

    // The ray runs along x and cuts the tube twice on each side of the hole, near x = -2.6, -1.4,
    // 1.4 and 2.6, which gives the four hits. The small y and z offsets keep it off the mesh
    // vertices that lie on the x axis.
    const testing_support::Ray ray{{-5, 0.013, 0.021}, {1, 0, 0}};
    IntersectionSet hits;
    leaf.getIntersections(ray.origin, ray.direction, hits);
    EXPECT_EQ(hits, testing_support::bruteForce(mesh.first, mesh.second, ray));
    EXPECT_EQ(hits.size(), 4u);
    IntersectionSet again;
    leaf.getIntersections(ray.origin, ray.direction, again);
    EXPECT_EQ(again, hits);
}

// A leaf tests its triangles four at a time, long leaves in runs on the pool: its hits are the
// scalar test's on every triangle, at every size (a last block of one to four triangles), on
// rays aimed at corners and edges, grazing, from hostile origins, against degenerate triangles
// and corners with NaN and infinite coordinates.
TEST(LeafNode, HitsAreTheScalarTestsAtEverySize) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> gauss;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Vertices points;
    for (int i = 0; i < 3000; ++i) {
        Point p{gauss(rng), gauss(rng), gauss(rng)};
        // Spoils one coordinate of every 97th point, with the axis and value following from i:
        // point 0 gets an infinite x, point 97 a NaN y. Faces drawn from these points carry the
        // bad values into the triangle tests.
        if (i % 97 == 0) p[i % 3] = i % 2 ? nan : inf;
        points.push_back(p);
    }
    std::uniform_int_distribution<std::uint64_t> corner(0, points.size() - 1);
    Faces faces;
    for (int f = 0; f < 10001; ++f) {
        std::vector<std::uint64_t> face{corner(rng), corner(rng), corner(rng)};
        // Repeats a corner in every 13th face, which leaves a triangle without area.
        if (f % 13 == 0) face[2] = face[1];
        faces.push_back(face);
    }
    const auto objects = testing_support::makeObjects(points, faces);
    std::vector<testing_support::Ray> rays;
    for (int r = 0; r < 60; ++r) {
        const Point& a = points[faces[r][0]];
        const Point& b = points[faces[r][1]];
        // Odd rays aim at a corner of face r, even rays at the midpoint of one of its edges, where
        // rounding matters most in a triangle test.
        const Point target = r % 2 ? a : Point{0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1]), 0.5 * (a[2] + b[2])};
        Point origin{3 * gauss(rng), 3 * gauss(rng), 3 * gauss(rng)};
        Vector direction{target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]};
        // Both changes come after the aim is computed. Zeroing a component can turn the ray away
        // from its target, and the infinite origin is set last so that it does not also make the
        // direction infinite.
        if (r % 7 == 3) direction[r % 3] = 0;
        if (r % 11 == 5) origin[2] = inf;
        rays.push_back({origin, direction});
    }
    // The sizes 1 to 9 give every remainder of a division into blocks of four, with no, one or two
    // full blocks before it. The large ones end in partial blocks too: 4099 = 4 * 1024 + 3 and
    // 10001 = 4 * 2500 + 1.
    for (std::size_t size : {1, 2, 3, 4, 5, 6, 7, 8, 9, 4099, 10001}) {
        SplitParam param = paramWith(makePlaneSelectionAlgorithm(Algorithm::NOTREE));
        param.geometryObjects = &objects;
        // Filled with a permutation of 0 to size - 1, because 7919 is prime and divides none of
        // the sizes: for size 5 the order is 0, 4, 3, 2, 1. A size that is a multiple of 7919
        // would put object 0 in every slot.
        Geometry held(size);
        // Not in mesh order: a leaf's list follows its events.
        for (std::size_t i = 0; i < size; ++i) held[i] = (i * 7919) % size;
        param.nodeGeometry = held;
        LeafNode leaf(param, 0);
        int hits = 0;
        for (const testing_support::Ray& ray : rays) {
            // Built from the same held list the leaf gets, so a difference can only come from how
            // the triangles are tested, not from which ones are.
            IntersectionSet expected;
            for (std::uint64_t index : held) {
                const GeometryObject& t = objects[index];
                if (const auto hit = rayTriangleIntersection(ray.origin, ray.direction, t.corner(0), t.corner(1), t.corner(2))) {
                    expected.insert(*hit);
                }
            }
            IntersectionSet found;
            leaf.getIntersections(ray.origin, ray.direction, found);
            ASSERT_EQ(found, expected) << size << " triangles";
            hits += static_cast<int>(found.size());
        }
        // Every ray is aimed at one of the first triangles, so the larger leaves hit often.
        if (size >= 60) {
            // Guards against a comparison of empty sets passing for nothing. The 60 rays aim at
            // faces 0 to 59, and a leaf of at least 60 objects holds all of those.
            EXPECT_GT(hits, 60);
        }
    }
}

TEST(LeafNode, ConvertsEventsOnceInOrderOfFirstAppearance) {
    // Eight point objects on one vertex, so indices 0 to 7 are valid and only the order and
    // repetition of the events matter.
    const auto objects = testing_support::makeObjects({{0, 0, 0}}, Faces(8, {0}));
    SplitParam param = paramWith(makePlaneSelectionAlgorithm(Algorithm::LOG));
    param.geometryObjects = &objects;
    PlaneEventVector events;
    for (std::uint32_t object : {7u, 3u, 7u, 5u}) events.emplace_back(PlaneEventType::START, Plane(0.0, Direction::X), object);
    param.nodeGeometry = events;
    LeafNode leaf(param, 0);
    // Starts after the leaf is constructed, so the single conversion line must come from the first
    // query, and the second query must find the list already converted.
    LogCapture capture;
    IntersectionSet hits;
    leaf.getIntersections({0, 0, 0}, {1, 0, 0}, hits);
    leaf.getIntersections({0, 0, 0}, {1, 0, 0}, hits);
    const std::string text = capture.text();
    EXPECT_EQ(leaf.geometry(), (Geometry{7, 3, 5}));
    EXPECT_EQ(LogCapture::count(text, "LeafNode: Converting PlaneEventVector to Geometry for nodeId 0\n"), 1);
    EXPECT_EQ(LogCapture::count(text, "LeafNode: getIntersections called for nodeId 0\n"), 2);
    EXPECT_EQ(LogCapture::count(text, "LeafNode: getIntersections finished for nodeId 0\n"), 2);
    // The next leaf made on the thread lists the objects the first one saw again; an index
    // beyond the mesh's objects is listed too, and nothing is read outside them.
    const auto listed = [&](std::initializer_list<std::uint32_t> order) {
        PlaneEventVector more;
        for (std::uint32_t object : order) more.emplace_back(PlaneEventType::END, Plane(0.0, Direction::Y), object);
        param.nodeGeometry = more;
        // The lambda returns a copy, so the list outlives the temporary leaf. No query is needed
        // for geometry() to give the converted list.
        return LeafNode(param, 1).geometry();
    };
    // Objects 5 and 3 were also listed by the first leaf on this thread. If its marks for objects
    // already seen still counted, both would be missing here.
    EXPECT_EQ(listed({5, 3, 5, 1}), (Geometry{5, 3, 1}));
    // Index 9 lies past the eight objects, yet it must be listed like any other.
    EXPECT_EQ(listed({2, 9, 2, 4}), (Geometry{2, 9, 4}));
    EXPECT_EQ(listed({4, 2, 7}), (Geometry{4, 2, 7}));
}

TEST(LeafNode, ObjectOfTwoIndicesFailsEveryQuery) {
    const auto objects = testing_support::makeObjects({{0, 0, 0}, {1, 0, 0}}, {{0, 1}});
    SplitParam param = paramWith(makePlaneSelectionAlgorithm(Algorithm::NOTREE), Geometry{0});
    param.geometryObjects = &objects;
    LeafNode leaf(param, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A new capture for each attempt, so the second query has to log the error itself. A
        // failed first query must not leave the leaf in a state where the next one succeeds
        // silently.
        LogCapture capture(spdlog::level::info);
        IntersectionSet hits;
        try {
            leaf.getIntersections({0, 0, 0}, {1, 0, 0}, hits);
            FAIL() << "expected std::runtime_error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Error: rayIntersectsObject called with neither a triangle nor a point.");
        }
        EXPECT_NE(capture.text().find(
                      "[error] LeafNode: rayIntersectsObject called with invalid object (neither triangle nor point)"),
                  std::string::npos);
    }
}

// One search result and the decision expected from it. The cell holds objects 0 to objects - 1,
// and line is a piece of log text that must appear.
struct FactoryCase {
    const char* name;
    double cost;
    Geometry left;
    Geometry right;
    std::size_t objects;
    bool split;
    const char* line;
};

class FactoryDecision : public testing::TestWithParam<FactoryCase> {};

TEST_P(FactoryDecision, LeafOrSplit) {
    const auto& c = GetParam();
    auto selector = std::make_shared<ScriptedSelector>([&](SplitParam&) { return lists(c.cost, c.left, c.right); });
    Geometry content(c.objects);
    std::iota(content.begin(), content.end(), 0);
    LogCapture capture;
    const auto node = TreeNodeFactory::createTreeNode(paramWith(selector, content), 0);
    const std::string text = capture.text();
    EXPECT_EQ(node->isSplit(), c.split);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
}

// With four objects a leaf costs 4.0. A plane at 4.0 still splits, since a tie favours the split,
// while 4.5 makes a leaf. At 3.0 the plane is cheaper but leaves all four on one side and none on
// the other, so splitting would only pass the same list down again. One shared object does no
// harm, as both children still shrink.
INSTANTIATE_TEST_SUITE_P(
    Table, FactoryDecision,
    testing::Values(
        FactoryCase{"cost_equal_to_count_splits", 4.0, {0, 1}, {2, 3}, 4, true,
                    "TreeNodeFactory: Creating SplitNode for nodeId 0\n"},
        FactoryCase{"one_empty_side_with_everything_is_a_leaf", 3.0, {0, 1, 2, 3}, {}, 4, false,
                    "TreeNodeFactory: Creating LeafNode for nodeId 0, planeCost: 3.000000, costWithoutSplit: "
                    "4.000000, splitFailsToReduceSize: true\n"},
        FactoryCase{"shared_object_both_sides_splits", 3.5, {0, 1, 2}, {2, 3}, 4, true,
                    "TreeNodeFactory: Creating SplitNode for nodeId 0\n"},
        FactoryCase{"dearer_than_a_leaf", 4.5, {0, 1}, {2, 3}, 4, false,
                    "TreeNodeFactory: Creating LeafNode for nodeId 0, planeCost: 4.500000, costWithoutSplit: "
                    "4.000000, splitFailsToReduceSize: false\n"},
        FactoryCase{"no_plane", inf, {}, {}, 12, false,
                    "TreeNodeFactory: Creating LeafNode for nodeId 0, planeCost: inf, costWithoutSplit: 12.000000, "
                    "splitFailsToReduceSize: true\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A leaf without objects costs 0 and each algorithm reports an infinite plane cost, so an empty
// cell is never divided.
TEST(Factory, EverySelectorMakesALeafOfAnEmptyCell) {
    for (Algorithm a : {Algorithm::NOTREE, Algorithm::QUADRATIC, Algorithm::LOGSQUARED, Algorithm::LOG}) {
        LogCapture capture;
        const auto node = TreeNodeFactory::createTreeNode(paramWith(makePlaneSelectionAlgorithm(a)), 0);
        EXPECT_TRUE(node->isLeaf());
        EXPECT_NE(capture.text().find("planeCost: inf, costWithoutSplit: 0.000000, splitFailsToReduceSize: true"),
                  std::string::npos);
    }
}

TEST(Factory, DepthCapMakesLeavesWithWideIds) {
    // A node in the middle of depth 63: its children are at depth 64, beyond 64-bit ids.
    const NodeId depth63 = NodeId{3} << 62;
    // Depth 63 covers the ids from 2^63 - 1 to 2^64 - 2, and 3 * 2^62 lies about halfway. Its
    // greater child, 2 * id + 2 = 27670116110564327426, no longer fits in 64 bits.
    ASSERT_EQ(nodeDepth(depth63), 63u);
    auto selector = std::make_shared<ScriptedSelector>([](SplitParam&) { return lists(1.0, {0}, {1}); });
    SplitNode node(paramWith(selector, {0, 1}), Plane(1.0, Direction::X), lists(1.0, {0}, {1}).children, depth63);
    LogCapture capture(spdlog::level::info);
    const auto child = node.getChildNode(1);
    const std::string text = capture.text();
    EXPECT_TRUE(child->isLeaf());
    // The depth cap is checked before any plane search, so the selector is not asked even though
    // its script offers a plane.
    EXPECT_EQ(selector->calls.load(), 0);
    const NodeId childId = 2 * depth63 + 2;
    EXPECT_NE(text.find("[warning] TreeNodeFactory: Max recursion depth reached, creating LeafNode for nodeId " +
                        toDecimal(childId) + "\n"),
              std::string::npos);
    EXPECT_EQ(child->toString(), "LeafNode ID: 27670116110564327426, Depth: 64\n");
}

// A split node over the cell [0, 2]^3 at x = 1 (or `plane`) with empty children made by NOTREE.
std::unique_ptr<SplitNode> unitSplit(Plane plane = Plane(1.0, Direction::X), Box voxel = Box({0, 0, 0}, {2, 2, 2}),
                                     NodeId id = 0) {
    return std::make_unique<SplitNode>(paramWith(makePlaneSelectionAlgorithm(Algorithm::NOTREE), {}, voxel), plane,
                                       lists(1.0, {}, {}).children, id);
}

// The expected children are node ids in the order they are returned: under node 0 the lesser child
// is 1 and the greater is 2. An empty list means that the ray misses the cell.
struct RouteCase {
    const char* name;
    Plane plane;
    Box voxel;
    Point origin;
    Vector direction;
    std::vector<int> children;
    const char* line;
};

class Routing : public testing::TestWithParam<RouteCase> {};

TEST_P(Routing, ChildrenTheRayEnters) {
    const auto& c = GetParam();
    auto node = unitSplit(c.plane, c.voxel);
    // A component of 0 becomes +inf and -0.0 becomes -inf, which is what tells the parallel cases
    // apart. From x = 0.5 the plane at 1 lies at 0.5 * inf = +inf, after the exit; from x = 1.5 it
    // lies at -0.5 * inf = -inf, behind the origin. A ray lying in the plane gives 0 * inf, which
    // is NaN and needs its own handling.
    const Vector inverse{1 / c.direction[0], 1 / c.direction[1], 1 / c.direction[2]};
    LogCapture capture;
    const ChildrenForIntersection children = node->getChildrenForIntersection(c.origin, c.direction, inverse);
    const std::string text = capture.text();
    std::vector<int> ids;
    for (int i = 0; i < children.count; ++i) ids.push_back(static_cast<int>(children.nodes[i]->nodeId));
    EXPECT_EQ(ids, c.children);
    // Routing builds the children it returns and no others, so a child the ray does not enter must
    // still be absent.
    EXPECT_EQ(node->hasChild(0), std::count(ids.begin(), ids.end(), 1) == 1);
    EXPECT_EQ(node->hasChild(1), std::count(ids.begin(), ids.end(), 2) == 1);
    EXPECT_NE(text.find(std::string(c.line) + " for nodeId 0\n"), std::string::npos) << text;
}

const Box cube({0, 0, 0}, {2, 2, 2});
// Used with planes just past its far face at x = 5. A ray from x = 0 leaves at t = 5: a plane
// 5e-10 further still counts as inside and gives both children, while one 2e-9 further gives only
// the lesser.
const Box slab({2, 0, 0}, {5, 2, 2});

// In through_plane the ray enters at t = 1, meets the plane at t = 2 and leaves at t = 3, so it
// visits both sides. In plane_after_exit_lesser it is inside from t = 0.25 to 0.75 because of its
// y motion, and the plane at t = 0.8 comes too late, which leaves the side it entered.
INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    testing::Values(
        RouteCase{"miss", Plane(1, Direction::X), cube, {5, 5, 5}, {1, 0, 0}, {}, "SplitNode: Ray missed bounding box"},
        RouteCase{"behind_cell", Plane(1, Direction::X), cube, {3, 1, 1}, {1, 0, 0}, {}, "SplitNode: Ray missed bounding box"},
        RouteCase{"through_plane", Plane(1, Direction::X), cube, {-1, 1, 1}, {1, 0, 0}, {1, 2},
                  "SplitNode: Plane hit inside bounding box"},
        RouteCase{"origin_on_plane", Plane(1, Direction::X), cube, {1, 1, 1}, {0, 1, 0.3}, {1, 2},
                  "SplitNode: Plane hit inside bounding box"},
        RouteCase{"lying_in_plane_from_inside", Plane(1, Direction::X), cube, {1, 0.5, 1}, {0, 1, 0}, {1, 2},
                  "SplitNode: Plane hit inside bounding box"},
        // Starting outside the cell its parameter interval excludes t = 0; it still runs
        // along both children (a regression: the lesser child's objects were lost).
        RouteCase{"lying_in_plane_from_outside", Plane(1, Direction::X), cube, {1, -1, 1}, {0, 1, 0.5}, {1, 2},
                  "SplitNode: Plane hit inside bounding box"},
        RouteCase{"away_from_plane_greater", Plane(1, Direction::X), cube, {1.5, 1, 1}, {1, 0, 0}, {2},
                  "SplitNode: Split plane behind ray origin"},
        RouteCase{"away_from_plane_lesser", Plane(1, Direction::X), cube, {0.5, 1, 1}, {-1, 0, 0}, {1},
                  "SplitNode: Split plane behind ray origin"},
        RouteCase{"parallel_lesser_plus_inf", Plane(1, Direction::X), cube, {0.5, -1, 1}, {0, 1, 0}, {1},
                  "SplitNode: Ray hits lesser box"},
        RouteCase{"parallel_greater_minus_inf", Plane(1, Direction::X), cube, {1.5, -1, 1}, {0, 1, 0}, {2},
                  "SplitNode: Split plane behind ray origin"},
        RouteCase{"parallel_greater_plus_inf", Plane(1, Direction::X), cube, {1.5, -1, 1}, {-0.0, 1, 0}, {2},
                  "SplitNode: Ray hits greater box"},
        RouteCase{"parallel_lesser_minus_inf", Plane(1, Direction::X), cube, {0.5, 3, 1}, {-0.0, -1, 0}, {1},
                  "SplitNode: Split plane behind ray origin"},
        RouteCase{"plane_after_exit_lesser", Plane(1, Direction::X), cube, {0.2, -1, 1}, {1, 4, 0}, {1},
                  "SplitNode: Ray hits lesser box"},
        RouteCase{"plane_after_exit_greater", Plane(1, Direction::X), cube, {1.8, -1, 1}, {-1, 4, 0}, {2},
                  "SplitNode: Ray hits greater box"},
        RouteCase{"within_widening", Plane(5 + 5e-10, Direction::X), slab, {0, 1, 1}, {1, 0, 0}, {1, 2},
                  "SplitNode: Plane hit inside bounding box"},
        RouteCase{"beyond_widening", Plane(5 + 2e-9, Direction::X), slab, {0, 1, 1}, {1, 0, 0}, {1},
                  "SplitNode: Ray hits lesser box"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitNode, ZeroDirectionComponentEntersAtTheOriginsCoordinate) {
    // With a zero direction the entry parameter is infinite; the ray stays at its origin.
    auto node = unitSplit();
    // Computing the entry position as 0.5 + t * 0 with an infinite t would give NaN, which
    // compares false with the plane on either side. The origin's own x = 0.5 is below 1, so only
    // the lesser child is right.
    const Vector direction{0, 0, 0};
    const Vector inverse{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    const ChildrenForIntersection children = node->getChildrenForIntersection({0.5, 1, 1}, direction, inverse);
    ASSERT_EQ(children.count, 1);
    EXPECT_EQ(children.nodes[0]->nodeId, 1u);
}

TEST(SplitNode, ChildIdsDepthsTextAndParameterRelease) {
    auto node = unitSplit(Plane(0.5, Direction::X), cube, 5);
    EXPECT_EQ(node->toString(), "SplitNode ID:  5, Depth: 2, Plane: (0.5, X)\nChildren; Lesser: None; Greater: None\n");
    node->getChildNode(0);
    // The parameters must stay after the first child, because the second is built from them. Once
    // both exist they are released, and the text still prints the plane.
    EXPECT_TRUE(node->holdsSplitParam());
    EXPECT_EQ(node->toString(),
              "SplitNode ID:  5, Depth: 2, Plane: (0.5, X)\nChildren; Lesser: 11; Greater: None\n"
              "LeafNode ID: 11, Depth: 3\n");
    node->getChildNode(1);
    EXPECT_FALSE(node->holdsSplitParam());
    EXPECT_EQ(node->toString(),
              "SplitNode ID:  5, Depth: 2, Plane: (0.5, X)\nChildren; Lesser: 11; Greater: 12\n"
              "LeafNode ID: 11, Depth: 3\nLeafNode ID: 12, Depth: 3\n");
}

TEST(SplitNode, ChildCellsAndAxesFollowThePlane) {
    std::vector<SplitParam> seen;
    auto selector = std::make_shared<ScriptedSelector>([&](SplitParam& p) {
        // Copied, because the reference is only good during the call. The infinite cost then makes
        // each child a leaf, so there is one entry per child.
        seen.push_back(p);
        return lists(inf, {}, {});
    });
    SplitParam param = paramWith(selector, {}, cube);
    param.dimension = Direction::Z;
    SplitNode node(SplitParam(param), Plane(0.5, Direction::Y), lists(1.0, {4}, {2, 3}).children, 0);
    // The greater child is requested first, so seen[0] describes child 1 and seen[1] child 0. The
    // plane y = 0.5 becomes the lower y bound of the one and the upper y bound of the other. The
    // axis goes from the parent's Z round to X, whatever axis the plane itself has.
    node.getChildNode(1);
    node.getChildNode(0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].voxel.minPoint, (Point{0, 0.5, 0}));
    EXPECT_EQ(std::get<Geometry>(seen[0].nodeGeometry), (Geometry{2, 3}));
    EXPECT_EQ(seen[0].dimension, Direction::X);
    EXPECT_EQ(seen[1].voxel.maxPoint, (Point{2, 0.5, 2}));
    EXPECT_EQ(std::get<Geometry>(seen[1].nodeGeometry), (Geometry{4}));
}

TEST(SplitNode, ConcurrentRequestsBuildAChildOnce) {
    auto selector = std::make_shared<ScriptedSelector>([](SplitParam&) {
        // Keeps the first build running long enough for the other thread to ask for the same child
        // meanwhile. The second request must then wait and receive the same node, not start
        // another search.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return lists(inf, {}, {});
    });
    SplitNode node(paramWith(selector), Plane(1.0, Direction::X), lists(1.0, {}, {}).children, 0);
    std::shared_ptr<TreeNode> first;
    std::shared_ptr<TreeNode> second;
    LogCapture capture;
    std::thread a([&] { first = node.getChildNode(1); });
    std::thread b([&] { second = node.getChildNode(1); });
    // Both joins must come before text() and the comparisons: they end the threads' logging and
    // make first and second readable here.
    a.join();
    b.join();
    const std::string text = capture.text();
    EXPECT_EQ(selector->calls.load(), 1);
    EXPECT_EQ(first, second);
    EXPECT_EQ(LogCapture::count(text, "SplitNode: Building child max node for nodeId 0\n"), 1);
}

TEST(SplitNode, FailedChildStaysMissingAndIsRetried) {
    std::atomic<int> attempts{0};
    auto selector = std::make_shared<ScriptedSelector>([&](SplitParam&) -> PlaneSearchResult {
        // Only the first search fails. The node must then record no child and keep its parameters,
        // since the retry needs them; after the success a further request returns the same child
        // without a third search.
        if (attempts.fetch_add(1) == 0) throw std::bad_alloc();
        return lists(inf, {}, {});
    });
    SplitNode node(paramWith(selector, {0}), Plane(1.0, Direction::X), lists(1.0, {0}, {0}).children, 0);
    EXPECT_THROW(node.getChildNode(0), std::bad_alloc);
    EXPECT_FALSE(node.hasChild(0));
    EXPECT_TRUE(node.holdsSplitParam());
    const auto child = node.getChildNode(0);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->isLeaf());
    EXPECT_EQ(attempts.load(), 2);
    EXPECT_EQ(node.getChildNode(0), child);
}

TEST(KDTree, TextBeforeAndAfterTheFirstQuery) {
    const auto mesh = testing_support::torus();
    KDTree tree(mesh.first, mesh.second, Algorithm::NOTREE);
    std::ostringstream before;
    before << tree;
    EXPECT_EQ(before.str(), "KDTree rootNode is empty!");
    // The count is ignored; the call is made because the first query creates the root. Printing
    // the tree beforehand must not create it.
    tree.countIntersections({0, 0, 5}, {0, 0, -1});
    std::ostringstream after;
    after << tree;
    EXPECT_EQ(after.str(), "LeafNode ID: 0, Depth: 0\n");
}

TEST(KDTree, RootIsMadeOnceAndReported) {
    const auto mesh = testing_support::torus();
    KDTree tree(mesh.first, mesh.second, Algorithm::LOG);
    // Begins before the first request, so both calls are logged, but only the second may report an
    // existing root.
    LogCapture capture;
    const auto root = tree.getRootNode();
    EXPECT_EQ(tree.getRootNode(), root);
    const std::string text = capture.text();
    EXPECT_EQ(LogCapture::count(text, "KDTree: Root node already exists, returning existing node\n"), 1);
    EXPECT_EQ(LogCapture::count(text, "KDTree: getRootNode called\n"), 2);
}

TEST(KDTree, QueryLinesAtInfoLevel) {
    const auto mesh = testing_support::torus();
    KDTree tree(mesh.first, mesh.second, Algorithm::LOG);
    LogCapture capture(spdlog::level::info);
    EXPECT_EQ(tree.countIntersections({-5, 0.013, 0.021}, {1, 0, 0}), 4u);
    const std::string text = capture.text();
    const auto finished = text.find("[info] KDTree: getIntersections finished\n");
    const auto counted = text.find("[info] KDTree: Intersections counted: 4\n");
    EXPECT_NE(finished, std::string::npos);
    EXPECT_NE(counted, std::string::npos);
    // The count is reported after the query it is taken from has finished, so the order of the two
    // lines is fixed.
    EXPECT_LT(finished, counted);
    EXPECT_EQ(text.find("[debug]"), std::string::npos);
}

TEST(KDTree, PlanesWalkEverySplitNodeAndBuildTheTree) {
    const auto mesh = testing_support::torus();
    KDTree notree(mesh.first, mesh.second, Algorithm::NOTREE);
    const auto [nb, ne] = notree.planes();
    // A tree that is a single leaf has no planes, so the range is empty from the start.
    EXPECT_TRUE(nb == ne);

    KDTree walked(mesh.first, mesh.second, Algorithm::LOG);
    auto [begin, end] = walked.planes();
    std::vector<std::pair<Plane, Box>> planes;
    // Advancing the iterator builds the children it has yet to visit. Afterwards the text has as
    // many split nodes as there were planes, and no child is printed as None.
    for (auto it = begin; it != end; ++it) planes.push_back(*it);
    ASSERT_GT(planes.size(), 10u);
    std::ostringstream walkedText;
    walkedText << walked;
    EXPECT_EQ(LogCapture::count(walkedText.str(), "SplitNode ID:"), static_cast<int>(planes.size()));
    EXPECT_EQ(walkedText.str().find("None"), std::string::npos);

    KDTree built(mesh.first, mesh.second, Algorithm::LOG);
    built.prebuildTree();
    std::ostringstream builtText;
    builtText << built;
    // Both ways of building must give the same ids, depths and planes. The text does not list the
    // objects in the leaves, so this says nothing about them.
    EXPECT_EQ(builtText.str(), walkedText.str());
    // A second prebuild builds nothing new.
    built.prebuildTree();
    std::ostringstream again;
    again << built;
    EXPECT_EQ(again.str(), builtText.str());
}

TEST(KDTree, RejectsFacesThatAddressNoVertexAndUnknownAlgorithms) {
    try {
        // Three vertices allow indices 0 to 2. Face 0 is valid, so the message must name face 1,
        // counted from zero, and its index 3.
        KDTree tree({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 3, 1}});
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "KDTree: face 1 has vertex index 3, but there are only 3 vertices");
    }
    LogCapture capture(spdlog::level::info);
    // The mesh is empty, so no face can be refused and the error must come from the algorithm
    // value. The construction line is logged before the throw.
    EXPECT_THROW(KDTree(Vertices{}, Faces{}, static_cast<Algorithm>(4)), std::runtime_error);
    EXPECT_NE(capture.text().find("KDTree: Constructing from vertices and faces"), std::string::npos);
}

TEST(KDTree, EventBasedAlgorithmsNeed32BitObjectIndices) {
    // Passing only a count avoids a mesh of four billion faces. The event-based algorithms store
    // an object's index in 32 bits and accept at most 2^32 - 1 faces, while QUADRATIC takes 2^32.
    const std::uint64_t tooMany = std::uint64_t{1} << 32;
    EXPECT_THROW(validateFaceCount(tooMany, Algorithm::LOG), std::invalid_argument);
    EXPECT_THROW(validateFaceCount(tooMany, Algorithm::LOGSQUARED), std::invalid_argument);
    EXPECT_NO_THROW(validateFaceCount(tooMany - 1, Algorithm::LOG));
    EXPECT_NO_THROW(validateFaceCount(tooMany, Algorithm::QUADRATIC));
}

TEST(KDTree, EmptyMeshAnswersNothing) {
    for (Algorithm a : {Algorithm::NOTREE, Algorithm::QUADRATIC, Algorithm::LOGSQUARED, Algorithm::LOG}) {
        KDTree tree(Vertices{}, Faces{}, a);
        EXPECT_EQ(tree.countIntersections({0, 0, 0}, {1, 0, 0}), 0u);
        EXPECT_TRUE(tree.getRootNode()->isLeaf());
    }
}

}  // namespace
}  // namespace kdtree
