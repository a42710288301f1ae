// Seconds to the first answer of a fresh tree on every core the process may use: the tree made
// from the mesh and one batch of counts, which builds whatever the batch needs (the tree, its
// compact form, the surface hierarchy and the home cells); best of several runs; one JSON line.
//   bench_first_answer <mesh.obj> <algorithm[:tight[:cost]]> [rays] [runs]
// Also the same with prebuildTree called before the batch, and the batch's counts' checksum.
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

int main(int argc, char** argv) {
    const bench::CommandLine args(argc, argv, 2,
                                  "usage: bench_first_answer <mesh.obj> <algorithm[:tight[:cost]]> [rays] [runs]");
    const PolyhedralSource mesh = testing_support::loadObj(args[1]);
    const bench::TreeKind kind = bench::parseTreeKind(args[2]);
    const std::size_t n = args.count(3, 100000);
    const int runs = static_cast<int>(args.count(4, 5));

    std::mt19937_64 rng(7);
    std::vector<double> origins, directions;
    for (const auto& ray : bench::aimedRays(mesh.first, n, rng)) {
        origins.insert(origins.end(), ray.origin.begin(), ray.origin.end());
        directions.insert(directions.end(), ray.direction.begin(), ray.direction.end());
    }
    std::vector<std::uint64_t> counts(n);
    const auto answer = [&](bool prebuilt) {
        KDTree tree(mesh.first, mesh.second, kind.algorithm, kind.options);
        if (prebuilt) tree.prebuildTree();
        tree.countIntersectionsBatch(origins.data(), directions.data(), n, counts.data());
    };
    const double lazy = bench::fastestOf(runs, [&] { answer(false); });
    std::uint64_t checksum = 0;
    for (std::uint64_t c : counts) checksum += c;
    const double prebuilt = bench::fastestOf(runs, [&] { answer(true); });
    std::printf("{\"mesh\": \"%s\", \"tree\": \"%s\", \"faces\": %zu, \"rays\": %zu, \"first_answer_s\": %.4f, "
                "\"prebuilt_first_answer_s\": %.4f, \"hits\": %llu}\n",
                argv[1], argv[2], mesh.second.size(), n, lazy, prebuilt, static_cast<unsigned long long>(checksum));
    return 0;
}
