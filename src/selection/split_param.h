#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "geometry/box.h"
#include "geometry/geometry_object.h"
#include "selection/plane_event.h"

namespace kdtree {

class PlaneSelectionAlgorithm;
struct SplitPolicy;

/// Object indices: positions in the tree's object list.
using Geometry = std::vector<std::uint64_t>;

/// A node's content: object indices, or events sorted in event order.
using NodeGeometry = std::variant<Geometry, PlaneEventVector>;

/// The two children's lists of one kind, left (lesser half) then right; empty owners when
/// the search found no plane. A search that knows how many distinct objects a list holds
/// says so, which spares counting them again.
///
/// A search may leave a child's list empty and set `fromNodeList` instead: that list is then
/// made from the node's own list once the split is taken and that list is not needed again, in
/// place and without allocating, so that the node's list and both children's are never alive
/// at once (the left list of a long list's split; the whole list, moved, when every object
/// lies on one side). Whoever takes the split calls it (SplitNode does); until then the node's
/// list is whole, so a failure before that point, or a leaf made instead, loses nothing.
template <class List>
struct ChildLists {
    std::unique_ptr<List> left;
    std::unique_ptr<List> right;
    std::optional<std::uint64_t> leftCount{};
    std::optional<std::uint64_t> rightCount{};
    std::function<void(NodeGeometry& nodeList, List& left, List& right)> fromNodeList{};
    /// The span of a child's objects (reachOfEvents of its list and cell), when the search knew it.
    std::optional<Box> leftReach{};
    std::optional<Box> rightReach{};
};

/// The children's content as a plane search returns it.
using ChildGeometry = std::variant<ChildLists<Geometry>, ChildLists<PlaneEventVector>>;

/// Describes the node being searched: its objects, its cell, its axis and the tree's selector.
struct SplitParam {
    const std::vector<GeometryObject>* geometryObjects = nullptr;
    NodeGeometry nodeGeometry;
    Box voxel;
    Direction dimension = Direction::X;
    std::shared_ptr<const PlaneSelectionAlgorithm> selector;
    /// objectCount of nodeGeometry, when the search that made the list knew it.
    std::optional<std::uint64_t> knownObjectCount{};
    /// The span of the objects of an event list (reachOfEvents), when the search that made the
    /// list knew it.
    std::optional<Box> knownReach{};
    /// The tree's own cost model and stopping rule (tight trees); none for the described ones.
    const SplitPolicy* policy = nullptr;
};

/// The number of distinct objects of the node: a Geometry's length, or the distinct object
/// indices of a PlaneEventVector.
std::uint64_t objectCount(const SplitParam& param);
std::uint64_t objectCount(const Geometry& geometry);
std::uint64_t objectCount(const PlaneEventVector& events);

/// objectCount of whichever list `children` holds on one side (0 for an empty owner).
std::uint64_t objectCount(const ChildGeometry& children, int side);

}  // namespace kdtree
