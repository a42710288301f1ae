// Hits found through the surface hierarchy stand for the compact walk's only where the walk
// surely finds them too: a leaf holding the triangle has the hit point in its cell, grown by a
// part of the walk's margin. Those certificates, and the batches built on them, against the walk
// itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

#include "query/certified_hits.h"
#include "query/distinct_hits.h"
#include "query/hit_list.h"
#include "named_meshes.h"
#include "quiet_log.h"
#include "test_meshes.h"
#include "tree_kinds.h"
#include "tree/kdtree.h"
#include "tree/logger.h"

namespace kdtree {
namespace {

using testing_support::Ray;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

class CertifiedHits : public testing_support::QuietLogTest<> {};

// A root cell [0, 2]^3 split at x = 1: object 0 in the lesser leaf, object 1 in the greater one;
// the greater leaf's cell split again at y = 1 with an empty greater side.
CompactTree twoLeaves() {
    CompactTree tree;
    tree.rootCell = Box({0, 0, 0}, {2, 2, 2});
    for (std::uint32_t object : {0u, 1u}) {
        TriangleBlock block{};
        for (auto& corners : block.corner) std::fill(std::begin(corners), std::end(corners), 0u);
        std::fill(std::begin(block.object), std::end(block.object), TriangleBlock::noObject);
        block.object[2] = object;
        tree.blocks.push_back(block);
    }
    // Depth-first: root, its lesser leaf, then the greater split and its one leaf.
    tree.nodes.push_back({1.0, 2, 0});
    tree.nodes.push_back(CompactNode::leafNode({0, 1, 0, 0}));
    tree.nodes.push_back({1.0, 0, 1u | CompactNode::emptyGreater});
    tree.nodes.push_back(CompactNode::leafNode({1, 1, 0, 0}));
    return tree;
}

struct CertificateCase {
    const char* what;
    Point point;
    std::uint32_t object;
    double reach;
    bool certified;
};

class Certificates : public testing::TestWithParam<CertificateCase> {};

TEST_P(Certificates, NeedALeafHoldingTheObjectWithThePointInItsGrownCell) {
    const CertificateCase& c = GetParam();
    const CompactTree tree = twoLeaves();
    EXPECT_EQ(certifiedHit(tree, nullptr, c.point, c.object, c.reach), c.certified) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Certificates,
    testing::Values(CertificateCase{"in the leaf holding it", {0.5, 1, 1}, 0, 1e-6, true},
                    CertificateCase{"in a leaf that does not hold it", {0.5, 1, 1}, 1, 1e-6, false},
                    CertificateCase{"in the greater leaf", {1.5, 0.5, 1}, 1, 1e-6, true},
                    CertificateCase{"on the split plane, either side", {1, 1, 1}, 0, 1e-6, true},
                    CertificateCase{"on the split plane, the other side", {1, 0.5, 1}, 1, 1e-6, true},
                    CertificateCase{"beyond the plane within the reach", {1 + 1e-7, 1, 1}, 0, 1e-6, true},
                    CertificateCase{"beyond the plane past the reach", {1 + 1e-5, 1, 1}, 0, 1e-6, false},
                    CertificateCase{"on the second plane", {1.5, 1, 1}, 1, 1e-6, true},
                    CertificateCase{"in the empty side", {1.5, 1.5, 1}, 1, 1e-6, false},
                    CertificateCase{"on the root's face", {0.5, 1, 2}, 0, 1e-6, true},
                    CertificateCase{"outside the root past the reach", {0.5, 1, 2 + 1e-5}, 0, 1e-6, false},
                    CertificateCase{"NaN", {nan, 1, 1}, 0, 1e-6, false},
                    CertificateCase{"no reach", {0.5, 1, 1}, 0, 0.0, false}));

using testing_support::NamedMesh;

std::vector<NamedMesh> meshes() { return testing_support::withBunny(testing_support::generatedMeshes()); }

// Random rays, the hostile families, and rays lying in split planes of the tree (where hit
// points sit on cell faces).
std::vector<Ray> raysFor(const PolyhedralSource& mesh, const CompactTree& tree) {
    std::vector<Ray> rays = testing_support::randomRays(mesh.first, 150, 21);
    const std::vector<Ray> degenerate = testing_support::degenerateRays(mesh, 25, 22);
    rays.insert(rays.end(), degenerate.begin(), degenerate.end());
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> unit(0, 1);
    std::normal_distribution<double> gauss;
    const Box& box = tree.rootCell;
    for (std::size_t k = 0; k < tree.nodes.size() && k < 200; k += 3) {
        const CompactNode& node = tree.nodes[k];
        if (node.isLeaf()) continue;
        Ray ray;
        for (std::size_t a = 0; a < 3; ++a) {
            ray.origin[a] = box.minPoint[a] + unit(rng) * (box.maxPoint[a] - box.minPoint[a]);
            ray.direction[a] = gauss(rng);
        }
        ray.origin[node.axis()] = node.split;
        ray.direction[node.axis()] = 0;
        rays.push_back(ray);
    }
    return rays;
}

// The claim the batches rest on: a certified hit is one the compact walk finds.
TEST_F(CertifiedHits, CertifiedHitsAreHitsTheCompactWalkFinds) {
    for (const NamedMesh& m : meshes()) {
        KDTree everything(m.mesh.first, m.mesh.second, Algorithm::NOTREE);
        const std::vector<GeometryObject> objects(everything.geometry().first, everything.geometry().second);
        for (Algorithm a : {Algorithm::LOG, Algorithm::LOGSQUARED}) {
            for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
                KDTree tree(m.mesh.first, m.mesh.second, a, kind.options);
                const CompactTree& compact = tree.compactTree();
                const LargeLeaves* large = tree.largeLeaves();
                std::size_t certified = 0;
                for (const Ray& ray : raysFor(m.mesh, compact)) {
                    std::vector<SurfaceHit> all;
                    {
                        BasicHitBuffer<SurfaceHit> buffer;
                        const SurfaceHit* hits =
                            listHits(everything.compactTree(), objects, ray.origin, ray.direction, buffer);
                        all.assign(hits, hits + buffer.size());
                    }
                    HitBuffer walked;
                    collectHits(compact, objects, ray.origin, ray.direction, walked);
                    const Point* first = walked.distinct();
                    const std::vector<Point> found(first, first + walked.size());
                    const double reach = certificateReach(compact, ray.origin);
                    for (const SurfaceHit& hit : all) {
                        if (!certifiedHit(compact, large, hit.point, hit.object, reach)) continue;
                        ++certified;
                        EXPECT_TRUE(std::binary_search(found.begin(), found.end(), hit.point))
                            << m.name << ", algorithm " << static_cast<int>(a) << kind.suffix
                            << ", object " << hit.object;
                    }
                }
                EXPECT_GT(certified, 0u) << m.name;
            }
        }
    }
}

// A home cell, and each of a triangle's other cells, certifies a hit by itself, so it must lie
// inside the closed cell of a leaf that holds the triangle: checked against every leaf's cell
// and content. Every leaf holding a triangle in few leaves is listed.
TEST_F(CertifiedHits, HomeCellsLieInTheCellOfALeafHoldingTheTriangle) {
    for (const NamedMesh& m : meshes()) {
        for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
            KDTree tree(m.mesh.first, m.mesh.second, Algorithm::LOG, kind.options);
            const CompactTree& compact = tree.compactTree();
            const SurfaceBvh* bvh = tree.surfaceBvh();
            const HomeCells* home = tree.homeCells();
            ASSERT_NE(home, nullptr);
            ASSERT_EQ(home->blocks.size(), bvh->blocks.size());
            // The cells of the leaves holding each object.
            std::vector<std::vector<Box>> holders(m.mesh.second.size());
            std::vector<std::pair<std::uint32_t, Box>> pending{{0, compact.rootCell}};
            while (!pending.empty()) {
                const auto [index, cell] = pending.back();
                pending.pop_back();
                const CompactNode& node = compact.nodes[index];
                if (node.isLeaf()) {
                    const CompactLeaf leaf = node.leaf();
                    for (std::uint32_t b = leaf.firstBlock; b < leaf.firstBlock + leaf.blockCount; ++b) {
                        for (const std::uint32_t object : compact.blocks[b].object) {
                            if (object != TriangleBlock::noObject) holders[object].push_back(cell);
                        }
                    }
                    continue;
                }
                const auto halves = cell.splitBox(Plane(node.split, static_cast<Direction>(node.axis())));
                if (!(node.flags & CompactNode::emptyGreater)) pending.push_back({node.index, halves.second});
                if (!(node.flags & CompactNode::emptyLesser)) pending.push_back({index + 1, halves.first});
            }
            std::size_t homed = 0;
            for (std::uint32_t b = 0; b < bvh->blocks.size(); ++b) {
                const HomeCells::Block& cells = home->blocks[b];
                for (unsigned lane = 0; lane < TriangleBlock::width; ++lane) {
                    const std::uint32_t object = bvh->blocks[b].object[lane];
                    const bool empty = cells.lower[0][lane] > cells.upper[0][lane];
                    if (object == TriangleBlock::noObject) {
                        EXPECT_TRUE(empty) << m.name;
                        continue;
                    }
                    EXPECT_FALSE(home->holds(b, lane, {nan, nan, nan}));
                    EXPECT_FALSE(home->othersHold(b, lane, {nan, nan, nan}));
                    // Whether a holder's cell holds the float cell from `lower` to `upper`.
                    const auto heldByAHolder = [&](const float* lower, const float* upper) {
                        return std::any_of(holders[object].begin(), holders[object].end(), [&](const Box& cell) {
                            for (std::size_t a = 0; a < 3; ++a) {
                                if (double(lower[a]) < cell.minPoint[a] || double(upper[a]) > cell.maxPoint[a]) {
                                    return false;
                                }
                            }
                            return true;
                        });
                    };
                    // The other cells: every holder but the home where there are few, else none.
                    const std::uint32_t begin = cells.otherFirst[lane], end = begin + cells.otherCount[lane];
                    const std::size_t holderCount = holders[object].size();
                    EXPECT_EQ(end - begin, holderCount <= HomeCells::maxOtherCells + 1 ? holderCount - 1 : 0)
                        << m.name << kind.suffix << ", object " << object;
                    for (std::uint32_t k = begin; k < end; ++k) {
                        EXPECT_TRUE(heldByAHolder(home->otherCells[k].lower, home->otherCells[k].upper))
                            << m.name << kind.suffix << ", object " << object;
                    }
                    if (empty) continue;
                    ++homed;
                    const float lower[3] = {cells.lower[0][lane], cells.lower[1][lane], cells.lower[2][lane]};
                    const float upper[3] = {cells.upper[0][lane], cells.upper[1][lane], cells.upper[2][lane]};
                    EXPECT_TRUE(heldByAHolder(lower, upper)) << m.name << kind.suffix << ", object " << object;
                }
            }
            EXPECT_GT(homed, m.mesh.second.size() / 2) << m.name;
        }
    }
}

