/*
 * Gives Python the geometry values: Direction as an enum, and GeometryObject, Plane and Box as
 * classes whose methods call the C++ ones directly. Each class is passed to its pickling helper
 * once its ordinary methods are registered. Points cross over through the caster in
 * point_caster.h, so lists, tuples and float64 arrays of three are accepted.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "geometry/box.h"
#include "geometry/geometry_object.h"
#include "geometry/plane.h"
#include "python/bindings.h"
#include "python/point_caster.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace mirelcast {

using kdtree::Box;
using kdtree::Direction;
using kdtree::GeometryObject;
using kdtree::Plane;

void bindGeometryObject(nb::module_& m) {
    // No constructor is registered, so Python code gets these objects from the library or by
    // unpickling.
    nb::class_<GeometryObject> cls(m, "GeometryObject");
    cls.def("vertices", &GeometryObject::vertices, "Get the corner vertices of the geometry object.")
        .def("vertex_indices", &GeometryObject::vertex_indices, "Get the indices of the corner vertices.");
    bindGeometryObjectPickling(cls);
}

void bindGeometry(nb::module_& m) {
    nb::enum_<Direction>(m, "Direction")
        .value("X", Direction::X)
        .value("Y", Direction::Y)
        .value("Z", Direction::Z);

    // Both fields are writable, so assigning one from Python changes this plane in place.
    nb::class_<Plane> plane(m, "Plane");
    plane.def(nb::init<>())
        .def_rw("axisCoordinate", &Plane::axisCoordinate)
        .def_rw("orientation", &Plane::orientation)
        .def("normal", &Plane::normal, "returnFlipped"_a = false, "Returns the normal vector for this plane.")
        .def("originPoint", &Plane::originPoint, "Returns the origin point of the plane.")
        .def("rayPlaneIntersection", &Plane::rayPlaneIntersection, "origin"_a, "inverseRay"_a,
             "Intersects a ray with the plane.")
        .def("__eq__", [](const Plane& self, const Plane& other) { return self == other; });
    bindPlanePickling(plane);

    nb::class_<Box> box(m, "Box");
    // Reading minPoint or maxPoint gives Python a fresh list: box.minPoint[0] = 1 changes only
    // that list, while assigning a whole point changes the box.
    box.def(nb::init<>())
        .def_rw("minPoint", &Box::minPoint)
        .def_rw("maxPoint", &Box::maxPoint)
        .def("rayBoxIntersection", &Box::rayBoxIntersection, "origin"_a, "inverseRay"_a,
             "Calculates the intersection points of a ray and a box.")
        .def("surfaceArea", &Box::surfaceArea, "Calculates the surface area of a box.")
        .def("splitBox", &Box::splitBox, "plane"_a, "Splits this box into two new boxes.")
        .def("clipToVoxel", &Box::clipToVoxel, "points"_a, "Clips vertices to this box.");
    bindBoxPickling(box);
}

}  // namespace mirelcast
