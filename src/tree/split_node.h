#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "tree/once_flag.h"
#include "tree/small_mutex.h"

#include "geometry/box.h"
#include "geometry/plane.h"
#include "tree/child_choice.h"
#include "tree/tree_node.h"

namespace kdtree {

/// The children a ray enters, lesser first (no allocation).
struct ChildrenForIntersection {
    std::array<std::shared_ptr<TreeNode>, 2> nodes;
    int count = 0;

    void push(std::shared_ptr<TreeNode> node) { nodes[count++] = std::move(node); }
};

/// An inner node: a split plane, its cell and its two children, each built once on demand.
class SplitNode final : public TreeNode {
public:
    /// Made by the node factory; takes the children's content over.
    SplitNode(SplitParam&& param, const Plane& plane, ChildGeometry children, NodeId id);

    /// Child 0 (lesser) or 1 (greater), built on the first request. A failed construction
    /// leaves the child missing and is tried again on the next request.
    std::shared_ptr<TreeNode> getChildNode(int index);

    /// The children the ray enters, built on demand; none when it misses the cell. Cells and
    /// the plane are thickened by the margin of this node's own cell (see chooseChildren).
    ChildrenForIntersection getChildrenForIntersection(const Point& origin, const Vector& direction,
                                                       const Vector& inverseRay) {
        return getChildrenForIntersection(origin, direction, inverseRay, cellMargin(voxel, origin));
    }

    /// The same with the margin of a whole walk (cellMargin of the root's cell).
    ChildrenForIntersection getChildrenForIntersection(const Point& origin, const Vector& direction,
                                                       const Vector& inverseRay, double margin);

    /// Two lines for this node, then the text of the built children, in pre-order.
    std::string toString() const override;

    /// Appends the text of this node's built subtree to `out`.
    void appendText(std::string& out) const;

    /// Child `index` if it has been built, else empty; builds nothing and logs nothing.
    std::shared_ptr<TreeNode> builtChild(int index) const {
        const std::lock_guard guard(childrenMutex);
        return children[index];
    }

    /// Whether child `index` has been built.
    bool hasChild(int index) const {
        const std::lock_guard guard(childrenMutex);
        return children[index] != nullptr;
    }

    /// Whether the node still holds its parameter copy (released once both children exist).
    bool holdsSplitParam() const;

    const Plane splitPlane;
    const Box voxel;

private:
    void buildChild(int index);

    std::array<std::shared_ptr<TreeNode>, 2> children;
    std::array<OnceFlag, 2> childOnce;
    /// The children's lists until both children exist (held by pointer, so a finished node
    /// keeps no room for them).
    std::unique_ptr<ChildGeometry> childGeometry;
    mutable SmallMutex childrenMutex;
};

}  // namespace kdtree
