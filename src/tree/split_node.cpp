#include "tree/split_node.h"

#include <cmath>
#include <sstream>

#include "tree/child_choice.h"
#include "tree/leaf_node.h"
#include "tree/logger.h"
#include "tree/tree_node_factory.h"

namespace kdtree {

SplitNode::SplitNode(SplitParam&& param, const Plane& plane, ChildGeometry children, NodeId id)
    : TreeNode(Kind::Split, std::move(param), id),
      splitPlane(plane),
      voxel(splitParam->voxel),
      childGeometry(std::make_unique<ChildGeometry>(std::move(children))) {
    // The plane search is over and the children's content made (a list still to be made from
    // the node's own list is made now): the node's own content, the bulk of its
    // parameters, is never read again (each child takes its list from childGeometry), so it
    // goes now rather than when the second child is made.
    std::visit(
        [this](auto& lists) {
            if (!lists.fromNodeList) return;
            lists.fromNodeList(splitParam->nodeGeometry, *lists.left, *lists.right);
            lists.fromNodeList = nullptr;
        },
        *childGeometry);
    splitParam->nodeGeometry = Geometry{};
    logDebug("SplitNode: Constructed with nodeId ", DecimalId{nodeId});
}

std::shared_ptr<TreeNode> SplitNode::getChildNode(int index) {
    logDebug("SplitNode: getChildNode(", index, ") called for nodeId ", DecimalId{nodeId});
    childOnce[index].call([this, index] { buildChild(index); });
    return children[index];
}

void SplitNode::buildChild(int index) {
    logDebug("SplitNode: Building child ", index == 0 ? "min" : "max", " node for nodeId ", DecimalId{nodeId});
    // The parameter copy is only released once both children exist, so it is still here.
    SplitParam childParam;
    childParam.geometryObjects = splitParam->geometryObjects;
    childParam.selector = splitParam->selector;
    childParam.policy = splitParam->policy;
    const auto [lesser, greater] = voxel.splitBox(splitPlane);
    childParam.voxel = index == 0 ? lesser : greater;
    childParam.dimension = static_cast<Direction>((static_cast<int>(splitParam->dimension) + 1) % 3);
    // The list moves to the child; a failed construction hands it back for the retry (the
    // factory takes the parameters over only once the node is made).
    std::visit(
        [&](auto& lists) {
            auto& owner = index == 0 ? lists.left : lists.right;
            using List = typename std::decay_t<decltype(owner)>::element_type;
            childParam.nodeGeometry = owner ? std::move(*owner) : List{};
            childParam.knownObjectCount = index == 0 ? lists.leftCount : lists.rightCount;
            childParam.knownReach = index == 0 ? lists.leftReach : lists.rightReach;
        },
        *childGeometry);

    std::shared_ptr<TreeNode> child;
    try {
        child = TreeNodeFactory::createTreeNodeInPlace(childParam, 2 * nodeId + index + 1);
    } catch (...) {
        std::visit(
            [&](auto& lists) {
                auto& owner = index == 0 ? lists.left : lists.right;
                using List = typename std::decay_t<decltype(owner)>::element_type;
                if (owner) *owner = std::move(std::get<List>(childParam.nodeGeometry));
            },
            *childGeometry);
        throw;
    }

    // The child exists, so its list is never read again.
    std::visit([&](auto& lists) { (index == 0 ? lists.left : lists.right).reset(); }, *childGeometry);
    const std::lock_guard guard(childrenMutex);
    children[index] = std::move(child);
    if (children[0] && children[1]) {
        splitParam.reset();
        childGeometry.reset();
    }
}

bool SplitNode::holdsSplitParam() const {
    const std::lock_guard guard(childrenMutex);
    return splitParam != nullptr;
}

ChildrenForIntersection SplitNode::getChildrenForIntersection(const Point& origin, const Vector& direction,
                                                              const Vector& inverseRay, double margin) {
    logDebug("SplitNode: getChildrenForIntersection called for nodeId ", DecimalId{nodeId});
    ChildrenForIntersection result;
    const ChildChoice choice = chooseChildren(voxel, splitPlane, origin, direction, inverseRay, margin);
    switch (choice) {
        case ChildChoice::Miss:
            logDebug("SplitNode: Ray missed bounding box for nodeId ", DecimalId{nodeId});
            break;
        case ChildChoice::Both:
            logDebug("SplitNode: Plane hit inside bounding box for nodeId ", DecimalId{nodeId});
            result.push(getChildNode(0));
            result.push(getChildNode(1));
            break;
        case ChildChoice::BehindLesser:
        case ChildChoice::BehindGreater:
            logDebug("SplitNode: Split plane behind ray origin for nodeId ", DecimalId{nodeId});
            result.push(getChildNode(choice == ChildChoice::BehindLesser ? 0 : 1));
            break;
        case ChildChoice::AheadLesser:
            logDebug("SplitNode: Ray hits lesser box for nodeId ", DecimalId{nodeId});
            result.push(getChildNode(0));
            break;
        case ChildChoice::AheadGreater:
            logDebug("SplitNode: Ray hits greater box for nodeId ", DecimalId{nodeId});
            result.push(getChildNode(1));
            break;
    }
    return result;
}

void SplitNode::appendText(std::string& out) const {
    std::ostringstream header;
    header << "SplitNode ID:  " << toDecimal(nodeId) << ", Depth: " << nodeDepth(nodeId) << ", Plane: " << splitPlane
           << "\n";
    out += header.str();
    // The slots are read under the node's lock: a batch may be building a child right now.
    std::array<std::shared_ptr<TreeNode>, 2> built;
    {
        const std::lock_guard guard(childrenMutex);
        built = children;
    }
    out += "Children; Lesser: ";
    out += built[0] ? toDecimal(built[0]->nodeId) : "None";
    out += "; Greater: ";
    out += built[1] ? toDecimal(built[1]->nodeId) : "None";
    out += "\n";
    for (const auto& child : built) {
        if (!child) continue;
        if (child->isSplit()) {
            static_cast<const SplitNode&>(*child).appendText(out);
        } else {
            out += child->toString();
        }
    }
}

std::string SplitNode::toString() const {
    std::string out;
    appendText(out);
    return out;
}

}  // namespace kdtree
