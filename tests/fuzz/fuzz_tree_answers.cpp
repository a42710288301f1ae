// libFuzzer target over whole trees: an input is a small mesh on a coarse lattice (with special
// coordinates now and then: both zeros, NaN, infinities, tiny and huge numbers), a tree kind and
// rays through its vertices, edge midpoints and lattice points, along the axes, the lattice's
// diagonals and the mesh's own edges. Every answer must be the brute force's: the hit set and
// count of each ray, singly on a lazy tree and on a prebuilt one, and in batches; the crossings,
// the sum of every triangle's watertight test; the closest point to each ray's origin and the
// point it passes, the nearest of every face's (ties to the lower face). First hits and any
// hits must agree between the lazy tree, the prebuilt one and a prebuilt tree of another kind;
// the first hit must be the nearest of the ray's hit list (ties to the lower face), and any hit
// must be found where a first hit is. A disagreement aborts with the mesh, the ray and both
// answers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "query/point_triangle.h"
#include "query/watertight_block.h"
#include "test_meshes.h"
#include "tree/kdtree.h"
#include "tree/logger.h"
#include "tree_kinds.h"

namespace {

using kdtree::Point;
using kdtree::Vector;
using kdtree::testing_support::Ray;

// The input read byte by byte, zeros past its end.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

double coordinate(std::uint8_t b) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    static const double specials[] = {-0.0, 1e-300, 0.1, 1.0 / 3, std::nan(""), inf, -inf, 1e300, 0.5 + 0x1p-52,
                                      -1e-9, 2.0, 1e-16};
    if (b >= 240) return specials[(b - 240) % (sizeof specials / sizeof *specials)];
    return static_cast<double>(b % 9) * 0.25 - 1.0;
}

