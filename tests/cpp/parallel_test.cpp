// The parallel loop, the transform iterator and the plane event order.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <stdexcept>
#include <vector>

#include "selection/parallel.h"
#include "selection/plane_event.h"

namespace kdtree {
namespace {

// Covers the parallel loop at several list lengths, the iterator that pairs object indices with
// vertices, and the orders used to sort plane events. Loop bodies may run on several threads at
// once, so whatever they count is atomic. For events, operator< leaves ties and NaN undecided,
// TotalLess adds a place for NaN, and SortLess also separates tied events. That makes a plain
// std::sort by SortLess the reference that sortEvents has to match event for event.
class ParallelForEach : public testing::TestWithParam<std::size_t> {};

TEST_P(ParallelForEach, RunsEveryElementExactlyOnce) {
    std::vector<int> values(GetParam());
    std::iota(values.begin(), values.end(), 0);
    // One counter per element, starting at zero, tells a skipped element from one that ran twice;
    // a single total could hide one of each. The vector gets its full size here because atomics
    // cannot be moved when it grows.
    std::vector<std::atomic<int>> seen(values.size());
    parallelForEach(values.begin(), values.end(), [&](int v) { seen[v].fetch_add(1); });
    for (const auto& count : seen) EXPECT_EQ(count.load(), 1);
}

class ParallelForEachErrors : public testing::TestWithParam<std::size_t> {};

TEST_P(ParallelForEachErrors, RaisesTheBodysErrorAfterTheLoop) {
    std::vector<int> values(GetParam());
    std::iota(values.begin(), values.end(), 0);
    std::atomic<int> calls{0};
    const auto loop = [&] {
        parallelForEach(values.begin(), values.end(), [&](int v) {
            calls.fetch_add(1);
            // Exactly one element throws: 0 in a list of one, 5000 in a list of 10000. The larger
            // case therefore fails with work on both sides of it.
            if (v == static_cast<int>(values.size()) / 2) throw std::runtime_error("body failed");
        });
    };
    // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the
    // exception and checks its type.
    EXPECT_THROW(
        try { loop(); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "body failed");
            throw;
        },
        std::runtime_error);
    // How many bodies run beside the failing one is left open, since a loop may stop early. The
    // failing call itself always counts.
    EXPECT_GE(calls.load(), 1);
    EXPECT_LE(calls.load(), static_cast<int>(values.size()));
}

// Below, at and well above the inline cut-off.
INSTANTIATE_TEST_SUITE_P(Sizes, ParallelForEach,
                         testing::Values(0, 1, static_cast<std::size_t>(parallelCutoff) - 1,
                                         static_cast<std::size_t>(parallelCutoff), 10000));
// Size 0 is left out because an empty list never calls the body, so nothing would be thrown.
INSTANTIATE_TEST_SUITE_P(Sizes, ParallelForEachErrors,
                         testing::Values(1, static_cast<std::size_t>(parallelCutoff), 10000));

TEST(ParallelForEach, InlineScopeKeepsTheWorkOnTheCallingThread) {
    std::vector<int> values(5000);
    std::atomic<int> elsewhere{0};
    const auto self = std::this_thread::get_id();
    {
        // The scope object must live until the loop returns, and the braces end it before the
        // result is checked.
        const InlineLoopsScope scope;
        parallelForEach(values.begin(), values.end(), [&](int) {
            if (std::this_thread::get_id() != self) elsewhere.fetch_add(1);
        });
    }
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST(TransformIterator, YieldsIndexAndVerticesInListOrder) {
    const auto store = std::make_shared<const VertexStore>(VertexStore{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
    std::vector<GeometryObject> objects;
    // Object i has the single vertex i % 3, so objects 4 and 1 share vertex 1. Their coordinates
    // agree and only the index tells the two entries apart.
    for (std::uint64_t i = 0; i < 5; ++i) objects.emplace_back(std::vector<std::uint64_t>{i % 3}, i, store);
    const std::vector<std::uint64_t> indices{4, 1};
    const auto [begin, end] = transformIterator(indices.begin(), indices.end(), objects);
    ASSERT_EQ(end - begin, 2);
    EXPECT_EQ(begin[0], (ObjectVertices{4, {{1, 1, 1}}}));
    EXPECT_EQ(begin[1], (ObjectVertices{1, {{1, 1, 1}}}));
    EXPECT_EQ(*(begin + 0), (ObjectVertices{4, {{1, 1, 1}}}));
}

PlaneEvent event(PlaneEventType type, double position, Direction axis, std::uint32_t object = 0) {
    return PlaneEvent(type, Plane(position, axis), object);
}

struct OrderCase {
    PlaneEvent first;
    PlaneEvent second;
    // The expected results of first < second and of second < first. Both false means that
    // operator< does not separate the pair.
    bool before;
    bool after;
};

class EventOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(EventOrder, PositionThenAxisThenType) {
    const auto& c = GetParam();
    EXPECT_EQ(c.first < c.second, c.before);
    EXPECT_EQ(c.second < c.first, c.after);
}

const double nan = std::nan("");

// At one position and axis, END comes before START and PLANAR. The axis outranks the type, so
// START on X precedes END on Y, and the position outranks both. The object index plays no part (3
// and 9 tie), and a NaN position compares false both ways.
INSTANTIATE_TEST_SUITE_P(
    Table, EventOrder,
    testing::Values(
        OrderCase{event(PlaneEventType::END, 1, Direction::X), event(PlaneEventType::START, 1, Direction::X), true, false},
        OrderCase{event(PlaneEventType::END, 1, Direction::X), event(PlaneEventType::PLANAR, 1, Direction::X), true, false},
        OrderCase{event(PlaneEventType::START, 1, Direction::X), event(PlaneEventType::END, 1, Direction::Y), true, false},
        OrderCase{event(PlaneEventType::END, 2, Direction::X), event(PlaneEventType::START, 1, Direction::Z), false, true},
        OrderCase{event(PlaneEventType::START, 1, Direction::Y, 3), event(PlaneEventType::START, 1, Direction::Y, 9),
                  false, false},
        OrderCase{event(PlaneEventType::END, nan, Direction::X), event(PlaneEventType::START, 1, Direction::X), false,
                  false}));

TEST(EventOrder, TotalOrderSortsNaNLastAndAgreesOnNumbers) {
    PlaneEventVector events{event(PlaneEventType::START, nan, Direction::X), event(PlaneEventType::END, 2, Direction::Y),
                            event(PlaneEventType::START, 1, Direction::X), event(PlaneEventType::END, nan, Direction::Z),
                            event(PlaneEventType::END, 1, Direction::X)};
    // operator< would break the rules of std::sort here: NaN ties with both 1 and 2, yet 1 is less
    // than 2. TotalLess avoids this by placing NaN after the numbers.
    std::sort(events.begin(), events.end(), PlaneEvent::TotalLess{});
    EXPECT_EQ(events[0].type(), PlaneEventType::END);
    EXPECT_EQ(events[0].coordinate(), 1);
    EXPECT_EQ(events[1].type(), PlaneEventType::START);
    EXPECT_EQ(events[2].coordinate(), 2);
    EXPECT_TRUE(std::isnan(events[3].coordinate()));
    EXPECT_TRUE(std::isnan(events[4].coordinate()));
    // Stops before the two NaN events, so just the three numbered ones are held against operator<.
    for (std::size_t i = 0; i + 1 < 3; ++i) EXPECT_FALSE(events[i + 1] < events[i]);
}

// Sorting events: lists of a thousand events or more are dealt into buckets by position first,
// long ones in chunks on the task pool. Every sort must give the list one sort by SortLess
// gives, with ties, NaN, both zeros and infinite positions, long and short.
TEST(EventOrder, SortEventsGivesTheOneSortedList) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::size_t count;
        std::vector<double> specials;
        double spread;  // of the positions other than the specials (from 1 on); 0 for one position
    };
    const Case cases[] = {{"long, ties, NaN and zeros", 100000, {nan, 0.0, -0.0}, 1},
                          {"long, with an infinite position", 100000, {inf, -0.0}, 1},
                          {"long, one position", 70000, {}, 0},
                          {"long enough for chunks on two cores", 300000, {nan, inf, 0.0, -0.0}, 1},
                          {"long, bunched but for a few far off", 200000, {1e6, -0.0}, 1e-9},
                          {"long, either side of zero, NaNs of both signs and subnormals",
                           150000,
                           {nan, -nan, 5e-324, -5e-324, 0.0, -0.0},
                           -0.003},
                          {"short, bucketed in one chunk", 5000, {nan, inf, 0.0, -0.0}, 1},
                          {"short, one position", 3000, {}, 0},
                          {"short, bunched but for a few far off", 4000, {1e6, -0.0}, 1e-9},
                          {"too short for buckets", 1000, {nan, -0.0}, 1}};
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        PlaneEventVector events;
        for (std::size_t i = 0; i < c.count; ++i) {
            double position = 1.0 + c.spread * static_cast<double>(rng() % 5000) / 7;
            if (!c.specials.empty() && rng() % 50 == 0) position = c.specials[rng() % c.specials.size()];
            // One event per object and axis, as in a real list: SortLess leaves no two alike.
            events.push_back(event(static_cast<PlaneEventType>(rng() % 3), position, static_cast<Direction>(rng() % 3),
                                   static_cast<std::uint32_t>(c.count - i)));
        }
        PlaneEventVector expected = events;
        std::sort(expected.begin(), expected.end(), PlaneEvent::SortLess{});
        // Two cores' worth of chunks wherever the test runs.
        // Sorted through a second list and in place (every long case is long enough for that
        // when the threshold is lowered).
        for (const std::size_t inPlaceFrom : {eventsSortedInPlaceFrom, std::size_t{50000}}) {
            const std::string what = std::string(c.what) + (inPlaceFrom < c.count ? ", in place" : "");
            PlaneEventVector sorted = events;
            tbb::task_arena(2).execute([&] { sortEvents(sorted, inPlaceFrom); });
            ASSERT_EQ(sorted.size(), expected.size()) << what;
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                // The same event, its position's bits included (+0.0 and -0.0 compare equal, NaN
                // unequal to itself).
                ASSERT_EQ(sorted[i].objectIndex, expected[i].objectIndex) << what << ", event " << i;
                ASSERT_EQ(sorted[i].type(), expected[i].type()) << what;
                ASSERT_EQ(sorted[i].orientation(), expected[i].orientation()) << what;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(sorted[i].coordinate()),
                          std::bit_cast<std::uint64_t>(expected[i].coordinate()))
                    << what;
            }
            EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), PlaneEvent::TotalLess{})) << what;
        }
    }
}

