#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/box.h"
#include "geometry/plane.h"

namespace kdtree::testing_support {

// Calls `visit(plane, left, right, planar)` for planes of `cell` on every axis: on its faces,
// NaN, at both zeros and at random inside and outside it, each with counts that make either
// side empty or hold planar objects, and random ones.
template <class Visit>
void forEachPlaneOf(const Box& cell, std::mt19937_64& rng, Visit&& visit) {
    std::uniform_real_distribution<double> share(-0.1, 1.1);
    for (Direction d : allDirections) {
        const auto a = static_cast<std::size_t>(d);
        std::vector<double> positions{cell.minPoint[a], cell.maxPoint[a], std::numeric_limits<double>::quiet_NaN(),
                                      -0.0, 0.0};
        for (int k = 0; k < 200; ++k) {
            positions.push_back(cell.minPoint[a] + share(rng) * (cell.maxPoint[a] - cell.minPoint[a]));
        }
        for (const double x : positions) {
            for (const auto& [left, right, planar] : std::vector<std::array<std::uint64_t, 3>>{
                     {0, 9, 0}, {9, 0, 0}, {0, 0, 3}, {4, 5, 2}, {rng() % 1000, rng() % 1000, rng() % 5}}) {
                visit(Plane(x, d), left, right, planar);
            }
        }
    }
}

/// What checkRulingOut counted: planes that cost clearly more than a bound, and of those the
/// ones the pricer ruled out.
struct RulingOut {
    std::size_t clearlyDearer = 0;
    std::size_t ruledOut = 0;
};

/// Checks a cell pricer's `exceeds` (ruling out planes that surely cost more than a bound,
/// without pricing them) on the planes of forEachPlaneOf: it never rules out a plane at its own
/// cost, nor any plane where `estimates` says it makes no estimate (and always outside the
/// cell); elsewhere it counts the planes of positive cost and those ruled out at a billionth
/// below their cost, into `counted`.
template <class Pricer>
void checkRulingOut(const Pricer& price, const Box& cell, bool estimates, std::mt19937_64& rng, RulingOut& counted) {
    forEachPlaneOf(cell, rng, [&](const Plane& plane, std::uint64_t left, std::uint64_t right, std::uint64_t planar) {
        const double cost = price(plane, left, right, planar).first;
        ASSERT_FALSE(price.exceeds(plane, left, right, planar, cost)) << plane;
        const auto a = static_cast<std::size_t>(plane.orientation);
        const double x = plane.axisCoordinate;
        if (!estimates || !(x > cell.minPoint[a] && x < cell.maxPoint[a])) {
            EXPECT_FALSE(price.exceeds(plane, left, right, planar, -1.0)) << plane;
            return;
        }
        if (cost == 0) return;
        ++counted.clearlyDearer;
        counted.ruledOut += price.exceeds(plane, left, right, planar, cost * (1 - 1e-9)) ? 1 : 0;
    });
}

}  // namespace kdtree::testing_support
