#include "query/closest_point.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "query/bvh_walk.h"
#include "query/point_triangle.h"
#include "query/walk.h"
#include "query/vector_clones.h"

namespace kdtree {

namespace {

/// The nearest candidate so far: the least squared distance, at equal distance the lower object
/// index, so the answer does not depend on the order candidates come in.
///
/// `reach`, the squared distance within which a cell or box may still hold a candidate as near,
/// exceeds the best distance by `slack`: a candidate's nearest point is computed with the
/// rounding of the coordinates (a few units in their last place, whatever its distance), so a
/// point within that much of a box may come out nearer than the box itself.
struct Nearest {
    explicit Nearest(double slack) : slack(slack) {}

    SurfacePoint best;
    double squared = std::numeric_limits<double>::infinity();
    double reach = std::numeric_limits<double>::infinity();
    double slack;

    [[gnu::always_inline]] void offer(double distanceSquared, std::uint32_t object, double u, double v,
                                      const Point& point) {
        if (distanceSquared < squared || (distanceSquared == squared && object < best.object)) {
            const double within = std::sqrt(distanceSquared) + slack;
            reach = within * within;
            squared = distanceSquared;
            best.object = object;
            best.u = u;
            best.v = v;
            best.point = point;
        }
    }

    /// Every triangle of `count` blocks as a candidate.
    [[gnu::always_inline]] void offerBlocks(const TriangleBlock* block, std::uint32_t count, const Point* vertices,
                                            const Point& query) {
        for (std::uint32_t b = 0; b < count; ++b) {
            const BlockNearest nearest = closestPointsOnBlock(block[b], vertices, query);
            for (unsigned mask = nearest.used; mask != 0; mask &= mask - 1) {
                const unsigned lane = static_cast<unsigned>(__builtin_ctz(mask));
                offer(nearest.distanceSquared[lane], block[b].object[lane], nearest.u[lane], nearest.v[lane],
                      {nearest.x[lane], nearest.y[lane], nearest.z[lane]});
            }
        }
    }

    SurfacePoint result() {
        if (best.found()) best.distance = std::sqrt(squared);
        return best;
    }
};

/// The answer for a query point with a NaN or infinite coordinate.
SurfacePoint notANumber() {
    SurfacePoint none;
    none.distance = std::numeric_limits<double>::quiet_NaN();
    return none;
}

/// A cell's offsets from the query point along each axis (0 where the point lies within the
/// cell's slab) and its squared distance, their squares summed x, y, z.
struct CellOffsets {
    double along[3];

    double squared() const { return along[0] * along[0] + along[1] * along[1] + along[2] * along[2]; }
};

CellOffsets offsetsOf(const Box& cell, const Point& p) {
    CellOffsets offsets;
    for (std::size_t a = 0; a < 3; ++a) {
        const double below = cell.minPoint[a] - p[a];
        const double above = p[a] - cell.maxPoint[a];
        offsets.along[a] = below > 0 ? below : (above > 0 ? above : 0.0);
    }
    return offsets;
}

}  // namespace

// Compiled for AVX2 and for the baseline, as the ray queries are.
MIRELCAST_VECTOR_CLONES SurfacePoint closestPoint(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                                                  const Point& query) {
    if (!std::isfinite(query[0]) || !std::isfinite(query[1]) || !std::isfinite(query[2])) return notANumber();
    // The walk's margin: the scale of the rounding near the tree.
    Nearest nearest(cellMargin(tree.rootCell, query));
    const double& bestSquared = nearest.reach;
    const Point* vertices = tree.vertices->data();
    // A cell is known by its offsets from the query point: a child's differ from its parent's
    // along the split axis alone, where the nearer child keeps the parent's offset and the
    // farther one lies the plane's distance away (the very value a box distance would give).
    struct Pending {
        std::uint32_t node;
        double distanceSquared;
        CellOffsets offsets;
    };
    // The nearer child is entered at once and the other left pending: one pending per level,
    // and the depth is capped at 64.
    Pending stack[80];
    unsigned size = 0;
    {
        const CellOffsets root = offsetsOf(tree.rootCell, query);
        stack[size++] = {0, root.squared(), root};
    }
    while (size > 0) {
        Pending current = stack[--size];
        for (;;) {
            if (!mayHoldNearer(current.distanceSquared, bestSquared)) break;
            const CompactNode& node = tree.nodes[current.node];
            if (node.isLeaf()) {
                const CompactLeaf leaf = node.leaf();
                nearest.offerBlocks(tree.blocks.data() + leaf.firstBlock, leaf.blockCount, vertices, query);
                const std::uint32_t* other = tree.others.data() + leaf.firstOther;
                for (std::uint32_t k = 0; k < leaf.otherCount; ++k) {
                    const GeometryObject& object = objects[other[k]];
                    if (object.vertex_indices().size() != 1) {
                        requireTrianglesAndPoints(tree, leaf, objects);
                        continue;
                    }
                    const Point& point = object.corner(0);
                    const Vector d = subtract(query, point);
                    nearest.offer(dot(d, d), other[k], 0.0, 0.0, point);
                }
                break;
            }
            const std::uint32_t axis = node.axis();
            const bool greaterNearer = query[axis] >= node.split;
            const std::uint32_t nearIndex = greaterNearer ? node.index : current.node + 1;
            const std::uint32_t farIndex = greaterNearer ? current.node + 1 : node.index;
            const bool nearWanted = !(node.flags & (greaterNearer ? CompactNode::emptyGreater : CompactNode::emptyLesser));
            const bool farWanted = !(node.flags & (greaterNearer ? CompactNode::emptyLesser : CompactNode::emptyGreater));
            if (farWanted) {
                Pending far{farIndex, 0, current.offsets};
                far.offsets.along[axis] = greaterNearer ? query[axis] - node.split : node.split - query[axis];
                far.distanceSquared = far.offsets.squared();
                if (mayHoldNearer(far.distanceSquared, bestSquared)) stack[size++] = far;
            }
            if (!nearWanted) break;
            current.node = nearIndex;
        }
    }
    return nearest.result();
}

MIRELCAST_VECTOR_CLONES SurfacePoint closestPoint(const SurfaceBvh& bvh, const Point& query) {
    if (!std::isfinite(query[0]) || !std::isfinite(query[1]) || !std::isfinite(query[2])) return notANumber();
    double scale = bvh.scale;
    for (std::size_t a = 0; a < 3; ++a) scale = std::max(scale, std::fabs(query[a]));
    Nearest nearest(marginAtScale(scale));
    const Point* vertices = bvh.vertices->data();
    walkSurfaceBvhNearest(bvh, query, nearest.reach,
                          [&](const TriangleBlock* blocks, unsigned count) __attribute__((always_inline)) {
                              nearest.offerBlocks(blocks, count, vertices, query);
                          });
    return nearest.result();
}

}  // namespace kdtree
