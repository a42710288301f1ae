#include "tree/tree_node_factory.h"

#include <cstdio>
#include <limits>
#include <ostream>

#include "selection/plane_selection_algorithm.h"
#include "selection/split_policy.h"
#include "tree/leaf_node.h"
#include "tree/logger.h"
#include "tree/split_node.h"

namespace kdtree {

namespace {

// Formats as printf's "%f" when streamed, so a dropped log line formats nothing.
struct FixedPoint {
    double value;
};

std::ostream& operator<<(std::ostream& os, FixedPoint number) {
    char text[512];
    std::snprintf(text, sizeof text, "%f", number.value);
    return os << text;
}

}  // namespace

std::shared_ptr<TreeNode> TreeNodeFactory::createTreeNode(SplitParam param, NodeId id) {
    return createTreeNodeInPlace(param, id);
}

std::shared_ptr<TreeNode> TreeNodeFactory::createTreeNodeInPlace(SplitParam& param, NodeId id) {
    logDebug("TreeNodeFactory: createTreeNode called for nodeId ", DecimalId{id});
    if (nodeDepth(id) >= maxDepth) {
        logWarning("TreeNodeFactory: Max recursion depth reached, creating LeafNode for nodeId ", DecimalId{id});
        return std::make_shared<LeafNode>(std::move(param), id, 0);
    }
    const std::uint64_t count = objectCount(param);
    const SplitPolicy* policy = param.policy;
    if (policy && (nodeDepth(id) >= policy->depthBound || count <= policy->leafSize || policy->noPlanePays(count))) {
        logDebug("TreeNodeFactory: Tight tree stops at its depth bound or leaf size, creating LeafNode for nodeId ",
                 DecimalId{id});
        return std::make_shared<LeafNode>(std::move(param), id, 0);
    }
    const double costWithoutSplit = policy ? policy->leafCost(count) : static_cast<double>(count);

    PlaneSearchResult search = param.selector->findPlane(param);

    // Tight trees split only where the plane pays strictly; their cost model already denies the
    // empty-side bonus to cuts that remove no real slab. The described trees refuse any split
    // that leaves one side empty.
    // A search under a policy makes no lists for a plane that does not pay, so their sizes are
    // only asked for otherwise.
    const bool tooCostly = policy ? !policy->pays(search.cost, count) : search.cost > costWithoutSplit;
    bool splitFailsToReduceSize = search.cost == std::numeric_limits<double>::infinity();
    if (!splitFailsToReduceSize && !(policy && tooCostly)) {
        const std::uint64_t left = objectCount(search.children, 0);
        const std::uint64_t right = objectCount(search.children, 1);
        splitFailsToReduceSize = policy ? left + right == 0 : left + right >= count && (left == 0 || right == 0);
    }
    if (tooCostly || splitFailsToReduceSize) {
        logDebug("TreeNodeFactory: Creating LeafNode for nodeId ", DecimalId{id}, ", planeCost: ",
                 FixedPoint{search.cost}, ", costWithoutSplit: ", FixedPoint{costWithoutSplit},
                 ", splitFailsToReduceSize: ", splitFailsToReduceSize ? "true" : "false");
        search.children = ChildLists<Geometry>{};
        return std::make_shared<LeafNode>(std::move(param), id, 0);
    }
    logDebug("TreeNodeFactory: Creating SplitNode for nodeId ", DecimalId{id});
    return std::make_shared<SplitNode>(std::move(param), search.plane, std::move(search.children), id);
}

}  // namespace kdtree
