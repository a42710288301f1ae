"""The package as a user meets it: version, help, where its libraries come from, meshes of other tools."""

import importlib.metadata
import pathlib
import pydoc
import re

import numpy as np
import pytest

import mirelcast
from mirelcast import KDTree, PlaneSelectionAlgorithm

from conftest import lat_long_sphere, random_rays

ROOT = pathlib.Path(__file__).resolve().parents[2]


pytestmark = pytest.mark.usefixtures("quiet")


def test_version_has_one_source():
    pyproject = (ROOT / "pyproject.toml").read_text()
    assert mirelcast.__version__ == re.search(r'\nversion = "([^"]+)"', pyproject).group(1)
    assert mirelcast.__version__ == importlib.metadata.version("mirelcast")


def test_help_names_the_entry_points():
    text = pydoc.render_doc(mirelcast, renderer=pydoc.plaintext)
    for name in ("KDTree", "countIntersectionsBatch", "getIntersectionsBatch", "contains", "setLogLevel", "tight"):
        assert name in mirelcast.__doc__, name
    assert "mirelcast.KDTree(vertices, faces" in text and "class KDTree" in text


def test_installed_wheel_loads_its_own_libraries():
    module = pathlib.Path(mirelcast.__file__)
    libs = module.parent / "mirelcast.libs"
    if not libs.is_dir():
        pytest.skip("not installed from a repaired wheel (bash scripts/wheel.sh)")
    loaded = {line.split()[-1] for line in pathlib.Path("/proc/self/maps").read_text().splitlines() if ".so" in line}
    for library in ("libtbb", "libtet", "libspdlog"):
        paths = [p for p in loaded if pathlib.Path(p).name.startswith(library)]
        assert paths, f"{library} is not loaded"
        assert all(pathlib.Path(p).parent == libs for p in paths), f"{library} comes from {paths}, not {libs}"
    # Each bundled library's licence travels with it.
    licences = {pathlib.PurePath(f).name: f for f in importlib.metadata.files("mirelcast")
                if "licenses/bundled/" in str(f)}
    for copy in libs.iterdir():
        name = copy.name.split("-")[0]
        assert name in licences, f"no licence for {copy.name}"
        assert "Copyright" in licences[name].read_text() or "License" in licences[name].read_text()


class ArraysOnly:
    """A mesh object as other libraries hold them: array attributes, nothing else assumed."""

    def __init__(self, **arrays):
        self.__dict__.update(arrays)


class Tensor:
    """A tensor as Open3D's tensor API holds one: on a device, numpy() once on the CPU."""

    def __init__(self, array, device="CUDA:0"):
        self.array, self.device = array, device

    def cpu(self):
        return Tensor(self.array, "CPU:0")

    def numpy(self):
        assert self.device == "CPU:0", "numpy() of a tensor on another device"
        return self.array.astype(np.float32 if self.array.dtype.kind == "f" else self.array.dtype)


def tensor_mesh(v, f):
    """A mesh as Open3D's tensor API holds one: attribute maps of tensors."""
    return ArraysOnly(vertex={"positions": Tensor(v)}, triangle={"indices": Tensor(f)})


class PolyData(bytearray):
    """A surface as PyVista holds one: 'points', and 'faces' padded as VTK pads them (each
    polygon's corner count first); a buffer too, as VTK's objects have. With `regular`, its
    triangles as 'regular_faces' too, which are to be read instead (its 'faces' then hold a
    quadrilateral, which would be refused)."""

    def __init__(self, points, polygons, regular=False):
        super().__init__()
        self.points = points
        self.faces = np.concatenate([[len(p), *p] for p in polygons]) if len(polygons) else np.zeros(0, int)
        if regular:
            self.regular_faces = np.asarray(polygons)
            self.faces = np.array([4, 0, 1, 2, 3])


def meshio_mesh(points, cells):
    """A mesh as meshio holds one: 'points', and its cells by type."""
    return ArraysOnly(points=points, cells_dict=cells)


def other_libraries_meshes(v, f):
    """The same mesh in PyVista's and meshio's own types, where they are installed."""
    meshes = []
    try:
        import pyvista
        meshes.append(pyvista.PolyData(v, np.hstack([np.full((len(f), 1), 3), f]).ravel()))
    except ImportError:
        pass
    try:
        import meshio
        meshes.append(meshio.Mesh(v, [("triangle", f), ("vertex", np.arange(3)[:, None])]))
    except ImportError:
        pass
    return meshes


