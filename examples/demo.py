"""A tour of mirelcast: a camera's rays cast in one batch, then the geometry building blocks
and a k-d tree over a torus queried ray by ray."""

import math
import pathlib
import time

import numpy as np

import mirelcast
from mirelcast import Box, Direction, KDTree, Plane, PlaneSelectionAlgorithm


def torus(major: float = 2.0, minor: float = 0.6, rings: int = 48, sides: int = 24) -> tuple[list[list[float]], list[list[int]]]:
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


def batch_tour(output: pathlib.Path) -> None:
    print("== A camera's rays in one batch")
    vertices, faces = torus(rings=192, sides=96)
    # numpy arrays go straight in; a tight tree is the one for many rays
    tree = KDTree(np.asarray(vertices), np.asarray(faces), tight=True)
    mirelcast.setLogLevel("warning")  # one query writes two info lines; a batch writes one

    # A pinhole camera above the torus, looking at its centre.
    width, height = 640, 480
    origins, directions = KDTree.createRaysPinhole(60.0, center=[0, 0, 0], eye=[0, -6, 4], up=[0, 0, 1],
                                                   width=width, height=height)

    start = time.perf_counter()
    points, ray_index = tree.getIntersectionsBatch(origins, directions)
    seconds = time.perf_counter() - start
    rays = width * height
    print(f"{rays} rays, {len(points)} hits in {seconds:.3f} s: {rays / seconds:,.0f} rays per second")

    # The first hit of every ray, with its face and normal: t is the depth, since every ray has
    # length 1 along the line of sight.
    start = time.perf_counter()
    first = tree.firstHits(origins, directions)
    seconds = time.perf_counter() - start
    hit = first["face"] >= 0
    print(f"first hits of {rays} rays in {seconds:.3f} s: {rays / seconds:,.0f} rays per second, "
          f"{hit.sum()} on the torus")
    # Nearer is brighter.
    depth = first["t"]
    near, far = depth[hit].min(), depth[hit].max()
    # A lamp above the torus: faces turned to it are brighter, and a ray from each hit point
    # towards it (unit length, so each has its own tMax, the lamp's distance, and a tMin that
    # passes its own surface by) tells whether the point is in shadow.
    lamp = np.array([1.5, -2.5, 3.0])
    towards = lamp - first["point"][hit]
    distance = np.linalg.norm(towards, axis=1)
    unit = towards / distance[:, None]
    facing = np.abs(np.sum(first["normal"][hit] * unit, axis=1))
    start = time.perf_counter()
    shadowed = tree.anyHits(first["point"][hit], unit, tMin=1e-9, tMax=distance)
    seconds = time.perf_counter() - start
    print(f"{hit.sum()} shadow rays in {seconds:.3f} s, {shadowed.sum()} points in shadow")
    shade = np.zeros(rays, dtype=np.uint8)
    brightness = 40 + 215 * facing * (1 - 0.5 * (depth[hit] - near) / (far - near))
    shade[hit] = np.where(shadowed, 0.35 * brightness, brightness).astype(np.uint8)
    from PIL import Image

    output.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray(shade.reshape(height, width), mode="L").save(output)
    print(f"shaded depth image written to {output}")

    # Distances to the surface, negative inside.
    probes = np.array([[2.0, 0.0, 0.0], [2.0, 0.0, 1.0], [0.0, 0.0, 0.0]])
    print("signed distances of the tube's centre, a point above it, the hole's centre:",
          np.round(tree.signedDistances(probes), 4).tolist())

    # Inside or outside: the tube's volume is 2 pi^2 R r^2 for R = 2, r = 0.6.
    samples = np.random.default_rng(1).uniform([-2.7, -2.7, -0.7], [2.7, 2.7, 0.7], (200_000, 3))
    inside = tree.contains(samples)
    volume = inside.mean() * (5.4 * 5.4 * 1.4)
    print(f"volume from 200,000 inside tests: {volume:.3f} (a smooth torus: {2 * math.pi ** 2 * 2 * 0.36:.3f})")
    mirelcast.setLogLevel("info")


def geometry_tour() -> None:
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
    rays: list[tuple[list[float], list[float]]] = [
        ([0.25, 0.25, 1], [0, 0, -1]),
        ([0.25, 0.25, -1], [0, 0, -1]),
        ([0.5, 0, 1], [0, 0, -1]),
    ]
    for origin, direction in rays:
        print(f"ray {origin} -> {direction}: hits {tree.getIntersections(origin, direction)}")


def tree_tour() -> None:
    print("== A k-d tree over a torus")
    vertices, faces = torus()
    tree = KDTree(vertices, faces, PlaneSelectionAlgorithm.LOG)
    print("before any query:", tree)
    # The rays avoid the mesh's vertex rings: a ray through an edge or a vertex hits each
    # triangle sharing it, and their hit points need not be bit-for-bit equal.
    rays: list[tuple[list[float], list[float]]] = [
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
    batch_tour(pathlib.Path("build") / "demo" / "torus_depth.png")
    geometry_tour()
    tree_tour()
