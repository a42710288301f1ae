#pragma once

#include <vector>

#include "geometry/box.h"
#include "geometry/geometry_object.h"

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

}  // namespace kdtree
