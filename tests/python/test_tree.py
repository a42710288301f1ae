"""The KDTree class from Python: answers, text, iterators, and bad input."""

import gc
import io
import sys

import numpy as np
import pytest

import mirelcast
from mirelcast import GeometryObject, KDTree, PlaneSelectionAlgorithm

from conftest import brute_force, height_field, point_cloud, random_rays, shared_mesh, torus, triangle_soup

ALGORITHMS = list(PlaneSelectionAlgorithm)
GENERATED = {
    "torus": lambda: torus(),
    "soup": lambda: triangle_soup(300, 4),
    "height_field": lambda: height_field(20),
    "points": lambda: point_cloud(200, 8),
}


@pytest.mark.parametrize("mesh", GENERATED.keys())
def test_notree_matches_numpy_brute_force(mesh, capfd):
    vertices, faces = GENERATED[mesh]()
    tree = KDTree(vertices, faces, PlaneSelectionAlgorithm.NOTREE)
    origins, directions = random_rays(vertices, 200, 1)
    total = 0
    for origin, direction in zip(origins, directions):
        expected = [list(p) for p in brute_force(vertices, faces, origin, direction)]
        assert tree.getIntersections(origin, direction) == expected
        assert tree.countIntersections(origin, direction) == len(expected)
        total += len(expected)
    assert total > 0


@pytest.mark.parametrize("mesh", GENERATED.keys())
@pytest.mark.parametrize("algorithm", ALGORITHMS[:3], ids=lambda a: a.name)
def test_trees_match_notree_lazy_and_prebuilt(mesh, algorithm, capfd):
    vertices, faces = GENERATED[mesh]()
    reference = KDTree(vertices, faces, PlaneSelectionAlgorithm.NOTREE)
    lazy = KDTree(vertices, faces, algorithm)
    prebuilt = KDTree(vertices, faces, algorithm).prebuildTree()
    for origin, direction in zip(*random_rays(vertices, 150, 2)):
        expected = reference.getIntersections(origin, direction)
        assert lazy.getIntersections(origin, direction) == expected
        assert prebuilt.getIntersections(origin, direction) == expected


@pytest.mark.parametrize("relative", ["odedstein-meshes/bunny.obj", "continuous-remeshing/bunny.obj", "raytracing-YuxingZhang/dragon.obj"])
def test_real_meshes_every_algorithm_agrees(relative, capfd):
    vertices, faces = shared_mesh(relative)
    reference = KDTree(vertices, faces, PlaneSelectionAlgorithm.NOTREE)
    trees = [KDTree(vertices, faces, a) for a in (PlaneSelectionAlgorithm.LOG, PlaneSelectionAlgorithm.LOGSQUARED)]
    trees.append(KDTree(vertices, faces).prebuildTree())
    if len(faces) < 10000:
        trees.append(KDTree(vertices, faces, PlaneSelectionAlgorithm.QUADRATIC))
    for origin, direction in zip(*random_rays(vertices, 40, 3)):
        expected = reference.getIntersections(origin, direction)
        for tree in trees:
            assert tree.getIntersections(origin, direction) == expected


def test_closed_mesh_parity(capfd):
    vertices, faces = torus()
    tree = KDTree(vertices, faces)
    assert tree.countIntersections([-5, 0.013, 0.021], [1, 0, 0]) == 4
    assert tree.countIntersections([0, 0, 5], [0, 0, -1]) == 0
    assert tree.countIntersections([2, 0.013, 0.021], [0, 1, 0.2]) == 1
    assert tree.getIntersections([0, 0, 5], [0, 0, -1]) == []
    hits = tree.getIntersections([-5, 0.013, 0.021], [1, 0, 0])
    assert hits == sorted(hits) and len(hits) == 4


