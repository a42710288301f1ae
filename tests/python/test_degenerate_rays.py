"""Rays through vertices and edges and along box faces: every tree answers as NOTREE does.

Random rays almost never meet the boundaries of cells, where a tree that decides too strictly
which children a ray enters loses hits."""

import numpy as np
import pytest

import mirelcast
from mirelcast import KDTree, PlaneSelectionAlgorithm

from conftest import brute_force, degenerate_rays, lat_long_sphere, shared_mesh, torus

TREES = [PlaneSelectionAlgorithm.QUADRATIC, PlaneSelectionAlgorithm.LOGSQUARED, PlaneSelectionAlgorithm.LOG]
MESHES = {
    "cube": lambda: shared_mesh("odedstein-meshes/cube.obj"),
    "sphere": lambda: shared_mesh("odedstein-meshes/sphere.obj"),
    "lat_long_sphere": lambda: lat_long_sphere(),
    "torus": lambda: torus(),
}


def test_cube_rays_along_edges(quiet):
    # Both rays run along cube edges, in the face planes of cells; the trees answered [].
    vertices, faces = shared_mesh("odedstein-meshes/cube.obj")
    rays = [([-2, 1, -1], [1, 0, 0], [[-1, 1, -1], [1, 1, -1]]), ([1, 1, -2], [0, 0, 1], [[1, 1, -1], [1, 1, 1]])]
    for algorithm in list(PlaneSelectionAlgorithm):
        tree = KDTree(vertices, faces, algorithm)
        for origin, direction, expected in rays:
            assert tree.getIntersections(origin, direction) == expected, algorithm


@pytest.mark.parametrize("mesh", MESHES)
@pytest.mark.parametrize("algorithm", TREES, ids=lambda a: a.name)
def test_every_family_answers_as_notree(mesh, algorithm, quiet):
    vertices, faces = MESHES[mesh]()
    if algorithm == PlaneSelectionAlgorithm.QUADRATIC and len(faces) > 1500:
        pytest.skip("QUADRATIC builds too slowly for this mesh")
    reference = KDTree(vertices, faces, PlaneSelectionAlgorithm.NOTREE)
    lazy = KDTree(vertices, faces, algorithm)
    prebuilt = KDTree(vertices, faces, algorithm).prebuildTree()
    hits = 0
    for family, (origins, directions) in degenerate_rays(vertices, faces, 150, 20261216).items():
        expected_points, expected_index = reference.getIntersectionsBatch(origins, directions)
        hits += len(expected_points)
        points, index = prebuilt.getIntersectionsBatch(origins, directions)
        assert np.array_equal(index, expected_index) and np.array_equal(points, expected_points), family
        counts = lazy.countIntersectionsBatch(origins, directions)
        assert np.array_equal(counts, np.bincount(expected_index, minlength=len(origins))), family
        for i in range(0, len(origins), 7):
            o, d = origins[i].tolist(), directions[i].tolist()
            assert lazy.getIntersections(o, d) == reference.getIntersections(o, d), (family, i)
    assert hits > 0


def test_reference_is_the_brute_force(quiet):
    # The NOTREE answers used above equal an independent numpy brute force on these families.
    vertices, faces = lat_long_sphere()
    reference = KDTree(vertices, faces, PlaneSelectionAlgorithm.NOTREE)
    for family, (origins, directions) in degenerate_rays(vertices, faces, 40, 5).items():
        for o, d in zip(origins.tolist(), directions.tolist()):
            assert reference.getIntersections(o, d) == [list(p) for p in brute_force(vertices, faces, o, d)], family
