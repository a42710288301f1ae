#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <thrust/iterator/counting_iterator.h>

#include "geometry/box.h"
#include "geometry/geometry_object.h"
#include "selection/parallel.h"

namespace kdtree {

/// `voxel.clipToVoxel(vertices)`, except that a single point with a NaN or infinite coordinate
/// clips to nothing: it lies in no cell (its distance to a face is NaN) and can never be hit,
/// and must not fail the whole build.
std::vector<Point> clipObject(const Box& voxel, const std::vector<Point>& vertices);

/// The bounding box of the object's part inside `voxel` (the zero box when nothing is inside).
Box clippedBounds(const Box& voxel, const std::vector<Point>& vertices);

/// The same for an object, reading its corners in place: an object wholly inside `voxel`
/// (the usual case below the top of a tree) needs no copy of its corners and no clipping.
Box clippedBounds(const Box& voxel, const GeometryObject& object);

/// Loops that clip many objects in turn (`objects[indexAt(i)]` for positions i < end) call this
/// before clipping position i. An object's record, its index list and its corners are three
/// dependent loads from scattered memory: they are asked for ahead, a stage further each (the
/// record 12 positions ahead, the list 8, the corners 4).
template <class IndexAt>
[[gnu::always_inline]] inline void prefetchForClipping(const std::vector<GeometryObject>& objects, const IndexAt& indexAt,
                                                       std::size_t i, std::size_t end) {
    if (i + 12 < end) __builtin_prefetch(&objects[indexAt(i + 12)]);
    if (i + 8 < end) __builtin_prefetch(objects[indexAt(i + 8)].vertex_indices().data());
    if (i + 4 < end) {
        const GeometryObject& ahead = objects[indexAt(i + 4)];
        if (const auto& store = ahead.vertexStore()) {
            for (const std::uint64_t v : ahead.vertex_indices()) {
                if (v < store->size()) __builtin_prefetch(store->data() + v);
            }
        }
    }
}

/// Calls `clip(i)` for every position i < n, which clips `objects[indexAt(i)]`: in runs of
/// `run` positions, spread over the task pool from two runs on, each asking ahead for its
/// objects (prefetchForClipping).
template <class IndexAt, class Clip>
void clipEachAskingAhead(const std::vector<GeometryObject>& objects, std::size_t n, std::size_t run,
                         const IndexAt& indexAt, Clip&& clip) {
    const thrust::counting_iterator<std::size_t> first(0);
    parallelForEach(
        first, first + static_cast<std::ptrdiff_t>((n + run - 1) / run),
        [&](std::size_t r) {
            const std::size_t end = std::min(n, (r + 1) * run);
            for (std::size_t i = r * run; i < end; ++i) {
                prefetchForClipping(objects, indexAt, i, end);
                clip(i);
            }
        },
        2);
}

}  // namespace kdtree
