#include "query/certified_hits.h"

#include <cmath>
#include <type_traits>
#include <utility>
#include <limits>

#include "query/distinct_hits.h"
#include "query/hit_list.h"
#include "query/hit_buffer.h"
#include "query/interleaved_walk.h"
#include "query/ray_rows.h"
#include "query/vector_clones.h"
#include "tree/child_choice.h"

namespace kdtree {

double certificateReach(const CompactTree& tree, const Point& origin) {
    return cellMargin(tree.rootCell, origin) * 0.25;
}

namespace {

/// Whether leaf `leaf` holds `object`.
bool leafHolds(const CompactTree& tree, const LargeLeaves* large, const CompactLeaf& leaf, std::uint32_t object) {
    if (large != nullptr && leaf.blockCount >= LargeLeaves::minBlocks) return large->held(object, &leaf.firstBlock, 1);
    const TriangleBlock* block = tree.blocks.data() + leaf.firstBlock;
    for (std::uint32_t b = 0; b < leaf.blockCount; ++b) {
        for (unsigned lane = 0; lane < TriangleBlock::width; ++lane) {
            if (block[b].object[lane] == object) return true;
        }
    }
    return false;
}

}  // namespace

bool certifiedHit(const CompactTree& tree, const LargeLeaves* large, const Point& point, std::uint32_t object,
                  double reach) {
    if (!(reach > 0)) return false;
    const Box& root = tree.rootCell;
    for (std::size_t a = 0; a < 3; ++a) {
        // NaN fails too.
        if (!(point[a] >= root.minPoint[a] - reach && point[a] <= root.maxPoint[a] + reach)) return false;
    }
    // The leaves whose cells, grown by the reach, hold the point: one, or several where it lies
    // near their faces. Each level leaves at most one pending; the depth is capped at 64.
    std::uint32_t pending[80];
    unsigned size = 0;
    std::uint32_t index = 0;
    for (;;) {
        const CompactNode& node = tree.nodes[index];
        if (node.isLeaf()) {
            if (leafHolds(tree, large, node.leaf(), object)) return true;
        } else {
            const double x = point[node.axis()];
            const bool lesser = x <= node.split + reach && !(node.flags & CompactNode::emptyLesser);
            const bool greater = x >= node.split - reach && !(node.flags & CompactNode::emptyGreater);
            if (lesser && greater) pending[size++] = node.index;
            if (lesser || greater) {
                index = lesser ? index + 1 : node.index;
                continue;
            }
        }
        if (size == 0) return false;
        index = pending[--size];
    }
}

namespace {

/// A hit through the hierarchy whose certificate is read once the walk is over: the point, its
/// ray, and where its triangle lies (lane `lane` of block `block`, object `object`).
struct UncheckedHit {
    Point point;
    std::size_t ray;
    std::uint32_t block;
    std::uint32_t lane;
    std::uint32_t object;
};

/// Whether the hit `point` of lane `lane` of block `block` (object `object`) is a certifiedHit:
/// by its home cells where they hold it, otherwise by the walk down the tree.
[[gnu::always_inline]] inline bool certifies(const CompactTree& tree, const LargeLeaves* large, const HomeCells* home,
                                             std::uint32_t block, unsigned lane, std::uint32_t object,
                                             const Point& point, double reach) {
    return (home != nullptr && (home->holds(block, lane, point) || home->othersHold(block, lane, point))) ||
           certifiedHit(tree, large, point, object, reach);
}

/// Rays for walkRaysInTurns that collect every hit through the hierarchy while each is a
/// certifiedHit, and otherwise the compact walk's: points (collectHits) or surface hits
/// (listHits). Their distinct hits, sorted, go to `put(std::size_t ray, const Hit* hits,
/// std::size_t count)`.
///
/// Where `unchecked` is given (and there are home cells), a hit's certificate is not read where
/// the hit is found: the hit goes to `unchecked` and the ray's answer is put as if every hit
/// were certified; checkLater then answers again, by the compact walk, each ray with a hit
/// that is not. A hit's home cells are rarely in the cache when the hit is found and the ray
/// would wait for them; read after the walk, one after another, the loads of many hits overlap.
/// So `put` must take a second answer for a ray in place of the first.
template <class Hit, class Put, unsigned slotCount = 8>
struct CertifiedHitRays : RayRows {
    static constexpr unsigned slots = slotCount;
    static constexpr bool surface = std::is_same_v<Hit, SurfaceHit>;
    using Buffer = BasicHitBuffer<Hit>;

