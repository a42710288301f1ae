"""Crossings counted exactly once, and the inside test of closed meshes by one ray."""

import numpy as np
import pytest

from mirelcast import KDTree, PlaneSelectionAlgorithm

from conftest import SHARED_MESHES, lat_long_sphere, load_obj, shared_mesh, surface_distances, torus, winding_numbers

pytestmark = pytest.mark.usefixtures("quiet")

# The directions contains() may cast a closed mesh's single ray in: one near each axis and sense.
_C, _S, _T = 0.8660254037844386, 0.1736481776669303, 0.4694715628
EXIT_DIRECTIONS = np.array([[_C, _S, _T], [-_C, _S, _T], [_T, _C, _S], [_T, -_C, _S], [_S, _T, _C], [_S, _T, -_C]])


def soonest_exit(lo, hi, points):
    """Index of the direction along which each point leaves the box [lo, hi] soonest (the first
    of equals)."""
    bound = np.where(EXIT_DIRECTIONS > 0, hi, lo)  # (6, 3)
    leave = ((bound[None, :, :] - points[:, None, :]) / EXIT_DIRECTIONS[None, :, :]).min(axis=2)
    return leave.argmin(axis=1)


def read_node_face(name):
    """A TetGen surface (node and face files of the shared data), read without the library."""
    folder = SHARED_MESHES.parent / "tetgen" / "generated"
    node, face = folder / f"{name}.1.node", folder / f"{name}.1.face"
    if not node.exists():
        pytest.skip("shared data not found")
    rows = lambda path: [r for r in (line.split("#")[0].split() for line in path.read_text().splitlines()) if r]  # noqa: E731
    nodes, faces = rows(node), rows(face)
    first = int(nodes[1][0])
    vertices = [[float(x) for x in r[1:4]] for r in nodes[1:1 + int(nodes[0][0])]]
    return vertices, [[int(x) - first for x in r[1:4]] for r in faces[1:1 + int(faces[0][0])]]


CLOSED = {
    "bunny": lambda: shared_mesh("continuous-remeshing/bunny.obj"),
    "horse": lambda: shared_mesh("continuous-remeshing/horse.obj"),
    "spot": lambda: shared_mesh("odedstein-meshes/spot.obj"),
    "tetgen_sphere": lambda: read_node_face("sphere"),
    "tetgen_bunny": lambda: read_node_face("stanfordbunny"),
    "lat_long_sphere": lambda: lat_long_sphere(24, 60),
    "torus": lambda: torus(),
}


@pytest.mark.parametrize("mesh", CLOSED)
def test_contains_by_one_ray_agrees_with_the_winding_number(mesh):
    vertices, faces = CLOSED[mesh]()
    v = np.asarray(vertices, dtype=float)
    tree = KDTree(v, np.asarray(faces), tight=True)
    assert tree.isClosed()
    rng = np.random.default_rng(5)
    lo, hi = v.min(axis=0), v.max(axis=0)
    # The numpy references cost points times faces: fewer points on the large meshes.
    n = int(np.clip(3e6 / len(faces), 40, 400))
    random_points = rng.uniform(lo - 0.05 * (hi - lo), hi + 0.05 * (hi - lo), (2 * n, 3))
    # Points whose ray runs exactly through a vertex, or an edge's midpoint: stepped back from
    # it along a direction, kept where that is the direction the point's ray takes.
    chosen = v[rng.choice(len(v), n)]
    f = np.asarray(faces)[rng.choice(len(faces), n)]
    midpoints = (v[f[:, 0]] + v[f[:, 1]]) / 2
    targets = np.repeat(np.vstack([chosen, midpoints]), 6, axis=0)
    along = np.tile(np.arange(6), 2 * n)
    steps = rng.uniform(0.005, 0.1, (len(targets), 1)) * (hi - lo).max()
    aimed = targets - steps * EXIT_DIRECTIONS[along]
    aimed = aimed[soonest_exit(lo, hi, aimed) == along]
    assert len(aimed) > n / 2
    aimed = aimed[rng.permutation(len(aimed))[:2 * n]]
    points = np.vstack([random_points, aimed])
    # Away from the surface the winding number is 0 or 1 to far better than the rounding.
    away = surface_distances(v, faces, points) > 1e-6 * (hi - lo).max()
    expected = np.round(winding_numbers(v, faces, points[away])) % 2 == 1
    assert np.array_equal(tree.contains(points[away]), expected)
    assert 0.05 < expected.mean() < 0.95


