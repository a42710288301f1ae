#pragma once

#include <atomic>
#include <cstdint>

namespace kdtree {

/// How much of a whole-tree build is done, for a progress display read from another thread.
/// The root holds the whole; a split node hands each child half of its share, and a node's share
/// is settled when it turns out a leaf (or, below the depth where shares run out, when its whole
/// subtree is built). The settled shares sum to the whole exactly when every node exists.
class BuildProgress {
public:
    static constexpr std::uint64_t whole = std::uint64_t{1} << 62;

    void settle(std::uint64_t share) { settled.fetch_add(share, std::memory_order_relaxed); }

    /// The settled share of the whole, from 0 to 1.
    double fraction() const {
        return static_cast<double>(settled.load(std::memory_order_relaxed)) / static_cast<double>(whole);
    }

    bool done() const { return settled.load(std::memory_order_relaxed) == whole; }

private:
    std::atomic<std::uint64_t> settled{0};
};

}  // namespace kdtree
