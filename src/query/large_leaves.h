#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "query/compact_tree.h"

namespace kdtree {

/// Which of a compact form's large leaves hold each object. A tree whose leaves hold hundreds of
/// triangles (a described tree) spends a ray's time testing them all; a ray that reaches such
/// leaves can instead find its hits through the surface hierarchy, which tests only the
/// triangles whose boxes it meets, and keep those of triangles that a leaf it reached holds:
/// the very hits the leaves' own tests give, from far fewer tests.
struct LargeLeaves {
    /// Leaves of at least this many blocks of four triangles are large.
    static constexpr std::uint32_t minBlocks = 16;

    /// `holders[firstHolder[o]]` up to `holders[firstHolder[o + 1]]`: the large leaves that hold
    /// object o, each named by its first block (which no other leaf shares).
    std::vector<std::uint32_t> firstHolder;
    std::vector<std::uint32_t> holders;

    bool empty() const { return holders.empty(); }

    bool held(std::uint32_t object, const std::uint32_t* leaves, unsigned leafCount) const {
        for (std::uint32_t h = firstHolder[object]; h < firstHolder[object + 1]; ++h) {
            for (unsigned k = 0; k < leafCount; ++k) {
                if (holders[h] == leaves[k]) return true;
            }
        }
        return false;
    }

    /// Bytes held by the arrays.
    std::size_t bytes() const {
        return (firstHolder.capacity() + holders.capacity()) * sizeof(std::uint32_t);
    }
};

/// Whether `tree` has a large leaf (without one, nothing else is worth making).
bool hasLargeLeaves(const CompactTree& tree);

/// The large leaves of `tree`, whose objects are indices below `objectCount`.
std::shared_ptr<const LargeLeaves> buildLargeLeaves(const CompactTree& tree, std::size_t objectCount);

}  // namespace kdtree