// Events made straight into buckets must be the list that making them in order and sorting
// gives, whatever the range the maker is told (positions beyond it included), with NaN, both
// zeros, one position only, sources without events, and on two cores or one.
TEST(EventOrder, EventsMadeIntoBucketsAreTheSortedList) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::size_t sources;
        double spread;  // 0: one position
        std::optional<std::pair<double, double>> told;
    };
    const Case cases[] = {{"found range", 60000, 1, std::nullopt},
                          {"told the range", 60000, 1, std::pair<double, double>(0.5, 1200)},
                          {"told a range narrower than the positions", 60000, 1, std::pair<double, double>(300, 400)},
                          {"told an infinite range", 30000, 1, std::pair<double, double>(-inf, inf)},
                          {"one position", 30000, 0, std::nullopt},
                          {"few sources", 5, 1, std::nullopt}};
    for (const Case& c : cases) {
        // Source i makes i % 7 events (none for every seventh), at positions drawn from its index.
        const auto make = [&c](std::size_t source, PlaneEvent* out) {
            std::uint64_t state = source * 0x9E3779B97F4A7C15ull + 1;
            const auto rng = [&state] {  // splitmix64
                std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
                z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
                return z ^ (z >> 31);
            };
            const std::size_t k = source % 7;
            for (std::size_t j = 0; j < k; ++j) {
                double position = 1.0 + c.spread * static_cast<double>(rng() % 8000) / 7;
                if (rng() % 40 == 0) position = (rng() % 3 == 0) ? nan : (rng() % 2 ? 0.0 : -0.0);
                // One event per source, axis and type: j picks them.
                out[j] = event(static_cast<PlaneEventType>(j % 3), position, static_cast<Direction>(j / 3 % 3),
                               static_cast<std::uint32_t>(source));
            }
            return k;
        };
        PlaneEventVector expected;
        PlaneEvent made[eventsPerSourceAtMost];
        for (std::size_t i = 0; i < c.sources; ++i) expected.insert(expected.end(), made, made + make(i, made));
        std::sort(expected.begin(), expected.end(), PlaneEvent::SortLess{});
        for (const int cores : {2, 1}) {
            PlaneEventVector got;
            tbb::task_arena(cores).execute([&] { got = sortedEventsOf(c.sources, make, c.told); });
            ASSERT_EQ(got.size(), expected.size()) << c.what;
            for (std::size_t i = 0; i < got.size(); ++i) {
                // The same event, its position's bits included (NaN is unequal to itself).
                ASSERT_TRUE(got[i].objectIndex == expected[i].objectIndex && got[i].type() == expected[i].type() &&
                            got[i].orientation() == expected[i].orientation() &&
                            std::bit_cast<std::uint64_t>(got[i].coordinate()) ==
                                std::bit_cast<std::uint64_t>(expected[i].coordinate()))
                    << c.what << ", " << cores << " cores, event " << i;
            }
        }
    }
}

