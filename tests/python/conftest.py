"""Meshes, rays and an independent brute-force reference for the Python tests."""

import gzip
import math
import pathlib

import numpy as np
import pytest

import mirelcast

SHARED_MESHES = pathlib.Path(__file__).resolve().parents[3] / "shared" / "data" / "meshes"


@pytest.fixture
def quiet():
    """The library's info lines off for the test; warnings and errors still written."""
    mirelcast.setLogLevel("warning")
    yield
    mirelcast.setLogLevel("info")


def load_obj(path):
    """Vertices and triangulated faces of a Wavefront OBJ file (polygons as fans)."""
    opener = gzip.open if str(path).endswith(".gz") else open
    vertices, faces = [], []
    with opener(path, "rt") as lines:
        for line in lines:
            fields = line.split()
            if not fields:
                continue
            if fields[0] == "v":
                vertices.append([float(x) for x in fields[1:4]])
            elif fields[0] == "f":
                corners = [int(c.split("/")[0]) - 1 for c in fields[1:]]
                faces += [[corners[0], corners[k], corners[k + 1]] for k in range(1, len(corners) - 1)]
    return vertices, faces


def shared_mesh(relative):
    path = SHARED_MESHES / relative
    if not path.exists():
        pytest.skip(f"shared mesh not found: {path}")
    return load_obj(path)


def torus(major=2.0, minor=0.6, rings=32, sides=16):
    vertices = []
    for i in range(rings):
        for j in range(sides):
            u, v = 2 * math.pi * i / rings, 2 * math.pi * j / sides
            r = major + minor * math.cos(v)
            vertices.append([r * math.cos(u), r * math.sin(u), minor * math.sin(v)])
    faces = []
    for i in range(rings):
        for j in range(sides):
            at = lambda a, b: (a % rings) * sides + b % sides  # noqa: E731
            faces += [[at(i, j), at(i + 1, j), at(i + 1, j + 1)], [at(i, j), at(i + 1, j + 1), at(i, j + 1)]]
    return vertices, faces


