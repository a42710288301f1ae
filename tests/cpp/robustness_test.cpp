// Whole trees under contention and under failure: many threads on a tree that nothing has built
// yet, and searches that fail once.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <new>
#include <random>
#include <sstream>
#include <thread>

#include "quiet_log.h"
#include "test_meshes.h"
#include "tree_kinds.h"
#include "tree/kdtree.h"
#include "tree/logger.h"

namespace kdtree {
namespace {

using testing_support::Ray;

class QuietLogger : public testing_support::QuietLogTest<> {};

// The parameter is a pair: the search algorithm, and the flag that options() hands to TreeOptions.
// Each test below therefore runs once for every combination listed in the suite's instantiation.
class Contention : public QuietLogger, public testing::WithParamInterface<std::tuple<Algorithm, bool>> {
protected:
    Algorithm algorithm() const { return std::get<0>(GetParam()); }
    TreeOptions options() const { return TreeOptions{std::get<1>(GetParam())}; }
};

TEST_P(Contention, EightThreadsOnANeverBuiltTreeAnswerAsOne) {
    const auto mesh = testing_support::triangleSoup(1500, 31);
    const auto rays = testing_support::randomRays(mesh.first, 400, 5);
    // The expected answers come from a separate tree queried by one thread. Its own scope destroys
    // it before the shared tree exists.
    std::vector<IntersectionSet> serial(rays.size());
    {
        KDTree tree(mesh.first, mesh.second, algorithm(), options());
        for (std::size_t k = 0; k < rays.size(); ++k) tree.getIntersections(rays[k].origin, rays[k].direction, serial[k]);
    }
    // Nothing may query or prebuild this tree before the threads start. An earlier call could
    // build nodes, and the threads would no longer compete to build them.
    KDTree shared(mesh.first, mesh.second, algorithm(), options());
    constexpr int threads = 8;
    // Every row and every set is allocated before the threads start, and thread t writes only to
    // answers[t]. That is why the writes need no lock.
    std::vector<std::vector<IntersectionSet>> answers(threads, std::vector<IntersectionSet>(rays.size()));
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it. The other captures are
        // references to locals, which stay valid because all threads are joined before the test
        // returns.
        pool.emplace_back([&, t] {
            std::vector<std::size_t> order(rays.size());
            std::iota(order.begin(), order.end(), 0);
            // Seeding with t gives each thread its own repeatable order, so the threads tend to
            // ask for different parts of the tree at the same moment. Answers are stored under the
            // ray's index k, not its place in the order, and so still line up with serial.
            std::shuffle(order.begin(), order.end(), std::mt19937(t));
            // Each thread counts itself in only after its shuffle, then waits for the count to
            // reach 8. The first query thus cannot run until every thread exists and has its order
            // ready.
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();  // start together
            for (std::size_t k : order) shared.getIntersections(rays[k].origin, rays[k].direction, answers[t][k]);
        });
    }
    for (auto& thread : pool) thread.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(answers[t], serial) << "thread " << t;
}

TEST_P(Contention, BatchesFromSeveralThreadsAnswerAsSingleRays) {
    const auto mesh = testing_support::torus(2.0, 0.6, 48, 24);
    const auto rays = testing_support::randomRays(mesh.first, 600, 6);
    // The batch call takes flat arrays with three numbers per ray: ray k occupies places 3k to 3k
    // + 2, so ray 2 is at 6, 7 and 8. The 600 rays make 1800 numbers in each array.
    std::vector<double> origins, directions;
    for (const Ray& r : rays) {
        origins.insert(origins.end(), r.origin.begin(), r.origin.end());
        directions.insert(directions.end(), r.direction.begin(), r.direction.end());
    }
    KDTree reference(mesh.first, mesh.second, algorithm(), options());
    KDTree shared(mesh.first, mesh.second, algorithm(), options());
    // There is one entry per thread, left empty here. The batch call itself must give its entry
    // one list of points per ray, since the check below indexes it by ray.
    std::vector<std::vector<std::vector<Point>>> answers(4);
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&, t] { shared.getIntersectionsBatch(origins.data(), directions.data(), rays.size(), answers[t]); });
    }
    for (auto& thread : pool) thread.join();
    for (std::size_t k = 0; k < rays.size(); ++k) {
        IntersectionSet expected;
        reference.getIntersections(rays[k].origin, rays[k].direction, expected);
        for (int t = 0; t < 4; ++t) {
            // The set is copied out in its iteration order, so the batch must return the same
            // points in the same order, with no duplicates beyond what the set holds.
            ASSERT_EQ(answers[t][k], std::vector<Point>(expected.begin(), expected.end())) << "thread " << t << " ray " << k;
        }
    }
}

