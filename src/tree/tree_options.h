#pragma once

namespace kdtree {

/// Build options of a tree. The defaults build the trees described by the algorithms alone.
struct TreeOptions {
    /// Tight trees: a cost model that cuts off empty space and splits down to small leaves
    /// (see SplitPolicy), for the fastest queries at a few times the build cost.
    bool tight = false;
};

}  // namespace kdtree
