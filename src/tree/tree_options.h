#pragma once

namespace kdtree {

/// Build options of a tree. The defaults build the trees described by the algorithms alone.
struct TreeOptions {
    /// Tight trees: a cost model that cuts off empty space and sizes the leaves for what walks
    /// them (see SplitPolicy), for the fastest queries at up to a few times the build cost.
    bool tight = false;
    /// Tight trees' cost of a step through a split node, against 1 for testing one object
    /// (finite, zero or more). Zero, the default, takes the cost for what answers the tree's
    /// queries (SplitPolicy::traversalCostFor); the compact walk's cost gives small leaves on
    /// any mesh. Ignored without `tight`.
    double traversalCost = 0;
};

}  // namespace kdtree
