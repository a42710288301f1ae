"""Hostile input: a clear error of the right class or an answer, never a crash or a hang, and
the tree stays usable afterwards."""

import math

import numpy as np
import pytest

import mirelcast
from mirelcast import KDTree, PlaneSelectionAlgorithm

ALGORITHMS = list(PlaneSelectionAlgorithm)
TRIANGLE = [[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]
DOWN = ([0.25, 0.25, 1.0], [0.0, 0.0, -1.0])


@pytest.fixture(autouse=True)
def quiet():
    mirelcast.setLogLevel("off")
    yield
    mirelcast.setLogLevel("info")


def fan(n):
    vertices = [[0.0, 0.0, 0.0]] + [[math.cos(2 * math.pi * k / n), math.sin(2 * math.pi * k / n), 0.1 * (k % 3)]
                                    for k in range(n)]
    return vertices, [[0, 1 + k, 1 + (k + 1) % n] for k in range(n)]


def grid(n, z=0.0):
    vertices = [[i / n, j / n, z] for i in range(n + 1) for j in range(n + 1)]
    at = lambda i, j: i * (n + 1) + j  # noqa: E731
    faces = [f for i in range(n) for j in range(n)
             for f in ([at(i, j), at(i + 1, j), at(i + 1, j + 1)], [at(i, j), at(i + 1, j + 1), at(i, j + 1)])]
    return vertices, faces


# Meshes that must build and answer every ray exactly as the brute-force tree does.
ANSWERED = {
    "nan vertex": (TRIANGLE + [[math.nan, 0.5, 0.5], [1, 1, 1], [2, 2, 0]], [[0, 1, 2], [3, 4, 5], [4, 5, 1]]),
    "nan first vertex": ([[math.nan, math.nan, math.nan]] + TRIANGLE, [[1, 2, 3], [0, 1, 2], [0]]),
    "infinite vertex": (TRIANGLE + [[math.inf, 0, 0], [0, -math.inf, 1]], [[0, 1, 2], [3, 4, 0], [3]]),
    "empty mesh": ([], []),
    "vertices without faces": (TRIANGLE, []),
    "all coplanar": grid(20),
    "copies of one triangle": (TRIANGLE, [[0, 1, 2]] * 10_000),
    "fan around one vertex": fan(10_000),
    "huge coordinates": ([[x * 1e300 for x in v] for v in TRIANGLE] + [[-1e300, -1e300, -1e300]], [[0, 1, 2], [3, 1, 2]]),
    "denormal coordinates": ([[x * 5e-324 * 7 for x in v] for v in TRIANGLE], [[0, 1, 2]]),
    "points": ([[0.0, 0.0, 0.0], [1e-300, 0, 0], [0.05, 0.0, 0.0]], [[0], [1], [2]]),
}
RAYS = [DOWN, ([0.3, 0.3, -5], [0, 0, 1]), ([-1, 0.2, 0.0], [1, 0, 0]), ([0, 0, 0], [0, 0, 0]),
        ([math.nan, 0, 0], [1, 0, 0]), ([0.2, 0.2, 1], [math.nan, 0, -1]), ([0.2, 0.2, math.inf], [0, 0, -1]),
        ([0.2, 0.2, 1], [0, 0, -math.inf]), ([1e300, 1e300, 1e300], [-1, -1, -1]), ([0.1, 0.1, 1e-320], [0, 0, -1])]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("name", ANSWERED)
def test_answered_like_brute_force(name):
    vertices, faces = ANSWERED[name]
    reference = KDTree(vertices, faces, PlaneSelectionAlgorithm.NOTREE)
    expected = [reference.getIntersections(o, d) for o, d in RAYS]
    for algorithm in ALGORITHMS[:3]:
        tree = KDTree(vertices, faces, algorithm)
        for (o, d), hits in zip(RAYS, expected):
            assert tree.getIntersections(o, d) == hits, (algorithm, o, d)
            assert tree.countIntersections(o, d) == len(hits)
        tree.prebuildTree()
        assert [tree.getIntersections(o, d) for o, d in RAYS] == expected
        assert all(not any(math.isnan(c) for c in p) for hits in expected for p in hits)


def test_valid_triangles_are_still_hit_beside_nan_and_infinite_vertices():
    for name in ["nan vertex", "nan first vertex", "infinite vertex"]:
        tree = KDTree(*ANSWERED[name])
        assert tree.getIntersections(*DOWN) == [[0.25, 0.25, 0.0]], name


CONSTRUCTION_ERRORS = [
    ("index out of range", TRIANGLE, [[0, 1, 3]], ValueError),
    ("faces without vertices", [], [[0, 1, 2]], ValueError),
    ("negative index", TRIANGLE, [[0, -1, 2]], TypeError),
    ("index beyond 64 bits", TRIANGLE, [[0, 2**64, 2]], TypeError),
    ("vertex of two numbers", [[0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], TypeError),
    ("vertex of text", [["a", "b", "c"], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], TypeError),
    ("faces as a number", TRIANGLE, 7, TypeError),
]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("vertices, faces, error", [c[1:] for c in CONSTRUCTION_ERRORS], ids=[c[0] for c in CONSTRUCTION_ERRORS])
def test_construction_errors(vertices, faces, error):
    with pytest.raises(error):
        KDTree(vertices, faces)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("corners", [0, 2, 4])
@pytest.mark.parametrize("algorithm", ALGORITHMS, ids=lambda a: a.name)
def test_faces_of_other_sizes_fail_when_reached(corners, algorithm):
    vertices = TRIANGLE + [[0.2, 0.2, 0.5], [0.3, 0.2, 0.5], [0.2, 0.3, 0.5]]
    tree = KDTree(vertices, [[0, 1, 2], [3, 4, 5, 0, 1][:corners]], algorithm)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="neither a triangle nor a point"):
            tree.countIntersections(*DOWN)
        with pytest.raises(RuntimeError, match="neither a triangle nor a point"):
            tree.countIntersectionsBatch([DOWN[0]], [DOWN[1]])
    # The tree itself is intact: it still builds and prints.
    assert tree.prebuildTree() is tree
    assert str(tree).startswith(("LeafNode ID: 0", "SplitNode ID:  0"))


@pytest.mark.timeout(60)
def test_hostile_batches_leave_the_tree_usable():
    tree = KDTree(*grid(10))
    for origins, rays in [(np.zeros((2, 3)), np.zeros((3, 3))), (np.zeros((2, 4)), np.zeros((2, 4))),
                          ([[1, 2, "x"]], [[0, 0, 1]]), (np.zeros((0, 2)), np.zeros((0, 3)))]:
        with pytest.raises(ValueError):
            tree.countIntersectionsBatch(origins, rays)
    weird = np.array([[math.nan, 0, 0], [0, 0, math.inf], [0.5, 0.5, 1], [0.5, 0.5, 1]])
    directions = np.array([[0, 0, -1], [0, 0, -1], [0, 0, 0], [0, 0, -1]])
    assert tree.countIntersectionsBatch(weird, directions).tolist() == [0, 0, 0, 1]