@pytest.mark.parametrize("mesh", ["bunny", "lat_long_sphere", "torus"])
def test_crossings_through_vertices_from_outside_are_even(mesh):
    vertices, faces = CLOSED[mesh]()
    v = np.asarray(vertices, dtype=float)
    tree = KDTree(v, np.asarray(faces), PlaneSelectionAlgorithm.LOG, tight=True)
    rng = np.random.default_rng(2)
    lo, hi = v.min(axis=0), v.max(axis=0)
    targets = v[rng.choice(len(v), min(len(v), 2000), replace=False)]
    g = rng.normal(size=(len(targets), 3))
    origins = (lo + hi) / 2 + 2 * np.linalg.norm(hi - lo) * g / np.linalg.norm(g, axis=1)[:, None]
    counts = tree.countCrossingsBatch(origins, targets - origins)
    assert np.all(counts % 2 == 0)
    assert np.all(counts[:50] == [tree.countCrossings(o.tolist(), d.tolist()) for o, d in zip(origins[:50], targets[:50] - origins[:50])])
    # Axis-parallel through the vertices too.
    axis = np.arange(len(targets)) % 3
    directions = np.zeros_like(targets)
    directions[np.arange(len(targets)), axis] = 1.0
    assert np.all(tree.countCrossingsBatch(targets - 3 * (hi - lo).max() * directions, directions) % 2 == 0)


def test_poles_of_a_latitude_longitude_sphere():
    vertices, faces = lat_long_sphere(12, 80)
    tree = KDTree(vertices, faces)
    assert tree.countCrossings([0, 0, -5], [0, 0, 1]) == 2
    assert tree.countIntersections([0, 0, -5], [0, 0, 1]) > 2  # each pole's fan rounds to several points


@pytest.mark.parametrize("origins, rays", [
    ([[np.nan, 0, 0]], [[1, 0, 0]]), ([[0, 0, 0]], [[np.inf, 0, 0]]), ([[0, 0, 0]], [[0, 0, 0]]),
    ([[0, 0, 0]], [[np.nan, np.nan, np.nan]]), ([[-np.inf, 0, 0]], [[1, 0, 0]]),
], ids=["nan_origin", "infinite_ray", "zero_ray", "nan_ray", "infinite_origin"])
def test_hostile_rays_cross_nothing(origins, rays):
    vertices, faces = torus()
    tree = KDTree(vertices, faces)
    assert tree.countCrossingsBatch(origins, rays).tolist() == [0]
    assert tree.countCrossings(origins[0], rays[0]) == 0


def test_empty_and_open_meshes():
    empty = KDTree([], [])
    assert not empty.isClosed() and empty.countCrossings([0, 0, 0], [1, 0, 0]) == 0
    assert empty.contains([[0, 0, 0]]).tolist() == [False]
    vertices, faces = shared_mesh("odedstein-meshes/cube_no_bottom.obj")
    open_cube = KDTree(vertices, faces)
    assert not open_cube.isClosed()
    # Open: the vote of three rays still tells the cube's inside where the rays leave through a side.
    assert open_cube.contains([[0.1, 0.2, 0.3], [3, 3, 3]]).tolist() == [True, False]


def test_point_objects_take_no_part():
    vertices, faces = lat_long_sphere()
    vertices = vertices + [[0.0, 0.0, 0.5]]
    faces = faces + [[len(vertices) - 1]]
    tree = KDTree(vertices, faces)
    assert tree.isClosed()
    assert tree.countCrossings([0, 0, -5], [0, 0, 1]) == 2
    assert tree.countIntersections([0.0, 0.0, -5.0], [0.0, 0.001, 1.0]) >= 3  # the point object counts there