def test_constructors_and_algorithm_argument(capfd):
    vertices, faces = torus(rings=12, sides=8)
    by_default = KDTree(vertices, faces).prebuildTree()
    explicit = KDTree(vertices=vertices, faces=faces, algorithm=PlaneSelectionAlgorithm.LOG).prebuildTree()
    from_pair = KDTree((vertices, faces)).prebuildTree()
    from_pair_keyword = KDTree(polySource=[vertices, faces], algorithm=3).prebuildTree()
    assert str(by_default) == str(explicit) == str(from_pair) == str(from_pair_keyword)
    notree = KDTree(vertices, faces, 0)
    notree.countIntersections([0, 0, 5], [0, 0, -1])
    assert str(notree) == "LeafNode ID: 0, Depth: 0\n"
    with pytest.raises(TypeError):
        KDTree(vertices, faces, 4)
    tree = KDTree(vertices, faces)
    assert tree.prebuildTree() is tree


def test_text_output_and_print(capfd, monkeypatch):
    vertices, faces = torus(rings=12, sides=8)
    tree = KDTree(vertices, faces)
    assert str(tree) == "KDTree rootNode is empty!"
    target = io.StringIO()
    monkeypatch.setattr(sys, "stdout", target)
    tree.printTree()
    assert target.getvalue() == "KDTree rootNode is empty!\n"
    tree.prebuildTree()
    target.seek(0)
    target.truncate()
    tree.printTree()
    text = str(tree)
    assert target.getvalue() == text + "\n"
    lines = text.splitlines()
    assert lines[0].startswith("SplitNode ID:  0, Depth: 0, Plane: (")
    assert lines[1] == "Children; Lesser: 1; Greater: 2"
    assert sum(line.startswith("SplitNode ID:") for line in lines) == sum(1 for _ in tree.planes())


def test_repr_names_what_the_tree_is_over(capfd):
    vertices, faces = torus(rings=12, sides=8)
    assert repr(KDTree(vertices, faces)) == f"<mirelcast.KDTree over {len(faces)} faces and {len(vertices)} vertices, LOG>"
    points = KDTree([[0, 0, 0]], [[0]], PlaneSelectionAlgorithm.NOTREE, tight=True)
    assert repr(points) == "<mirelcast.KDTree over 1 face and 1 vertex, NOTREE, tight>"
    # The tree's text stays what str() and printTree give.
    assert str(points) != repr(points)


def test_plane_iterator(capfd):
    vertices, faces = torus(rings=12, sides=8)
    it = KDTree(vertices, faces, PlaneSelectionAlgorithm.NOTREE).planes()
    assert iter(it) is it
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    tree = KDTree(vertices, faces)
    pairs = list(tree.planes())
    assert pairs and all(isinstance(p, mirelcast.Plane) and isinstance(b, mirelcast.Box) for p, b in pairs)
    assert type(tree.planes()).__name__ == "plane_iterator"
    assert type(tree.planes()).__module__ == "mirelcast"
    root_plane, root_box = pairs[0]
    assert root_box.minPoint == np.min(vertices, axis=0).tolist()
    assert "None" not in str(tree)  # the walk built the whole tree


def test_geometry_iterator_yields_copies_in_face_order(capfd):
    vertices, faces = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [5, 5, 5]], [[0, 1, 2], [3], [2, 1, 0]]
    objects = list(KDTree(vertices, faces).geometry())
    assert [o.vertex_indices() for o in objects] == faces
    assert objects[2].vertices() == [[0, 1, 0], [1, 0, 0], [0, 0, 0]]
    assert objects[1].vertices() == [[5, 5, 5]]
    assert type(objects[0]) is GeometryObject
    with pytest.raises(TypeError):
        GeometryObject()


@pytest.mark.parametrize("method", ["geometry", "planes"])
def test_iterators_keep_their_tree_alive(method, capfd):
    vertices, faces = torus(rings=12, sides=8)
    it = getattr(KDTree(vertices, faces), method)()
    gc.collect()
    items = list(it)
    assert len(items) > 0
    if method == "geometry":
        assert [o.vertex_indices() for o in items] == faces


def test_geometry_objects_outlive_their_tree(capfd):
    vertices, faces = torus(rings=12, sides=8)
    first = next(KDTree(vertices, faces).geometry())
    gc.collect()
    assert first.vertices() == [vertices[i] for i in faces[0]]


