#pragma once

#include <nanobind/nanobind.h>

namespace mirelcast {

/// Registers GeometryObject.
void bindGeometryObject(nanobind::module_& m);
/// Registers Direction, Plane and Box.
void bindGeometry(nanobind::module_& m);
/// Registers PlaneSelectionAlgorithm and KDTree.
void bindTree(nanobind::module_& m);

}  // namespace mirelcast
