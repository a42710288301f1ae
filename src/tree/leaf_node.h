#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tree/once_flag.h"

#include "geometry/geometry_object.h"
#include "query/leaf_blocks.h"
#include "tree/tree_node.h"

namespace kdtree {

/// A terminal node: tests a ray against every object of its cell.
class LeafNode final : public TreeNode {
public:
    /// Keeps the node's object list and the mesh's objects it names, not the rest of its
    /// parameters; content given as events becomes its object indices at once (the conversion's
    /// debug line is written on the first query).
    LeafNode(SplitParam param, NodeId id) : LeafNode(std::move(param), id, 0) {}
    /// The same, taking the list over from `param` (only once the node is allocated).
    LeafNode(SplitParam&& param, NodeId id, int);
    ~LeafNode() override;

    /// Adds every hit point of the ray with the leaf's objects to `intersections`.
    void getIntersections(const Point& origin, const Vector& direction, IntersectionSet& intersections);

    /// Adds the hits of the leaf's point objects only (no log lines, other kinds skipped).
    void getPointIntersections(const Point& origin, const Vector& direction, IntersectionSet& intersections);

    /// The leaf's triangles in blocks of four as getIntersections tests them, made on the first
    /// call of either (which writes the conversion's debug line of a leaf made from events), or
    /// null when the leaf holds other objects too. Logs nothing else.
    const LeafBlocks* triangleBlocks();

    /// The triangle or point test by the object's index count; throws std::runtime_error for
    /// any other count. The object's indices must address vertices of its store.
    static std::optional<Point> rayIntersectsObject(const GeometryObject& object, const Point& origin,
                                                    const Vector& direction);

    /// "LeafNode ID: <id>, Depth: <depth>\n".
    std::string toString() const override;

    /// The leaf's object indices; the first call on a leaf made from events writes the
    /// conversion's debug line.
    const Geometry& geometry();

    /// How many objects the leaf holds; logs nothing.
    std::size_t objectCount() const { return indices.size(); }

    /// The leaf's object indices, which never change; logs nothing, so the leaf's first query
    /// still writes the conversion's line.
    const Geometry& objectIndices() const { return indices; }

private:
    /// The leaf's triangles in blocks of four with their corners side by side, tested four at a
    /// time without a detour through the objects and the vertex store, and every other object by
    /// index.
    struct PackedObjects {
        LeafBlocks triangles;
        std::vector<std::uint64_t> others;
    };

    /// The packed objects, made on the first query of the node walk (held by pointer: the
    /// leaves of a tree that only the compact walk queries never make them).
    const PackedObjects& packedObjects();

    const bool holdsEvents;
    /// The mesh's objects, which `indices` name, and the leaf's own object indices.
    const std::vector<GeometryObject>* objectList = nullptr;
    Geometry indices;
    OnceFlag geometryOnce;
    OnceFlag packedOnce;
    std::unique_ptr<const PackedObjects> packed;
};

}  // namespace kdtree