def test_info_lines_of_a_query(capfd):
    vertices, faces = torus()
    tree = KDTree(vertices, faces)
    capfd.readouterr()
    tree.countIntersections([-5, 0.013, 0.021], [1, 0, 0])
    out = capfd.readouterr().out.splitlines()
    assert [line.split("] ", 3)[3] for line in out] == [
        "KDTree: getIntersections finished",
        "KDTree: Intersections counted: 4",
    ]
    assert all("[KDTREE_LOGGER] [info]" in line for line in out)


BAD_CONSTRUCTION = [
    ("negative index", [[0, 1, -1]], TypeError, None),
    ("index out of range", [[0, 1, 2], [0, 1, 3]], ValueError, "KDTree: face 1 has vertex index 3, but there are only 3 vertices"),
    ("face not a list", [5], TypeError, None),
    ("faces as str", "abc", TypeError, None),
]


@pytest.mark.parametrize("faces, error, message", [c[1:] for c in BAD_CONSTRUCTION], ids=[c[0] for c in BAD_CONSTRUCTION])
def test_bad_construction(faces, error, message, capfd):
    with pytest.raises(error) as raised:
        KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], faces)
    if message:
        assert str(raised.value) == message


def test_tree_whose_constructor_failed_refuses_every_call(capfd):
    tree = KDTree.__new__(KDTree)
    with pytest.raises(ValueError):
        tree.__init__([[0, 0, 0]], [[1]])
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        tree.countIntersections([0, 0, 0], [1, 0, 0])


def test_face_of_two_indices_fails_at_query_time(capfd):
    tree = KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2], [0, 1]], PlaneSelectionAlgorithm.NOTREE)
    capfd.readouterr()
    for _ in range(2):
        with pytest.raises(RuntimeError, match=r"^Error: rayIntersectsObject called with neither a triangle nor a point\.$"):
            tree.countIntersections([0.25, 0.25, 1], [0, 0, -1])
    out = capfd.readouterr().out
    assert "[error] LeafNode: rayIntersectsObject called with invalid object (neither triangle nor point)" in out
    assert "Intersections counted" not in out


def test_degenerate_rays_are_answered(capfd):
    vertices, faces = torus()
    tree = KDTree(vertices, faces)
    assert tree.countIntersections([0, 0, 0], [0, 0, 0]) == 0
    assert tree.countIntersections([float("nan"), 0, 0], [1, 0, 0]) == 0
    assert tree.countIntersections([-5, 0.013, 0.021], [float("inf"), 0, 0]) >= 0
    assert tree.countIntersections([-5, 0.013, 0.021], [1, 0, 0]) == 4  # still usable


def test_points_from_numpy_rows_of_any_layout_are_the_lists_points(capfd):
    # float64 rows are read in place, whatever their stride; other dtypes as any sequence.
    vertices, faces = torus()
    tree = KDTree(vertices, faces, tight=True)
    origins, directions = random_rays(vertices, 100, 6)
    table = np.asarray([o + d for o, d in zip(origins, directions)])  # each row: origin, then direction
    fortran = np.asfortranarray(table)
    hits = 0
    for i, (o, d) in enumerate(zip(origins, directions)):
        expected = tree.getIntersections(o, d)
        hits += len(expected)
        for origin, direction in [(table[i, :3], table[i, 3:]), (fortran[i, :3], fortran[i, 3:]),
                                  (table[i, 2::-1][::-1], np.asarray(d)), (tuple(o), table[i, 3:].copy())]:
            assert tree.getIntersections(origin, direction) == expected, i
            assert tree.countIntersections(origin, direction) == len(expected), i
            assert tree.countCrossings(origin, direction) == tree.countCrossings(o, d), i
    assert hits > 20
    # Integer and single-precision rows, as sequences.
    for dtype in (np.int64, np.float32):
        assert tree.getIntersections(np.array([-5, 0, 0], dtype), np.array([1, 0, 0], dtype)) == \
            tree.getIntersections([-5, 0, 0], [1, 0, 0])
    for bad in (np.zeros(4), np.zeros((1, 3)), np.array(["1", "2", "3"])):
        with pytest.raises(TypeError):
            tree.countIntersections(bad, [0, 0, 1])
