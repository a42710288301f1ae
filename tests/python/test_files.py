"""Trees from TetGen node and face files."""

import pathlib

import pytest

from mirelcast import KDTree, PlaneSelectionAlgorithm

from conftest import SHARED_MESHES, random_rays

GENERATED = SHARED_MESHES.parent / "tetgen" / "generated"
A = ("The mesh was not read because of an error in Tetgen! This could indicate several issues, e. g. issues with the "
     "node assignment like they appear if either no nodes were read in at all or if no assignment was possible.")
B = (" A second possible issue could be a wrong file order, e.g. the .face file was read before the .node file. In this "
     "case just reverse the parameters in the input file list.")
NODE = "4 3 0 0\n0 0 0 0\n1 1 0 0\n2 0 1 0\n3 0 0 1\n"
FACE = "4 0\n0 0 1 2\n1 0 1 3\n2 0 2 3\n3 1 2 3\n"


def read_node_face(node, face):
    """The lists of a node/face pair, read independently of the library."""
    def rows(path):
        lines = [line.split("#")[0].split() for line in pathlib.Path(path).read_text().splitlines()]
        return [r for r in lines if r]
    nodes = rows(node)
    count = int(nodes[0][0])
    first = int(nodes[1][0])
    vertices = [[float(x) for x in r[1:4]] for r in nodes[1:1 + count]]
    faces_rows = rows(face)
    faces = [[int(x) - first for x in r[1:4]] for r in faces_rows[1:1 + int(faces_rows[0][0])]]
    return vertices, faces


@pytest.mark.parametrize("name", ["sphere", "stanfordbunny", "HalfDonut", "fandisk"])
def test_tree_from_files_answers_as_tree_from_lists(name, capfd):
    node, face = GENERATED / f"{name}.1.node", GENERATED / f"{name}.1.face"
    if not node.exists():
        pytest.skip("shared data not found")
    vertices, faces = read_node_face(node, face)
    from_files = KDTree(str(node), str(face))
    from_lists = KDTree(vertices, faces)
    for origin, direction in zip(*random_rays(vertices, 100, 6)):
        assert from_files.getIntersections(origin, direction) == from_lists.getIntersections(origin, direction)
    assert [o.vertex_indices() for o in from_files.geometry()] == faces


def test_keywords_and_algorithm(tmp_path, capfd):
    (tmp_path / "m.node").write_text(NODE)
    (tmp_path / "m.face").write_text(FACE)
    tree = KDTree(nodeFilePath=str(tmp_path / "m.node"), faceFilePath=str(tmp_path / "m.face"),
                  algorithm=PlaneSelectionAlgorithm.NOTREE)
    assert tree.countIntersections([0.1, 0.1, 0.1], [1, 0.3, 0.2]) == 1
    out = capfd.readouterr().out.splitlines()
    messages = [line.split("] ", 3)[3] for line in out]
    assert messages[:2] == ["KDTree: Constructing from vertices and faces", "KDTree: Data fetched from node and face file paths"]
    assert not any("Opening" in line for line in out)


FAILURES = [
    ("missing", ["nothing.node", "m.face"], RuntimeError, "TetgenAdapter::getPolyhedralSource(): File {dir}/nothing.node does not exist"),
    ("no reader", ["m.node", "m.xyz"], IndexError, "invalid map<K, T> key"),
    ("upper case", ["m.NODE", "m.face"], IndexError, "invalid map<K, T> key"),
    ("wrong order", ["m.face", "m.node"], RuntimeError, A + B),
    ("node twice", ["m.node", "m.node"], RuntimeError, "The Polyhedron already has well defined nodes! The information of {dir}/m.node is redundant!"),
    ("truncated node", ["short.node", "m.face"], RuntimeError, A),
    ("truncated face", ["m.node", "short.face"], RuntimeError, A + B),
    ("directory", ["folder.node", "m.face"], RuntimeError, A),
]


@pytest.mark.parametrize("files, error, message", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failures(files, error, message, tmp_path, capfd):
    (tmp_path / "m.node").write_text(NODE)
    (tmp_path / "m.NODE").write_text(NODE)
    (tmp_path / "m.face").write_text(FACE)
    (tmp_path / "m.xyz").write_text("")
    (tmp_path / "short.node").write_text("4 3 0 0\n0 0 0 0\n")
    (tmp_path / "short.face").write_text("4 0\n0 0 1 2\n")
    (tmp_path / "folder.node").mkdir()
    with pytest.raises(error) as raised:
        KDTree(*[str(tmp_path / f) for f in files])
    assert str(raised.value) == message.format(dir=tmp_path)
    assert "Data fetched" not in capfd.readouterr().out


def test_paths_must_be_str(capfd):
    with pytest.raises(TypeError):
        KDTree(b"a.node", b"a.face")
