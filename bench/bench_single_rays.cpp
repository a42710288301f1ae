// Single rays one call at a time, as a loop in the caller's code makes them, on a lazy tree and
// on a prebuilt one, at a quiet level; one JSON line.
//   bench_single_rays <mesh.obj> <algorithm[:tight[:cost]]> [rays]
// The rays are aimed from a sphere around the mesh at random points of its box. A lazy tree's
// node walk makes the surface hierarchy once its work reaches the mesh's share, a prebuilt
// tree's compact walk the hierarchy and home cells: for each tree, the ray whose call made them
// (`*_switch_ray`, -1 if none did), the microseconds a call before that ray, that call's own
// milliseconds, the microseconds a call after it, and a second pass over every ray
// (`*_us_steady`), with the counts' checksum. `*_layout_ray`: the ray after whose call the tree
// had its compact form (a lazy tree lays itself out once its walks have built every node; -1 if
// it did not).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "aimed_rays.h"
#include "command_line.h"
#include "test_meshes.h"
#include "tree/kdtree.h"
#include "tree/logger.h"
#include "tree_kind.h"

using namespace kdtree;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    long long switchRay = -1;
    long long layoutRay = -1;
    double usBefore = 0;
    double switchMs = 0;
    double usAfter = 0;
    double usSteady = 0;
    std::uint64_t checksum = 0;
};

template <class Made>
Run runRays(KDTree& tree, const std::vector<testing_support::Ray>& rays, Made&& made) {
    Run run;
    double before = 0, after = 0;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const bool ready = made();
        const auto start = Clock::now();
        run.checksum += tree.countIntersections(rays[i].origin, rays[i].direction);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (run.layoutRay < 0 && tree.readyCompactTree() != nullptr) run.layoutRay = static_cast<long long>(i);
        if (ready) {
            after += seconds;
        } else if (made()) {
            run.switchRay = static_cast<long long>(i);
            run.switchMs = seconds * 1e3;
        } else {
            before += seconds;
        }
    }
    const std::size_t beforeCount = run.switchRay < 0 ? rays.size() : static_cast<std::size_t>(run.switchRay);
    const std::size_t afterCount = run.switchRay < 0 ? 0 : rays.size() - beforeCount - 1;
    run.usBefore = beforeCount > 0 ? before / static_cast<double>(beforeCount) * 1e6 : 0;
    run.usAfter = afterCount > 0 ? after / static_cast<double>(afterCount) * 1e6 : 0;
    const auto start = Clock::now();
    for (const auto& ray : rays) run.checksum += tree.countIntersections(ray.origin, ray.direction);
    run.usSteady = std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(rays.size()) * 1e6;
    return run;
}

void print(const char* name, const Run& run, bool last) {
    std::printf("\"%s_switch_ray\": %lld, \"%s_us_before\": %.3f, \"%s_switch_ms\": %.2f, \"%s_us_after\": %.3f, "
                "\"%s_us_steady\": %.3f, \"%s_layout_ray\": %lld, \"%s_hits\": %llu%s",
                name, run.switchRay, name, run.usBefore, name, run.switchMs, name, run.usAfter, name, run.usSteady,
                name, run.layoutRay, name, static_cast<unsigned long long>(run.checksum), last ? "" : ", ");
}

}  // namespace

int main(int argc, char** argv) {
    const bench::CommandLine args(argc, argv, 2, "usage: bench_single_rays <mesh.obj> <algorithm[:tight[:cost]]> [rays]");
    const PolyhedralSource mesh = testing_support::loadObj(args[1]);
    const bench::TreeKind kind = bench::parseTreeKind(args[2]);
    const std::size_t n = args.count(3, 20000);
    std::mt19937_64 rng(11);
    const auto rays = bench::aimedRays(mesh.first, n, rng);

    KDTree lazy(mesh.first, mesh.second, kind.algorithm, kind.options);
    const Run lazyRun = runRays(lazy, rays, [&] { return lazy.readySurfaceBvh() != nullptr; });
    KDTree prebuilt(mesh.first, mesh.second, kind.algorithm, kind.options);
    const auto start = Clock::now();
    prebuilt.prebuildTree();
    const double prebuildS = std::chrono::duration<double>(Clock::now() - start).count();
    const Run prebuiltRun = runRays(prebuilt, rays, [&] { return prebuilt.readyHomeCells() != nullptr; });

    std::printf("{\"mesh\": \"%s\", \"tree\": \"%s\", \"faces\": %zu, \"rays\": %zu, \"prebuild_s\": %.4f, ", argv[1],
                argv[2], mesh.second.size(), n, prebuildS);
    print("lazy", lazyRun, false);
    print("prebuilt", prebuiltRun, true);
    std::printf("}\n");
    return 0;
}