// The batches (counts, points, hit lists with their faces) answer each ray as the compact walk
// does, whether its hits were certified or it fell back to the walk, in batches of any size.
TEST_F(CertifiedHits, BatchesAnswerAsTheCompactWalk) {
    for (const NamedMesh& m : meshes()) {
        for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
            KDTree tree(m.mesh.first, m.mesh.second, Algorithm::LOG, kind.options);
            const CompactTree& compact = tree.compactTree();
            const SurfaceBvh* bvh = tree.surfaceBvh();
            ASSERT_NE(bvh, nullptr);
            const std::vector<GeometryObject> objects(tree.geometry().first, tree.geometry().second);
            std::vector<Ray> rays = raysFor(m.mesh, compact);
            // Rays the hierarchy's single-precision walk leaves to the double one, and rays that
            // hit nothing by their own numbers.
            const Point& v = m.mesh.first.front();
            rays.insert(rays.begin() + 2, Ray{{v[0] + 1e20, v[1], v[2]}, {-1, 1e-3, 0}});
            rays.insert(rays.begin() + 4, Ray{v, {0, 0, 0}});
            rays.insert(rays.begin() + 5, Ray{v, {nan, 1, 0}});
            std::vector<double> origins, directions;
            for (const Ray& r : rays) {
                origins.insert(origins.end(), r.origin.begin(), r.origin.end());
                directions.insert(directions.end(), r.direction.begin(), r.direction.end());
            }
            for (const std::size_t n : {std::size_t{1}, std::size_t{7}, rays.size()}) {
                std::vector<std::uint64_t> counts(n);
                std::vector<std::vector<Point>> lists(n);
                countDistinctHits(compact, *bvh, tree.largeLeaves(), tree.homeCells(), objects, origins.data(), directions.data(), n,
                                  counts.data());
                distinctHits(compact, *bvh, tree.largeLeaves(), tree.homeCells(), objects, origins.data(), directions.data(), n,
                             lists.data());
                const HitLists surfaceLists = listHitsBatch(compact, objects, origins.data(), directions.data(), n,
                                                            bvh, tree.largeLeaves(), tree.homeCells());
                ASSERT_EQ(surfaceLists.rayStart.size(), n + 1);
                for (std::size_t i = 0; i < n; ++i) {
                    HitBuffer walked;
                    collectHits(compact, objects, rays[i].origin, rays[i].direction, walked);
                    const Point* first = walked.distinct();
                    ASSERT_EQ(lists[i], std::vector<Point>(first, first + walked.size()))
                        << m.name << kind.suffix << ", ray " << i;
                    EXPECT_EQ(counts[i], walked.size()) << m.name << ", ray " << i;
                    BasicHitBuffer<SurfaceHit> buffer;
                    const SurfaceHit* listed = listHits(compact, objects, rays[i].origin, rays[i].direction, buffer);
                    ASSERT_EQ(surfaceLists.rayStart[i + 1] - surfaceLists.rayStart[i], buffer.size())
                        << m.name << ", ray " << i;
                    for (std::size_t k = 0; k < buffer.size(); ++k) {
                        const SurfaceHit& have = surfaceLists.hits[surfaceLists.rayStart[i] + k];
                        EXPECT_EQ(have.object, listed[k].object) << m.name << ", ray " << i;
                        EXPECT_EQ(have.t, listed[k].t);
                        EXPECT_EQ(have.u, listed[k].u);
                        EXPECT_EQ(have.v, listed[k].v);
                        EXPECT_EQ(have.point, listed[k].point);
                    }
                    if (n != rays.size()) continue;
                    // Single rays on a tree whose home cells a batch has made take them too.
                    EXPECT_EQ(tree.countIntersections(rays[i].origin, rays[i].direction), walked.size());
                    IntersectionSet single;
                    tree.getIntersections(rays[i].origin, rays[i].direction, single);
                    EXPECT_EQ(single, IntersectionSet(first, first + walked.size())) << m.name << ", ray " << i;
                }
            }
        }
    }
}

