"""Batches of rays from numpy, the inside test, construction from arrays, the log level."""

import threading
import time

import numpy as np
import pytest

import mirelcast
from mirelcast import KDTree, PlaneSelectionAlgorithm

from conftest import point_cloud, random_rays, shared_mesh, surface_distances, torus, triangle_soup, winding_numbers

MESHES = {"torus": lambda: torus(), "soup": lambda: triangle_soup(300, 12), "points": lambda: point_cloud(200, 2)}


@pytest.mark.parametrize("mesh", MESHES)
@pytest.mark.parametrize("algorithm", list(PlaneSelectionAlgorithm), ids=lambda a: a.name)
@pytest.mark.parametrize("prebuilt", [False, True], ids=["lazy", "prebuilt"])
@pytest.mark.parametrize("tight", [False, True], ids=["described", "tight"])
def test_batch_answers_are_the_single_ray_answers(mesh, algorithm, prebuilt, tight, quiet):
    vertices, faces = MESHES[mesh]()
    origins, directions = (np.asarray(a) for a in random_rays(vertices, 300, 8))
    batch_tree = KDTree(vertices, faces, algorithm, tight=tight)
    single_tree = KDTree(vertices, faces, algorithm, tight=tight)  # never prebuilt: the node walk
    if prebuilt:
        batch_tree.prebuildTree()
    counts = batch_tree.countIntersectionsBatch(origins, directions)
    points, ray_index = batch_tree.getIntersectionsBatch(origins, directions)
    assert counts.dtype == np.uint64 and counts.shape == (300,)
    assert points.dtype == np.float64 and points.shape == (len(ray_index), 3) and ray_index.dtype == np.int64
    assert np.all(np.diff(ray_index) >= 0)
    for i, (o, d) in enumerate(zip(origins.tolist(), directions.tolist())):
        expected = single_tree.getIntersections(o, d)
        assert points[ray_index == i].tolist() == expected  # bit for bit, ascending
        assert counts[i] == len(expected)


def test_inputs_numpy_can_present(quiet):
    vertices, faces = torus()
    tree = KDTree(vertices, faces)
    origins, directions = (np.asarray(a) for a in random_rays(vertices, 50, 3))
    expected = tree.countIntersectionsBatch(origins, directions)
    assert np.array_equal(tree.countIntersectionsBatch(origins.tolist(), directions.tolist()), expected)
    assert np.array_equal(tree.countIntersectionsBatch(np.asfortranarray(origins), directions[:, :]), expected)
    wide = np.zeros((50, 6))
    wide[:, ::2] = origins
    assert np.array_equal(tree.countIntersectionsBatch(wide[:, ::2], directions), expected)  # strided view
    as_int = np.round(origins * 10).astype(np.int32)
    assert np.array_equal(tree.countIntersectionsBatch(as_int, directions),
                          tree.countIntersectionsBatch(as_int.astype(np.float64), directions))
    assert tree.countIntersectionsBatch(np.empty((0, 3)), np.empty((0, 3))).shape == (0,)
    points, index = tree.getIntersectionsBatch([], [])
    assert points.shape == (0, 3) and index.shape == (0,)


def test_misaligned_arrays_are_read_safely(quiet):
    # Buffers from pickles and files need not be aligned; the rows are read without assuming it.
    vertices, faces = torus()
    tree = KDTree(vertices, faces)
    origins, directions = (np.asarray(a) for a in random_rays(vertices, 64, 13))
    raw = bytearray(1 + origins.nbytes)
    raw[1:] = origins.tobytes()
    shifted = np.frombuffer(raw, dtype=np.float64, offset=1).reshape(-1, 3)
    assert not shifted.flags.aligned
    assert np.array_equal(tree.countIntersectionsBatch(shifted, directions),
                          tree.countIntersectionsBatch(origins, directions))
    state = tree.__getstate__()
    raw = bytearray(1 + state[0].nbytes)
    raw[1:] = state[0].tobytes()
    restored = KDTree.__new__(KDTree)
    restored.__setstate__((np.frombuffer(raw, dtype=np.float64, offset=1).reshape(-1, 3), state[1], state[2]))
    assert np.array_equal(restored.countIntersectionsBatch(origins, directions),
                          tree.countIntersectionsBatch(origins, directions))


BAD_BATCHES = [
    ("two columns", np.zeros((4, 2)), np.zeros((4, 3)), "countIntersectionsBatch(): origins must have shape (N, 3), got (4, 2)"),
    ("one ray as a vector", np.zeros(3), np.zeros((1, 3)), "countIntersectionsBatch(): origins must have shape (N, 3), got (3,)"),
    ("three dimensions", np.zeros((2, 2, 3)), np.zeros((2, 3)), "countIntersectionsBatch(): origins must have shape (N, 3), got (2, 2, 3)"),
    ("mismatched rows", np.zeros((4, 3)), np.zeros((5, 3)), "countIntersectionsBatch(): origins and rays must hold as many rows, got 4 and 5"),
    ("text", "abc", np.zeros((1, 3)), "countIntersectionsBatch(): origins must be an array of numbers of shape (N, 3)"),
]


