/*
 * Defines the mirelcast extension module: sets its docstring and version, then passes the module
 * to the bind functions, which register the types and functions.
 */
#include "python/bindings.h"

NB_MODULE(mirelcast, m) {
    // Shown by help(mirelcast). It names methods and functions registered elsewhere, so renaming a
    // binding means changing this text by hand.
    m.doc() =
        "Exact ray queries against triangle meshes, in double precision, through k-d trees.\n"
        "\n"
        "Build a tree over a mesh, then ask which points rays hit:\n"
        "\n"
        "    tree = mirelcast.KDTree(vertices, faces, tight=True)   # numpy arrays, lists, a trimesh\n"
        "                                                          # or Open3D mesh, or TetGen files\n"
        "    counts = tree.countIntersectionsBatch(origins, directions)\n"
        "    points, ray_index = tree.getIntersectionsBatch(origins, directions)\n"
        "    inside = tree.contains(points)                         # closed meshes\n"
        "    first = tree.firstHits(origins, directions)            # t, face, uv, point, normal\n"
        "    distance = tree.signedDistances(points)                # negative inside\n"
        "\n"
        "Main entry points: KDTree (its batch queries countIntersectionsBatch, getIntersectionsBatch,\n"
        "contains, firstHits, anyHits, listHits, closestPoints, distances and signedDistances release\n"
        "the interpreter lock and use every core; countIntersections and getIntersections answer one\n"
        "ray; KDTree.createRaysPinhole makes a camera's rays), PlaneSelectionAlgorithm (how the tree is split),\n"
        "setLogLevel and getLogLevel (the library's log lines on standard output), setThreadCount and\n"
        "getThreadCount (how many threads builds and batches use). Plane, Box,\n"
        "GeometryObject and Direction are the geometric building blocks the tree exposes.";
    m.attr("__version__") = MIRELCAST_VERSION;
    // The geometry types come before the tree: nanobind can convert a default argument of a bound
    // type only once that type is registered.
    mirelcast::bindGeometryObject(m);
    mirelcast::bindGeometry(m);
    mirelcast::bindTree(m);
    // Log level and thread count are functions of the module, not methods of KDTree, so they are
    // set without a tree at hand.
    mirelcast::bindLogLevel(m);
    mirelcast::bindThreadCount(m);
}