// A hit whose certificate fails puts its ray to the compact walk, whether the certificate is
// read where the hit is found (no home cells) or after the walk (home cells that hold nothing):
// with a hierarchy over the whole mesh and the compact form of its first half, every hit of a
// triangle of the second half fails, and every ray must answer as the half's compact walk; in
// the forms that append each ray's hits to one list too, where a ray answered again must leave
// nothing of its first answer.
TEST_F(CertifiedHits, RaysWithAnUncertifiedHitAnswerByTheCompactWalk) {
    for (const NamedMesh& m : meshes()) {
        KDTree whole(m.mesh.first, m.mesh.second, Algorithm::LOG, TreeOptions{true});
        const SurfaceBvh* bvh = whole.surfaceBvh();
        ASSERT_NE(bvh, nullptr);
        const Faces firstHalf(m.mesh.second.begin(), m.mesh.second.begin() + m.mesh.second.size() / 2);
        KDTree half(m.mesh.first, firstHalf, Algorithm::LOG, TreeOptions{true});
        const CompactTree& compact = half.compactTree();
        const std::vector<GeometryObject> objects(half.geometry().first, half.geometry().second);
        HomeCells nowhere;
        nowhere.blocks.resize(bvh->blocks.size());
        for (HomeCells::Block& cells : nowhere.blocks) {
            for (unsigned a = 0; a < 3; ++a) {
                std::fill(std::begin(cells.lower[a]), std::end(cells.lower[a]), 1.0f);
                std::fill(std::begin(cells.upper[a]), std::end(cells.upper[a]), -1.0f);
            }
            std::fill(std::begin(cells.otherCount), std::end(cells.otherCount), std::uint8_t{0});
        }
        const std::vector<Ray> rays = raysFor(m.mesh, compact);
        std::vector<double> origins, directions;
        for (const Ray& r : rays) {
            origins.insert(origins.end(), r.origin.begin(), r.origin.end());
            directions.insert(directions.end(), r.direction.begin(), r.direction.end());
        }
        // The half's compact walk; the case is only shown where the whole mesh answers otherwise.
        std::vector<std::vector<Point>> expected(rays.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < rays.size(); ++i) {
            HitBuffer walked;
            collectHits(compact, objects, rays[i].origin, rays[i].direction, walked);
            const Point* first = walked.distinct();
            expected[i].assign(first, first + walked.size());
            differing += whole.countIntersections(rays[i].origin, rays[i].direction) != expected[i].size() ? 1 : 0;
        }
        EXPECT_GT(differing, 0u) << m.name;
        for (const HomeCells* home : {static_cast<const HomeCells*>(nullptr), static_cast<const HomeCells*>(&nowhere)}) {
            std::vector<std::uint64_t> counts(rays.size());
            std::vector<std::vector<Point>> lists(rays.size());
            countDistinctHits(compact, *bvh, nullptr, home, objects, origins.data(), directions.data(), rays.size(),
                              counts.data());
            distinctHits(compact, *bvh, nullptr, home, objects, origins.data(), directions.data(), rays.size(),
                         lists.data());
            std::vector<Point> flat;
            std::vector<std::size_t> flatCounts(rays.size());
            distinctHits(compact, *bvh, nullptr, home, objects, origins.data(), directions.data(), rays.size(), flat,
                         flatCounts.data());
            std::vector<SurfaceHit> surface;
            std::vector<std::size_t> surfaceCounts(rays.size());
            listHits(compact, *bvh, nullptr, home, objects, origins.data(), directions.data(), rays.size(), surface,
                     surfaceCounts.data());
            std::size_t flatAt = 0, surfaceAt = 0;
            for (std::size_t i = 0; i < rays.size(); ++i) {
                const std::string where = std::string(m.name) + (home ? " after the walk" : "") + ", ray " + std::to_string(i);
                EXPECT_EQ(counts[i], expected[i].size()) << where;
                EXPECT_EQ(lists[i], expected[i]) << where;
                ASSERT_EQ(flatCounts[i], expected[i].size()) << where;
                ASSERT_LE(flatAt + flatCounts[i], flat.size()) << where;
                EXPECT_EQ(std::vector<Point>(flat.begin() + flatAt, flat.begin() + flatAt + flatCounts[i]), expected[i])
                    << where;
                flatAt += flatCounts[i];
                BasicHitBuffer<SurfaceHit> buffer;
                const SurfaceHit* listed = listHits(compact, objects, rays[i].origin, rays[i].direction, buffer);
                ASSERT_EQ(surfaceCounts[i], buffer.size()) << where;
                ASSERT_LE(surfaceAt + surfaceCounts[i], surface.size()) << where;
                for (std::size_t k = 0; k < buffer.size(); ++k) {
                    const SurfaceHit& have = surface[surfaceAt + k];
                    EXPECT_EQ(have.object, listed[k].object) << where;
                    EXPECT_EQ(have.t, listed[k].t) << where;
                    EXPECT_EQ(have.point, listed[k].point) << where;
                }
                surfaceAt += surfaceCounts[i];
            }
            EXPECT_EQ(flatAt, flat.size()) << m.name;
            EXPECT_EQ(surfaceAt, surface.size()) << m.name;
        }
        // Two rays at a time, one answered again (with hits in both answers) and one not, in
        // both orders: whichever finishes first, the list holds each one's last answer and no
        // more.
        std::vector<std::size_t> again, once;
        for (std::size_t i = 0; i < rays.size(); ++i) {
            const bool differs = whole.countIntersections(rays[i].origin, rays[i].direction) != expected[i].size();
            if (differs && !expected[i].empty() && again.size() < 12) again.push_back(i);
            if (!differs && !expected[i].empty() && once.size() < 12) once.push_back(i);
        }
        ASSERT_FALSE(again.empty()) << m.name;
        ASSERT_FALSE(once.empty()) << m.name;
        for (std::size_t a : again) {
            for (std::size_t b : once) {
                for (const std::array<std::size_t, 2> pair : {std::array<std::size_t, 2>{a, b}, std::array<std::size_t, 2>{b, a}}) {
                    std::vector<double> o, d;
                    for (std::size_t i : pair) {
                        o.insert(o.end(), rays[i].origin.begin(), rays[i].origin.end());
                        d.insert(d.end(), rays[i].direction.begin(), rays[i].direction.end());
                    }
                    std::vector<Point> flat;
                    std::size_t flatCounts[2];
                    distinctHits(compact, *bvh, nullptr, &nowhere, objects, o.data(), d.data(), 2, flat, flatCounts);
                    std::vector<Point> joined(expected[pair[0]]);
                    joined.insert(joined.end(), expected[pair[1]].begin(), expected[pair[1]].end());
                    EXPECT_EQ(flat, joined) << m.name << ", rays " << pair[0] << " and " << pair[1];
                }
            }
        }
    }
}