def triangle_soup(count, seed):
    """Random, crossing and overlapping triangles; every fifth one lies in a plane x = const."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-1, 1, (count, 3))
    corners = centres[:, None, :] + rng.uniform(-0.3, 0.3, (count, 3, 3))
    corners[::5, :, 0] = np.round(centres[::5, None, 0] * 4) / 4
    vertices = corners.reshape(-1, 3).tolist()
    return vertices, [[3 * i, 3 * i + 1, 3 * i + 2] for i in range(count)]


def height_field(n):
    """A grid surface with many shared edges and whole rows of coplanar vertices."""
    vertices = []
    for i in range(n + 1):
        for j in range(n + 1):
            x, y = i / n, j / n
            vertices.append([x, y, 0.0 if i % 4 == 0 else 0.2 * math.sin(6 * x) * math.cos(5 * y)])
    at = lambda i, j: i * (n + 1) + j  # noqa: E731
    faces = []
    for i in range(n):
        for j in range(n):
            faces += [[at(i, j), at(i + 1, j), at(i + 1, j + 1)], [at(i, j), at(i + 1, j + 1), at(i, j + 1)]]
    return vertices, faces


def point_cloud(count, seed):
    rng = np.random.default_rng(seed)
    return rng.uniform(-1, 1, (count, 3)).tolist(), [[i] for i in range(count)]


def random_rays(vertices, count, seed):
    """Origins around and inside the mesh's box; random directions, every fourth axis-parallel."""
    rng = np.random.default_rng(seed)
    points = np.asarray(vertices, dtype=float).reshape(-1, 3)
    lo, hi = points.min(axis=0), points.max(axis=0)
    pad = 0.2 * (hi - lo) + 1e-3
    origins = rng.uniform(lo - pad, hi + pad, (count, 3))
    directions = rng.normal(size=(count, 3))
    for k in range(0, count, 4):
        directions[k] = 0.0
        directions[k, (k // 4) % 3] = -1.0 if (k // 12) % 2 else 1.0
    return origins.tolist(), directions.tolist()


def lat_long_sphere(stacks=12, slices=20):
    """A unit sphere of latitude rings between two poles, each pole shared by a fan of triangles."""
    vertices = [[0.0, 0.0, 1.0]]
    for i in range(1, stacks):
        theta = math.pi * i / stacks
        for j in range(slices):
            phi = 2 * math.pi * j / slices
            vertices.append([math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)])
    vertices.append([0.0, 0.0, -1.0])
    ring = lambda i, j: 1 + (i - 1) * slices + j % slices  # noqa: E731
    south = len(vertices) - 1
    faces = []
    for j in range(slices):
        faces.append([0, ring(1, j), ring(1, j + 1)])
        for i in range(1, stacks - 1):
            faces += [[ring(i, j), ring(i + 1, j), ring(i + 1, j + 1)], [ring(i, j), ring(i + 1, j + 1), ring(i, j + 1)]]
        faces.append([ring(stacks - 1, j), south, ring(stacks - 1, j + 1)])
    return vertices, faces


def degenerate_rays(vertices, faces, count, seed):
    """Rays that meet the mesh exactly at vertices and edges, or run in the planes of its box's faces.

    Returns {family: (origins, directions)} of (N, 3) arrays: axis-parallel rays through vertices
    (from beyond the box and from inside it), rays aimed from outside at vertices and at edge
    midpoints, rays from the box's centre through vertices, and rays lying in the box's face planes."""
    rng = np.random.default_rng(seed)
    v = np.asarray(vertices, dtype=float).reshape(-1, 3)
    f = np.asarray([face for face in faces if len(face) == 3], dtype=np.int64).reshape(-1, 3)
    lo, hi = v.min(axis=0), v.max(axis=0)
    centre, size = (lo + hi) / 2, float((hi - lo).max())
    chosen = v[rng.choice(len(v), min(count, len(v)), replace=False)]

    def outside(n):
        g = rng.normal(size=(n, 3))
        return centre + 2 * size * g / np.linalg.norm(g, axis=1)[:, None]

    axis = rng.integers(3, size=len(chosen))
    sign = rng.choice([-1.0, 1.0], size=len(chosen))
    back = np.where(rng.random(len(chosen)) < 0.5, 2.0, 0.5) * size
    along = np.zeros_like(chosen)
    along[np.arange(len(chosen)), axis] = sign
    families = {"axis_parallel_through_vertices": (chosen - back[:, None] * along, along)}
    o = outside(len(chosen))
    families["outside_at_vertices"] = (o, chosen - o)
    if len(f):
        edges = f[rng.integers(len(f), size=count)]
        k = rng.integers(1, 3, size=count)
        mid = (v[edges[:, 0]] + v[edges[np.arange(count), k]]) / 2
        o = outside(count)
        families["outside_at_edge_midpoints"] = (o, mid - o)
    o = np.tile(centre, (len(chosen), 1))
    families["centre_through_vertices"] = (o, chosen - o)
    face_axis = np.arange(count) % 3
    inside = rng.random(count) < 0.5
    o = np.where(inside[:, None], lo + rng.random((count, 3)) * (hi - lo), centre + (rng.random((count, 3)) - 0.5) * 3 * size)
    o[np.arange(count), face_axis] = np.where(rng.random(count) < 0.5, lo[face_axis], hi[face_axis])
    d = rng.normal(size=(count, 3))
    d[np.arange(count), face_axis] = 0.0
    families["in_box_face_planes"] = (o, d)
    return families


def moller_trumbore(v, tri, o, d):
    """The triangle test on every triangle at once, in the library's order of operations.

    Returns (hit, t, u, w, points): which triangles the ray hits (either side, t > 1e-14, a
    number for a point) and, for every triangle, its t, barycentric (u, w) and t * d + o."""
    v0, v1, v2 = v[tri[:, 0]], v[tri[:, 1]], v[tri[:, 2]]

    def cross(a, b):
        return np.stack([a[..., 1] * b[..., 2] - a[..., 2] * b[..., 1],
                         a[..., 2] * b[..., 0] - a[..., 0] * b[..., 2],
                         a[..., 0] * b[..., 1] - a[..., 1] * b[..., 0]], axis=-1)

    def dot(a, b):
        return (a[..., 0] * b[..., 0] + a[..., 1] * b[..., 1]) + a[..., 2] * b[..., 2]

    with np.errstate(all="ignore"):
        e1, e2 = v1 - v0, v2 - v0
        p = cross(np.broadcast_to(d, e2.shape), e2)
        det = dot(e1, p)
        inv = 1.0 / det
        t = o - v0
        u = dot(t, p) * inv
        q = cross(t, e1)
        w = dot(np.broadcast_to(d, q.shape), q) * inv
        dist = dot(e2, q) * inv
        ok = ~((-1e-14 < det) & (det < 1e-14)) & ~((u < 0) | (u > 1)) & ~((w < 0) | (u + w > 1)) & (dist > 1e-14)
        points = dist[:, None] * d[None, :] + o[None, :]
    return ok & ~np.isnan(points).any(axis=1), dist, u, w, points


def brute_force(vertices, faces, origin, direction):
    """Every object tested with numpy: Moeller-Trumbore for triangles, the 0.1 line test for points.

    The arithmetic follows the library's order step by step, so hit points are bit-for-bit equal."""
    v = np.asarray(vertices, dtype=float).reshape(-1, 3)
    o = np.asarray(origin, dtype=float)
    d = np.asarray(direction, dtype=float)
    hits = set()
    tri = np.asarray([f for f in faces if len(f) == 3], dtype=np.int64).reshape(-1, 3)
    if len(tri):
        ok, _, _, _, points = moller_trumbore(v, tri, o, d)
        for point in points[ok]:
            hits.add(tuple(float(c) for c in point))
    pts = np.asarray([v[f[0]] for f in faces if len(f) == 1], dtype=float).reshape(-1, 3)
    if len(pts):
        with np.errstate(all="ignore"):
            w = o - pts
            t = -((w[:, 0] * d[0] + w[:, 1] * d[1]) + w[:, 2] * d[2]) / ((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2])
            c = t[:, None] * d[None, :] + o[None, :]
            off = c - pts
            near = ((off[:, 0] * off[:, 0] + off[:, 1] * off[:, 1]) + off[:, 2] * off[:, 2]) <= 0.01
        for point in c[near]:
            hits.add(tuple(float(x) for x in point))
    return sorted(hits)


def winding_numbers(vertices, faces, points):
    """Generalised winding number of closed triangle meshes (van Oosterom and Strackee)."""
    v = np.asarray(vertices, dtype=float)
    tri = v[np.asarray(faces)]
    result = np.zeros(len(points))
    chunk = max(1, 2_000_000 // max(1, len(tri)))  # points per step, so temporaries stay small
    for start in range(0, len(points), chunk):
        p = points[start:start + chunk, None, None, :]
        a, b, c = (tri[None, :, k, :] - p[:, :, 0, :] for k in range(3))
        la, lb, lc = (np.linalg.norm(x, axis=-1) for x in (a, b, c))
        det = np.einsum("...i,...i", a, np.cross(b, c))
        div = la * lb * lc + np.einsum("...i,...i", a, b) * lc + np.einsum("...i,...i", b, c) * la + np.einsum("...i,...i", c, a) * lb
        result[start:start + chunk] = (2 * np.arctan2(det, div)).sum(axis=1) / (4 * np.pi)
    return result


def surface_distances(vertices, faces, points):
    """Distance from each point to the nearest triangle of the mesh."""
    tri = np.asarray(vertices, dtype=float)[np.asarray(faces)]
    a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
    n = np.cross(b - a, c - a)
    n /= np.linalg.norm(n, axis=1, keepdims=True)

    def segment(p, s, t):
        d = t - s
        u = np.clip(np.einsum("...i,...i", p - s, d) / np.einsum("...i,...i", d, d), 0, 1)
        return np.linalg.norm(p - (s + u[..., None] * d), axis=-1)

    result = np.empty(len(points))
    chunk = max(1, 1_000_000 // max(1, len(tri)))  # points per step, so temporaries stay small
    for start in range(0, len(points), chunk):
        p = points[start:start + chunk, None, :]
        height = np.einsum("...i,...i", p - a, n)
        foot = p - height[..., None] * n
        # The foot lies in the triangle when it is on the inner side of all three edges.
        inside = np.ones(height.shape, dtype=bool)
        for s, t in ((a, b), (b, c), (c, a)):
            inside &= np.einsum("...i,...i", np.cross(t - s, foot - s), n) >= 0
        edges = np.minimum(np.minimum(segment(p, a, b), segment(p, b, c)), segment(p, c, a))
        result[start:start + chunk] = np.where(inside, np.abs(height), edges).min(axis=1)
    return result
