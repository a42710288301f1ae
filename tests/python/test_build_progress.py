"""prebuildTree(progress=True): a bar that reaches 100% with the tree, and is closed whatever happens."""

import sys
import types

import pytest

from mirelcast import KDTree

from conftest import torus

pytestmark = pytest.mark.usefixtures("quiet")


class FakeBar:
    """Stands in for tqdm.tqdm and records what the build shows."""

    made = []

    def __init__(self, total, desc, unit, leave, fail_after=None):
        self.total, self.desc, self.n = total, desc, 0
        self.shown, self.closed = [], 0
        self.fail_after = fail_after
        FakeBar.made.append(self)

    def refresh(self):
        self.shown.append(self.n)
        if self.fail_after is not None and len(self.shown) > self.fail_after:
            raise RuntimeError("the display broke")

    def close(self):
        self.closed += 1


def fake_tqdm(monkeypatch, **options):
    FakeBar.made = []
    module = types.ModuleType("tqdm")
    module.tqdm = lambda **kwargs: FakeBar(**kwargs, **options)
    monkeypatch.setitem(sys.modules, "tqdm", module)


def big_torus():
    return torus(rings=160, sides=80)


def test_the_bar_reaches_100_exactly_with_the_tree(monkeypatch):
    fake_tqdm(monkeypatch)
    vertices, faces = big_torus()
    tree = KDTree(vertices, faces, tight=True)
    assert tree.prebuildTree(progress=True) is tree
    [bar] = FakeBar.made
    assert bar.total == 100 and bar.closed == 1
    assert bar.shown[-1] == 100 and bar.shown == sorted(bar.shown)
    reference = KDTree(vertices, faces, tight=True).prebuildTree()
    assert str(tree) == str(reference)


def test_without_tqdm_a_line_on_standard_error(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm fails
    vertices, faces = big_torus()
    KDTree(vertices, faces).prebuildTree(progress=True)
    err = capsys.readouterr().err
    assert err.startswith("\rprebuildTree: ") and err.endswith("prebuildTree: 100%\n")


def test_a_broken_display_is_closed_and_reported_after_a_complete_build(monkeypatch):
    fake_tqdm(monkeypatch, fail_after=0)
    vertices, faces = big_torus()
    tree = KDTree(vertices, faces)
    with pytest.raises(RuntimeError, match="the display broke"):
        tree.prebuildTree(progress=True)
    assert FakeBar.made[0].closed == 1
    assert str(tree) == str(KDTree(vertices, faces).prebuildTree())


def test_progress_is_off_by_default_and_shows_nothing(monkeypatch, capsys):
    fake_tqdm(monkeypatch)
    vertices, faces = torus()
    KDTree(vertices, faces).prebuildTree()
    KDTree(vertices, faces).prebuildTree(progress=False)
    assert FakeBar.made == [] and capsys.readouterr().err == ""


@pytest.mark.parametrize("value", [1, "yes", None, 1.0])
def test_progress_must_be_a_bool(value):
    vertices, faces = torus()
    with pytest.raises(TypeError):
        KDTree(vertices, faces).prebuildTree(progress=value)
