"""The geometry classes from Python: conversions, behaviour and errors."""

import enum
import io
import math
import subprocess
import sys

import pytest

import mirelcast
from mirelcast import Box, Direction, Plane


def make_box(lo, hi):
    box = Box()
    box.minPoint = lo
    box.maxPoint = hi
    return box


def make_plane(coordinate, orientation):
    plane = Plane()
    plane.axisCoordinate = coordinate
    plane.orientation = orientation
    return plane


# How values cross the boundary: (what is done, accepted?, what is read back).
CONVERSIONS = [
    ("float from int", lambda p: setattr(p, "axisCoordinate", 2), True, lambda p: p.axisCoordinate == 2.0 and type(p.axisCoordinate) is float),
    ("float from float", lambda p: setattr(p, "axisCoordinate", 2.5), True, lambda p: p.axisCoordinate == 2.5),
    ("float from str", lambda p: setattr(p, "axisCoordinate", "2"), False, None),
    ("direction from int", lambda p: setattr(p, "orientation", 1), True, lambda p: p.orientation is Direction.Y),
    ("direction from unknown int", lambda p: setattr(p, "orientation", 7), False, None),
    ("direction from member", lambda p: setattr(p, "orientation", Direction.Z), True, lambda p: p.orientation is Direction.Z),
    ("bool False", lambda p: p.normal(False), True, None),
    ("bool by keyword", lambda p: p.normal(returnFlipped=True), True, None),
    ("bool from int", lambda p: p.normal(1), False, None),
    ("point from tuple", lambda p: p.rayPlaneIntersection((1, 2, 3), (1, 1, 1)), True, None),
    ("point from list", lambda p: p.rayPlaneIntersection([1.0, 2.0, 3.0], [1, 1, 1]), True, None),
    ("point of two", lambda p: p.rayPlaneIntersection([1, 2], [1, 1, 1]), False, None),
    ("point of four", lambda p: p.rayPlaneIntersection([1, 2, 3, 4], [1, 1, 1]), False, None),
    ("point from str", lambda p: p.rayPlaneIntersection("abc", [1, 1, 1]), False, None),
    ("points from tuple of tuples", lambda p: Box().clipToVoxel(((0, 0, 0),)), True, None),
    ("points from str", lambda p: Box().clipToVoxel("abc"), False, None),
]


