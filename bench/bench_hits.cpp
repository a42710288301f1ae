// Microseconds per ray of the surface hierarchy's ray queries on one thread: first hits,
// occlusion and crossings, best of several runs; one JSON line.
//   bench_hits <mesh.obj> [rays] [runs]
// The rays are aimed from a sphere around the mesh at random points of its box, as
// bench_query's. Checksums of the answers are printed, so two builds can be compared on the
// same rays.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>

#include "aimed_rays.h"
#include "query/any_hit.h"
#include "query/crossings.h"
#include "query/first_hit.h"
#include "query/surface_bvh.h"
#include "test_meshes.h"
#include "tree/kdtree.h"
#include "tree/logger.h"

using namespace kdtree;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: bench_hits <mesh.obj> [rays] [runs]\n";
        return 2;
    }
    getLogger()->set_level(spdlog::level::warn);
    const PolyhedralSource mesh = testing_support::loadObj(argv[1]);
    const std::size_t n = argc > 2 ? std::stoul(argv[2]) : 100000;
    const int runs = argc > 3 ? std::stoi(argv[3]) : 15;

    std::mt19937_64 rng(3);
    const std::vector<testing_support::Ray> rays = bench::aimedRays(mesh.first, n, rng);

    KDTree tree(mesh.first, mesh.second, Algorithm::NOTREE);
    const SurfaceBvh* bvh = tree.surfaceBvh();
    if (!bvh) {
        std::cerr << "the mesh has no surface hierarchy (points or corners that are not finite)\n";
        return 1;
    }
    // Microseconds per ray of the fastest of several runs.
    const auto best = [&](auto&& body) { return 1e6 * bench::fastestOf(runs, body) / double(n); };
    std::uint64_t faces = 0, occluded = 0, crossings = 0;
    const double first = best([&] {
        faces = 0;
        for (const auto& ray : rays) faces += firstHit(*bvh, ray.origin, ray.direction, 1e300).object;
    });
    const double any = best([&] {
        occluded = 0;
        for (const auto& ray : rays) occluded += anyHit(*bvh, ray.origin, ray.direction, 0, 1e300) ? 1 : 0;
    });
    const double crossing = best([&] {
        crossings = 0;
        for (const auto& ray : rays) crossings += countCrossings(*bvh, ray.origin, ray.direction);
    });
    std::printf("{\"mesh\": \"%s\", \"faces\": %zu, \"rays\": %zu, \"first_hit_us\": %.4f, \"any_hit_us\": %.4f, "
                "\"crossings_us\": %.4f, \"face_checksum\": %llu, \"occluded\": %llu, \"crossings\": %llu, "
                "\"bvh_bytes_per_face\": %.1f}\n",
                argv[1], mesh.second.size(), n, first, any, crossing, static_cast<unsigned long long>(faces),
                static_cast<unsigned long long>(occluded), static_cast<unsigned long long>(crossings),
                double(bvh->bytes()) / double(mesh.second.size()));
    return 0;
}
