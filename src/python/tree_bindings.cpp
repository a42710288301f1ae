/*
 * Registers the k-d tree class with Python: its constructors, single-ray queries, text forms and
 * iterators. Small lambdas adapt the C++ interface where Python needs another shape, such as a
 * list in place of a set that the caller fills, or an iterator object in place of a pair of
 * iterators. The plane selection enum is registered before the class, whose constructors use it in
 * default arguments. Further groups of bindings are then added to the same class object by helpers
 * called at the end.
 */
#include <sstream>

#include <nanobind/make_iterator.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "python/bindings.h"
#include "python/point_caster.h"
#include "tree/kdtree.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace mirelcast {

using kdtree::Algorithm;
using kdtree::KDTree;

namespace {

// Goes through the tree's stream operator, and serves both str() and printTree, so the two show
// the same text.
std::string treeText(const KDTree& tree) {
    std::ostringstream text;
    text << tree;
    return text.str();
}

// What the tree is over and how it was asked to be built; the tree itself is what str() prints.
std::string treeSummary(const KDTree& tree) {
    // The geometry range holds one object per face, so its length is the face count; no separate
    // counter has to be kept in step.
    const auto [first, last] = tree.geometry();
    const auto faces = static_cast<std::size_t>(last - first);
    const std::size_t vertices = tree.vertexList().size();
    std::ostringstream text;
    // The algorithm's name is read from its Python enum member, so the text follows the names
    // registered in bindTree, and the enum must be registered by the time this runs. A tree
    // without an algorithm value gets the fixed wording instead. One triangle built tight with LOG
    // reads "<mirelcast.KDTree over 1 face and 3 vertices, LOG, tight>".
    text << "<mirelcast.KDTree over " << faces << (faces == 1 ? " face" : " faces") << " and " << vertices
         << (vertices == 1 ? " vertex" : " vertices") << ", "
         << (tree.algorithm() ? nb::cast<std::string>(nb::cast(*tree.algorithm()).attr("name"))
                              : std::string("a selector of its own"))
         << (tree.options().tight ? ", tight" : "") << ">";
    return text.str();
}

}  // namespace

