// The numpy side of KDTree: batches of rays, the inside test, construction from arrays, and
// the log level.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <thrust/iterator/counting_iterator.h>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include "python/arrays.h"
#include "python/bindings.h"
#include "python/rows.h"
#include "selection/parallel.h"
#include "tree/kdtree.h"
#include "tree/logger.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace mirelcast {

/// A mesh held by another library: any object with array attributes for vertices and faces.
struct MeshObject {
    // A counted reference, so the mesh stays alive while its arrays are being read.
    nb::object object;
};

}  // namespace mirelcast

namespace nanobind::detail {

// Takes any object that none of KDTree's other constructors takes: not a string, bytes, list,
// tuple or array (unless it has a mesh's attributes: PyVista's meshes offer a buffer too).
// Whether it has the attributes a mesh needs is checked in the constructor, so that a missing
// one is named in the error.
template <>
struct type_caster<mirelcast::MeshObject> {
    // Declares the member named value that from_python fills, and the word "object" that stands
    // for this type in signatures and error texts.
    NB_TYPE_CASTER(mirelcast::MeshObject, const_name("object"))

    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        PyObject* o = src.ptr();
        if (PyUnicode_Check(o) || PyBytes_Check(o) || PyList_Check(o) || PyTuple_Check(o)) return false;
        const bool meshLike = PyObject_HasAttrString(o, "vertices") || PyObject_HasAttrString(o, "points") ||
                              PyObject_HasAttrString(o, "vertex");
        if (!meshLike && (PyObject_CheckBuffer(o) || PyObject_HasAttrString(o, "__array_interface__") ||
                          PyObject_HasAttrString(o, "__dlpack__"))) {
            return false;
        }
        value.object = borrow(src);
        return true;
    }

    // nanobind expects a new reference from from_cpp, hence the increment.
    static handle from_cpp(const mirelcast::MeshObject& mesh, rv_policy, cleanup_list*) noexcept {
        return mesh.object.inc_ref();
    }
};

}  // namespace nanobind::detail