@pytest.mark.parametrize("origins, rays, message", [b[1:] for b in BAD_BATCHES], ids=[b[0] for b in BAD_BATCHES])
def test_bad_batches(origins, rays, message, quiet):
    tree = KDTree(*torus(rings=8, sides=6))
    with pytest.raises(ValueError) as raised:
        tree.countIntersectionsBatch(origins, rays)
    assert str(raised.value) == message
    assert tree.countIntersectionsBatch(np.zeros((1, 3)), [[0, 0, 1]]).tolist() == [0]  # still usable


def test_one_info_line_per_batch(capfd):
    tree = KDTree(*torus())
    capfd.readouterr()
    tree.countIntersectionsBatch(np.zeros((100, 3)), np.tile([1.0, 0.1, 0.2], (100, 1)))
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == 1 and lines[0].endswith("[info] KDTree: countIntersectionsBatch finished for 100 rays")


def test_batch_releases_the_interpreter_lock(quiet):
    vertices, faces = torus(rings=96, sides=48)
    tree = KDTree(vertices, faces).prebuildTree()
    rng = np.random.default_rng(4)
    origins = rng.uniform(-3, 3, (150_000, 3))
    directions = rng.normal(size=(150_000, 3))
    started = time.perf_counter()
    tree.countIntersectionsBatch(origins[:20_000], directions[:20_000])
    expected_seconds = (time.perf_counter() - started) * 150_000 / 20_000
    worker = threading.Thread(target=tree.countIntersectionsBatch, args=(origins, directions))
    worker.start()
    longest_gap, last = 0.0, time.perf_counter()
    while worker.is_alive():
        now = time.perf_counter()
        longest_gap, last = max(longest_gap, now - last), now
    worker.join()
    # Holding the lock would stall this loop for the whole batch.
    assert longest_gap < expected_seconds / 3


@pytest.mark.parametrize("limit", [0, 1], ids=["every core", "no workers"])
@pytest.mark.parametrize("tight", [False, True], ids=["described", "tight"])
def test_concurrent_batches_from_threads_agree(tight, limit, quiet):
    vertices, faces = triangle_soup(2000, 5)
    tree = KDTree(vertices, faces, tight=tight)  # never built: the threads build it together
    mirelcast.setThreadCount(limit)  # with no workers, only the callers build and walk
    origins, directions = (np.asarray(a) for a in random_rays(vertices, 4000, 9))
    results = [None] * 4

    def run(k):
        results[k] = tree.getIntersectionsBatch(origins, directions)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    try:
        for t in threads:
            t.join(timeout=120)
            assert not t.is_alive(), "a batch did not finish"
    finally:
        mirelcast.setThreadCount(0)
    reference = KDTree(vertices, faces, PlaneSelectionAlgorithm.NOTREE).getIntersectionsBatch(origins, directions)
    for points, index in results:
        assert np.array_equal(points, reference[0]) and np.array_equal(index, reference[1])


@pytest.mark.parametrize("relative", ["odedstein-meshes/cube.obj", "odedstein-meshes/spot_low_resolution.obj",
                                      "odedstein-meshes/bunny.obj", "odedstein-meshes/torus.obj"])
def test_contains_agrees_with_the_winding_number(relative, quiet):
    vertices, faces = shared_mesh(relative)
    v = np.asarray(vertices)
    lo, hi = v.min(axis=0), v.max(axis=0)
    points = np.random.default_rng(7).uniform(lo - 0.1 * (hi - lo), hi + 0.1 * (hi - lo), (1500, 3))
    # Grid-aligned points too: rays from them run along the mesh's own coordinates.
    points[:300] = np.round(points[:300] * 8) / 8
    winding = winding_numbers(vertices, faces, points)
    clear = surface_distances(vertices, faces, points) > 1e-6 * np.linalg.norm(hi - lo)
    assert clear.mean() > 0.9
    assert np.all(np.abs(winding[clear] - np.round(winding[clear])) < 1e-6)  # closed: 0 outside, 1 inside
    inside = KDTree(vertices, faces).contains(points)
    assert inside.dtype == np.bool_ and inside.shape == (1500,)
    assert np.array_equal(inside[clear], np.round(winding[clear]) == 1)