// The order of the steps matters twice: the enum has to come before the constructors, and
// constructor overloads are tried in the order they are defined.
void bindTree(nb::module_& m) {
    // Has to precede the constructors below: nanobind turns a default such as Algorithm::LOG into
    // a Python object while the binding is being defined, which fails for a type not yet
    // registered.
    nb::enum_<Algorithm>(m, "PlaneSelectionAlgorithm")
        .value("LOG", Algorithm::LOG)
        .value("LOGSQUARED", Algorithm::LOGSQUARED)
        .value("QUADRATIC", Algorithm::QUADRATIC)
        .value("NOTREE", Algorithm::NOTREE);

    // The iterator types are made in the module's namespace on first use.
    nb::object scope = nb::borrow(m);

    nb::class_<KDTree> cls(m, "KDTree",
                           "A k-d tree over a mesh of triangles (faces of three vertex indices) and points (faces of\n"
                           "one), built lazily, answering ray queries exactly in double precision. Built from numpy\n"
                           "arrays or lists of vertices and faces, a (vertices, faces) pair, a mesh object of another\n"
                           "library, or TetGen node and face files; tight=True builds a tree for the fastest queries.");
    // Called ahead of the constructors below because nanobind tries overloads in definition order:
    // an overload added here gets the first chance at the arguments, before the one that converts
    // vertices and faces element by element into C++ containers.
    bindArrayConstructor(cls);
    // Here and in the two overloads after it, tight is keyword-only, so a stray extra positional
    // argument is rejected instead of being read as the flag.
    cls.def(
           "__init__",
           [](KDTree* self, const kdtree::Vertices& vertices, const kdtree::Faces& faces, Algorithm algorithm,
              bool tight) { new (self) KDTree(vertices, faces, algorithm, kdtree::TreeOptions{tight}); },
           "vertices"_a, "faces"_a, "algorithm"_a = Algorithm::LOG, nb::kw_only(), "tight"_a = false)
        .def(
            "__init__",
            [](KDTree* self, const kdtree::PolyhedralSource& source, Algorithm algorithm, bool tight) {
                // nanobind passes __init__ storage that is allocated but not yet constructed, so
                // the tree is built in place; assigning to *self would act on an object that does
                // not exist yet.
                new (self) KDTree(source, algorithm, kdtree::TreeOptions{tight});
            },
            "polySource"_a, "algorithm"_a = Algorithm::LOG, nb::kw_only(), "tight"_a = false)
        .def(
            "__init__",
            [](KDTree* self, const std::string& nodeFilePath, const std::string& faceFilePath, Algorithm algorithm,
               bool tight) { new (self) KDTree(nodeFilePath, faceFilePath, algorithm, kdtree::TreeOptions{tight}); },
            "nodeFilePath"_a, "faceFilePath"_a, "algorithm"_a = Algorithm::LOG, nb::kw_only(), "tight"_a = false)
        .def_prop_ro(
            "tight", [](const KDTree& tree) { return tree.options().tight; },
            "Whether the tree was built tight (tight=True): empty space cut off and leaves sized by a surface-area\n"
            "model, for the fastest queries at up to a few times the build cost.")
        .def("countIntersections", &KDTree::countIntersections, "origin"_a, "ray"_a,
             "Count intersections of a ray with the KDTree.")
        .def(
            "getIntersections",
            [](KDTree& tree, const kdtree::Point& origin, const kdtree::Vector& ray) {
                // The query fills a set supplied by its caller. Its points are copied into a
                // vector, in the set's order, because the vector caster included above turns that
                // into a Python list; no hits give an empty list.
                kdtree::IntersectionSet intersections;
                tree.getIntersections(origin, ray, intersections);
                return std::vector<kdtree::Point>(intersections.begin(), intersections.end());
            },
            "origin"_a, "ray"_a, "Get intersection points of a ray with the KDTree.")
        .def("countCrossings", &KDTree::countCrossings, "origin"_a, "ray"_a,
             "The number of times the ray crosses the mesh's triangles in front of its origin, each crossing\n"
             "counted once: a ray through an edge or a vertex shared by several triangles of a closed mesh\n"
             "counts that crossing once, and a ray that only grazes the surface at an edge or a vertex counts\n"
             "0 or 2 there, so the parity of the count tells inside from outside. Watertight test of Woop,\n"
             "Benthin and Wald (2013) in double precision. Triangles only: point objects take no part. A zero,\n"
             "NaN or infinite ray crosses nothing. The first call on a mesh of triangles builds a bounding-volume\n"
             "hierarchy of them (no node of the tree needed); with point objects, it builds the whole tree.")
        .def("isClosed", &KDTree::isClosed,
             "Whether the mesh's triangles close up: every edge shared by exactly two triangles (checked on\n"
             "the first call and remembered). contains() takes one ray per point on closed meshes.")
        .def(
            "printTree", [](const KDTree& tree) { nb::print(nb::str(treeText(tree).c_str())); },
            "Print the KDTree structure.")
        .def("__str__", &treeText, "String representation of the KDTree.")
        .def("__repr__", &treeSummary,
             "What the tree is over: its faces, vertices, algorithm and whether it is tight (str() prints\n"
             "the tree).")
        .def(
            "planes",
            [scope](KDTree& tree) {
                // The iterators are moved into the Python iterator object and still refer to the
                // tree. The keep_alive<0, 1> below ties the tree's lifetime to that object, so a
                // loop over the planes of a temporary tree stays valid after the last other
                // reference to the tree is gone.
                auto [begin, end] = tree.planes();
                return nb::make_iterator(scope, "plane_iterator", std::move(begin), std::move(end));
            },
            nb::keep_alive<0, 1>(), "Iterate over the planes in the KDTree.")
        .def(
            "geometry",
            [scope](const KDTree& tree) {
                // Each object is handed out as a copy (rv_policy::copy), so one that Python keeps
                // stays valid after both the iterator and the tree are gone, and changing it
                // leaves the tree as it was. The iterator itself still needs the tree, hence the
                // keep_alive here too.
                auto [begin, end] = tree.geometry();
                return nb::make_iterator<nb::rv_policy::copy>(scope, "geometry_iterator", begin, end);
            },
            nb::keep_alive<0, 1>(), "Get the geometry objects of the KDTree.");
    // Comes after the constructors above, so an overload added here is tried once those have
    // turned the arguments down.
    bindMeshObjectConstructor(cls);
    bindBatchQueries(cls);
    bindSurfaceQueries(cls);
    bindPrebuild(cls);
    bindCamera(cls);
    bindTreePickling(cls);
}

}  // namespace mirelcast
