#include "query/distinct_hits.h"

#include "query/vector_clones.h"
#include "query/walk.h"
#include "tree/leaf_node.h"

namespace kdtree {

// The walk and the block tests are inlined into each compiled clone.
MIRELCAST_VECTOR_CLONES void collectHits(const CompactTree& tree, const std::vector<GeometryObject>& objects, const Point& origin,
                 const Vector& direction, HitBuffer& hits) {
    const Vector inverseRay{1 / direction[0], 1 / direction[1], 1 / direction[2]};
    const Point* vertices = tree.vertices->data();
    walkCompactTree(tree, origin, direction, inverseRay, [&](const CompactLeaf& leaf) __attribute__((always_inline)) {
        const TriangleBlock* block = tree.blocks.data() + leaf.firstBlock;
        for (std::uint32_t b = 0; b < leaf.blockCount; ++b) {
            const BlockHits found = intersectBlock(block[b], vertices, origin, direction);
            for (unsigned mask = found.mask; mask != 0; mask &= mask - 1) {
                const unsigned lane = static_cast<unsigned>(__builtin_ctz(mask));
                hits.add({found.x[lane], found.y[lane], found.z[lane]});
            }
        }
        const std::uint32_t* other = tree.others.data() + leaf.firstOther;
        for (std::uint32_t k = 0; k < leaf.otherCount; ++k) {
            if (const std::optional<Point> hit = LeafNode::rayIntersectsObject(objects[other[k]], origin, direction)) {
                hits.add(*hit);
            }
        }
    });
    if (!tree.hasPointObjects) return;
    walkCompactTreeAlongLine(tree, origin, inverseRay, [&](const CompactLeaf& leaf) __attribute__((always_inline)) {
        const std::uint32_t* other = tree.others.data() + leaf.firstOther;
        for (std::uint32_t k = 0; k < leaf.otherCount; ++k) {
            const GeometryObject& object = objects[other[k]];
            if (object.vertex_indices().size() != 1) continue;
            if (const std::optional<Point> hit = rayPointIntersection(origin, direction, object.corner(0))) {
                hits.add(*hit);
            }
        }
    });
}

std::size_t countDistinctHits(const CompactTree& tree, const std::vector<GeometryObject>& objects,
                              const Point& origin, const Vector& direction) {
    HitBuffer hits;
    collectHits(tree, objects, origin, direction, hits);
    hits.distinct();
    return hits.size();
}

}  // namespace kdtree
