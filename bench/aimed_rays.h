#pragma once

// Rays and timing shared by the C++ benchmarks.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "geometry/box.h"
#include "test_meshes.h"

namespace bench {

/// `n` rays from a sphere around the box of `vertices` (its radius the box's diagonal), each
/// aimed at a random point of the box, drawn from `rng` (so a seed gives every build the same
/// rays).
inline std::vector<kdtree::testing_support::Ray> aimedRays(const kdtree::Vertices& vertices, std::size_t n,
                                                           std::mt19937_64& rng) {
    const kdtree::Box box = kdtree::Box::boundingBox(vertices);
    kdtree::Point centre;
    double radius = 0;
    for (int i = 0; i < 3; ++i) {
        centre[i] = 0.5 * (box.minPoint[i] + box.maxPoint[i]);
        radius += (box.maxPoint[i] - box.minPoint[i]) * (box.maxPoint[i] - box.minPoint[i]);
    }
    radius = std::sqrt(radius);
    std::normal_distribution<double> gauss;
    std::vector<kdtree::testing_support::Ray> rays(n);
    for (auto& ray : rays) {
        double length = 0;
        for (int i = 0; i < 3; ++i) length += (ray.origin[i] = gauss(rng)) * ray.origin[i];
        length = std::sqrt(length);
        for (int i = 0; i < 3; ++i) {
            ray.origin[i] = centre[i] + radius * ray.origin[i] / length;
            std::uniform_real_distribution<double> inside(box.minPoint[i], box.maxPoint[i]);
            ray.direction[i] = inside(rng) - ray.origin[i];
        }
    }
    return rays;
}

/// Seconds of the fastest of `runs` calls of `body`: the machine is shared and noisy.
template <class Body>
double fastestOf(int runs, Body&& body) {
    double fastest = 1e300;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        body();
        fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return fastest;
}

}  // namespace bench
