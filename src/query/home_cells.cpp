#include "query/home_cells.h"

#include <array>
#include <cmath>
#include <limits>

namespace kdtree {

namespace {

/// The float at least (`up`) or at most `x`, nearest to it; infinite beyond the float range.
float floatInward(double x, bool up) {
    float f = static_cast<float>(x);
    if (up && static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    if (!up && static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

/// A leaf's cell as floats rounded inward: lower faces up, upper faces down.
struct FloatCell {
    std::array<float, 3> lower{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::infinity()};
    std::array<float, 3> upper{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()};
};

FloatCell inward(const Box& cell) {
    FloatCell result;
    for (std::size_t a = 0; a < 3; ++a) {
        result.lower[a] = floatInward(cell.minPoint[a], true);
        result.upper[a] = floatInward(cell.maxPoint[a], false);
    }
    return result;
}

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
    std::vector<std::uint8_t> centred(objects.size(), 0);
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
            if (!(node.flags & CompactNode::emptyGreater)) pending.push_back({node.index, greater});
            if (!(node.flags & CompactNode::emptyLesser)) pending.push_back({current.node + 1, lesser});
            continue;
        }
        const CompactLeaf leaf = node.leaf();
        const FloatCell cell = inward(current.cell);
        for (std::uint32_t b = leaf.firstBlock; b < leaf.firstBlock + leaf.blockCount; ++b) {
            const TriangleBlock& block = tree.blocks[b];
            for (unsigned lane = 0; lane < TriangleBlock::width; ++lane) {
                const std::uint32_t object = block.object[lane];
                if (object == TriangleBlock::noObject || centred[object]) continue;
                Point centroid;
                for (std::size_t a = 0; a < 3; ++a) {
                    centroid[a] = (vertices[block.corner[0][lane]][a] + vertices[block.corner[1][lane]][a] +
                                   vertices[block.corner[2][lane]][a]) /
                                  3;
                }
                if (contains(current.cell, centroid)) {
                    home[object] = cell;
                    centred[object] = 1;
                } else if (home[object].lower[0] > home[object].upper[0]) {
                    home[object] = cell;
                }
            }
        }
    }
    auto cells = std::make_shared<HomeCells>();
    cells->blocks.resize(bvh.blocks.size());
    for (std::size_t b = 0; b < bvh.blocks.size(); ++b) {
        HomeCells::Block& out = cells->blocks[b];
        for (unsigned lane = 0; lane < TriangleBlock::width; ++lane) {
            const std::uint32_t object = bvh.blocks[b].object[lane];
            const FloatCell cell = object == TriangleBlock::noObject ? FloatCell{} : home[object];
            for (std::size_t a = 0; a < 3; ++a) {
                out.lower[a][lane] = cell.lower[a];
                out.upper[a][lane] = cell.upper[a];
            }
        }
    }
    return cells;
}

}  // namespace kdtree
