"""Trees and geometry values across processes: pickling, deep copies, fork and spawn, Dask."""

import copy
import multiprocessing
import os
import pathlib
import pickle
import sys

import numpy as np
import pytest

import mirelcast
from mirelcast import KDTree, PlaneSelectionAlgorithm

from conftest import point_cloud, random_rays, torus

ROOT = pathlib.Path(__file__).resolve().parents[2]


pytestmark = pytest.mark.usefixtures("quiet")


def rays(vertices, n=300, seed=4):
    return tuple(np.asarray(a) for a in random_rays(vertices, n, seed))


@pytest.mark.parametrize("algorithm", list(PlaneSelectionAlgorithm), ids=lambda a: a.name)
def test_round_trip_answers_every_ray_as_the_original(algorithm):
    vertices, faces = torus()
    original = KDTree(vertices, faces, algorithm).prebuildTree()
    origins, directions = rays(vertices)
    for clone in (pickle.loads(pickle.dumps(original)), copy.deepcopy(original)):
        assert str(clone) == "KDTree rootNode is empty!"  # rebuilt lazily
        points, index = clone.getIntersectionsBatch(origins, directions)
        expected = original.getIntersectionsBatch(origins, directions)
        assert np.array_equal(points, expected[0]) and np.array_equal(index, expected[1])
        assert str(clone.prebuildTree()) == str(original)


def test_mixed_faces_and_file_trees_pickle_as_their_lists(tmp_path):
    vertices, faces = point_cloud(50, 3)
    mixed = KDTree(vertices + [[0, 0, 0], [1, 0, 0], [0, 1, 0]], faces + [[50, 51, 52]])
    clone = pickle.loads(pickle.dumps(mixed))
    assert [o.vertex_indices() for o in clone.geometry()] == faces + [[50, 51, 52]]
    (tmp_path / "m.node").write_text("4 3 0 0\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n")
    (tmp_path / "m.face").write_text("2 0\n1 1 2 3\n2 1 2 4\n")
    from_files = pickle.loads(pickle.dumps(KDTree(str(tmp_path / "m.node"), str(tmp_path / "m.face"))))
    assert [o.vertex_indices() for o in from_files.geometry()] == [[0, 1, 2], [0, 1, 3]]
    assert [o.vertices() for o in from_files.geometry()][1] == [[0, 0, 0], [1, 0, 0], [0, 0, 1]]


def test_geometry_values_pickle_by_value():
    plane = mirelcast.Plane()
    plane.axisCoordinate, plane.orientation = 2.5, mirelcast.Direction.Z
    box = mirelcast.Box()
    box.minPoint, box.maxPoint = [-1, -2, -3], [1, 2, 3]
    copied_plane, copied_box = pickle.loads(pickle.dumps((plane, box)))
    assert copied_plane == plane and copied_plane.orientation is mirelcast.Direction.Z
    assert (copied_box.minPoint, copied_box.maxPoint) == (box.minPoint, box.maxPoint)
    objects = list(KDTree(*torus(rings=8, sides=6)).geometry())
    for original, copied in zip(objects, pickle.loads(pickle.dumps(objects))):
        assert copied.vertices() == original.vertices() and copied.vertex_indices() == original.vertex_indices()


def count_in_child(state):
    tree, origins, directions = pickle.loads(state)
    return tree.countIntersectionsBatch(origins, directions)


def test_spawned_worker_processes_answer_as_the_parent():
    vertices, faces = torus()
    tree = KDTree(vertices, faces)
    origins, directions = rays(vertices, 2000, 5)
    expected = tree.countIntersectionsBatch(origins, directions)
    chunks = [pickle.dumps((tree, origins[k:k + 500], directions[k:k + 500])) for k in range(0, 2000, 500)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        counts = np.concatenate(pool.map(count_in_child, chunks))
    assert np.array_equal(counts, expected)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_after_the_pool_has_started():
    vertices, faces = torus()
    used = KDTree(vertices, faces)
    origins, directions = rays(vertices, 3000, 6)
    expected = used.countIntersectionsBatch(origins, directions)  # the pool's threads are running now
    fresh = KDTree(vertices, faces)
    pid = os.fork()
    if pid == 0:  # the child builds and queries with the pool it inherited
        ok = np.array_equal(used.countIntersectionsBatch(origins, directions), expected) and np.array_equal(
            fresh.countIntersectionsBatch(origins, directions), expected)
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


@pytest.mark.timeout(300)
def test_dask_cluster_example_on_a_small_batch():
    pytest.importorskip("distributed")
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        import dask_rays
    finally:
        sys.path.pop(0)
    dask_rays.main(rays=40_000, chunk=10_000)  # raises when the cluster's counts differ
