// Pickling: trees by what they were built from, geometry values by value.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "geometry/box.h"
#include "geometry/geometry_object.h"
#include "geometry/plane.h"
#include "python/arrays.h"
#include "python/bindings.h"
#include "python/point_caster.h"
#include "tree/kdtree.h"

namespace nb = nanobind;

namespace mirelcast {

using kdtree::KDTree;

namespace {

// (vertices as an (N, 3) float64 array, faces as an (F, 3) uint64 array when every face is a
// triangle and as a list of lists otherwise, the algorithm's number, whether the tree is tight).
nb::tuple treeState(const KDTree& tree) {
    // A selector of the caller's own has no number to store. The dereference of algorithm() at the
    // end relies on this check.
    if (!tree.algorithm()) throw nb::type_error("KDTree: a tree with a selector of its own cannot be pickled");
    const kdtree::VertexStore& store = tree.vertexList();
    std::vector<double> vertices;
    vertices.reserve(3 * store.size());
    for (const kdtree::Point& p : store) vertices.insert(vertices.end(), p.begin(), p.end());
    auto [first, last] = tree.geometry();
    const std::size_t count = static_cast<std::size_t>(last - first);
    bool triangles = true;
    // Stops at the first face that is not a triangle: one such face sends the whole mesh to the
    // list form. A tree without faces keeps triangles true and is stored as a (0, 3) array.
    for (auto it = first; it != last && triangles; ++it) triangles = it->vertex_indices().size() == 3;
    nb::object faces;
    if (triangles) {
        std::vector<std::uint64_t> flat;
        flat.reserve(3 * count);
        // Index triples are laid end to end: faces (0, 1, 2) and (2, 1, 3) become 0 1 2 2 1 3,
        // shown to numpy as shape (2, 3).
        for (auto it = first; it != last; ++it) flat.insert(flat.end(), it->vertex_indices().begin(), it->vertex_indices().end());
        faces = nb::cast(toNumpy(std::move(flat), {count, 3}));
    } else {
        nb::list lists;
        for (auto it = first; it != last; ++it) lists.append(nb::cast(it->vertex_indices()));
        faces = lists;
    }
    // The algorithm is stored as its enum value, so those values are part of the pickle format:
    // renumbering them would change what existing pickles mean.
    return nb::make_tuple(toNumpy(std::move(vertices), {store.size(), 3}), faces,
                          static_cast<int>(*tree.algorithm()), tree.options().tight);
}

// nanobind passes __setstate__ an object whose memory is not yet constructed, so self must not be
// read. The placement new at the end makes it, after the shape and type checks have passed.
void restoreTree(KDTree& self, const nb::tuple& state) {
    // Trees pickled before the tight option carry three fields.
    if (state.size() != 3 && state.size() != 4) {
        throw nb::value_error("KDTree.__setstate__(): expected (vertices, faces, algorithm, tight)");
    }
    using Matrix = nb::ndarray<nb::ro, nb::ndim<2>, nb::device::cpu>;
    // Matrix names no scalar type, so the cast accepts any element type and the dtype is compared
    // by hand, which gives a clear error instead of a silent conversion.
    const auto vertexArray = nb::cast<Matrix>(state[0]);
    if (vertexArray.shape(1) != 3 || vertexArray.dtype() != nb::dtype<double>()) {
        throw nb::value_error("KDTree.__setstate__(): vertices must be a float64 array of shape (N, 3)");
    }
    kdtree::Vertices vertices(vertexArray.shape(0));
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        for (std::size_t j = 0; j < 3; ++j) vertices[i][j] = element<double>(vertexArray, i, j);
    }
    kdtree::Faces faces;
    Matrix faceArray;
    // The form of the faces decides the branch: a 2-D array means triangles, while the list of
    // lists that treeState writes for other meshes fails this cast and is read as Faces below.
    if (nb::try_cast(state[1], faceArray)) {
        if (faceArray.shape(1) != 3 || faceArray.dtype() != nb::dtype<std::uint64_t>()) {
            throw nb::value_error("KDTree.__setstate__(): faces must be a uint64 array of shape (F, 3)");
        }
        faces.resize(faceArray.shape(0));
        for (std::size_t f = 0; f < faces.size(); ++f) {
            faces[f] = {element<std::uint64_t>(faceArray, f, 0), element<std::uint64_t>(faceArray, f, 1),
                        element<std::uint64_t>(faceArray, f, 2)};
        }
    } else {
        faces = nb::cast<kdtree::Faces>(state[1]);
    }
    const auto algorithm = static_cast<kdtree::Algorithm>(nb::cast<int>(state[2]));
    // The size is tested first, so state[3] is read only when it exists; a three-field state gives
    // tight = false.
    const bool tight = state.size() == 4 && nb::cast<bool>(state[3]);
    // The tree is made again from its mesh by the ordinary constructor; none of its nodes travel
    // in the pickle.
    new (&self) KDTree(std::move(vertices), std::move(faces), algorithm, kdtree::TreeOptions{tight});
}

}  // namespace

