#pragma once

#include "selection/split_policy.h"
#include "tree/tree_options.h"

namespace kdtree::testing_support {

/// Tight trees at the compact walk's traversal cost: small leaves and many planes on any mesh,
/// the deepest trees the option makes, where the walks' boundary cases are.
inline constexpr TreeOptions deepTight{true, SplitPolicy::compactWalkTraversalCost};

/// A kind of tree whose answers must agree with the others', and how messages name it.
struct TreeKind {
    const char* suffix;
    TreeOptions options;
};

/// Described trees, tight trees as a mesh gets them by default, and deep tight trees.
inline constexpr TreeKind treeKinds[] = {{"", {}}, {" tight", {true}}, {" deep tight", deepTight}};

}  // namespace kdtree::testing_support
