/*
 * Computes, for each triangle of the surface hierarchy, a home leaf cell in the compact tree and
 * the cells of the few other leaves that hold it. A depth-first pass over the tree derives each
 * leaf's cell from the root cell, picks the homes and records (object, leaf) pairs. The pairs are
 * then placed by object, and finally the results are laid out in the order of the hierarchy's
 * blocks. The object index is what links the two structures, as their blocks group the triangles
 * differently.
 */
#include "query/home_cells.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace kdtree {

namespace {

/// The float at least (`up`) or at most `x`, nearest to it; infinite beyond the float range.
float floatInward(double x, bool up) {
    float f = static_cast<float>(x);
    // The cast may land on either side of x, and one step back is enough. For 0.1 the nearest
    // float is about 0.1000000015: it stays as a lower face, while an upper face steps down to
    // about 0.0999999940.
    if (up && static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    if (!up && static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

/// A leaf's cell as floats rounded inward: lower faces up, upper faces down.
struct FloatCell {
    // Starts with lower above upper, a cell that holds no point. This also serves as the mark of
    // an object without a home yet.
    std::array<float, 3> lower{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::infinity()};
    std::array<float, 3> upper{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()};
};

FloatCell inward(const Box& cell) {
    // A cell thinner than the gap between floats can come out with lower above upper. It then
    // holds no point, which errs on the strict side.
    FloatCell result;
    for (std::size_t a = 0; a < 3; ++a) {
        result.lower[a] = floatInward(cell.minPoint[a], true);
        result.upper[a] = floatInward(cell.maxPoint[a], false);
    }
    return result;
}

// Tests the closed cell in doubles, not its rounded form. A point on a face shared by two cells is
// in both, so the leaf met first wins. NaN is in none.
bool contains(const Box& cell, const Point& p) {
    for (std::size_t a = 0; a < 3; ++a) {
        if (!(p[a] >= cell.minPoint[a] && p[a] <= cell.maxPoint[a])) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<const HomeCells> buildHomeCells(const CompactTree& tree, const SurfaceBvh& bvh,
                                                const std::vector<GeometryObject>& objects) {
    // Each object's home: the first leaf (depth first) whose cell holds its centroid, else the
    // first leaf that holds it.
    std::vector<FloatCell> home(objects.size());
    std::vector<std::uint32_t> homeLeaf(objects.size(), 0);
    std::vector<std::uint8_t> centred(objects.size(), 0);
    // Every leaf's cell, and each object's holding leaves: how many (counted up to one past
    // what is listed) and, in the order met, (object, leaf) pairs.
    std::vector<FloatCell> leafCells;
    // Stops at maxOtherCells + 2, which is 9, so a byte is enough. A count of 8 means a home and
    // seven others, all listed; 9 means too many, and none is listed.
    std::vector<std::uint8_t> holderCount(objects.size(), 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> holders;
    const Point* vertices = tree.vertices->data();
    struct Pending {
        std::uint32_t node;
        Box cell;
    };
    std::vector<Pending> pending{{0, tree.rootCell}};
    while (!pending.empty()) {
        const Pending current = pending.back();
        pending.pop_back();
        const CompactNode& node = tree.nodes[current.node];
        if (!node.isLeaf()) {
            const auto [lesser, greater] = current.cell.splitBox(Plane(node.split, static_cast<Direction>(node.axis())));
            // The greater child is pushed first so that the lesser one is popped first. This fixes
            // the order in which leaves are numbered and thus which leaf counts as the first.
            if (!(node.flags & CompactNode::emptyGreater)) pending.push_back({node.index, greater});
            if (!(node.flags & CompactNode::emptyLesser)) pending.push_back({current.node + 1, lesser});
            continue;
        }
        const CompactLeaf leaf = node.leaf();
        const FloatCell cell = inward(current.cell);
        const auto leafIndex = static_cast<std::uint32_t>(leafCells.size());
        leafCells.push_back(cell);
        for (std::uint32_t b = leaf.firstBlock; b < leaf.firstBlock + leaf.blockCount; ++b) {
            const TriangleBlock& block = tree.blocks[b];
            for (unsigned lane = 0; lane < TriangleBlock::width; ++lane) {
                const std::uint32_t object = block.object[lane];
                if (object == TriangleBlock::noObject) continue;
                // Comes before the `centred` test below, since leaves met after the home is
                // settled must still be recorded as holders.
                if (holderCount[object] <= HomeCells::maxOtherCells + 1) {
                    ++holderCount[object];
                    holders.emplace_back(object, leafIndex);
                }
                if (centred[object]) continue;
                Point centroid;
                for (std::size_t a = 0; a < 3; ++a) {
                    centroid[a] = (vertices[block.corner[0][lane]][a] + vertices[block.corner[1][lane]][a] +
                                   vertices[block.corner[2][lane]][a]) /
                                  3;
                }
                if (contains(current.cell, centroid)) {
                    home[object] = cell;
                    homeLeaf[object] = leafIndex;
                    centred[object] = 1;
                } else if (home[object].lower[0] > home[object].upper[0]) {
                    // A fallback home, which a later leaf that holds the centroid replaces.
                    home[object] = cell;
                    homeLeaf[object] = leafIndex;
                }
            }
        }
    }
    auto cells = std::make_shared<HomeCells>();
    // The other cells: every holder but the home, for objects in few enough leaves, placed by
    // object (a counting sort of the pairs).
    const auto listed = [&](std::uint32_t object) { return holderCount[object] <= HomeCells::maxOtherCells + 1; };
    std::vector<std::uint32_t> otherStart(objects.size() + 1, 0);
    for (std::size_t object = 0; object < objects.size(); ++object) {
        // The home takes one of the holders. Holder counts of 3, 1 and 9 give 2, 0 and 0 others,
        // hence starts 0, 2, 2, 2.
        const std::uint32_t others = listed(object) && holderCount[object] > 0 ? holderCount[object] - 1u : 0u;
        otherStart[object + 1] = otherStart[object] + others;
    }
    // Slots left unfilled (an object named twice in its home) stay empty: they hold no point.
    constexpr float inf = std::numeric_limits<float>::infinity();
    cells->otherCells.assign(otherStart[objects.size()], HomeCells::Cell{{inf, inf, inf}, {-inf, -inf, -inf}});
    // A write position for each object, copied because the starts themselves are needed again for
    // the blocks below.
    std::vector<std::uint32_t> next(otherStart.begin(), otherStart.end() - 1);
    for (const auto& [object, leaf] : holders) {
        // Pairs of objects with too many holders were recorded before the count passed the bound,
        // so they are left out here; no slots were reserved for them.
        if (!listed(object) || leaf == homeLeaf[object]) continue;
        const FloatCell& other = leafCells[leaf];
        HomeCells::Cell& cell = cells->otherCells[next[object]++];
        for (std::size_t a = 0; a < 3; ++a) {
            cell.lower[a] = other.lower[a];
            cell.upper[a] = other.upper[a];
        }
    }
    cells->blocks.resize(bvh.blocks.size());
    for (std::size_t b = 0; b < bvh.blocks.size(); ++b) {
        HomeCells::Block& out = cells->blocks[b];
        for (unsigned lane = 0; lane < TriangleBlock::width; ++lane) {
            const std::uint32_t object = bvh.blocks[b].object[lane];
            const bool present = object != TriangleBlock::noObject;
            // A lane without a triangle gets the empty cell, so holds() is false there without a
            // test of its own.
            const FloatCell cell = present ? home[object] : FloatCell{};
            for (std::size_t a = 0; a < 3; ++a) {
                out.lower[a][lane] = cell.lower[a];
                out.upper[a][lane] = cell.upper[a];
            }
            out.otherFirst[lane] = present ? otherStart[object] : 0;
            // At most maxOtherCells, so the cast to a byte loses nothing.
            out.otherCount[lane] = static_cast<std::uint8_t>(present ? otherStart[object + 1] - otherStart[object] : 0);
        }
    }
    return cells;
}

}  // namespace kdtree
