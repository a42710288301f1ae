"""Tight trees: the option on every constructor, its errors, its pickling, and answers equal to NOTREE."""

import pathlib
import pickle

import numpy as np
import pytest

import mirelcast
from mirelcast import KDTree, PlaneSelectionAlgorithm

from conftest import (SHARED_MESHES, degenerate_rays, lat_long_sphere, point_cloud, random_rays, shared_mesh,
                      torus, triangle_soup)

ALGORITHMS = list(PlaneSelectionAlgorithm)
GENERATED = {"torus": lambda: torus(), "soup": lambda: triangle_soup(400, 21), "points": lambda: point_cloud(300, 3),
             "sphere": lambda: lat_long_sphere(16, 24)}


pytestmark = pytest.mark.usefixtures("quiet")


def notree_answers(vertices, faces, origins, directions):
    return KDTree(vertices, faces, PlaneSelectionAlgorithm.NOTREE).getIntersectionsBatch(origins, directions)


@pytest.mark.parametrize("mesh", GENERATED)
@pytest.mark.parametrize("algorithm", ALGORITHMS, ids=lambda a: a.name)
def test_tight_trees_answer_as_notree(mesh, algorithm):
    vertices, faces = GENERATED[mesh]()
    origins, directions = (np.asarray(a) for a in random_rays(vertices, 300, 17))
    families = degenerate_rays(vertices, faces, 60, 3)
    origins = np.vstack([origins] + [o for o, _ in families.values()])
    directions = np.vstack([directions] + [d for _, d in families.values()])
    expected_points, expected_index = notree_answers(vertices, faces, origins, directions)
    # Batches walk the compact form of the whole tree; single rays on a lazy tree walk its nodes.
    tree = KDTree(vertices, faces, algorithm, tight=True)
    points, index = tree.getIntersectionsBatch(origins, directions)
    assert np.array_equal(points, expected_points) and np.array_equal(index, expected_index)
    assert np.array_equal(tree.countIntersectionsBatch(origins, directions),
                          np.bincount(expected_index, minlength=len(origins)))
    lazy = KDTree(vertices, faces, algorithm, tight=True)
    for i in range(0, len(origins), 9):
        assert lazy.getIntersections(origins[i].tolist(), directions[i].tolist()) == points[index == i].tolist()


@pytest.mark.parametrize("relative", ["continuous-remeshing/bunny.obj", "raytracing-YuxingZhang/dragon.obj"])
def test_tight_trees_of_real_meshes(relative):
    vertices, faces = shared_mesh(relative)
    v = np.asarray(vertices)
    origins, directions = (np.asarray(a) for a in random_rays(vertices, 400, 8))
    families = degenerate_rays(vertices, faces, 100, 8)
    origins = np.vstack([origins] + [o for o, _ in families.values()])
    directions = np.vstack([directions] + [d for _, d in families.values()])
    expected = notree_answers(v, faces, origins, directions)
    for algorithm in (PlaneSelectionAlgorithm.LOG, PlaneSelectionAlgorithm.LOGSQUARED):
        points, index = KDTree(v, np.asarray(faces), algorithm, tight=True).getIntersectionsBatch(origins, directions)
        assert np.array_equal(points, expected[0]) and np.array_equal(index, expected[1]), algorithm


def test_every_constructor_takes_the_option(tmp_path):
    vertices, faces = torus()
    node, face = tmp_path / "t.node", tmp_path / "t.face"
    node.write_text(f"{len(vertices)} 3 0 0\n" + "".join(f"{i} {x!r} {y!r} {z!r}\n" for i, (x, y, z) in enumerate(vertices)))
    face.write_text(f"{len(faces)} 0\n" + "".join(f"{i} {a} {b} {c}\n" for i, (a, b, c) in enumerate(faces)))
    trees = [KDTree(vertices, faces, tight=True), KDTree(np.asarray(vertices), np.asarray(faces), tight=True),
             KDTree((vertices, faces), PlaneSelectionAlgorithm.LOG, tight=True),
             KDTree(str(node), str(face), tight=True)]
    described = KDTree(vertices, faces)
    assert not described.tight and all(t.tight for t in trees)
    texts = {str(t.prebuildTree()) for t in trees}
    assert len(texts) == 1 and texts != {str(described.prebuildTree())}  # one tight tree, not the described one


@pytest.mark.parametrize("value", ["yes", 1, None, np.True_, 1.0])
def test_option_of_the_wrong_type_is_a_type_error(value):
    vertices, faces = torus()
    for args in ((vertices, faces), (np.asarray(vertices), np.asarray(faces))):
        with pytest.raises(TypeError):
            KDTree(*args, tight=value)


def test_option_is_keyword_only_and_read_only():
    vertices, faces = torus()
    with pytest.raises(TypeError):
        KDTree(vertices, faces, PlaneSelectionAlgorithm.LOG, True)
    tree = KDTree(vertices, faces, tight=True)
    with pytest.raises(AttributeError):
        tree.tight = False


@pytest.mark.parametrize("tight", [False, True])
def test_pickles_with_its_option(tight):
    vertices, faces = torus()
    tree = KDTree(vertices, faces, PlaneSelectionAlgorithm.LOGSQUARED, tight=tight).prebuildTree()
    clone = pickle.loads(pickle.dumps(tree))
    assert clone.tight == tight
    assert str(clone.prebuildTree()) == str(tree)


def test_trees_pickled_without_the_option_load_as_described():
    vertices, faces = torus()
    tree = KDTree(vertices, faces)
    state = tree.__getstate__()
    assert len(state) == 4 and state[3] is False
    old = KDTree.__new__(KDTree)
    old.__setstate__(state[:3])
    assert not old.tight and str(old.prebuildTree()) == str(tree.prebuildTree())
