// Microseconds per ray of the surface hierarchy's ray queries on one thread: first hits,
// occlusion and crossings, one ray at a time and as a batch (several rays walked in turns),
// best of several runs, and the hierarchy's build on every core the process may use; one JSON
// line.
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
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "aimed_rays.h"
#include "command_line.h"
#include "query/any_hit.h"
#include "query/crossings.h"
#include "query/first_hit.h"
#include "query/surface_bvh.h"
#include "test_meshes.h"
#include "tree/kdtree.h"
#include "tree/logger.h"

using namespace kdtree;

int main(int argc, char** argv) {
    const bench::CommandLine args(argc, argv, 1, "usage: bench_hits <mesh.obj> [rays] [runs]");
    const PolyhedralSource mesh = testing_support::loadObj(args[1]);
    const std::size_t n = args.count(2, 100000);
    const int runs = static_cast<int>(args.count(3, 15));

    std::mt19937_64 rng(3);
    const std::vector<testing_support::Ray> rays = bench::aimedRays(mesh.first, n, rng);

    KDTree tree(mesh.first, mesh.second, Algorithm::NOTREE);
    const SurfaceBvh* bvh = tree.surfaceBvh();
    if (!bvh) {
        std::cerr << "the mesh has no surface hierarchy (points or corners that are not finite)\n";
        return 1;
    }
    // The hierarchy made again on every core the process may use, best of the runs; each one
    // kept until all are made, so that no run times the freeing of the one before.
    const std::vector<GeometryObject> objects(tree.geometry().first, tree.geometry().second);
    std::vector<std::shared_ptr<const SurfaceBvh>> made;
    const double buildSeconds =
        bench::fastestOf(runs, [&] { made.push_back(buildSurfaceBvh(objects, tree.vertexList())); });
    made.clear();
    // Microseconds per ray of the fastest of several runs.
    const auto best = [&](auto&& body) { return 1e6 * bench::fastestOf(runs, body) / double(n); };
    std::uint64_t faces = 0, occluded = 0, crossings = 0;
    const double first = best([&] {
        faces = 0;
        for (const auto& ray : rays) faces += firstHit(*bvh, ray.origin, ray.direction, 0.0, 1e300).object;
    });
    const double any = best([&] {
        occluded = 0;
        for (const auto& ray : rays) occluded += anyHit(*bvh, ray.origin, ray.direction, 0, 1e300) ? 1 : 0;
    });
    const double crossing = best([&] {
        crossings = 0;
        for (const auto& ray : rays) crossings += countCrossings(*bvh, ray.origin, ray.direction);
    });
    // The same rays as one batch each, on this thread.
    std::vector<double> origins, directions;
    for (const auto& ray : rays) {
        origins.insert(origins.end(), ray.origin.begin(), ray.origin.end());
        directions.insert(directions.end(), ray.direction.begin(), ray.direction.end());
    }
    std::vector<SurfaceHit> hits(n);
    std::unique_ptr<bool[]> hit(new bool[n]);
    std::vector<std::uint64_t> counts(n);
    const double firstBatch = best([&] { firstHits(*bvh, origins.data(), directions.data(), n, HitWindows{0.0, 1e300}, hits.data()); });
    const double anyBatch = best([&] { anyHits(*bvh, origins.data(), directions.data(), n, HitWindows{0, 1e300}, hit.get()); });
    const double crossingBatch = best([&] { countCrossings(*bvh, origins.data(), directions.data(), n, counts.data()); });
    std::uint64_t batchFaces = 0, batchOccluded = 0, batchCrossings = 0;
    for (std::size_t i = 0; i < n; ++i) {
        batchFaces += hits[i].object;
        batchOccluded += hit[i] ? 1 : 0;
        batchCrossings += counts[i];
    }
    if (batchFaces != faces || batchOccluded != occluded || batchCrossings != crossings) {
        std::cerr << "a batch answered differently from its rays one at a time\n";
        return 1;
    }
    std::printf("{\"mesh\": \"%s\", \"faces\": %zu, \"rays\": %zu, \"first_hit_us\": %.4f, \"any_hit_us\": %.4f, "
                "\"crossings_us\": %.4f, \"first_hit_batch_us\": %.4f, \"any_hit_batch_us\": %.4f, "
                "\"crossings_batch_us\": %.4f, \"face_checksum\": %llu, \"occluded\": %llu, \"crossings\": %llu, "
                "\"bvh_bytes_per_face\": %.1f, \"bvh_build_s\": %.4f}\n",
                argv[1], mesh.second.size(), n, first, any, crossing, firstBatch, anyBatch, crossingBatch,
                static_cast<unsigned long long>(faces), static_cast<unsigned long long>(occluded),
                static_cast<unsigned long long>(crossings), double(bvh->bytes()) / double(mesh.second.size()),
                buildSeconds);
    return 0;
}