// Single rays on a never-built tree while another thread prebuilds it: the rays switch from the
// node walk to the compact form as soon as it is published, and answer the same throughout.
TEST_P(Contention, QueriesWhileAnotherThreadPrebuilds) {
    const auto mesh = testing_support::triangleSoup(1200, 9);
    const auto rays = testing_support::randomRays(mesh.first, 300, 12);
    std::vector<IntersectionSet> serial(rays.size());
    for (std::size_t k = 0; k < rays.size(); ++k) {
        // Expected answers come from testing every triangle without a tree, so they do not depend
        // on either form of the tree that the threads may meet.
        serial[k] = testing_support::bruteForce(mesh.first, mesh.second, rays[k]);
    }
    KDTree shared(mesh.first, mesh.second, algorithm(), options());
    constexpr int threads = 4;
    std::vector<std::vector<IntersectionSet>> answers(threads, std::vector<IntersectionSet>(rays.size()));
    std::vector<std::thread> pool;
    // No start barrier is used here: how many rays run before, during or after the prebuild is
    // left to the scheduler.
    pool.emplace_back([&] { shared.prebuildTree(); });
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Three rounds give each thread 900 queries, which raises the chance that some fall on
            // either side of the switch.
            for (int round = 0; round < 3; ++round) {
                for (std::size_t k = 0; k < rays.size(); ++k) {
                    // The set is reused in each round and must be emptied first. The comparison
                    // after the join therefore sees the answers of the last round.
                    answers[t][k].clear();
                    shared.getIntersections(rays[k].origin, rays[k].direction, answers[t][k]);
                }
            }
        });
    }
    for (auto& thread : pool) thread.join();
    // Checked after the join, when prebuildTree has surely returned. The compact form must exist
    // by then for every algorithm, NOTREE included.
    EXPECT_NE(shared.readyCompactTree(), nullptr);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(answers[t], serial) << "thread " << t;
}

