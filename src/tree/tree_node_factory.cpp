#include "tree/tree_node_factory.h"

#include <cstdio>
#include <limits>
#include <ostream>

#include "selection/plane_selection_algorithm.h"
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
    logDebug("TreeNodeFactory: createTreeNode called for nodeId ", DecimalId{id});
    if (nodeDepth(id) >= maxDepth) {
        logWarning("TreeNodeFactory: Max recursion depth reached, creating LeafNode for nodeId ", DecimalId{id});
        return std::make_shared<LeafNode>(std::move(param), id);
    }
    const std::uint64_t count = objectCount(param);
    const auto costWithoutSplit = static_cast<double>(count);

    PlaneSearchResult search = param.selector->findPlane(param);

    bool splitFailsToReduceSize = true;
    if (search.cost != std::numeric_limits<double>::infinity()) {
        const std::uint64_t left = objectCount(search.children, 0);
        const std::uint64_t right = objectCount(search.children, 1);
        splitFailsToReduceSize = left + right >= count && (left == 0 || right == 0);
    }
    if (search.cost > costWithoutSplit || splitFailsToReduceSize) {
        logDebug("TreeNodeFactory: Creating LeafNode for nodeId ", DecimalId{id}, ", planeCost: ",
                 FixedPoint{search.cost}, ", costWithoutSplit: ", FixedPoint{costWithoutSplit},
                 ", splitFailsToReduceSize: ", splitFailsToReduceSize ? "true" : "false");
        search.children = ChildLists<Geometry>{};
        return std::make_shared<LeafNode>(std::move(param), id);
    }
    logDebug("TreeNodeFactory: Creating SplitNode for nodeId ", DecimalId{id});
    return std::make_shared<SplitNode>(std::move(param), search.plane, std::move(search.children), id);
}

}  // namespace kdtree
