#pragma once

#include <filesystem>
#include <vector>

#include "test_meshes.h"

namespace kdtree::testing_support {

/// A mesh and the name a test's messages give it.
struct NamedMesh {
    const char* name;
    PolyhedralSource mesh;
};

/// The small generated meshes: closed ones (a torus, a subdivided cube whose vertices and edges
/// lie on its split planes, a sphere with polar fans), an open height field with rows of
/// coplanar vertices, and a soup of crossing and sliver triangles.
inline std::vector<NamedMesh> generatedMeshes() {
    return {{"torus", torus(2.0, 0.6, 16, 10)},
            {"subdivided cube", subdividedCube()},
            {"lat-long sphere", latLongSphere(8, 14)},
            {"height field", heightField(8)},
            {"triangle soup", triangleSoup(80, 7)}};
}

/// `meshes` with the shared data's bunny after them, when the shared data is there.
inline std::vector<NamedMesh> withBunny(std::vector<NamedMesh> meshes) {
    const auto bunny = std::filesystem::path(MIRELCAST_SHARED_DATA) / "meshes/continuous-remeshing/bunny.obj";
    if (std::filesystem::exists(bunny)) meshes.push_back({"bunny", loadObj(bunny.string())});
    return meshes;
}

}  // namespace kdtree::testing_support