INSTANTIATE_TEST_SUITE_P(Algorithms, Contention,
                         testing::Combine(testing::Values(Algorithm::NOTREE, Algorithm::QUADRATIC,
                                                          Algorithm::LOGSQUARED, Algorithm::LOG),
                                          testing::Bool()),
                         [](const auto& info) {
                             // The names must be unique within the suite and may hold only
                             // letters, digits and underscores, hence the number of the algorithm
                             // plus an optional suffix.
                             return std::to_string(static_cast<int>(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "_tight" : "");
                         });

// A LOG search that fails on chosen calls, as memory exhaustion would.
class FailingSelector final : public PlaneSelectionAlgorithm {
public:
    explicit FailingSelector(std::vector<int> failingCalls) : failing(std::move(failingCalls)) {}
    // fetch_add gives every search its own number, even when several run at once. With {2}, calls
    // 0 and 1 reach the real search, call 2 throws and call 3 passes. The count is never reset, so
    // a retry of the failed node gets a new number and succeeds.
    PlaneSearchResult findPlane(SplitParam& param) const override {
        const int call = calls.fetch_add(1);
        if (std::find(failing.begin(), failing.end(), call) != failing.end()) throw std::bad_alloc();
        return real->findPlane(param);
    }
    // Mutable because findPlane is const, and atomic because a prebuild may search from several
    // threads.
    mutable std::atomic<int> calls{0};

private:
    std::vector<int> failing;
    std::shared_ptr<const PlaneSelectionAlgorithm> real = makePlaneSelectionAlgorithm(Algorithm::LOG);
};

class NothingHalfBuilt : public QuietLogger, public testing::WithParamInterface<int> {};

TEST_P(NothingHalfBuilt, AFailedNodeStaysMissingAndIsBuiltOnTheNextRequest) {
    // Call 0 is the root's search; later calls are children's, in breadth-first order.
    const int failingCall = GetParam();
    const auto mesh = testing_support::torus();
    const auto rays = testing_support::randomRays(mesh.first, 200, 8);
    KDTree reference(mesh.first, mesh.second, Algorithm::LOG);
    auto selector = std::make_shared<FailingSelector>(std::vector<int>{failingCall});
    KDTree tree(mesh.first, mesh.second, selector);
    BuildProgress failed;
    // The exception must reach the caller of prebuildTree unchanged. This also needs the mesh to
    // cause more searches than failingCall: for 7, at least eight.
    EXPECT_THROW(tree.prebuildTree(&failed), std::bad_alloc);
    EXPECT_FALSE(failed.done());
    EXPECT_LT(failed.fraction(), 1.0);
    if (failingCall == 0) {
        std::ostringstream text;
        text << tree;
        EXPECT_EQ(text.str(), "KDTree rootNode is empty!");
    }
    // A fresh record, so that the fraction reached by the failed run cannot add to this one.
    BuildProgress retried;
    tree.prebuildTree(&retried);  // retries the failed node and builds the rest
    EXPECT_TRUE(retried.done());
    std::ostringstream built, expected;
    built << tree;
    reference.prebuildTree();
    expected << reference;
    // A tree finished in two goes must print exactly like one built in a single go, so the failure
    // leaves no trace in its shape.
    EXPECT_EQ(built.str(), expected.str());
    for (const Ray& ray : rays) {
        IntersectionSet a, b;
        tree.getIntersections(ray.origin, ray.direction, a);
        reference.getIntersections(ray.origin, ray.direction, b);
        ASSERT_EQ(a, b);
    }
}

TEST_P(NothingHalfBuilt, ABatchWhoseTreeFailsLeavesTheNextBatchWhole) {
    // A first batch over triangles builds the tree while the surface hierarchy is made beside
    // it: the tree's failure fails the batch, and the next batch answers every ray.
    const int failingCall = GetParam();
    const auto mesh = testing_support::torus();
    const auto rays = testing_support::randomRays(mesh.first, 200, 8);
    std::vector<double> origins, directions;
    for (const Ray& ray : rays) {
        origins.insert(origins.end(), ray.origin.begin(), ray.origin.end());
        directions.insert(directions.end(), ray.direction.begin(), ray.direction.end());
    }
    KDTree reference(mesh.first, mesh.second, Algorithm::NOTREE);
    std::vector<std::uint64_t> expected(rays.size());
    reference.countIntersectionsBatch(origins.data(), directions.data(), rays.size(), expected.data());
    KDTree tree(mesh.first, mesh.second, std::make_shared<FailingSelector>(std::vector<int>{failingCall}));
    std::vector<std::uint64_t> counts(rays.size());
    EXPECT_THROW(tree.countIntersectionsBatch(origins.data(), directions.data(), rays.size(), counts.data()),
                 std::bad_alloc);
    EXPECT_EQ(tree.readyCompactTree(), nullptr);
    tree.countIntersectionsBatch(origins.data(), directions.data(), rays.size(), counts.data());
    EXPECT_EQ(counts, expected);
}

INSTANTIATE_TEST_SUITE_P(FailingCalls, NothingHalfBuilt, testing::Values(0, 1, 2, 7));

TEST_F(QuietLogger, BuildProgressIsWholeExactlyWhenEveryNodeExists) {
    // Deep trees too: the shares run out below depth 62 and settle by whole subtrees there.
    const auto mesh = testing_support::triangleSoup(400, 3);
    for (Algorithm a : {Algorithm::NOTREE, Algorithm::QUADRATIC, Algorithm::LOGSQUARED, Algorithm::LOG}) {
        for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
            KDTree tree(mesh.first, mesh.second, a, kind.options);
            // Part of the tree already built by queries counts as it is walked again.
            for (const Ray& ray : testing_support::randomRays(mesh.first, 30, 2)) tree.countIntersections(ray.origin, ray.direction);
            BuildProgress progress;
            tree.prebuildTree(&progress);
            EXPECT_TRUE(progress.done()) << static_cast<int>(a) << kind.suffix;
            // Compared without tolerance: the shares of all the nodes must add up to exactly 1.
            EXPECT_EQ(progress.fraction(), 1.0);
        }
    }
}