def test_construction_from_arrays(quiet):
    vertices, faces = torus(rings=24, sides=12)
    from_lists = KDTree(vertices, faces).prebuildTree()
    for v, f in [(np.asarray(vertices), np.asarray(faces)), (np.asarray(vertices), np.asarray(faces, dtype=np.int32)),
                 (np.asfortranarray(vertices), np.asarray(faces, dtype=np.uint64))]:
        from_arrays = KDTree(v, f).prebuildTree()
        assert str(from_arrays) == str(from_lists)
    points = KDTree(np.asarray([[0, 0, 0], [1, 1, 1.0]]), np.asarray([[0], [1]]), PlaneSelectionAlgorithm.NOTREE)
    assert points.countIntersections([0, 0, 0], [1, 1, 1]) == 2
    assert [o.vertex_indices() for o in points.geometry()] == [[0], [1]]


@pytest.mark.parametrize("dtype, vertex_dtype", [(np.int64, np.float64), (np.int32, np.float64), (np.uint32, np.float64),
                                                 (np.uint64, np.float64), (np.int16, np.float64),
                                                 (np.int64, np.float32)])
def test_long_arrays_read_alike_in_every_layout(dtype, vertex_dtype, quiet):
    # Long enough that the faces are read on several threads; C order read straight from memory,
    # the other layouts element by element.
    rng = np.random.default_rng(5)
    vertices = rng.random((3000, 3)).astype(vertex_dtype)
    faces = rng.integers(0, 3000, size=(20000, 3)).astype(dtype)
    expected_faces = faces.tolist()
    expected_corners = [vertices[f].tolist() for f in faces[[0, 9999, 19999]]]
    for v, f in [(vertices, faces), (np.asfortranarray(vertices), np.asfortranarray(faces)),
                 (np.hstack([vertices, vertices])[:, :3], np.hstack([faces, faces])[:, 3:])]:
        objects = list(KDTree(v, f).geometry())
        assert [o.vertex_indices() for o in objects] == expected_faces
        assert [objects[i].vertices() for i in (0, 9999, 19999)] == expected_corners


@pytest.mark.parametrize("layout", [np.ascontiguousarray, np.asfortranarray])
def test_first_negative_index_of_a_long_array_is_named(layout, quiet):
    faces = np.tile(np.asarray([[0, 1, 2]]), (20000, 1))
    faces[15000, 1] = -7
    faces[17000, 0] = -2
    for f in (faces, faces.astype(np.int32)):
        with pytest.raises(ValueError, match="^KDTree: face 15000 has vertex index -7, which is negative$"):
            KDTree(np.zeros((3, 3)), layout(f))


BAD_ARRAYS = [
    ("negative index", np.zeros((3, 3)), np.asarray([[0, 1, 2], [0, -1, 2]]), "KDTree: face 1 has vertex index -1, which is negative"),
    ("index out of range", np.zeros((3, 3)), np.asarray([[0, 1, 3]]), "KDTree: face 0 has vertex index 3, but there are only 3 vertices"),
    ("two corners", np.zeros((3, 3)), np.asarray([[0, 1]]), "KDTree(): faces must be an integer array of shape (F, 3) or (F, 1)"),
    ("float faces", np.zeros((3, 3)), np.asarray([[0.0, 1.0, 2.0]]), "KDTree(): faces must be an integer array of shape (F, 3) or (F, 1)"),
    ("two columns of vertices", np.zeros((3, 2)), np.asarray([[0, 1, 2]]), "KDTree(): vertices must be a numeric array of shape (V, 3)"),
]


@pytest.mark.parametrize("vertices, faces, message", [b[1:] for b in BAD_ARRAYS], ids=[b[0] for b in BAD_ARRAYS])
def test_bad_arrays(vertices, faces, message, quiet):
    with pytest.raises(ValueError) as raised:
        KDTree(vertices, faces)
    assert str(raised.value) == message


def test_arrays_of_other_dimensions_match_no_constructor(quiet):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        KDTree(np.zeros(9), np.asarray([[0, 1, 2]]))


def test_log_level(capfd):
    assert mirelcast.getLogLevel() == "info"
    tree = KDTree(*torus(rings=8, sides=6))
    try:
        for level in ["debug", "warning", "error", "off", "info"]:
            mirelcast.setLogLevel(level)
            assert mirelcast.getLogLevel() == level
        mirelcast.setLogLevel("off")
        capfd.readouterr()
        tree.countIntersections([0, 0, 5], [0, 0, -1])
        assert capfd.readouterr().out == ""
        mirelcast.setLogLevel("debug")
        tree.countIntersections([0, 0, 5], [0, 0, -1])
        assert "[debug] KDTree: getIntersections called" in capfd.readouterr().out
        with pytest.raises(ValueError, match="unknown level 'verbose'"):
            mirelcast.setLogLevel("verbose")
        assert mirelcast.getLogLevel() == "debug"
    finally:
        mirelcast.setLogLevel("info")