// A run of single rays on a tree no batch has touched walks the compact form until their work
// (blocks tested, plus a walk's own cost) reaches the mesh's share; the ray that brings it there
// makes the home cells, and every ray answers as the compact walk before, at and after that point.
TEST_F(CertifiedHits, SingleRaysMakeTheHomeCellsOnceTheirWorkReachesTheMeshsShare) {
    for (const NamedMesh& m : meshes()) {
        if (m.mesh.second.size() > 2000) continue;
        for (const testing_support::TreeKind& kind : testing_support::treeKinds) {
            KDTree tree(m.mesh.first, m.mesh.second, Algorithm::LOG, kind.options);
            tree.prebuildTree();
            const CompactTree& compact = tree.compactTree();
            const std::vector<GeometryObject> objects(tree.geometry().first, tree.geometry().second);
            const std::vector<Ray> rays = raysFor(m.mesh, compact);
            const std::uint64_t share = KDTree::homeCellsWorkPerObject * m.mesh.second.size();
            std::uint64_t work = 0;
            std::size_t k = 0;
            for (; work < share + 3 * KDTree::singleRayWalkWork; ++k) {
                const Ray& ray = rays[k % rays.size()];
                HitBuffer walked;
                std::uint64_t tested = 0;
                collectHits(compact, objects, ray.origin, ray.direction, walked, tested);
                const Point* first = walked.distinct();
                if (work < share) work += tested + KDTree::singleRayWalkWork;
                if (k % 2 == 0) {
                    ASSERT_EQ(tree.countIntersections(ray.origin, ray.direction), walked.size())
                        << m.name << kind.suffix << ", ray " << k;
                } else {
                    IntersectionSet single;
                    tree.getIntersections(ray.origin, ray.direction, single);
                    ASSERT_EQ(single, IntersectionSet(first, first + walked.size()))
                        << m.name << kind.suffix << ", ray " << k;
                }
                EXPECT_EQ(tree.readyHomeCells() != nullptr, work >= share) << m.name << ", ray " << k;
                if (work >= share) work += KDTree::singleRayWalkWork;
            }
            EXPECT_GT(k, 3u) << m.name;
        }
    }
}

