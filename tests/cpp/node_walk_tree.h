#pragma once

#include <memory>

#include "tree/kdtree.h"

namespace kdtree::testing_support {

/// A lazy tree whose single rays all take the node walk: made anew before its quiet walks reach
/// KDTree::nodeWalksBeforeLayout, at the end of which a tree whose walks have built every node
/// lays itself out in its compact form, and its single rays take the compact walk.
class NodeWalkTree {
public:
    /// Over `mesh`, for uses of `walksPerUse` single-ray walks each (getIntersections and
    /// countIntersections walk once a call).
    NodeWalkTree(const PolyhedralSource& mesh, Algorithm algorithm, TreeOptions options, std::uint64_t walksPerUse)
        : mesh(mesh), algorithm(algorithm), options(options), walksPerUse(walksPerUse) {}

    /// The tree for one more use: a fresh one where this use's walks would reach the layout.
    KDTree& use() {
        if (!tree || walks + walksPerUse >= KDTree::nodeWalksBeforeLayout) {
            tree = std::make_unique<KDTree>(mesh.first, mesh.second, algorithm, options);
            walks = 0;
        }
        walks += walksPerUse;
        return *tree;
    }

private:
    const PolyhedralSource& mesh;
    Algorithm algorithm;
    TreeOptions options;
    std::uint64_t walksPerUse;
    std::uint64_t walks = 0;
    std::unique_ptr<KDTree> tree;
};

}  // namespace kdtree::testing_support
