#pragma once

#include <nanobind/nanobind.h>

#include "python/point_caster.h"

#include "geometry/box.h"
#include "geometry/geometry_object.h"
#include "geometry/plane.h"
#include "tree/kdtree.h"

namespace mirelcast {

/// Registers GeometryObject.
void bindGeometryObject(nanobind::module_& m);
/// Registers Direction, Plane and Box.
void bindGeometry(nanobind::module_& m);
/// Registers PlaneSelectionAlgorithm and KDTree.
void bindTree(nanobind::module_& m);
/// KDTree's constructor from numpy arrays (registered first, so arrays take the fast road).
void bindArrayConstructor(nanobind::class_<kdtree::KDTree>& cls);
/// KDTree's constructor from another library's mesh object (registered last: it takes any
/// object the other constructors do not).
void bindMeshObjectConstructor(nanobind::class_<kdtree::KDTree>& cls);
/// KDTree's batch queries and inside test.
void bindBatchQueries(nanobind::class_<kdtree::KDTree>& cls);
/// KDTree's surface queries: first hits, any hits, hit lists, closest points, distances.
void bindSurfaceQueries(nanobind::class_<kdtree::KDTree>& cls);
/// KDTree.createRaysPinhole, a static method: the rays of a camera need no tree.
void bindCamera(nanobind::class_<kdtree::KDTree>& cls);
/// KDTree.prebuildTree, with its optional progress bar.
void bindPrebuild(nanobind::class_<kdtree::KDTree>& cls);
/// Pickling: trees by what they were built from, geometry values by value.
void bindTreePickling(nanobind::class_<kdtree::KDTree>& cls);
void bindPlanePickling(nanobind::class_<kdtree::Plane>& cls);
void bindBoxPickling(nanobind::class_<kdtree::Box>& cls);
void bindGeometryObjectPickling(nanobind::class_<kdtree::GeometryObject>& cls);
/// setLogLevel and getLogLevel.
void bindLogLevel(nanobind::module_& m);
/// setThreadCount and getThreadCount.
void bindThreadCount(nanobind::module_& m);

}  // namespace mirelcast