Vector direction(Reader& in, const std::vector<Point>& vertices) {
    const std::uint8_t kind = in.next();
    switch (kind % 4) {
        case 0: {  // along an axis, either way
            Vector d{0, 0, 0};
            d[kind / 4 % 3] = kind / 12 % 2 ? 1.0 : -1.0;
            return d;
        }
        case 1: {  // a lattice diagonal
            const auto c = [&in] { return static_cast<double>(in.next() % 3) - 1.0; };
            return {c(), c(), c()};
        }
        case 2: {  // along an edge or between two vertices
            const Point& a = vertices[in.next() % vertices.size()];
            const Point& b = vertices[in.next() % vertices.size()];
            return {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        }
        default:
            return {coordinate(in.next()), coordinate(in.next()), coordinate(in.next())};
    }
}

Point through(Reader& in, const std::vector<Point>& vertices) {
    const std::uint8_t kind = in.next();
    const Point& a = vertices[in.next() % vertices.size()];
    switch (kind % 3) {
        case 0: return a;
        case 1: {
            const Point& b = vertices[in.next() % vertices.size()];
            return {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
        }
        default: return {coordinate(in.next()), coordinate(in.next()), coordinate(in.next())};
    }
}

// The mesh of the input at hand, printed with a disagreement.
const std::vector<Point>* meshVertices = nullptr;
const kdtree::Faces* meshFaces = nullptr;
const char* treeKind = "";

void printMesh() {
    std::fprintf(stderr, "%s tree over vertices", treeKind);
    for (const Point& v : *meshVertices) std::fprintf(stderr, " (%.17g, %.17g, %.17g)", v[0], v[1], v[2]);
    std::fprintf(stderr, "\nfaces");
    for (const auto& face : *meshFaces) {
        std::fprintf(stderr, " (");
        for (std::size_t i = 0; i < face.size(); ++i) std::fprintf(stderr, i ? ", %zu" : "%zu", static_cast<std::size_t>(face[i]));
        std::fprintf(stderr, ")");
    }
    std::fprintf(stderr, "\n");
}

[[noreturn]] void disagree(const char* what, const Ray& ray, double mine, double expected) {
    printMesh();
    std::fprintf(stderr, "%s: ray (%.17g, %.17g, %.17g) + t (%.17g, %.17g, %.17g): %.17g, expected %.17g\n", what,
                 ray.origin[0], ray.origin[1], ray.origin[2], ray.direction[0], ray.direction[1], ray.direction[2],
                 mine, expected);
    std::abort();
}

[[noreturn]] void disagree(const char* what, const Ray& ray, const kdtree::SurfaceHit& mine,
                           const kdtree::SurfaceHit& expected) {
    std::fprintf(stderr, "faces %lld and %lld: ", mine.found() ? static_cast<long long>(mine.object) : -1LL,
                 expected.found() ? static_cast<long long>(expected.object) : -1LL);
    disagree(what, ray, mine.t, expected.t);
}

// Whether the brute force's answer is the one to compare with: not for rays with a finite
// component beyond 1e8 in magnitude. There the triangle test's differences lose the mesh's
// coordinates to the origin's (a ray from -3e300 finds "hits" 1e300 away from a unit mesh, on
// every triangle it is tested against), so the brute force, which tests every triangle, finds
// hits that no tree, which tests the triangles of the cells the ray passes, can find. The lazy
// and the prebuilt tree must still agree on them.
bool tame(const Ray& ray) {
    for (std::size_t a = 0; a < 3; ++a) {
        for (const double x : {ray.origin[a], ray.direction[a]}) {
            if (std::isfinite(x) && std::fabs(x) > 1e8) return false;
        }
    }
    return true;
}

// Every triangle's watertight test, summed: each crossing of the ray counted once.
std::uint64_t bruteCrossings(const std::vector<Point>& vertices, const kdtree::Faces& faces, const Ray& ray) {
    const kdtree::ShearedRay sheared = kdtree::shearRay(ray.origin, ray.direction);
    if (!sheared.valid) return 0;
    std::uint64_t crossings = 0;
    for (std::size_t f = 0; f < faces.size(); ++f) {
        if (faces[f].size() != 3) continue;
        kdtree::TriangleBlock block{};
        for (unsigned lane = 0; lane < kdtree::TriangleBlock::width; ++lane) {
            block.object[lane] = lane == 0 ? static_cast<std::uint32_t>(f) : kdtree::TriangleBlock::noObject;
            for (unsigned k = 0; k < 3; ++k) block.corner[k][lane] = lane == 0 ? static_cast<std::uint32_t>(faces[f][k]) : 0;
        }
        crossings += kdtree::crossBlock(block, vertices.data(), sheared) & 1u;
    }
    return crossings;
}

// The distance of the nearest point of every face (a point face as a point) and that face,
// the lower one of equally near faces (of faces all infinitely far, the first); none (infinite
// distance) for a query that is not finite.
std::pair<double, std::int64_t> bruteClosest(const std::vector<Point>& vertices, const kdtree::Faces& faces,
                                             const Point& query) {
    double best = std::numeric_limits<double>::infinity();
    std::int64_t face = -1;
    if (!std::isfinite(query[0]) || !std::isfinite(query[1]) || !std::isfinite(query[2])) return {best, face};
    for (std::size_t f = 0; f < faces.size(); ++f) {
        double squared;
        if (faces[f].size() == 3) {
            squared = kdtree::closestPointOnTriangle(query, vertices[faces[f][0]], vertices[faces[f][1]],
                                                     vertices[faces[f][2]])
                          .distanceSquared;
        } else {
            const Point& p = vertices[faces[f][0]];
            const double d[3] = {query[0] - p[0], query[1] - p[1], query[2] - p[2]};
            squared = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        }
        // At equal distances, infinite ones too, the lower face.
        if (squared < best || (squared == best && face < 0)) {
            best = squared;
            face = static_cast<std::int64_t>(f);
        }
    }
    return {std::sqrt(best), face};
}

kdtree::IntersectionSet lazyHits(kdtree::KDTree& tree, const Ray& ray) {
    kdtree::IntersectionSet hits;
    tree.getIntersections(ray.origin, ray.direction, hits);
    return hits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kdtree;
    static const bool quiet = [] {
        getLogger()->set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    Reader in{data, size};
    const std::uint8_t flags = in.next();
    const Algorithm algorithms[] = {Algorithm::QUADRATIC, Algorithm::LOGSQUARED, Algorithm::LOG, Algorithm::LOG};
    const Algorithm algorithm = algorithms[flags % 4];
    const TreeOptions options = testing_support::treeKinds[flags / 4 % 3].options;
    const bool withPoints = (flags & 0x80) != 0;

    std::vector<Point> vertices(3 + in.next() % 22);
    for (Point& v : vertices) v = {coordinate(in.next()), coordinate(in.next()), coordinate(in.next())};
    Faces faces(1 + in.next() % 40);
    for (auto& face : faces) {
        const std::uint8_t first = in.next();
        if (withPoints && first % 8 == 0) {
            face = {static_cast<std::uint64_t>(first / 8 % vertices.size())};
        } else {
            face = {first % vertices.size(), in.next() % vertices.size(), in.next() % vertices.size()};
        }
    }
    std::vector<Ray> rays(1 + in.next() % 16);
    std::vector<Point> throughPoints;
    for (Ray& ray : rays) {
        const Point p = through(in, vertices);
        throughPoints.push_back(p);
        ray.direction = direction(in, vertices);
        // From well outside, through p, or from p itself.
        const double back = in.next() % 2 ? 3.0 : 0.0;
        for (std::size_t a = 0; a < 3; ++a) ray.origin[a] = p[a] - back * ray.direction[a];
    }

    static const char* const algorithmNames[] = {"QUADRATIC", "LOGSQUARED", "LOG", "LOG"};
    static const char* const kindNames[] = {"described", "tight", "deep tight"};
    static char kind[64];
    std::snprintf(kind, sizeof kind, "%s %s", algorithmNames[flags % 4], kindNames[flags / 4 % 3]);
    treeKind = kind;
    meshVertices = &vertices;
    meshFaces = &faces;
    // MIRELCAST_FUZZ_PRINT set: the input's mesh and rays go to standard error first.
    if (std::getenv("MIRELCAST_FUZZ_PRINT") != nullptr) {
        printMesh();
        for (const Ray& ray : rays) {
            std::fprintf(stderr, "ray (%.17g, %.17g, %.17g) + t (%.17g, %.17g, %.17g)\n", ray.origin[0], ray.origin[1],
                         ray.origin[2], ray.direction[0], ray.direction[1], ray.direction[2]);
        }
    }
    bool tameMesh = true;
    for (const Point& v : vertices) tameMesh = tameMesh && tame(Ray{v, {0, 0, 0}});
    KDTree lazy(vertices, faces, algorithm, options);
    KDTree prebuilt(vertices, faces, algorithm, options);
    prebuilt.prebuildTree();
    KDTree otherKind(vertices, faces, algorithm, testing_support::treeKinds[(flags / 4 + 1) % 3].options);
    otherKind.prebuildTree();
    std::vector<double> origins, directions;
    for (const Ray& ray : rays) {
        origins.insert(origins.end(), ray.origin.begin(), ray.origin.end());
        directions.insert(directions.end(), ray.direction.begin(), ray.direction.end());
    }
    const std::size_t n = rays.size();
    std::vector<std::uint64_t> counts(n);
    prebuilt.countIntersectionsBatch(origins.data(), directions.data(), n, counts.data());
    std::vector<std::vector<Point>> lists;
    prebuilt.getIntersectionsBatch(origins.data(), directions.data(), n, lists);
    std::vector<SurfaceHit> firstLazy(n), firstPrebuilt(n), firstOther(n);
    bool anyBatch[16];
    prebuilt.firstHits(origins.data(), directions.data(), n, 0.0, std::numeric_limits<double>::infinity(),
                       firstPrebuilt.data(), nullptr);
    otherKind.firstHits(origins.data(), directions.data(), n, 0.0, std::numeric_limits<double>::infinity(),
                        firstOther.data(), nullptr);
    const HitLists hitLists = prebuilt.listHits(origins.data(), directions.data(), n);
    prebuilt.anyHits(origins.data(), directions.data(), n, 0.0, std::numeric_limits<double>::infinity(), anyBatch);
    // Each ray's window from just past its first hit, in one batch: the hits beyond it.
    std::vector<double> past(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        if (firstPrebuilt[k].found()) past[k] = std::nextafter(firstPrebuilt[k].t, std::numeric_limits<double>::infinity());
    }
    const HitWindows beyondFirst{0.0, std::numeric_limits<double>::infinity(), past.data(), nullptr};
    std::vector<SurfaceHit> nextHits(n);
    bool anyBeyond[16];
    prebuilt.firstHits(origins.data(), directions.data(), n, beyondFirst, nextHits.data(), nullptr);
    prebuilt.anyHits(origins.data(), directions.data(), n, beyondFirst, anyBeyond);
    for (std::size_t k = 0; k < n; ++k) {
        const Ray& ray = rays[k];
        const IntersectionSet expected = tame(ray) ? testing_support::bruteForce(vertices, faces, ray) : lazyHits(lazy, ray);
        for (KDTree* tree : {&lazy, &prebuilt}) {
            IntersectionSet hits;
            tree->getIntersections(ray.origin, ray.direction, hits);
            if (hits != expected) {
                disagree(tree == &lazy ? "lazy tree's hits" : "prebuilt tree's hits", ray,
                         static_cast<double>(hits.size()), static_cast<double>(expected.size()));
            }
            const std::uint64_t count = tree->countIntersections(ray.origin, ray.direction);
            if (count != expected.size()) {
                disagree("single count", ray, static_cast<double>(count), static_cast<double>(expected.size()));
            }
        }
        if (counts[k] != expected.size()) {
            disagree("batch count", ray, static_cast<double>(counts[k]), static_cast<double>(expected.size()));
        }
        if (lists[k] != std::vector<Point>(expected.begin(), expected.end())) {
            disagree("batch hit list", ray, static_cast<double>(lists[k].size()), static_cast<double>(expected.size()));
        }
        const std::uint64_t crossings = lazy.countCrossings(ray.origin, ray.direction);
        const std::uint64_t crossingsPrebuilt = prebuilt.countCrossings(ray.origin, ray.direction);
        if (crossings != crossingsPrebuilt) {
            disagree("crossings, lazy against prebuilt", ray, static_cast<double>(crossings),
                     static_cast<double>(crossingsPrebuilt));
        }
        lazy.firstHits(origins.data() + 3 * k, directions.data() + 3 * k, 1, 0.0,
                       std::numeric_limits<double>::infinity(), &firstLazy[k], nullptr);
        const auto same = [](const SurfaceHit& a, const SurfaceHit& b) {
            return a.object == b.object && (a.t == b.t || (std::isnan(a.t) && std::isnan(b.t)));
        };
        const SurfaceHit& a = firstLazy[k];
        const SurfaceHit& b = firstPrebuilt[k];
        if (!same(a, b)) disagree("first hit, lazy against prebuilt", ray, a, b);
        if (anyBatch[k] != b.found()) disagree("any hit against first hit", ray, anyBatch[k], b.found());
        // Trees of other kinds and the hit lists find the hits of rays beyond 1e8 by other walks,
        // through other cells, each with the triangle test's rounding there (see tame).
        if (!tame(ray)) continue;
        const std::uint64_t expectedCrossings = bruteCrossings(vertices, faces, ray);
        if (crossingsPrebuilt != expectedCrossings) {
            disagree("crossings", ray, static_cast<double>(crossingsPrebuilt), static_cast<double>(expectedCrossings));
        }
        // The nearest points of triangles with a corner beyond 1e8 lose the others' coordinates
        // to it, and come out off their triangles (a walk then skips what the brute force counts).
        if (!tameMesh) continue;
        for (const Point& query : {ray.origin, throughPoints[k]}) {
            SurfacePoint closest;
            prebuilt.closestPoints(query.data(), 1, &closest);
            const auto [distance, face] = bruteClosest(vertices, faces, query);
            const std::int64_t found = closest.found() ? static_cast<std::int64_t>(closest.object) : -1;
            if (found != face || !(closest.distance == distance || (std::isnan(closest.distance) && face < 0))) {
                std::fprintf(stderr, "closest point to (%.17g, %.17g, %.17g): face %lld, expected %lld\n", query[0],
                             query[1], query[2], static_cast<long long>(found), static_cast<long long>(face));
                disagree("closest point's distance", ray, closest.distance, distance);
            }
        }
        if (!same(b, firstOther[k])) disagree("first hit, against a tree of another kind", ray, b, firstOther[k]);
        if (otherKind.countCrossings(ray.origin, ray.direction) != crossingsPrebuilt) {
            disagree("crossings, against a tree of another kind", ray,
                     static_cast<double>(otherKind.countCrossings(ray.origin, ray.direction)),
                     static_cast<double>(crossingsPrebuilt));
        }
        // The nearest of the ray's hit list, ties to the lower face.
        SurfaceHit nearest;
        for (std::size_t h = hitLists.rayStart[k]; h < hitLists.rayStart[k + 1]; ++h) {
            const SurfaceHit& listed = hitLists.hits[h];
            if (!nearest.found() || listed.t < nearest.t || (listed.t == nearest.t && listed.object < nearest.object)) {
                nearest = listed;
            }
        }
        if (!same(b, nearest)) disagree("first hit against the nearest listed hit", ray, b, nearest);
        // From just past the first hit on, the first hit is the nearest listed hit beyond it.
        if (!b.found()) continue;
        const SurfaceHit& next = nextHits[k];
        SurfaceHit listedNext;
        if (anyBeyond[k] != next.found()) disagree("any hit past the first against first hit", ray, anyBeyond[k], next.found());
        for (std::size_t h = hitLists.rayStart[k]; h < hitLists.rayStart[k + 1]; ++h) {
            const SurfaceHit& listed = hitLists.hits[h];
            if (listed.t < past[k]) continue;
            if (!listedNext.found() || listed.t < listedNext.t ||
                (listed.t == listedNext.t && listed.object < listedNext.object)) {
                listedNext = listed;
            }
        }
        if (!same(next, listedNext)) disagree("first hit from past the first against the listed hits", ray, next, listedNext);
    }
    return 0;
}