TEST(EventOrder, AnEventSourceThatChangesItsEventsIsCaughtNotWrittenPast) {
    // Asked three times per source (the range, the counts, the events written); one that makes
    // more events, or events at other positions, when they are written must raise an error
    // rather than write past its slots.
    for (const bool morePositions : {false, true}) {
        std::atomic<int> asked{0};
        const auto changing = [&](std::size_t source, PlaneEvent* out) -> std::size_t {
            const bool later = asked.fetch_add(1) >= 6000;
            if (!morePositions && later && source == 5) {
                for (std::size_t j = 0; j < 4; ++j) out[j] = event(PlaneEventType::START, 1.0, static_cast<Direction>(j % 3), 5);
                return 4;
            }
            // Later on, every event in the last bucket.
            out[0] = event(PlaneEventType::START, morePositions && later ? 5000.0 : static_cast<double>(source),
                           Direction::X, static_cast<std::uint32_t>(source));
            return 1;
        };
        EXPECT_THROW(sortedEventsOf(3000, changing), std::logic_error) << (morePositions ? "positions" : "count");
    }
    const auto tooMany = [](std::size_t, PlaneEvent* out) {
        for (std::size_t j = 0; j < eventsPerSourceAtMost; ++j) out[j] = event(PlaneEventType::END, 1.0, Direction::Y);
        return eventsPerSourceAtMost + 1;
    };
    EXPECT_THROW(sortedEventsOf(10, tooMany), std::logic_error);
}

}  // namespace
}  // namespace kdtree