namespace mirelcast {

using kdtree::Algorithm;
using kdtree::KDTree;

namespace {

// A count per ray from one of the tree's batch queries, as an (N,) uint64 array.
template <void (KDTree::*query)(const double*, const double*, std::size_t, std::uint64_t*)>
nb::object countingBatch(KDTree& tree, nb::handle origins, nb::handle rays, const char* function) {
    // Mismatched row counts are raised here, before anything is allocated. The pair must stay in
    // scope until the query returns: o and r own the numpy arrays whose raw pointers the query
    // reads.
    auto [o, r] = batchRows(origins, rays, function);
    const std::size_t n = o.rows.shape(0);
    // Left uninitialised, so the query has to write all n counts; a slot it skipped would reach
    // Python as garbage.
    std::unique_ptr<std::uint64_t[]> counts(new std::uint64_t[n]);
    {
        // The block ends before toNumpy because Python objects may be made only with the lock
        // held. Inside it only raw pointers are used. If the query throws, the destructor retakes
        // the lock before nanobind turns the exception into a Python one.
        const nb::gil_scoped_release release;
        (tree.*query)(o.rows.data(), r.rows.data(), n, counts.get());
    }
    return nb::cast(toNumpy(std::move(counts), {n}));
}

// The query is a template argument, so each wrapper gets its own instance of countingBatch; the
// string is the name that shape errors quote.
nb::object countBatch(KDTree& tree, nb::handle origins, nb::handle rays) {
    return countingBatch<&KDTree::countIntersectionsBatch>(tree, origins, rays, "countIntersectionsBatch");
}

// Same path as countBatch, with the tree's crossing count in place of its intersection count.
nb::object crossingsBatch(KDTree& tree, nb::handle origins, nb::handle rays) {
    return countingBatch<&KDTree::countCrossingsBatch>(tree, origins, rays, "countCrossingsBatch");
}

// The number of hits is known only after the query, so unlike countingBatch this one lets the tree
// fill a vector and then copies it into two flat columns of m records.
nb::object intersectionsBatch(KDTree& tree, nb::handle origins, nb::handle rays) {
    auto [o, r] = batchRows(origins, rays, "getIntersectionsBatch");
    const std::size_t n = o.rows.shape(0);
    // Declared outside the block because these outlive it: they become numpy arrays once the lock
    // is held again, while hits and rayStart are freed with the lock still released.
    std::size_t m = 0;
    std::unique_ptr<double[]> points;
    std::unique_ptr<std::int64_t[]> rayIndex;
    {
        const nb::gil_scoped_release release;
        std::vector<kdtree::Point> hits;
        std::vector<std::size_t> rayStart;
        tree.getIntersectionsBatch(o.rows.data(), r.rows.data(), n, hits, rayStart);
        // With no hits m is 0, the allocations are empty and the results have shapes (0, 3) and
        // (0,).
        m = hits.size();
        // The columns unfilled until forEachRecord writes them.
        points.reset(new double[3 * m]);
        rayIndex.reset(new std::int64_t[m]);
        // i is the ray and k the hit's place in hits. If ray 0 has two hits and ray 1 has one, the
        // calls carry (0, 0), (0, 1) and (1, 2): rayIndex becomes 0, 0, 1 and the last hit fills
        // points[6] to points[8]. Each call writes only the slots of its own k.
        forEachRecord(n, rayStart.data(), [&](std::size_t i, std::size_t k) {
            for (std::size_t a = 0; a < 3; ++a) points[3 * k + a] = hits[k][a];
            rayIndex[k] = static_cast<std::int64_t>(i);
        });
    }
    return nb::make_tuple(toNumpy(std::move(points), {m, 3}), toNumpy(std::move(rayIndex), {m}));
}

// The name passed to asRows is "contains", the method's Python name, so that errors match what the
// caller typed.
nb::object containsBatch(KDTree& tree, nb::handle points) {
    RayRows p = asRows(points, "contains", "points");
    const std::size_t n = p.rows.shape(0);
    // A byte per answer, as numpy's bool.
    std::unique_ptr<bool[]> inside(new bool[n]);
    {
        // p stays in scope past this block and so keeps the rows alive while other Python threads
        // run.
        const nb::gil_scoped_release release;
        tree.contains(p.rows.data(), n, inside.get());
    }
    return nb::cast(toNumpy(std::move(inside), {n}));
}

// Any width passes. Booleans have a DLPack code of their own, so a bool array is not taken for
// indices.
bool isInteger(nb::dlpack::dtype d) {
    return d.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Int) ||
           d.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::UInt);
}

// Integers of any width pass, but floats only as 32 or 64 bits: half precision, complex and bool
// arrays are refused.
bool isNumber(nb::dlpack::dtype d) {
    return isInteger(d) || (d.code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Float) &&
                            (d.bits == 32 || d.bits == 64));
}

// Two-dimensional arrays only: a bytes path (one-dimensional through the buffer protocol)
// must match no constructor, as before.
using MatrixArg = nb::ndarray<nb::ro, nb::ndim<2>, nb::device::cpu>;

/// The elements of `a` as one run of `T`, row after row, where its dtype is T and it is laid
/// out so (C order, aligned); else null.
template <class T>
const T* denseRows(const MatrixArg& a) {
    if (a.dtype() != nb::dtype<T>() || a.size() == 0) return nullptr;
    const auto columns = static_cast<std::int64_t>(a.shape(1));
    if ((a.shape(0) > 1 && a.stride(0) != columns) || (columns > 1 && a.stride(1) != 1)) return nullptr;
    if (!alignedFor<T>(a.data())) return nullptr;
    return static_cast<const T*>(a.data());
}

/// Faces from `count` rows of `columns` indices each, read as dense rows of T. The lists are
/// made on the task pool for a long array (an allocation each); indices must be checked for
/// sign before.
template <class T>
void denseFaces(const T* indices, std::size_t columns, kdtree::Faces& faces) {
    constexpr std::size_t facesPerTask = 8192;
    const std::size_t tasks = (faces.size() + facesPerTask - 1) / facesPerTask;
    const thrust::counting_iterator<std::size_t> first(0);
    kdtree::parallelForEach(first, first + static_cast<std::ptrdiff_t>(tasks), [&](std::size_t task) {
        const std::size_t end = std::min(faces.size(), (task + 1) * facesPerTask);
        for (std::size_t f = task * facesPerTask; f < end; ++f) {
            const T* row = indices + f * columns;
            faces[f].assign(row, row + columns);
        }
    }, 2);
}

