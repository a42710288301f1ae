/*
 * Lists the three edges of each triangle as index pairs, sorts the list so that equal edges become
 * neighbours, and measures each run.
 */
#include "query/closed_mesh.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kdtree {

bool isClosedSurface(const std::vector<GeometryObject>& objects) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;
    edges.reserve(3 * objects.size());
    for (const GeometryObject& object : objects) {
        const auto& corners = object.vertex_indices();
        if (corners.size() == 1) continue;
        if (corners.size() != 3) return false;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::uint64_t a = corners[k];
            const std::uint64_t b = corners[(k + 1) % 3];
            // Smaller index first: triangles that run an edge in opposite directions, 2 to 5 and 5
            // to 2, both store (2, 5).
            edges.emplace_back(std::min(a, b), std::max(a, b));
        }
    }
    // Without this, a mesh of points alone would pass, as the loop below would have no run to
    // reject.
    if (edges.empty()) return false;
    std::sort(edges.begin(), edges.end());
    // Every run of equal edges is exactly two long.
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i;
        while (j < edges.size() && edges[j] == edges[i]) ++j;
        if (j - i != 2) return false;
        i = j;
    }
    return true;
}

}  // namespace kdtree