void bindTreePickling(nb::class_<KDTree>& cls) { cls.def("__getstate__", &treeState).def("__setstate__", &restoreTree); }

void bindPlanePickling(nb::class_<kdtree::Plane>& cls) {
    cls.def("__getstate__",
            [](const kdtree::Plane& p) { return std::make_tuple(p.axisCoordinate, static_cast<int>(p.orientation)); })
        .def("__setstate__", [](kdtree::Plane& p, const std::tuple<double, int>& state) {
            // Checked before the cast to Direction and before the plane is constructed, so a
            // number outside 0 to 2 raises and never becomes an enum value.
            const int axis = std::get<1>(state);
            if (axis < 0 || axis > 2) throw nb::value_error("Plane.__setstate__(): unknown direction");
            new (&p) kdtree::Plane(std::get<0>(state), static_cast<kdtree::Direction>(axis));
        });
}

void bindBoxPickling(nb::class_<kdtree::Box>& cls) {
    cls.def("__getstate__", [](const kdtree::Box& b) { return std::make_tuple(b.minPoint, b.maxPoint); })
        .def("__setstate__", [](kdtree::Box& b, const std::tuple<kdtree::Point, kdtree::Point>& state) {
            new (&b) kdtree::Box(std::get<0>(state), std::get<1>(state));
        });
}

void bindGeometryObjectPickling(nb::class_<kdtree::GeometryObject>& cls) {
    // An object keeps its index list and id; its corners travel with it and are put back at
    // the positions its indices name, so vertices() and vertex_indices() read as before.
    using State = std::tuple<std::vector<std::uint64_t>, std::uint64_t, std::vector<kdtree::Point>>;
    cls.def("__getstate__",
            [](const kdtree::GeometryObject& o) { return State(o.vertex_indices(), o.objectId, o.vertices()); })
        .def("__setstate__", [](kdtree::GeometryObject& o, const State& state) {
            const auto& [indices, id, corners] = state;
            // Corner i belongs to index i, and the loop below reads corners[i] for every index, so
            // the two lists must be equally long.
            if (indices.size() != corners.size()) throw nb::value_error("GeometryObject.__setstate__(): corrupt state");
            std::uint64_t size = 0;
            // The store must reach the largest index named: indices 7, 2, 5 give size 8, and the
            // corners go to slots 7, 2 and 5.
            for (std::uint64_t index : indices) size = std::max(size, index + 1);
            if (size > (std::uint64_t{1} << 32)) throw nb::value_error("GeometryObject.__setstate__(): corrupt state");
            auto store = std::make_shared<kdtree::VertexStore>(size);
            // A repeated index writes its slot again, with the same corner in a state written by
            // __getstate__.
            for (std::size_t i = 0; i < indices.size(); ++i) (*store)[indices[i]] = corners[i];
            // Each unpickled object gets a vertex store of its own, even where the originals
            // shared one through their tree.
            new (&o) kdtree::GeometryObject(indices, id, std::move(store));
        });
}

}  // namespace mirelcast