/// The first negative index of dense rows, as (face, index); (count, 0) where there is none.
template <class T>
std::pair<std::size_t, std::int64_t> firstNegative(const T* indices, std::size_t count, std::size_t columns) {
    if constexpr (std::is_signed_v<T>) {
        // Found by a pass that vectorises; the face looked for only when there is one.
        T least = 0;
        for (std::size_t i = 0; i < count * columns; ++i) least = std::min(least, indices[i]);
        if (least < 0) {
            for (std::size_t i = 0; i < count * columns; ++i) {
                if (indices[i] < 0) return {i / columns, static_cast<std::int64_t>(indices[i])};
            }
        }
    }
    return {count, 0};
}

[[noreturn]] void negativeIndex(std::size_t face, std::int64_t index) {
    throw nb::value_error(("KDTree: face " + std::to_string(face) + " has vertex index " + std::to_string(index) +
                           ", which is negative")
                              .c_str());
}

/// Reads `faceArray` into `faces` straight from its memory where it is dense rows of a common
/// index type; false (faces untouched) otherwise.
template <class T, class... Others>
bool readDenseFaces(const MatrixArg& faceArray, kdtree::Faces& faces) {
    if (const T* indices = denseRows<T>(faceArray)) {
        const std::size_t count = faceArray.shape(0), columns = faceArray.shape(1);
        const auto [face, index] = firstNegative(indices, count, columns);
        if (face < count) negativeIndex(face, index);
        faces.resize(count);
        denseFaces(indices, columns, faces);
        return true;
    }
    if constexpr (sizeof...(Others) > 0) {
        return readDenseFaces<Others...>(faceArray, faces);
    } else {
        return false;
    }
}

void constructFromArrays(KDTree* self, const MatrixArg& vertexArray, const MatrixArg& faceArray, Algorithm algorithm,
                         bool tight) {
    if (vertexArray.ndim() != 2 || vertexArray.shape(1) != 3 || !isNumber(vertexArray.dtype())) {
        throw nb::value_error("KDTree(): vertices must be a numeric array of shape (V, 3)");
    }
    if (faceArray.ndim() != 2 || (faceArray.shape(1) != 3 && faceArray.shape(1) != 1) ||
        !isInteger(faceArray.dtype())) {
        throw nb::value_error("KDTree(): faces must be an integer array of shape (F, 3) or (F, 1)");
    }
    kdtree::Vertices vertices(vertexArray.shape(0));
    if (const double* coordinates = denseRows<double>(vertexArray)) {
        static_assert(sizeof(kdtree::Point) == 3 * sizeof(double));
        std::memcpy(vertices.data(), coordinates, vertices.size() * sizeof(kdtree::Point));
    } else if (const float* narrow = denseRows<float>(vertexArray)) {
        // Single precision (Open3D's and many scanners' meshes), widened exactly.
        for (std::size_t i = 0; i < vertices.size(); ++i) {
            for (std::size_t j = 0; j < 3; ++j) vertices[i][j] = narrow[3 * i + j];
        }
    } else {
        for (std::size_t i = 0; i < vertices.size(); ++i) {
            for (std::size_t j = 0; j < 3; ++j) vertices[i][j] = element<double>(vertexArray, i, j);
        }
    }
    kdtree::Faces faces;
    if (!readDenseFaces<std::int64_t, std::int32_t, std::uint32_t, std::uint64_t>(faceArray, faces)) {
        const bool signedIndices = faceArray.dtype().code == static_cast<std::uint8_t>(nb::dlpack::dtype_code::Int);
        faces.resize(faceArray.shape(0));
        for (std::size_t f = 0; f < faces.size(); ++f) {
            faces[f].resize(faceArray.shape(1));
            for (std::size_t k = 0; k < faces[f].size(); ++k) {
                if (signedIndices) {
                    const std::int64_t index = element<std::int64_t>(faceArray, f, k);
                    if (index < 0) negativeIndex(f, index);
                    faces[f][k] = static_cast<std::uint64_t>(index);
                } else {
                    faces[f][k] = element<std::uint64_t>(faceArray, f, k);
                }
            }
        }
    }
    // The arrays are read; the tree is made from copies of them without the interpreter.
    const nb::gil_scoped_release release;
    new (self) KDTree(std::move(vertices), std::move(faces), algorithm, kdtree::TreeOptions{tight});
}