// Threads walking single rays past that point: one of them makes the home cells while the
// others go on through the compact form, and every answer stays the compact walk's.
TEST_F(CertifiedHits, SingleRaysOfSeveralThreadsMakeTheHomeCellsOnce) {
    const PolyhedralSource mesh = testing_support::torus(2.0, 0.6, 16, 10);
    KDTree tree(mesh.first, mesh.second, Algorithm::LOG, TreeOptions{true});
    tree.prebuildTree();
    const CompactTree& compact = tree.compactTree();
    const std::vector<GeometryObject> objects(tree.geometry().first, tree.geometry().second);
    const std::vector<Ray> rays = raysFor(mesh, compact);
    std::vector<std::size_t> expected;
    for (const Ray& ray : rays) {
        HitBuffer walked;
        collectHits(compact, objects, ray.origin, ray.direction, walked);
        walked.distinct();
        expected.push_back(walked.size());
    }
    constexpr unsigned threads = 4;
    // Enough rays that their work passes the mesh's share (a walk's own cost alone does).
    const std::size_t perThread = KDTree::homeCellsWorkPerObject * mesh.second.size() / KDTree::singleRayWalkWork;
    const std::vector<std::size_t> wrong = testing_support::wrongCountsOfThreads(tree, rays, expected, threads, perThread);
    EXPECT_EQ(wrong, std::vector<std::size_t>(threads, 0));
    EXPECT_NE(tree.readyHomeCells(), nullptr);
}

}  // namespace
}  // namespace kdtree
