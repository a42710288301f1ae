"""A tour of mirelcast: geometry building blocks, then a k-d tree over a torus."""

import math

import mirelcast
from mirelcast import Box, Direction, KDTree, Plane, PlaneSelectionAlgorithm


def torus(major=2.0, minor=0.6, rings=48, sides=24):
    """A closed torus around the z axis as (vertices, triangle faces)."""
    vertices = []
    for i in range(rings):
        u = 2 * math.pi * i / rings
        for j in range(sides):
            v = 2 * math.pi * j / sides
            r = major + minor * math.cos(v)
            vertices.append([r * math.cos(u), r * math.sin(u), minor * math.sin(v)])
    faces = []
    for i in range(rings):
        for j in range(sides):
            a = i * sides + j
            b = ((i + 1) % rings) * sides + j
            c = ((i + 1) % rings) * sides + (j + 1) % sides
            d = i * sides + (j + 1) % sides
            faces += [[a, b, c], [a, c, d]]
    return vertices, faces


def geometry_tour():
    print("== Planes and boxes")
    plane = Plane()
    plane.axisCoordinate = 1.0
    plane.orientation = Direction.X
    print("plane x = 1: normal", plane.normal(), "flipped", plane.normal(returnFlipped=True))
    # Origin (0, 5, 5), direction (2, 0, 0): the reciprocal direction is (0.5, inf, inf).
    print("ray from (0, 5, 5) along +x meets it at t =", plane.rayPlaneIntersection([0, 5, 5], [0.5, math.inf, math.inf]))

    box = Box()
    box.minPoint = [0, 0, 0]
    box.maxPoint = [1, 1, 1]
    print("unit box: surface area", box.surfaceArea())
    print("slab test of the ray from (-1, 0.5, 0.5) along +x:", box.rayBoxIntersection([-1, 0.5, 0.5], [1, math.inf, math.inf]))
    half = Plane()
    half.axisCoordinate = 0.5
    lower, upper = box.splitBox(half)
    print("split at x = 0.5 gives", lower.minPoint, lower.maxPoint, "and", upper.minPoint, upper.maxPoint)
    triangle = [[0.5, 0.5, 0.5], [1.5, 0.5, 0.5], [0.5, 0.9, 0.5]]
    print("triangle clipped to the box:", box.clipToVoxel(triangle))

    print("== Ray tests on one triangle")
    tree = KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
    for origin, direction in [([0.25, 0.25, 1], [0, 0, -1]), ([0.25, 0.25, -1], [0, 0, -1]), ([0.5, 0, 1], [0, 0, -1])]:
        print(f"ray {origin} -> {direction}: hits {tree.getIntersections(origin, direction)}")


def tree_tour():
    print("== A k-d tree over a torus")
    vertices, faces = torus()
    tree = KDTree(vertices, faces, PlaneSelectionAlgorithm.LOG)
    print("before any query:", tree)
    # The rays avoid the mesh's vertex rings: a ray through an edge or a vertex hits each
    # triangle sharing it, and their hit points need not be bit-for-bit equal.
    rays = [
        ([-5, 0.013, 0.021], [1, 0, 0]),  # through both sides of the ring: 4 crossings
        ([0, 0, 5], [0, 0, -1]),  # down the hole: no crossing
        ([2.01, 0.013, 5], [0, 0, -1]),  # down through the tube: 2 crossings
        ([2, 0.013, 0.021], [0, 1, 0.2]),  # from inside the tube: 1 crossing (odd: inside)
    ]
    for origin, direction in rays:
        count = tree.countIntersections(origin, direction)
        points = tree.getIntersections(origin, direction)
        print(f"ray {origin} -> {direction}: {count} hits", [[round(c, 4) for c in p] for p in points])
    splits = sum(1 for _ in tree.planes())
    print(f"split planes in the whole tree: {splits}")
    text = str(tree).splitlines()
    print(f"the built tree prints as {len(text)} lines; its first ones:")
    print("\n".join(text[:6]))


if __name__ == "__main__":
    print("mirelcast at", mirelcast.__file__)
    geometry_tour()
    tree_tour()