// One of the tensors of an Open3D tensor mesh's attribute map, `key` (on the CPU, as numpy
// holds it), or an empty one of `columns` columns (of `indices` or of coordinates) where the map
// has none (a mesh without vertices or triangles).
nb::object tensorArray(nb::handle map, const char* key, const char* owner, int columns, bool indices,
                       const std::string& type) {
    const nb::object numpy = nb::module_::import_("numpy");
    try {
        if (!nb::cast<bool>(map.attr("__contains__")(key))) {
            return numpy.attr("zeros")(nb::make_tuple(0, columns), "dtype"_a = indices ? "int64" : "float64");
        }
        nb::object tensor = map[key];
        if (nb::hasattr(tensor, "cpu")) tensor = tensor.attr("cpu")();
        return tensor.attr("numpy")();
    } catch (nb::python_error& e) {
        throw nb::type_error(("KDTree(): the " + std::string(owner) + "['" + key + "'] of this " + type +
                              " is not a tensor: " + e.what())
                                 .c_str());
    }
}

/// A mesh object's two arrays as numpy holds them, and what the object calls them.
struct MeshArrays {
    nb::object vertices;
    nb::object faces;
    std::string names;
};

// `attribute` of `o` through numpy.asarray; TypeError naming it where that fails.
nb::object arrayAttribute(nb::handle o, const char* attribute, const std::string& type) {
    try {
        return nb::module_::import_("numpy").attr("asarray")(o.attr(attribute));
    } catch (nb::python_error& e) {
        throw nb::type_error(("KDTree(): the '" + std::string(attribute) + "' of this " + type +
                              " is not an array: " + e.what())
                                 .c_str());
    }
}

// Faces in VTK's padded form, as PyVista's PolyData holds them ([3, a, b, c, 3, d, e, f, ...]),
// as (F, 3) triangles; other arrays as they are. ValueError for polygons other than triangles.
nb::object unpaddedTriangles(const nb::object& faces, const std::string& type) {
    if (nb::cast<std::size_t>(faces.attr("ndim")) != 1) return faces;
    const nb::object numpy = nb::module_::import_("numpy");
    const nb::object padded = numpy.attr("asarray")(faces, "dtype"_a = "int64");
    const std::size_t size = nb::cast<std::size_t>(padded.attr("size"));
    const nb::object counts = padded[nb::slice(nb::int_(0), nb::none(), nb::int_(4))];
    // numpy's own bool, read as Python reads it.
    const int triangles = PyObject_IsTrue(numpy.attr("all")(counts.attr("__eq__")(3)).ptr());
    if (triangles < 0) throw nb::python_error();
    if (size % 4 != 0 || triangles == 0) {
        throw nb::value_error(("KDTree(): the 'faces' of this " + type +
                               " hold polygons other than triangles: triangulate() it first")
                                  .c_str());
    }
    // Copied into rows of their own, which the constructor reads straight from memory.
    return numpy.attr("ascontiguousarray")(padded.attr("reshape")(-1, 4)[nb::make_tuple(
        nb::slice(nb::none(), nb::none(), nb::none()), nb::slice(nb::int_(1), nb::none(), nb::none()))]);
}

// A PolyData's triangles: its 'regular_faces' where it has them as (F, 3) (PyVista makes them from
// its connectivity without a copy, where 'faces' is made anew, padded), else its 'faces'.
nb::object polyDataTriangles(nb::handle o, const std::string& type) {
    if (nb::hasattr(o, "regular_faces")) {
        try {
            nb::object regular = nb::module_::import_("numpy").attr("asarray")(o.attr("regular_faces"));
            const nb::tuple shape = nb::cast<nb::tuple>(regular.attr("shape"));
            if (shape.size() == 2 && nb::cast<std::size_t>(shape[1]) == 3) return regular;
        } catch (nb::python_error&) {
            // Faces of several sizes: the padded form says which.
        }
    }
    return unpaddedTriangles(arrayAttribute(o, "faces", type), type);
}