def test_mesh_objects_of_other_tools_answer_as_their_arrays():
    vertices, faces = lat_long_sphere()
    v, f = np.asarray(vertices), np.asarray(faces)
    origins, directions = (np.asarray(a) for a in random_rays(vertices, 200, 4))
    # Open3D's tensor meshes hold float32 positions: the reference tree takes the same ones.
    expected_f32 = KDTree(v.astype(np.float32), f).countIntersectionsBatch(origins, directions)
    for mesh in [tensor_mesh(v, f)] + open3d_tensor_meshes(v, f):
        assert np.array_equal(KDTree(mesh).countIntersectionsBatch(origins, directions), expected_f32)
    expected = KDTree(v, f).countIntersectionsBatch(origins, directions)
    meshes = [ArraysOnly(vertices=v, faces=f), ArraysOnly(vertices=v.tolist(), triangles=f.tolist()),
              PolyData(v, f), PolyData(v, f, regular=True),
              meshio_mesh(v, {"triangle": f.tolist(), "line": [[0, 1]]})]
    meshes += other_libraries_meshes(v, f)
    trimesh = pytest.importorskip("trimesh")
    meshes.append(trimesh.Trimesh(v, f, process=False))
    for mesh in meshes:
        for tight in (False, True):
            tree = KDTree(mesh, PlaneSelectionAlgorithm.LOGSQUARED, tight=tight)
            assert tree.tight == tight
            assert np.array_equal(tree.countIntersectionsBatch(origins, directions), expected), type(mesh).__name__


def open3d_tensor_meshes(v, f):
    """Open3D's own tensor mesh of these arrays, where Open3D is installed."""
    try:
        import open3d
    except ImportError:
        return []
    return [open3d.t.geometry.TriangleMesh(open3d.core.Tensor(v.astype(np.float32)), open3d.core.Tensor(f))]


def test_bytes_and_arrays_are_not_mesh_objects():
    for value in (b"\x00" * 24, bytearray(24), np.zeros((2, 3))):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            KDTree(value)


def test_tensor_meshes_without_vertices_or_triangles_are_empty():
    points = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0]])
    empty = KDTree(ArraysOnly(vertex={}, triangle={}))
    assert "0 faces and 0 vertices" in repr(empty) and empty.countIntersectionsBatch(points, points).tolist() == [0] * 3
    assert "0 faces and 3 vertices" in repr(KDTree(ArraysOnly(vertex={"positions": Tensor(points)}, triangle={})))


@pytest.mark.parametrize("mesh, error, message", [
    (object(), TypeError, "no 'vertices' and 'faces' (or 'triangles')"),
    (ArraysOnly(vertices=np.zeros((3, 3))), TypeError, "no 'faces' (or 'triangles')"),
    (ArraysOnly(faces=np.zeros((1, 3), dtype=int)), TypeError, "no 'vertices'"),
    (ArraysOnly(vertices=np.zeros((3, 3)), faces=np.zeros((1, 2), dtype=int)), ValueError, "faces must be"),
    (ArraysOnly(vertices=np.zeros((3, 3)), faces=np.zeros(3, dtype=int)), ValueError, "two-dimensional"),
    (ArraysOnly(vertices=np.zeros((3, 3)), faces=np.array([[0, 1, 7]])), ValueError, "face 0 has vertex index 7"),
    (ArraysOnly(vertex={"positions": np.zeros((3, 3))}, triangle={}), TypeError, "vertex['positions']"),
    (tensor_mesh(np.zeros((3, 3)), np.zeros((3,), dtype=int)), ValueError, "triangle['indices']"),
    (tensor_mesh(np.zeros((3, 3)), np.array([[0, 1, 3]])), ValueError, "face 0 has vertex index 3"),
    (PolyData(np.zeros((4, 3)), [[0, 1, 2], [0, 1, 2, 3]]), ValueError, "polygons other than triangles: triangulate()"),
    (PolyData(np.zeros((3, 3)), [[0, 1, 5]]), ValueError, "face 0 has vertex index 5"),
    (meshio_mesh(np.zeros((4, 3)), {"tetra": [[0, 1, 2, 3]]}), ValueError, "no 'triangle' cells (it has ['tetra'])"),
], ids=["no_attributes", "no_faces", "no_vertices", "faces_of_two", "flat_faces", "index_out_of_range",
        "tensor_not_a_tensor", "tensor_flat_indices", "tensor_index_out_of_range", "polydata_of_quads",
        "polydata_index_out_of_range", "meshio_of_tetrahedra"])
def test_unusable_mesh_objects(mesh, error, message):
    with pytest.raises(error, match=re.escape(message)):
        KDTree(mesh)