    /// Made by a constructor, not as an aggregate: an aggregate's slots not named in its
    /// initialiser are value-initialised, for which the compiler clears the whole record (the
    /// slots' hit buffers included) before the slots' own constructors run, at a single ray's
    /// every call.
    CertifiedHitRays(RayRows rows, const CompactTree& tree, const SurfaceBvh& bvh, const LargeLeaves* large,
                     const HomeCells* home, const std::vector<GeometryObject>& objects, Put put,
                     std::vector<UncheckedHit>* unchecked)
        : RayRows(rows), tree(tree), bvh(bvh), large(large), home(home), objects(objects), put(put),
          unchecked(unchecked) {}

    const CompactTree& tree;
    const SurfaceBvh& bvh;
    const LargeLeaves* large;
    const HomeCells* home;
    const std::vector<GeometryObject>& objects;
    Put put;
    std::vector<UncheckedHit>* unchecked;
    struct Slot : SlotRay {
        /// Left unset (begin sets what a walk reads): zeroing eight slots' hit buffers cost a
        /// call for one ray about a third of its time.
        Slot() noexcept {}
        Buffer hits;
        double reach;
        bool certified;
    } slot[slots];

    /// The hits by the compact walk itself.
    [[gnu::always_inline]] void walkCompactForm(Buffer& hits, const Point& origin, const Vector& direction) {
        hits.clear();
        if constexpr (surface) {
            listHits(tree, objects, origin, direction, hits);
        } else {
            collectHits(tree, large != nullptr ? &bvh : nullptr, large, objects, origin, direction, hits);
        }
    }

    [[gnu::always_inline]] void alone(std::size_t i, const Point& origin, const Vector& direction) {
        // The thread's own spill list is free: the slots have lists of their own.
        Buffer hits;
        walkCompactForm(hits, origin, direction);
        const Hit* found = hits.distinct();
        put(i, found, hits.size());
    }

    [[gnu::always_inline]] double begin(unsigned s, std::size_t i, const Point& origin, const Vector& direction) {
        Slot& at = slot[s];
        at.ray = i;
        at.origin = &origin;
        at.direction = &direction;
        at.hits.clear();
        at.reach = certificateReach(tree, origin);
        at.certified = at.reach > 0;
        return std::numeric_limits<double>::infinity();
    }

    [[gnu::always_inline]] bool visit(unsigned s, const TriangleBlock* blocks, unsigned count, double&) {
        Slot& at = slot[s];
        const Point* vertices = bvh.vertices->data();
        if (home != nullptr && unchecked == nullptr) {
            // The home cells are read once a block has hits: asked for while the tests run.
            const auto first = static_cast<std::uint32_t>(blocks - bvh.blocks.data());
            for (unsigned b = 0; b < count; ++b) {
                __builtin_prefetch(&home->blocks[first + b]);
                __builtin_prefetch(reinterpret_cast<const char*>(&home->blocks[first + b]) + 64);
            }
        }
        for (unsigned b = 0; b < count; ++b) {
            const BlockHits found = intersectBlock<surface>(blocks[b], vertices, *at.origin, *at.direction);
            for (unsigned mask = found.mask; mask != 0; mask &= mask - 1) {
                const unsigned lane = static_cast<unsigned>(__builtin_ctz(mask));
                const Point point{found.x[lane], found.y[lane], found.z[lane]};
                const std::uint32_t object = blocks[b].object[lane];
                const auto block = static_cast<std::uint32_t>(blocks + b - bvh.blocks.data());
                if (unchecked != nullptr && home != nullptr) {
                    unchecked->push_back({point, at.ray, block, lane, object});
                } else if (!certifies(tree, large, home, block, lane, object, point, at.reach)) {
                    at.certified = false;
                    return true;
                }
                if constexpr (surface) {
                    at.hits.add(SurfaceHit{found.t[lane], object, found.u[lane], found.v[lane], point});
                } else {
                    at.hits.add(point);
                }
            }
        }
        return false;
    }

    [[gnu::always_inline]] void finish(unsigned s) {
        Slot& at = slot[s];
        if (!at.certified) walkCompactForm(at.hits, *at.origin, *at.direction);
        const Hit* found = at.hits.distinct();
        put(at.ray, found, at.hits.size());
    }