// The arrays of a mesh object of another library, by the attributes it has:
// - 'vertices' and 'faces' (trimesh), or 'vertices' and 'triangles' (Open3D's legacy TriangleMesh);
// - the maps 'vertex' and 'triangle' of Open3D's tensor TriangleMesh ('positions', 'indices');
// - 'points' and 'faces' (PyVista's PolyData, faces padded as VTK pads them);
// - 'points' and 'cells_dict' (meshio's Mesh: its 'triangle' cells).
MeshArrays meshArrays(nb::handle o, const std::string& type) {
    const bool vertices = nb::hasattr(o, "vertices");
    if (!vertices && nb::hasattr(o, "vertex") && nb::hasattr(o, "triangle")) {
        return {tensorArray(o.attr("vertex"), "positions", "vertex", 3, false, type),
                tensorArray(o.attr("triangle"), "indices", "triangle", 3, true, type),
                "vertex['positions'] and triangle['indices']"};
    }
    // (hasattr reads a property: PyVista's 'faces' is made anew, padded, its 'regular_faces' not.)
    if (!vertices && nb::hasattr(o, "points") && (nb::hasattr(o, "regular_faces") || nb::hasattr(o, "faces"))) {
        return {arrayAttribute(o, "points", type), polyDataTriangles(o, type), "'points' and 'faces'"};
    }
    if (!vertices && nb::hasattr(o, "points") && nb::hasattr(o, "cells_dict")) {
        const nb::object cells = o.attr("cells_dict");
        if (!nb::cast<bool>(cells.attr("__contains__")("triangle"))) {
            throw nb::value_error(("KDTree(): this " + type + " has no 'triangle' cells (it has " +
                                   nb::cast<std::string>(nb::str(nb::list(cells))) + ")")
                                      .c_str());
        }
        return {arrayAttribute(o, "points", type), nb::module_::import_("numpy").attr("asarray")(cells["triangle"]),
                "'points' and 'triangle' cells"};
    }
    const char* faceName = nb::hasattr(o, "faces") ? "faces" : nb::hasattr(o, "triangles") ? "triangles" : nullptr;
    if (!vertices || !faceName) {
        const std::string missing = !vertices ? (faceName ? "'vertices'" : "'vertices' and 'faces' (or 'triangles')")
                                              : "'faces' (or 'triangles')";
        throw nb::type_error(("KDTree(): a mesh object needs array attributes 'vertices' and 'faces' (or 'triangles'); "
                              "this " + type + " has no " + missing +
                              " (nor is it a PyVista PolyData, a meshio Mesh or an Open3D tensor mesh)")
                                 .c_str());
    }
    return {arrayAttribute(o, "vertices", type), arrayAttribute(o, faceName, type),
            "'vertices' and '" + std::string(faceName) + "'"};
}

void constructFromMesh(KDTree* self, const MeshObject& mesh, Algorithm algorithm, bool tight) {
    const nb::handle o = mesh.object;
    const std::string type = nb::cast<std::string>(nb::str(o.type().attr("__name__")));
    const MeshArrays arrays = meshArrays(o, type);
    MatrixArg vertexArray, faceArray;
    if (!nb::try_cast(arrays.vertices, vertexArray) || !nb::try_cast(arrays.faces, faceArray)) {
        throw nb::value_error(("KDTree(): the " + arrays.names + " of this " + type +
                               " must be two-dimensional arrays of shape (V, 3) and (F, 3) or (F, 1)")
                                  .c_str());
    }
    constructFromArrays(self, vertexArray, faceArray, algorithm, tight);
}

}  // namespace

void bindMeshObjectConstructor(nb::class_<KDTree>& cls) {
    cls.def("__init__", &constructFromMesh, "mesh"_a, "algorithm"_a = Algorithm::LOG, nb::kw_only(), "tight"_a = false,
            "A tree over a mesh object of another library: anything with array attributes 'vertices' and\n"
            "'faces' (a trimesh.Trimesh) or 'vertices' and 'triangles' (an Open3D legacy TriangleMesh);\n"
            "an Open3D TriangleMesh of the tensor API (open3d.t.geometry: its vertex['positions'] and\n"
            "triangle['indices']); a PyVista PolyData of triangles ('points' and 'faces'); or a meshio\n"
            "Mesh (its 'points' and 'triangle' cells). The arrays are read once through numpy and\n"
            "copied into the tree.");
}

