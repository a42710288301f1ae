/*
 * Inverts the tree's leaf-to-object references into an object-to-leaf table, covering large leaves
 * alone. Two identical walks over the nodes do it: the first sizes each object's run, the second
 * fills it.
 */
#include "query/large_leaves.h"

#include <algorithm>
#include <stdexcept>

namespace kdtree {

bool hasLargeLeaves(const CompactTree& tree) {
    return std::any_of(tree.nodes.begin(), tree.nodes.end(), [](const CompactNode& node) {
        // Same threshold as buildLargeLeaves applies, so false here means its holders would come
        // out empty.
        return node.isLeaf() && node.leaf().blockCount >= LargeLeaves::minBlocks;
    });
}

std::shared_ptr<const LargeLeaves> buildLargeLeaves(const CompactTree& tree, std::size_t objectCount) {
    auto large = std::make_shared<LargeLeaves>();
    large->firstHolder.assign(objectCount + 1, 0);
    const auto forEachHeld = [&](auto&& take) {
        for (const CompactNode& node : tree.nodes) {
            if (!node.isLeaf()) continue;
            const CompactLeaf leaf = node.leaf();
            if (leaf.blockCount < LargeLeaves::minBlocks) continue;
            for (std::uint32_t b = leaf.firstBlock; b < leaf.firstBlock + leaf.blockCount; ++b) {
                for (const std::uint32_t object : tree.blocks[b].object) {
                    if (object != TriangleBlock::noObject) take(object, leaf.firstBlock);
                }
            }
        }
    };
    // Counted first, then placed: one array for all.
    forEachHeld([&](std::uint32_t object, std::uint32_t) { ++large->firstHolder[object + 1]; });
    // Summed in 64 bits so that passing the 32-bit limit is seen before the narrowing below.
    std::uint64_t total = 0;
    for (std::size_t o = 0; o < objectCount; ++o) {
        total += large->firstHolder[o + 1];
        if (total > UINT32_MAX) throw std::length_error("too many leaf references for 32-bit offsets");
        large->firstHolder[o + 1] = static_cast<std::uint32_t>(total);
    }
    large->holders.resize(large->firstHolder[objectCount]);
    // Write cursors, copied so that firstHolder keeps the starts: counts 2, 0, 1 give offsets 0,
    // 2, 2, 3 and cursors 0, 2, 2.
    std::vector<std::uint32_t> next(large->firstHolder.begin(), large->firstHolder.end() - 1);
    forEachHeld([&](std::uint32_t object, std::uint32_t leaf) { large->holders[next[object]++] = leaf; });
    return large;
}

}  // namespace kdtree
