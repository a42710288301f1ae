#include "tree/leaf_node.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thrust/iterator/counting_iterator.h>

#include "selection/flat_index_table.h"
#include "selection/parallel.h"
#include "tree/logger.h"

namespace kdtree {

namespace {

// Every object with an event, once, in order of first appearance, of a mesh of `universe`
// objects. Objects are marked seen in a byte per mesh object that the thread keeps for every
// leaf it makes (all clear between calls: the objects listed are cleared after, also when the
// list cannot grow); an index beyond the mesh's, which no tree's events hold, takes a set.
Geometry objectsOfEvents(const PlaneEventVector& events, std::size_t universe) {
    Geometry indices;
    thread_local std::vector<std::uint8_t> threadSeen;
    if (threadSeen.size() < universe) threadSeen.resize(universe, 0);
    std::uint8_t* seen = threadSeen.data();
    const auto clear = [&] {
        for (const std::uint64_t object : indices) seen[object] = 0;
    };
    bool beyond = false;
    try {
        for (const PlaneEvent& e : events) {
            if (e.objectIndex >= universe) {
                beyond = true;
                break;
            }
            if (seen[e.objectIndex] == 0) {
                indices.push_back(e.objectIndex);
                seen[e.objectIndex] = 1;
            }
        }
    } catch (...) {
        clear();
        throw;
    }
    clear();
    if (!beyond) return indices;
    indices.clear();
    FlatIndexSet set(events.size() / 6 + 1);
    for (const PlaneEvent& e : events) {
        if (set.insert(e.objectIndex)) indices.push_back(e.objectIndex);
    }
    return indices;
}

}  // namespace

LeafNode::LeafNode(SplitParam&& param, NodeId id, int)
    : TreeNode(Kind::Leaf, id),
      holdsEvents(std::holds_alternative<PlaneEventVector>(param.nodeGeometry)),
      objectList(param.geometryObjects) {
    // A leaf needs only its objects, not the rest of its parameters (cell, selector, policy).
    // Events take six records an object; they become the object list now, so a built tree
    // keeps no event lists; the first query still writes the conversion's line.
    if (holdsEvents) {
        auto& events = std::get<PlaneEventVector>(param.nodeGeometry);
        indices = objectsOfEvents(events, objectList ? objectList->size() : 0);
        // The node is made: its events go now, not with the caller's parameters.
        PlaneEventVector().swap(events);
    } else {
        indices = std::move(std::get<Geometry>(param.nodeGeometry));
    }
    // Small lists (the many leaves of tight trees) shrink to fit; a large one keeps its slack
    // rather than leave a hole of its size in the heap.
    if (indices.size() <= 256) indices.shrink_to_fit();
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
        geometryOnce.call(
            [this] { logDebug("LeafNode: Converting PlaneEventVector to Geometry for nodeId ", DecimalId{nodeId}); });
    }
    return indices;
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

const LeafNode::PackedObjects& LeafNode::packedObjects() {
    packedOnce.call([this] {
        const Geometry& held = geometry();
        const std::vector<GeometryObject>& objects = *objectList;
        auto made = std::make_unique<PackedObjects>();
        for (std::uint64_t index : held) {
            const GeometryObject& object = objects[index];
            if (object.vertex_indices().size() != 3) {
                made->others.push_back(index);
                continue;
            }
            made->triangles.add(object.corner(0), object.corner(1), object.corner(2), index);
        }
        made->triangles.finish();
        packed = std::move(made);
    });
    return *packed;
}

const LeafBlocks* LeafNode::triangleBlocks() {
    const PackedObjects& objectsHere = packedObjects();
    return objectsHere.others.empty() ? &objectsHere.triangles : nullptr;
}

void LeafNode::getIntersections(const Point& origin, const Vector& direction, IntersectionSet& intersections) {
    logDebug("LeafNode: getIntersections called for nodeId ", DecimalId{nodeId});
    const PackedObjects& objectsHere = packedObjects();
    std::mutex insertLock;
    const auto add = [&](const std::optional<Point>& hit) {
        if (hit) {
            const std::lock_guard guard(insertLock);
            intersections.insert(*hit);
        }
    };
    // The triangles' corners are the store's values, so every hit is the one the objects give.
    struct Inserted {
        std::mutex& lock;
        IntersectionSet& into;
    } inserted{insertLock, intersections};
    const HitSink insert = [](void* context, const Point& hit) {
        auto& target = *static_cast<Inserted*>(context);
        const std::lock_guard guard(target.lock);
        target.into.insert(hit);
    };
    const LeafBlocks& blocks = objectsHere.triangles;
    const std::size_t blockCount = blocks.blockCount();
    // A leaf of 128 blocks (512 triangles) or more goes to the pool in runs of 32 blocks: on two
    // cores, single rays through the described trees of the bunny, the dragon and Lucy, whose
    // leaves hold hundreds to thousands of triangles, took 0.65 to 0.9 of the time they took
    // with the cut-off of single tests (2,048 blocks).
    if (static_cast<std::ptrdiff_t>(blockCount) < rayTestCutoff() / 16) {
        blocks.forEachHit(0, blockCount, origin, direction, insert, &inserted);
    } else {
        constexpr std::size_t run = 32;
        const thrust::counting_iterator<std::size_t> first(0);
        parallelForEach(first, first + static_cast<std::ptrdiff_t>((blockCount + run - 1) / run), [&](std::size_t r) {
            blocks.forEachHit(r * run, std::min(blockCount, (r + 1) * run), origin, direction, insert, &inserted);
        }, 2);
    }
    const std::vector<GeometryObject>& objects = *objectList;
    parallelForEach(objectsHere.others.begin(), objectsHere.others.end(), [&](std::uint64_t index) {
        add(rayIntersectsObject(objects[index], origin, direction));
    }, rayTestCutoff());
    logDebug("LeafNode: getIntersections finished for nodeId ", DecimalId{nodeId});
}

void LeafNode::getPointIntersections(const Point& origin, const Vector& direction, IntersectionSet& intersections) {
    const std::vector<GeometryObject>& objects = *objectList;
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
