/*
 * Tells objects apart by their count of vertex indices, one for a point and three for a triangle,
 * to reject unsupported ones in a leaf and to give normals.
 */
#include "query/surface_hit.h"

#include <cmath>
#include <limits>

#include "geometry/vector_ops.h"
#include "tree/leaf_node.h"

namespace kdtree {

void requireTrianglesAndPoints(const CompactTree& tree, const CompactLeaf& leaf,
                               const std::vector<GeometryObject>& objects) {
    // Entries are indices into `objects`, so it must be the list the tree was built over.
    const std::uint32_t* other = tree.others.data() + leaf.firstOther;
    for (std::uint32_t k = 0; k < leaf.otherCount; ++k) {
        const GeometryObject& object = objects[other[k]];
        // The ray test's own error and log line for such an object.
        if (object.vertex_indices().size() != 1) LeafNode::rayIntersectsObject(object, {0, 0, 0}, {1, 0, 0});
    }
}

Vector unitNormal(const GeometryObject& object) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (object.vertex_indices().size() != 3) return {nan, nan, nan};
    // Finite triangles with two equal corners give NaN too: the cross product is zero, and 0 / 0
    // follows.
    return unitNormal(object.corner(0), object.corner(1), object.corner(2));
}

}  // namespace kdtree
