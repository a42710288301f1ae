#include "query/closest_point.h"

#include <cmath>

#include "query/point_triangle.h"
#include "query/vector_clones.h"

namespace kdtree {

namespace {

/// The squared distance from `p` to the closed box.
inline double boxDistanceSquared(const Box& box, const Point& p) {
    double sum = 0;
    for (std::size_t a = 0; a < 3; ++a) {
        const double below = box.minPoint[a] - p[a];
        const double above = p[a] - box.maxPoint[a];
        const double d = below > 0 ? below : (above > 0 ? above : 0.0);
        sum += d * d;
    }
    return sum;
}

/// Whether a cell at squared distance `cellDistance` may hold a candidate as near as `best`
/// (squared), with room for the rounding of both: ties must still be found.
inline bool mayHoldNearer(double cellDistance, double best) { return !(cellDistance > best * (1 + 0x1p-40)); }

}  // namespace

// Compiled for AVX2 and for the baseline, as the ray queries are.
MIRELCAST_VECTOR_CLONES SurfacePoint closestPoint(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                                                  const Point& query) {
    SurfacePoint best;
    if (!std::isfinite(query[0]) || !std::isfinite(query[1]) || !std::isfinite(query[2])) {
        best.distance = std::numeric_limits<double>::quiet_NaN();
        return best;
    }
    double bestSquared = std::numeric_limits<double>::infinity();
    const auto offer = [&](double distanceSquared, std::uint32_t object, double u, double v, const Point& point) {
        if (distanceSquared < bestSquared || (distanceSquared == bestSquared && object < best.object)) {
            bestSquared = distanceSquared;
            best.object = object;
            best.u = u;
            best.v = v;
            best.point = point;
        }
    };
    const Point* vertices = tree.vertices->data();
    struct Pending {
        std::uint32_t node;
        double distanceSquared;
        Box cell;
    };
    // The nearer child is entered at once and the other left pending: one pending per level,
    // and the depth is capped at 64.
    Pending stack[80];
    unsigned size = 0;
    stack[size++] = {0, boxDistanceSquared(tree.rootCell, query), tree.rootCell};
    while (size > 0) {
        Pending current = stack[--size];
        for (;;) {
            if (!mayHoldNearer(current.distanceSquared, bestSquared)) break;
            const CompactNode& node = tree.nodes[current.node];
            if (node.isLeaf()) {
                const CompactLeaf& leaf = tree.leaves[node.index];
                const TriangleBlock* block = tree.blocks.data() + leaf.firstBlock;
                for (std::uint32_t b = 0; b < leaf.blockCount; ++b) {
                    for (unsigned lane = 0; lane < TriangleBlock::width; ++lane) {
                        const std::uint32_t object = block[b].object[lane];
                        if (object == TriangleBlock::noObject) break;
                        const TrianglePoint nearest =
                            closestPointOnTriangle(query, vertices[block[b].corner[0][lane]],
                                                   vertices[block[b].corner[1][lane]], vertices[block[b].corner[2][lane]]);
                        offer(nearest.distanceSquared, object, nearest.u, nearest.v, nearest.point);
                    }
                }
                const std::uint32_t* other = tree.others.data() + leaf.firstOther;
                for (std::uint32_t k = 0; k < leaf.otherCount; ++k) {
                    const GeometryObject& object = objects[other[k]];
                    if (object.vertex_indices().size() != 1) {
                        requireTrianglesAndPoints(tree, leaf, objects);
                        continue;
                    }
                    const Point& point = object.corner(0);
                    const Vector d = subtract(query, point);
                    offer(dot(d, d), other[k], 0.0, 0.0, point);
                }
                break;
            }
            const Plane plane(node.split, static_cast<Direction>(node.axis()));
            auto [lesser, greater] = current.cell.splitBox(plane);
            const bool lesserWanted = !(node.flags & CompactNode::emptyLesser);
            const bool greaterWanted = !(node.flags & CompactNode::emptyGreater);
            const bool greaterNearer = query[node.axis()] >= node.split;
            Pending near{greaterNearer ? node.index : current.node + 1, 0, greaterNearer ? greater : lesser};
            Pending far{greaterNearer ? current.node + 1 : node.index, 0, greaterNearer ? lesser : greater};
            const bool nearWanted = greaterNearer ? greaterWanted : lesserWanted;
            const bool farWanted = greaterNearer ? lesserWanted : greaterWanted;
            if (farWanted) {
                far.distanceSquared = boxDistanceSquared(far.cell, query);
                if (mayHoldNearer(far.distanceSquared, bestSquared)) stack[size++] = far;
            }
            if (!nearWanted) break;
            near.distanceSquared = boxDistanceSquared(near.cell, query);
            current = near;
        }
    }
    if (best.found()) best.distance = std::sqrt(bestSquared);
    return best;
}

}  // namespace kdtree
