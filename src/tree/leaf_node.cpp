#include "tree/leaf_node.h"

#include <mutex>
#include <stdexcept>
#include "selection/flat_index_table.h"

#include "selection/parallel.h"
#include "tree/logger.h"

namespace kdtree {

LeafNode::LeafNode(SplitParam param, NodeId id)
    : TreeNode(Kind::Leaf, std::move(param), id),
      holdsEvents(std::holds_alternative<PlaneEventVector>(splitParam->nodeGeometry)) {
    logDebug("LeafNode: Constructed with nodeId ", DecimalId{nodeId});
}

LeafNode::~LeafNode() {
    try {
        logDebug("LeafNode: Destroyed with nodeId ", DecimalId{nodeId});
    } catch (...) {
        // A failing log line must not escape a destructor.
    }
}

const Geometry& LeafNode::geometry() {
    if (holdsEvents) {
        tbb::collaborative_call_once(geometryOnce, [this] {
            logDebug("LeafNode: Converting PlaneEventVector to Geometry for nodeId ", DecimalId{nodeId});
            const PlaneEventVector& events = std::get<PlaneEventVector>(splitParam->nodeGeometry);
            Geometry indices;
            FlatIndexSet seen(events.size() / 6 + 1);
            for (const PlaneEvent& e : events) {
                if (seen.insert(e.objectIndex)) indices.push_back(e.objectIndex);
            }
            splitParam->nodeGeometry = std::move(indices);
        });
    }
    return std::get<Geometry>(splitParam->nodeGeometry);
}

std::optional<Point> LeafNode::rayIntersectsObject(const GeometryObject& object, const Point& origin,
                                                   const Vector& direction) {
    switch (object.vertex_indices().size()) {
        case 3: return rayTriangleIntersection(origin, direction, object.corner(0), object.corner(1), object.corner(2));
        case 1: return rayPointIntersection(origin, direction, object.corner(0));
        default:
            logError("LeafNode: rayIntersectsObject called with invalid object (neither triangle nor point)");
            throw std::runtime_error("Error: rayIntersectsObject called with neither a triangle nor a point.");
    }
}

void LeafNode::getIntersections(const Point& origin, const Vector& direction, IntersectionSet& intersections) {
    logDebug("LeafNode: getIntersections called for nodeId ", DecimalId{nodeId});
    const Geometry& indices = geometry();
    std::mutex insertLock;
    const std::vector<GeometryObject>& objects = *splitParam->geometryObjects;
    parallelForEach(indices.begin(), indices.end(), [&](std::uint64_t index) {
        const std::optional<Point> hit = rayIntersectsObject(objects[index], origin, direction);
        if (hit) {
            const std::lock_guard guard(insertLock);
            intersections.insert(*hit);
        }
    }, rayTestParallelCutoff);
    logDebug("LeafNode: getIntersections finished for nodeId ", DecimalId{nodeId});
}

void LeafNode::getPointIntersections(const Point& origin, const Vector& direction, IntersectionSet& intersections) {
    const std::vector<GeometryObject>& objects = *splitParam->geometryObjects;
    for (std::uint64_t index : geometry()) {
        const GeometryObject& object = objects[index];
        if (object.vertex_indices().size() != 1) continue;
        if (const std::optional<Point> hit = rayPointIntersection(origin, direction, object.corner(0))) {
            intersections.insert(*hit);
        }
    }
}

std::string LeafNode::toString() const {
    return "LeafNode ID: " + toDecimal(nodeId) + ", Depth: " + std::to_string(nodeDepth(nodeId)) + "\n";
}

}  // namespace kdtree
