// Rays per second of the compact walk on one thread, and what a ray costs in leaves and
// triangle blocks, for one mesh and tree kind; one JSON line.
//   bench_query <mesh.obj> <algorithm[:tight[:cost]]> [rays] [runs]
// The rays are aimed from a sphere around the mesh at random points of its box. Their counts
// are checked against the node walk of a lazy tree before anything is timed.
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>

#include "aimed_rays.h"
#include "command_line.h"
#include "query/certified_hits.h"
#include "query/closest_point.h"
#include "query/crossings.h"
#include "query/surface_bvh.h"
#include "query/distinct_hits.h"
#include "query/first_hit.h"
#include "query/walk.h"
#include "test_meshes.h"
#include "tree/kdtree.h"
#include "tree/logger.h"
#include "tree_kind.h"

using namespace kdtree;

// A run prints its JSON line only at the very end, after each comparison has passed. Any mismatch
// writes to stderr and returns 1, so stdout then stays empty and no timing of a wrong answer gets
// recorded.
int main(int argc, char** argv) {
    const bench::CommandLine args(argc, argv, 2, "usage: bench_query <mesh.obj> <algorithm[:tight[:cost]]> [rays] [runs]");
    const PolyhedralSource mesh = testing_support::loadObj(args[1]);
    const bench::TreeKind kind = bench::parseTreeKind(args[2]);
    const Algorithm algorithm = kind.algorithm;
    const TreeOptions options = kind.options;
    const std::size_t n = args.count(3, 200000);
    // More runs give steadier best times on a busy machine.
    const int runs = static_cast<int>(args.count(4, 5));

    // Used only for the closest-point queries far below; aimedRays works out its own box from the
    // same vertices.
    const Box box = Box::boundingBox(mesh.first);
    // The fixed seed gives the same rays in every run for a given mesh. The closest-point targets
    // are drawn later from this same generator, so a change in the number of rays also changes
    // those points.
    std::mt19937_64 rng(3);
    const std::vector<testing_support::Ray> rays = bench::aimedRays(mesh.first, n, rng);

    KDTree tree(mesh.first, mesh.second, algorithm, options);
    const CompactTree& compact = tree.compactTree();
    // One list of objects serves both the compact queries and the hierarchy built below, so the
    // object numbers the two return mean the same thing and their sums can be compared.
    std::vector<GeometryObject> objects(tree.geometry().first, tree.geometry().second);

    // Check first: the node walk of a lazy tree on a sample.
    KDTree lazy(mesh.first, mesh.second, algorithm, options);
    // Every 97th ray keeps this check cheap while still spreading it over the whole set: with
    // 200000 rays it tests 2062 of them, from ray 0 to ray 199917.
    for (std::size_t k = 0; k < n; k += 97) {
        if (lazy.countIntersections(rays[k].origin, rays[k].direction) !=
            countDistinctHits(compact, objects, rays[k].origin, rays[k].direction)) {
            std::cerr << "compact and node walks differ on ray " << k << "\n";
            return 1;
        }
    }

    // Gives the seconds of one whole pass over the rays or points, not of one query. The body runs
    // several times, so a total that is compared or printed afterwards must be set to zero inside
    // the body, or it would grow with the number of runs.
    const auto best = [&](auto&& body) { return bench::fastestOf(runs, body); };
    // Counted in a pass of its own, outside the timing, and divided by the number of rays when
    // printed.
    double leaves = 0, blocks = 0;
    for (const auto& ray : rays) {
        const Vector inverse{1 / ray.direction[0], 1 / ray.direction[1], 1 / ray.direction[2]};
        walkCompactTree(compact, ray.origin, ray.direction, inverse, [&](const CompactLeaf& leaf) {
            ++leaves;
            blocks += leaf.blockCount;
        });
    }
    std::uint64_t reached = 0;
    // The callback tests no triangles, so this is the cost of reaching the leaves alone. The
    // reciprocals are made inside the timed loop and count towards it.
    const double walkSeconds = best([&] {
        for (const auto& ray : rays) {
            const Vector inverse{1 / ray.direction[0], 1 / ray.direction[1], 1 / ray.direction[2]};
            walkCompactTree(compact, ray.origin, ray.direction, inverse,
                            [&](const CompactLeaf& leaf) { reached += leaf.blockCount; });
        }
    });
    // This total is the reference for both later ways of counting, through the large leaves and
    // through the certified hits, so it has to be computed before them.
    std::uint64_t hits = 0;
    const double seconds = best([&] {
        hits = 0;
        for (const auto& ray : rays) hits += countDistinctHits(compact, objects, ray.origin, ray.direction);
    });
    // A checksum of object numbers over every ray, misses included, so both forms must report a
    // miss with the same number for the sums to agree.
    std::uint64_t firstFaces = 0;
    const double firstSeconds = best([&] {
        firstFaces = 0;
        for (const auto& ray : rays) firstFaces += firstHit(compact, objects, ray.origin, ray.direction, 0.0, 1e300).object;
    });
    // The same first hits, and the crossings, through the surface hierarchy.
    const auto bvhStart = std::chrono::steady_clock::now();
    // A hierarchy separate from the tree's own, built once and timed once, so its time is a single
    // sample and not the best of several.
    const std::shared_ptr<const SurfaceBvh> bvh = buildSurfaceBvh(objects, *compact.vertices);
    const double bvhBuildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - bvhStart).count();
    std::uint64_t bvhFaces = 0;
    const double bvhFirstSeconds = best([&] {
        bvhFaces = 0;
        for (const auto& ray : rays) bvhFaces += firstHit(*bvh, ray.origin, ray.direction, 0.0, 1e300).object;
    });
    if (bvhFaces != firstFaces) {
        std::cerr << "first hits of the hierarchy and the compact form differ\n";
        return 1;
    }
    // Counting with the hits in large leaves found through the hierarchy, where the tree has
    // large leaves (0 otherwise).
    double largeLeavesSeconds = 0;
    // Without large leaves the pointer is null, the block is skipped and the time stays 0, which
    // the output below turns into a rate of 0 instead of dividing by it.
    if (const LargeLeaves* large = tree.largeLeaves()) {
        const SurfaceBvh& shortcut = *tree.surfaceBvh();
        std::uint64_t largeHits = 0;
        largeLeavesSeconds = best([&] {
            largeHits = 0;
            for (const auto& ray : rays) {
                largeHits += countDistinctHits(compact, &shortcut, large, objects, ray.origin, ray.direction);
            }
        });
        if (largeHits != hits) {
            std::cerr << "counts through the large leaves' shortcut differ\n";
            return 1;
        }
    }
    // Counting as the batches count: the hierarchy's hits where the walk surely finds them too.
    const SurfaceBvh& treeBvh = *tree.surfaceBvh();
    // The clock starts after the tree's hierarchy has been fetched, so making that is not charged
    // to the home cells. This too is a single sample.
    const auto homeStart = std::chrono::steady_clock::now();
    const HomeCells* home = tree.homeCells();
    const double homeBuildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - homeStart).count();
    // The batch call takes flat arrays with three numbers per ray: ray 2 has its origin in
    // elements 6 to 8. They are filled before the timing starts.
    std::vector<double> origins, directions;
    for (const auto& ray : rays) {
        origins.insert(origins.end(), ray.origin.begin(), ray.origin.end());
        directions.insert(directions.end(), ray.direction.begin(), ray.direction.end());
    }
    std::vector<std::uint64_t> counts(n);
    const double certifiedSeconds = best([&] {
        countDistinctHits(compact, treeBvh, tree.largeLeaves(), home, objects, origins.data(), directions.data(), n,
                          counts.data());
    });
    // Summed after the timed runs, so the addition is not part of the batch's time.
    std::uint64_t certifiedHits = 0;
    for (const std::uint64_t c : counts) certifiedHits += c;
    if (certifiedHits != hits) {
        std::cerr << "counts through the hierarchy's certified hits differ\n";
        return 1;
    }
    // Crossings are checked only between the two structures, never against the distinct hits
    // counted above.
    std::uint64_t crossings = 0, bvhCrossings = 0;
    const double crossingSeconds = best([&] {
        crossings = 0;
        for (const auto& ray : rays) crossings += countCrossings(compact, ray.origin, ray.direction);
    });
    const double bvhCrossingSeconds = best([&] {
        bvhCrossings = 0;
        for (const auto& ray : rays) bvhCrossings += countCrossings(*bvh, ray.origin, ray.direction);
    });
    if (bvhCrossings != crossings) {
        std::cerr << "crossings of the hierarchy and the compact form differ\n";
        return 1;
    }
    // Points in and around the mesh: its box grown by a fifth on every side.
    std::vector<Point> points(n);
    for (auto& p : points) {
        for (int i = 0; i < 3; ++i) {
            const double extent = box.maxPoint[i] - box.minPoint[i];
            // A side from 0 to 10 gives coordinates from -2 to 12. A mesh that is flat along an
            // axis has extent 0 there, so its points all get that one coordinate.
            p[i] = std::uniform_real_distribution<double>(box.minPoint[i] - 0.2 * extent, box.maxPoint[i] + 0.2 * extent)(rng);
        }
    }
    double nearest = 0;
    const double closestSeconds = best([&] {
        nearest = 0;
        for (const auto& p : points) nearest += closestPoint(compact, objects, p).distance;
    });
    double bvhNearest = 0;
    const double bvhClosestSeconds = best([&] {
        bvhNearest = 0;
        for (const auto& p : points) bvhNearest += closestPoint(*bvh, p).distance;
    });
    // The comparison is exact, with no tolerance. Both sums add the points in the same order, so
    // equal distances give equal totals, but a difference in the last bit of a distance can fail
    // the run.
    if (bvhNearest != nearest) {
        std::cerr << "closest points of the hierarchy and the compact form differ\n";
        return 1;
    }
    // The values follow the order of the keys in the format, so a new key needs its value at the
    // matching place. Rates divide the ray count by the seconds of a pass: 200000 rays in 0.1 s
    // print as 2000000 per second, and the same pass as walk time would be 0.5 microseconds per
    // ray.
    std::printf("{\"mesh\": \"%s\", \"tree\": \"%s\", \"faces\": %zu, \"nodes\": %zu, \"rays\": %zu, "
                "\"first_hits_per_s_one_thread\": %.0f, \"closest_points_per_s_one_thread\": %.0f, "
                "\"rays_per_s_one_thread\": %.0f, \"leaves_per_ray\": %.2f, \"blocks_per_ray\": %.2f, "
                "\"walk_only_us_per_ray\": %.3f, \"hits\": %llu, \"compact_bytes_per_face\": %.1f, "
                "\"bvh_first_hits_per_s_one_thread\": %.0f, \"crossings_per_s_one_thread\": %.0f, "
                "\"bvh_crossings_per_s_one_thread\": %.0f, \"bvh_build_s\": %.3f, \"bvh_bytes_per_face\": %.1f, "
                "\"bvh_closest_points_per_s_one_thread\": %.0f, \"large_leaves_rays_per_s_one_thread\": %.0f, "
                "\"certified_rays_per_s_one_thread\": %.0f, \"home_cells_s\": %.3f, \"home_cells_bytes_per_face\": %.1f}\n",
                argv[1], argv[2], mesh.second.size(), compact.nodes.size(), n, double(n) / firstSeconds,
                double(n) / closestSeconds, double(n) / seconds,
                leaves / double(n), blocks / double(n), 1e6 * walkSeconds / double(n), static_cast<unsigned long long>(hits),
                double(compact.bytes()) / double(mesh.second.size()), double(n) / bvhFirstSeconds,
                double(n) / crossingSeconds, double(n) / bvhCrossingSeconds, bvhBuildSeconds,
                double(bvh->bytes()) / double(mesh.second.size()), double(n) / bvhClosestSeconds,
                largeLeavesSeconds > 0 ? double(n) / largeLeavesSeconds : 0.0, double(n) / certifiedSeconds,
                homeBuildSeconds, double(home->bytes()) / double(mesh.second.size()));
    return 0;
}
