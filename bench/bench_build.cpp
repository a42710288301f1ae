// Builds one tree and reports its build time, quality and memory as one JSON line.
//   bench_build <mesh> <algorithm> [validation rays] [builds]
// <mesh> is "obj:<path>", "torus:<faces>" (a bumpy torus with about that many triangles),
// "sphere:<faces>" (a latitude-longitude sphere) or "grid:<faces>" (a grid at whole numbers);
// <algorithm> is NOTREE, QUADRATIC, LOGSQUARED or LOG, with ":tight" for a tight tree and
// ":tight:<cost>" for one of that traversal cost. Answers are checked against NOTREE on
// the validation rays before anything is timed. With several builds the time is the best of them
// (the others' trees are dropped before the last, whose memory and quality are reported).
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>

#include "command_line.h"
#include "test_meshes.h"
#include "tree_kind.h"
#include "tree/kdtree.h"
#include "tree/leaf_node.h"
#include "tree/logger.h"
#include "tree/tree_node_factory.h"

using namespace kdtree;

namespace {

PolyhedralSource bumpyTorus(std::size_t faces) {
    const auto rings = static_cast<int>(std::sqrt(faces / 4.0) * 2);
    const auto sides = static_cast<int>(faces / (2.0 * rings));
    auto mesh = testing_support::torus(2.0, 0.6, rings, sides);
    for (std::size_t i = 0; i < mesh.first.size(); ++i) {
        Point& p = mesh.first[i];
        const double bump = 1 + 0.05 * std::sin(13 * p[0]) * std::cos(11 * p[1]) * std::sin(7 * p[2] + 1);
        for (double& c : p) c *= bump;
    }
    return mesh;
}

// A latitude-longitude sphere of about `faces` triangles, its radius slightly bumped: long thin
// triangles in fans around the poles, as a new user's generated sphere has them.
PolyhedralSource polarFanSphere(std::size_t faces) {
    const auto slices = static_cast<int>(std::sqrt(faces * 2.0));
    const auto stacks = static_cast<int>(faces / (2.0 * slices)) + 1;
    auto mesh = testing_support::latLongSphere(stacks, slices);
    for (Point& p : mesh.first) {
        const double bump = 1 + 0.002 * std::sin(17 * p[0] + 3 * p[2]) * std::cos(19 * p[1]);
        for (double& c : p) c *= bump;
    }
    return mesh;
}

// A square grid of about `faces` triangles at whole-number x and y, its height stepped in
// whole numbers too: thousands of events share each position, as on meshes from voxels or
// integer data.
PolyhedralSource integerGrid(std::size_t faces) {
    const auto n = static_cast<std::size_t>(std::sqrt(faces / 2.0));
    PolyhedralSource mesh;
    for (std::size_t i = 0; i <= n; ++i) {
        for (std::size_t j = 0; j <= n; ++j) {
            mesh.first.push_back({static_cast<double>(i), static_cast<double>(j), static_cast<double>((i * j) % 3)});
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint64_t a = i * (n + 1) + j, b = a + 1, c = a + n + 1, d = c + 1;
            mesh.second.push_back({a, b, d});
            mesh.second.push_back({a, d, c});
        }
    }
    return mesh;
}

// Resident memory now, in bytes.
double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096.0;
}

double peakBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// Starts the kernel's count of the process's peak resident memory afresh (Linux 4.0 and later);
// false where that is not possible.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// Peak resident memory since the last resetPeak, in bytes (VmHWM).
double peakSinceReset() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    }
    return 0.0;
}

struct Quality {
    double sah = 0;
    std::size_t splits = 0, leaves = 0, leafObjects = 0, depth = 0, cappedLeaves = 0;
};