void bindArrayConstructor(nb::class_<KDTree>& cls) {
    // The algorithm and tight arguments and their defaults equal those of the mesh constructor, so
    // switching between arrays and a mesh object doesn't change how the tree is built.
    cls.def("__init__", &constructFromArrays, "vertices"_a, "faces"_a, "algorithm"_a = Algorithm::LOG, nb::kw_only(),
            "tight"_a = false);
}

void bindBatchQueries(nb::class_<KDTree>& cls) {
    // The wrappers take plain handles, which nanobind would show as object; the nb::sig texts
    // supply the real types. They are written by hand, so a change to an argument's name or
    // default has to be made in both places.
    cls.def("countIntersectionsBatch", &countBatch, "origins"_a, "rays"_a,
            nb::sig("def countIntersectionsBatch(self, origins: numpy.typing.ArrayLike, rays: numpy.typing.ArrayLike) "
                    "-> numpy.typing.NDArray[numpy.uint64]"),
            "Count the intersections of many rays at once: origins and rays are (N, 3) arrays; returns an\n"
            "(N,) array of unsigned 64-bit counts. The interpreter lock is released meanwhile.")
        .def("getIntersectionsBatch", &intersectionsBatch, "origins"_a, "rays"_a,
             nb::sig("def getIntersectionsBatch(self, origins: numpy.typing.ArrayLike, rays: numpy.typing.ArrayLike) "
                     "-> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int64]]"),
             "Intersection points of many rays at once: returns (points, rayIndex), an (M, 3) float64 array\n"
             "of the hits, ray by ray in input order and ascending within a ray, and the (M,) int64 array\n"
             "of the ray each hit belongs to.")
        .def("contains", &containsBatch, "points"_a,
             nb::sig("def contains(self, points: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.bool_]"),
             "Whether each of the (N, 3) points lies inside the mesh: an (N,) bool array.\n"
             "\n"
             "On a closed mesh (isClosed(): every edge shared by exactly two triangles) one ray per point\n"
             "decides, by the parity of its crossings, each counted once (see countCrossings), so rays\n"
             "through edges and vertices answer right. On an open mesh the answer is the majority of three\n"
             "ray-parity tests in fixed skewed directions, for lack of an inside. Points on the surface may\n"
             "go either way.")
        .def("countCrossingsBatch", &crossingsBatch, "origins"_a, "rays"_a,
             nb::sig("def countCrossingsBatch(self, origins: numpy.typing.ArrayLike, rays: numpy.typing.ArrayLike) "
                     "-> numpy.typing.NDArray[numpy.uint64]"),
             "countCrossings for many rays at once: origins and rays are (N, 3) arrays; returns an (N,)\n"
             "array of unsigned 64-bit counts. The interpreter lock is released meanwhile.");
}

void bindLogLevel(nb::module_& m) {
    // Static, so that the two lambdas below can use it without a capture and after this function
    // has returned. It is the one list of names for both directions.
    static const std::pair<const char*, spdlog::level::level_enum> levels[] = {
        {"debug", spdlog::level::debug}, {"info", spdlog::level::info}, {"warning", spdlog::level::warn},
        {"error", spdlog::level::err},   {"off", spdlog::level::off}};
    m.def(
        "setLogLevel",
        [](const std::string& name) {
            // The match is exact and case-sensitive: "warning" is accepted, "warn" and "Warning"
            // raise ValueError and leave the level as it was.
            for (const auto& [text, level] : levels) {
                if (name == text) {
                    kdtree::getLogger()->set_level(level);
                    return;
                }
            }
            throw nb::value_error(("setLogLevel(): unknown level '" + name +
                                   "'; use 'debug', 'info', 'warning', 'error' or 'off'")
                                      .c_str());
        },
        "level"_a, "Set the level of the library's log lines: 'debug', 'info' (the default), 'warning', 'error' or 'off'.");
    m.def(
        "getLogLevel",
        [] {
            const auto current = kdtree::getLogger()->level();
            // The reverse lookup, so a level set through setLogLevel reads back under the same
            // name. A level that has no row in the table reads as "info".
            for (const auto& [text, level] : levels) {
                if (level == current) return std::string(text);
            }
            return std::string("info");
        },
        "The level of the library's log lines.");
}

}  // namespace mirelcast
