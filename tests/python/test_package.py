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


class ArraysOnly:
    """A mesh object as other libraries hold them: array attributes, nothing else assumed."""

    def __init__(self, **arrays):
        self.__dict__.update(arrays)


def test_mesh_objects_of_other_tools_answer_as_their_arrays():
    vertices, faces = lat_long_sphere()
    v, f = np.asarray(vertices), np.asarray(faces)
    origins, directions = (np.asarray(a) for a in random_rays(vertices, 200, 4))
    expected = KDTree(v, f).countIntersectionsBatch(origins, directions)
    meshes = [ArraysOnly(vertices=v, faces=f), ArraysOnly(vertices=v.tolist(), triangles=f.tolist())]
    trimesh = pytest.importorskip("trimesh")
    meshes.append(trimesh.Trimesh(v, f, process=False))
    for mesh in meshes:
        for tight in (False, True):
            tree = KDTree(mesh, PlaneSelectionAlgorithm.LOGSQUARED, tight=tight)
            assert tree.tight == tight
            assert np.array_equal(tree.countIntersectionsBatch(origins, directions), expected), type(mesh).__name__


@pytest.mark.parametrize("mesh, error, message", [
    (object(), TypeError, "no 'vertices' and 'faces' (or 'triangles')"),
    (ArraysOnly(vertices=np.zeros((3, 3))), TypeError, "no 'faces' (or 'triangles')"),
    (ArraysOnly(faces=np.zeros((1, 3), dtype=int)), TypeError, "no 'vertices'"),
    (ArraysOnly(vertices=np.zeros((3, 3)), faces=np.zeros((1, 2), dtype=int)), ValueError, "faces must be"),
    (ArraysOnly(vertices=np.zeros((3, 3)), faces=np.zeros(3, dtype=int)), ValueError, "two-dimensional"),
    (ArraysOnly(vertices=np.zeros((3, 3)), faces=np.array([[0, 1, 7]])), ValueError, "face 0 has vertex index 7"),
], ids=["no_attributes", "no_faces", "no_vertices", "faces_of_two", "flat_faces", "index_out_of_range"])
def test_unusable_mesh_objects(mesh, error, message):
    with pytest.raises(error, match=re.escape(message)):
        KDTree(mesh)