    /// Reads the certificates of the hits gone to `unchecked`, and answers each ray with a hit
    /// that is not certified again, by the compact walk.
    void checkLater() {
        // The home cells of the hit this many ahead are asked for: the loads of as many overlap.
        constexpr std::size_t ahead = 16;
        constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
        std::size_t redone = none;
        const std::size_t count = unchecked->size();
        const UncheckedHit* hits = unchecked->data();
        for (std::size_t k = 0; k < count; ++k) {
            if (k + ahead < count) {
                const char* cells = reinterpret_cast<const char*>(&home->blocks[hits[k + ahead].block]);
                __builtin_prefetch(cells);
                __builtin_prefetch(cells + 64);
            }
            const UncheckedHit& hit = hits[k];
            if (hit.ray == redone || home->holds(hit.block, hit.lane, hit.point) ||
                home->othersHold(hit.block, hit.lane, hit.point)) {
                continue;
            }
            Point origin;
            Vector direction;
            ray(hit.ray, origin, direction);
            if (!certifiedHit(tree, large, hit.point, hit.object, certificateReach(tree, origin))) {
                alone(hit.ray, origin, direction);
                redone = hit.ray;
            }
        }
    }
};

/// With `checkAfterWalk`, the certificates are read once the walk is over (see
/// CertifiedHitRays), and `put` must take a second answer for a ray in place of the first.
template <class Hit, bool checkAfterWalk, class Put>
[[gnu::always_inline]] inline void certifiedHitsOfRays(const CompactTree& tree, const SurfaceBvh& bvh,
                                                       const LargeLeaves* large, const HomeCells* home,
                                                       const std::vector<GeometryObject>& objects,
                                                       const double* origins, const double* directions, std::size_t n,
                                                       Put put) {
    using Rays = CertifiedHitRays<Hit, Put>;
    // Each slot's hits beyond the usual few go to a list of its own.
    thread_local std::vector<Hit> spillLists[Rays::slots];
    thread_local std::vector<UncheckedHit> unchecked;
    unchecked.clear();
    Rays rays({origins, directions}, tree, bvh, large, home, objects, put, checkAfterWalk ? &unchecked : nullptr);
    for (unsigned s = 0; s < Rays::slots; ++s) rays.slot[s].hits.spillTo(spillLists[s]);
    walkRaysInTurns<Rays::slots, false, false>(bvh, n, rays);
    if (checkAfterWalk) rays.checkLater();
}

/// certifiedHitsOfRays for one ray, by a walk of its own: the ray's cursors take turns over the
/// hierarchy (walkSurfaceBvhByCursors), where the walk in turns of many rays gives each ray one.
/// The hits it finds, and so its answer, are the same: every hit is certified or the ray is
/// answered by the compact walk.
template <class Hit, class Put>
[[gnu::always_inline]] inline void certifiedHitsOfRay(const CompactTree& tree, const SurfaceBvh& bvh,
                                                      const LargeLeaves* large, const HomeCells* home,
                                                      const std::vector<GeometryObject>& objects,
                                                      const Point& origin, const Vector& direction, Put put) {
    using Rays = CertifiedHitRays<Hit, Put, 1>;
    thread_local std::vector<Hit> spillList;
    Rays rays({origin.data(), direction.data()}, tree, bvh, large, home, objects, put, nullptr);
    rays.slot[0].hits.spillTo(spillList);
    if (bvh.wideRoot == SurfaceBvh::noChild || !movingFiniteRay(origin, direction) ||
        !singlePrecisionWalkTakes(bvh, origin, direction)) {
        rays.alone(0, origin, direction);
        return;
    }
    double limit = rays.begin(0, 0, origin, direction);
    walkSurfaceBvhByCursors<singleRayCursors>(bvh, origin, direction,
                                              [&](const TriangleBlock* blocks, unsigned count)
                                                  __attribute__((always_inline)) {
                                                      return rays.visit(0, blocks, count, limit);
                                                  });
    rays.finish(0);
}

}  // namespace

MIRELCAST_VECTOR_CLONES void countDistinctHits(const CompactTree& tree, const SurfaceBvh& bvh,
                                               const LargeLeaves* large, const HomeCells* home,
                                               const std::vector<GeometryObject>& objects, const double* origins,
                                               const double* directions, std::size_t n, std::uint64_t* counts) {
    certifiedHitsOfRays<Point, true>(tree, bvh, large, home, objects, origins, directions, n,
                        [counts](std::size_t i, const Point*, std::size_t count)
                            __attribute__((always_inline)) { counts[i] = count; });
}

MIRELCAST_VECTOR_CLONES std::size_t countDistinctHits(const CompactTree& tree, const SurfaceBvh& bvh,
                                                      const LargeLeaves* large, const HomeCells* home,
                                                      const std::vector<GeometryObject>& objects, const Point& origin,
                                                      const Vector& direction) {
    std::size_t counted = 0;
    certifiedHitsOfRay<Point>(tree, bvh, large, home, objects, origin, direction,
                              [&counted](std::size_t, const Point*, std::size_t count)
                                  __attribute__((always_inline)) { counted = count; });
    return counted;
}

MIRELCAST_VECTOR_CLONES void distinctHits(const CompactTree& tree, const SurfaceBvh& bvh, const LargeLeaves* large,
                                          const HomeCells* home, const std::vector<GeometryObject>& objects,
                                          const Point& origin, const Vector& direction, std::vector<Point>& hits) {
    certifiedHitsOfRay<Point>(tree, bvh, large, home, objects, origin, direction,
                              [&hits](std::size_t, const Point* found, std::size_t count)
                                  __attribute__((always_inline)) { hits.assign(found, found + count); });
}

MIRELCAST_VECTOR_CLONES void distinctHits(const CompactTree& tree, const SurfaceBvh& bvh, const LargeLeaves* large,
                                          const HomeCells* home, const std::vector<GeometryObject>& objects,
                                          const double* origins, const double* directions, std::size_t n,
                                          std::vector<Point>* hits) {
    certifiedHitsOfRays<Point, true>(tree, bvh, large, home, objects, origins, directions, n,
                        [hits](std::size_t i, const Point* found, std::size_t count)
                            __attribute__((always_inline)) { hits[i].assign(found, found + count); });
}

namespace {

/// The certified hits of `n` rays appended to `hits` ray after ray, `counts[i]` of them for ray
/// i. The rays finish out of order: their hits are kept with their ray, then placed by ray.
/// The certificates are read after the walk (see CertifiedHitRays): a ray answered a second
/// time has the hits of its first answer dropped when they are placed.
template <class Hit>
[[gnu::always_inline]] inline void appendHitsOfRays(const CompactTree& tree, const SurfaceBvh& bvh,
                                                    const LargeLeaves* large, const HomeCells* home,
                                                    const std::vector<GeometryObject>& objects,
                                                    const double* origins, const double* directions, std::size_t n,
                                                    std::vector<Hit>& hits, std::size_t* counts) {
    thread_local std::vector<std::pair<std::size_t, Hit>> finished;
    thread_local std::vector<std::size_t> start;
    // For each ray: 0 until it is answered, then 1 plus the count of the answers before the
    // last (their hits, first in `finished`, are dropped).
    thread_local std::vector<std::size_t> dropped;
    finished.clear();
    dropped.assign(n, 0);
    bool redone = false;
    certifiedHitsOfRays<Hit, true>(tree, bvh, large, home, objects, origins, directions, n,
                                   [counts, &redone](std::size_t i, const Hit* found, std::size_t count)
                                       __attribute__((always_inline)) {
                                           if (dropped[i] != 0) {
                                               dropped[i] += counts[i];
                                               redone = true;
                                           } else {
                                               dropped[i] = 1;
                                           }
                                           counts[i] = count;
                                           for (std::size_t k = 0; k < count; ++k) finished.emplace_back(i, found[k]);
                                       });
    std::size_t at = hits.size();
    start.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        start[i] = at;
        at += counts[i];
    }
    hits.resize(at);
    if (!redone) {
        for (const auto& [ray, hit] : finished) hits[start[ray]++] = hit;
        return;
    }
    for (std::size_t i = 0; i < n; ++i) --dropped[i];
    for (const auto& [ray, hit] : finished) {
        if (dropped[ray] != 0) {
            --dropped[ray];
        } else {
            hits[start[ray]++] = hit;
        }
    }
}

}  // namespace

MIRELCAST_VECTOR_CLONES void distinctHits(const CompactTree& tree, const SurfaceBvh& bvh, const LargeLeaves* large,
                                          const HomeCells* home, const std::vector<GeometryObject>& objects,
                                          const double* origins, const double* directions, std::size_t n,
                                          std::vector<Point>& points, std::size_t* counts) {
    appendHitsOfRays(tree, bvh, large, home, objects, origins, directions, n, points, counts);
}

MIRELCAST_VECTOR_CLONES void listHits(const CompactTree& tree, const SurfaceBvh& bvh, const LargeLeaves* large,
                                      const HomeCells* home, const std::vector<GeometryObject>& objects,
                                      const double* origins, const double* directions, std::size_t n,
                                      std::vector<SurfaceHit>& hits, std::size_t* counts) {
    appendHitsOfRays(tree, bvh, large, home, objects, origins, directions, n, hits, counts);
}

}  // namespace kdtree