@pytest.mark.parametrize("action, accepted, check", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_conversions(action, accepted, check):
    plane = Plane()
    if accepted:
        action(plane)
        if check is not None:
            assert check(plane)
    else:
        before = (plane.axisCoordinate, plane.orientation)
        with pytest.raises(TypeError, match="incompatible function arguments"):
            action(plane)
        assert (plane.axisCoordinate, plane.orientation) == before


def test_direction_is_a_plain_enum():
    assert issubclass(Direction, enum.Enum) and not issubclass(Direction, enum.IntEnum)
    assert list(Direction) == [Direction.X, Direction.Y, Direction.Z]
    assert [d.value for d in Direction] == [0, 1, 2]
    assert Direction(1) is Direction.Y
    assert Direction.X != 0
    assert Direction.__doc__ is None
    assert not hasattr(mirelcast, "X")


def test_import_registers_exactly_its_names():
    # In a fresh interpreter: the iterator types join the module only once first used.
    code = "import mirelcast; print(' '.join(sorted(n for n in dir(mirelcast) if not n.startswith('_'))))"
    names = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert names == ["Box", "Direction", "GeometryObject", "KDTree", "Plane", "PlaneSelectionAlgorithm",
                     "getLogLevel", "getThreadCount", "setLogLevel", "setThreadCount"]


def test_plane_defaults_normals_and_origin():
    plane = Plane()
    assert (plane.axisCoordinate, plane.orientation) == (0.0, Direction.X)
    assert plane.normal() == plane.normal(False) == plane.normal(returnFlipped=False) == [1.0, 0.0, 0.0]
    flipped = make_plane(0, Direction.Y).normal(True)
    assert flipped == [0.0, -1.0, 0.0]
    assert math.copysign(1, flipped[0]) == 1 and math.copysign(1, flipped[2]) == 1
    assert make_plane(3, Direction.Z).originPoint() == [0.0, 0.0, 3.0]


@pytest.mark.parametrize(
    "coordinate, orientation, origin, inverse, expected",
    [
        (1.0, Direction.X, [0, 5, 5], [0.5, math.inf, math.inf], 0.5),
        (5.0, Direction.Y, [0, 5, 5], [0.5, math.inf, math.inf], 0.0),
        (6.0, Direction.Y, [0, 5, 5], [0.5, math.inf, math.inf], math.inf),
        (6.0, Direction.Y, [0, 5, 5], [0.5, -math.inf, math.inf], -math.inf),
        (-1.0, Direction.X, [0, 5, 5], [0.5, math.inf, math.inf], -0.5),
        (1.0, Direction.X, [math.nan, 5, 5], [0.5, 1, 1], 0.0),
    ],
)
def test_ray_plane_intersection(coordinate, orientation, origin, inverse, expected):
    assert make_plane(coordinate, orientation).rayPlaneIntersection(origin, inverse) == expected


def test_plane_equality():
    assert Plane() == Plane()
    assert make_plane(1.0, Direction.X) == make_plane(1.0 + 5e-16, Direction.X)
    assert make_plane(0.0, Direction.X) != make_plane(1e-15, Direction.X)
    assert make_plane(1.0, Direction.X) != make_plane(1.0, Direction.Y)
    nan_plane = make_plane(math.nan, Direction.X)
    assert not nan_plane == nan_plane
    with pytest.raises(TypeError):
        Plane() == 0  # noqa: B015


def test_box_values_are_copies():
    box = Box()
    assert box.minPoint == [0.0, 0.0, 0.0] and box.maxPoint == [0.0, 0.0, 0.0]
    corner = box.minPoint
    corner[0] = 9
    assert box.minPoint == [0.0, 0.0, 0.0]
    assert box.minPoint is not box.minPoint
    box.maxPoint = (2, 2, 2)
    lesser, greater = box.splitBox(make_plane(0.5, Direction.Y))
    assert (lesser.minPoint, lesser.maxPoint) == ([0, 0, 0], [2, 0.5, 2])
    assert (greater.minPoint, greater.maxPoint) == ([0, 0.5, 0], [2, 2, 2])
    lesser.maxPoint = [7, 7, 7]
    assert greater.minPoint == [0, 0.5, 0] and box.maxPoint == [2, 2, 2]
    with pytest.raises(TypeError):
        box.minPoint = [1, 2]
    assert box.minPoint == [0.0, 0.0, 0.0]


def test_box_slab_test_and_area():
    box = make_box([0, 0, 0], [1, 1, 1])
    assert box.rayBoxIntersection([-1, 0.5, 0.5], [1, math.inf, math.inf]) == (1.0, 2.0)
    assert box.rayBoxIntersection([-1, 2, 0.5], [1, math.inf, math.inf]) == (1.0, -math.inf)
    assert make_box([0, 0, 0], [1, 2, 3]).surfaceArea() == 22.0
    assert make_box([1, 2, 3], [0, 0, 0]).surfaceArea() == 22.0


def test_clip_to_voxel():
    box = make_box([0, 0, 0], [1, 1, 1])
    triangle = [[0.5, 0.5, 0.5], [1.5, 0.5, 0.5], [0.5, 0.9, 0.5]]
    clipped = box.clipToVoxel(triangle)
    assert clipped == [[1, 0.7, 0.5], [0.5, 0.9, 0.5], [0.5, 0.5, 0.5], [1, 0.5, 0.5]]
    assert box.clipToVoxel([]) == []
    assert box.clipToVoxel([[0.2, 0.3, 0.4]]) == [[0.2, 0.3, 0.4]]
    with pytest.raises(RuntimeError, match=r"^Algorithmic Error! Single Point outside the voxel passed to Box::clipToVoxel$"):
        Box().clipToVoxel([[5, 5, 5]])


def test_docstrings_and_signatures():
    assert Plane.normal.__doc__ == "normal(self, returnFlipped: bool = False) -> list[float]\n\nReturns the normal vector for this plane."
    assert Box.rayBoxIntersection.__doc__.startswith(
        "rayBoxIntersection(self, origin: collections.abc.Sequence[float], inverseRay: collections.abc.Sequence[float]) -> tuple[float, float]")
    assert Plane.__doc__ is None and Box.__doc__ is None