// Walks the built tree: surface-area cost relative to the root cell, counts and depth.
Quality quality(KDTree& tree, const Box& rootCell) {
    Quality q;
    const double rootArea = rootCell.surfaceArea();
    std::vector<std::tuple<std::shared_ptr<TreeNode>, Box, std::size_t>> stack{{tree.getRootNode(), rootCell, 0}};
    while (!stack.empty()) {
        auto [node, cell, depth] = stack.back();
        stack.pop_back();
        q.depth = std::max(q.depth, depth);
        const double share = rootArea > 0 ? cell.surfaceArea() / rootArea : 1.0;
        if (node->isSplit()) {
            auto& split = static_cast<SplitNode&>(*node);
            ++q.splits;
            q.sah += share;
            const auto [lesser, greater] = cell.splitBox(split.splitPlane);
            stack.emplace_back(split.getChildNode(0), lesser, depth + 1);
            stack.emplace_back(split.getChildNode(1), greater, depth + 1);
        } else {
            const std::size_t n = static_cast<LeafNode&>(*node).geometry().size();
            ++q.leaves;
            q.leafObjects += n;
            q.cappedLeaves += depth >= TreeNodeFactory::maxDepth;
            q.sah += share * static_cast<double>(n);
        }
    }
    return q;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::CommandLine args(
        argc, argv, 2, "usage: bench_build <obj:path|torus:faces|sphere:faces|grid:faces> <algorithm> [validation rays] [builds]");
    const std::string meshSpec = args[1];
    const bench::TreeKind kind = bench::parseTreeKind(args[2]);
    const Algorithm algorithm = kind.algorithm;
    const TreeOptions options = kind.options;
    const int validationRays = static_cast<int>(args.count(3, 20));

    const PolyhedralSource mesh = meshSpec.rfind("obj:", 0) == 0      ? testing_support::loadObj(meshSpec.substr(4))
                                  : meshSpec.rfind("sphere:", 0) == 0 ? polarFanSphere(std::stoul(meshSpec.substr(7)))
                                  : meshSpec.rfind("grid:", 0) == 0   ? integerGrid(std::stoul(meshSpec.substr(5)))
                                                                      : bumpyTorus(std::stoul(meshSpec.substr(6)));
    const auto rays = testing_support::randomRays(mesh.first, validationRays, 99);

    // Check the answers first, on a tree of its own.
    {
        KDTree reference(mesh.first, mesh.second, Algorithm::NOTREE);
        KDTree checked(mesh.first, mesh.second, algorithm, options);
        for (const auto& ray : rays) {
            IntersectionSet expected, actual;
            reference.getIntersections(ray.origin, ray.direction, expected);
            checked.getIntersections(ray.origin, ray.direction, actual);
            if (expected != actual) {
                std::cerr << "answers differ from NOTREE on " << meshSpec << "\n";
                return 1;
            }
        }
    }

    const auto timedPrebuild = [](KDTree& tree) {
        const auto start = std::chrono::steady_clock::now();
        tree.prebuildTree();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const int builds = static_cast<int>(std::max<std::size_t>(1, args.count(4, 1)));
    double best = std::numeric_limits<double>::infinity();
    for (int k = 1; k < builds; ++k) {
        KDTree tree(mesh.first, mesh.second, algorithm, options);
        best = std::min(best, timedPrebuild(tree));
    }

    // Give the validation trees' memory back, so the tree's own growth is what is measured.
    malloc_trim(0);
    const bool buildPeakKnown = resetPeak();
    const double before = residentBytes();
    KDTree tree(mesh.first, mesh.second, algorithm, options);
    const double seconds = std::min(best, timedPrebuild(tree));
    // What the finished tree holds: memory the build freed goes back first.
    malloc_trim(0);
    const double treeBytes = residentBytes() - before;
    const double peak = peakBytes();
    // The build's own peak: the most it held at once on top of what the process held before it.
    const double buildPeak = buildPeakKnown ? peakSinceReset() - before : 0.0;

    const Quality q = quality(tree, Box::boundingBox(mesh.first));
    // The compact form for queries, which prebuildTree makes too: part of tree_mb.
    const CompactTree* compact = tree.readyCompactTree();
    const double compactBytes = compact ? static_cast<double>(compact->bytes()) : 0.0;
    std::printf(
        "{\"mesh\": \"%s\", \"algorithm\": \"%s\", \"faces\": %zu, \"build_s\": %.6f, \"sah\": %.3f, "
        "\"nodes\": %zu, \"leaves\": %zu, \"mean_leaf\": %.3f, \"depth\": %zu, \"capped_leaves\": %zu, "
        "\"refs_per_face\": %.3f, \"tree_mb\": %.1f, \"compact_mb\": %.1f, \"build_peak_mb\": %.1f, "
        "\"peak_mb\": %.1f}\n",
        meshSpec.c_str(), argv[2], mesh.second.size(), seconds, q.sah, q.splits + q.leaves, q.leaves,
        q.leaves ? double(q.leafObjects) / double(q.leaves) : 0.0, q.depth, q.cappedLeaves,
        mesh.second.empty() ? 0.0 : double(q.leafObjects) / double(mesh.second.size()), treeBytes / 1e6, compactBytes / 1e6, buildPeak / 1e6, peak / 1e6);
    return 0;
}