// What a built tree shows: its printout, and its split planes with their cells in the plane
// iterator's order, the coordinates as exact numbers.
struct BuiltTree {
    std::string text;
    // One row per split plane: its coordinate, its axis as a number, then the three minimum and
    // three maximum coordinates of its cell.
    std::vector<std::array<double, 8>> planes;
};

// The tree lives only inside this function, so everything to be compared is copied out before it
// returns.
BuiltTree prebuilt(const PolyhedralSource& mesh, Algorithm algorithm, TreeOptions options) {
    KDTree tree(mesh.first, mesh.second, algorithm, options);
    tree.prebuildTree();
    BuiltTree built;
    std::ostringstream text;
    text << tree;
    built.text = text.str();
    auto [begin, end] = tree.planes();
    for (auto it = begin; it != end; ++it) {
        const auto [plane, cell] = *it;
        built.planes.push_back({plane.axisCoordinate, static_cast<double>(plane.orientation), cell.minPoint[0],
                                cell.minPoint[1], cell.minPoint[2], cell.maxPoint[0], cell.maxPoint[1],
                                cell.maxPoint[2]});
    }
    return built;
}

// prebuildTree hands independent subtrees to the task pool: on every core it builds the tree
// of a build on one thread, node for node, whatever the algorithm and on any mesh.
TEST_F(QuietLogger, ParallelPrebuildBuildsTheTreeOfASerialOne) {
    std::vector<std::pair<std::string, PolyhedralSource>> meshes = {
        {"torus", testing_support::torus(2.0, 0.6, 48, 24)},
        {"soup", testing_support::triangleSoup(1500, 7)},
        {"polar fans", testing_support::latLongSphere(30, 60)},
        {"height field", testing_support::heightField(30)},
    };
    const auto bunny = std::filesystem::path(MIRELCAST_SHARED_DATA) / "meshes/odedstein-meshes/bunny.obj";
    if (std::filesystem::exists(bunny)) meshes.emplace_back("bunny", testing_support::loadObj(bunny.string()));
    for (const auto& [name, mesh] : meshes) {
        for (Algorithm a : {Algorithm::QUADRATIC, Algorithm::LOGSQUARED, Algorithm::LOG}) {
            // The brute-force search is quadratic in a node's objects: small meshes only.
            if (a == Algorithm::QUADRATIC && mesh.second.size() > 4000) continue;
            for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
                BuiltTree serial;
                {
                    // The limit holds only while this object lives. The inner scope ends it before
                    // the parallel build below, and serial is declared outside so that the result
                    // survives.
                    const tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
                    serial = prebuilt(mesh, a, kind.options);
                }
                const BuiltTree parallel = prebuilt(mesh, a, kind.options);
                // Two empty lists would compare equal and prove nothing, so each mesh must be
                // split at least once.
                ASSERT_FALSE(serial.planes.empty()) << name;
                EXPECT_EQ(parallel.text, serial.text) << name << " " << static_cast<int>(a) << kind.suffix;
                EXPECT_EQ(parallel.planes, serial.planes) << name << " " << static_cast<int>(a) << kind.suffix;
            }
        }
    }
}

TEST_F(QuietLogger, BuildQueryFreeCycles) {
    // Under AddressSanitizer this is the leak check of whole trees, built lazily or at once.
    const auto mesh = testing_support::triangleSoup(300, 2);
    for (int cycle = 0; cycle < 3; ++cycle) {
        for (Algorithm a : {Algorithm::NOTREE, Algorithm::QUADRATIC, Algorithm::LOGSQUARED, Algorithm::LOG}) {
            auto tree = std::make_unique<KDTree>(mesh.first, mesh.second, a);
            // Cycle 1 builds the whole tree up front, while cycles 0 and 2 leave building to the
            // iterator and the queries.
            if (cycle == 1) tree->prebuildTree();
            // A plane iterator still holding split nodes when the tree goes releases them after it.
            auto held = tree->planes().first;
            for (const Ray& ray : testing_support::randomRays(mesh.first, 20, cycle)) {
                EXPECT_EQ(tree->countIntersections(ray.origin, ray.direction),
                          testing_support::bruteForce(mesh.first, mesh.second, ray).size());
            }
            // The explicit reset makes the tree go before the iterator. Left to scope exit, held
            // would be destroyed first, being declared later, and that order would not be tested.
            tree.reset();
        }
    }
}

}  // namespace
}  // namespace kdtree
