// Where does handing a loop to the task pool start to pay? Times two loop bodies, the leaf's
// ray-triangle test and the selectors' clip-and-bound of one object, run inline and through
// tbb::parallel_for (grain size 1, automatic partitioning) for ranges of growing length.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "geometry/box.h"
#include "geometry/geometry_object.h"

using namespace kdtree;

int main() {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1, 1);
    // Small scattered triangles: like a mesh, a ray hits only a few of them.
    std::uniform_real_distribution<double> small(-0.02, 0.02);
    std::vector<Point> corners;
    for (int i = 0; i < 65536; ++i) {
        const Point c{u(rng), u(rng), u(rng)};
        for (int k = 0; k < 3; ++k) corners.push_back({c[0] + small(rng), c[1] + small(rng), c[2] + small(rng)});
    }
    const Point origin{0, 0, -2};
    const Vector direction{0.01, 0.02, 1};
    const Box cell({-0.5, -0.5, -0.5}, {0.5, 0.5, 0.5});

    // Runs `body(i)` for i in [0, n) inline and on the pool; prints both per-loop times.
    const auto compare = [](const char* label, std::size_t n, int repeats, auto&& body) {
        auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) {
            for (std::size_t i = 0; i < n; ++i) body(i);
        }
        const double inlineUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / repeats;
        start = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) {
            tbb::task_group_context group;
            tbb::parallel_for(
                tbb::blocked_range<std::size_t>(0, n, 1),
                [&](const tbb::blocked_range<std::size_t>& chunk) {
                    for (std::size_t i = chunk.begin(); i != chunk.end(); ++i) body(i);
                },
                tbb::auto_partitioner(), group);
        }
        const double poolUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / repeats;
        std::printf("%-14s %8zu %12.3f %12.3f %8.2f\n", label, n, inlineUs, poolUs, poolUs / inlineUs);
    };

    std::printf("%-14s %8s %12s %12s %8s\n", "body", "elements", "inline_us", "pool_us", "ratio");
    std::mutex lock;
    IntersectionSet hits;
    for (std::size_t n : {1, 4, 16, 64, 256, 1024, 4096, 16384, 65536}) {
        compare("ray test", n, static_cast<int>(200000 / n) + 50, [&](std::size_t i) {
            if (auto hit = rayTriangleIntersection(origin, direction, corners[3 * i], corners[3 * i + 1], corners[3 * i + 2])) {
                const std::lock_guard guard(lock);
                hits.insert(*hit);
            }
        });
    }
    for (std::size_t n : {1, 4, 16, 64, 256, 1024, 4096, 16384}) {
        compare("clip and bound", n, static_cast<int>(50000 / n) + 20, [&](std::size_t i) {
            const std::vector<Point> triangle{corners[3 * i], corners[3 * i + 1], corners[3 * i + 2]};
            const Box bounds = Box::boundingBox(cell.clipToVoxel(triangle));
            if (bounds.minPoint[0] > 2) std::printf("!");
        });
    }
    if (hits.empty()) std::printf("(no hits)\n");
    return 0;
}
