"""First hits, any hits, hit lists, closest points and distances against numpy references."""

import math

import numpy as np
import pytest

from mirelcast import KDTree, PlaneSelectionAlgorithm

from conftest import (degenerate_rays, height_field, lat_long_sphere, moller_trumbore, point_cloud, random_rays,
                      shared_mesh, torus, triangle_soup, winding_numbers)

pytestmark = pytest.mark.usefixtures("quiet")

ALGORITHMS = list(PlaneSelectionAlgorithm.__members__.values())

MESHES = {
    "torus": lambda: torus(rings=16, sides=10),
    "lat_long_sphere": lambda: lat_long_sphere(8, 14),
    "height_field": lambda: height_field(10),
    "triangle_soup": lambda: triangle_soup(120, seed=3),
    # Points beside triangles: the points take part as the line rule says.
    "soup_and_points": lambda: merge(triangle_soup(60, seed=4), point_cloud(40, seed=5)),
}


def merge(a, b):
    (va, fa), (vb, fb) = a, b
    return va + vb, fa + [[i + len(va) for i in f] for f in fb]


def all_rays(vertices, faces, seed):
    """Seeded random rays and every degenerate family, stacked."""
    o, d = random_rays(vertices, 150, seed)
    families = degenerate_rays(vertices, faces, 40, seed)
    origins = np.vstack([np.asarray(o)] + [f[0] for f in families.values()])
    directions = np.vstack([np.asarray(d)] + [f[1] for f in families.values()])
    return origins, directions


def reference_hits(vertices, faces, origin, direction):
    """Every object the ray hits as (t, face, u, v, point), sorted by t then face: the triangle
    test on all triangles, and points within 0.1 of the line with their foot in front."""
    v = np.asarray(vertices, dtype=float).reshape(-1, 3)
    o, d = np.asarray(origin, float), np.asarray(direction, float)
    hits = []
    tri_index = np.array([i for i, f in enumerate(faces) if len(f) == 3], dtype=np.int64)
    if len(tri_index):
        ok, t, u, w, points = moller_trumbore(v, np.asarray([faces[i] for i in tri_index]), o, d)
        for k in np.flatnonzero(ok):
            hits.append((t[k], int(tri_index[k]), u[k], w[k], points[k]))
    for i, f in enumerate(faces):
        if len(f) != 1:
            continue
        with np.errstate(all="ignore"):
            wv = o - v[f[0]]
            t = -((wv[0] * d[0] + wv[1] * d[1]) + wv[2] * d[2]) / ((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2])
            c = t * d + o
            off = c - v[f[0]]
            if ((off[0] * off[0] + off[1] * off[1]) + off[2] * off[2]) <= 0.01 and t > 1e-14:
                hits.append((t, i, 0.0, 0.0, c))
    return sorted(hits, key=lambda h: (h[0], h[1]))


def normals(vertices, faces):
    v = np.asarray(vertices, dtype=float)
    n = np.full((len(faces), 3), np.nan)
    tri = [i for i, f in enumerate(faces) if len(f) == 3]
    if tri:
        c = v[np.asarray([faces[i] for i in tri])]
        cross = np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 0])
        n[tri] = cross / np.linalg.norm(cross, axis=1, keepdims=True)
    return n


def mesh_size(vertices):
    v = np.asarray(vertices, dtype=float)
    return float((v.max(axis=0) - v.min(axis=0)).max())


def trees(vertices, faces):
    """A tree per algorithm, described and tight."""
    v, f = np.asarray(vertices, dtype=float), [list(x) for x in faces]
    for algorithm in ALGORITHMS:
        for tight in (False, True):
            yield f"{algorithm.name}{':tight' if tight else ''}", KDTree(v.tolist(), f, algorithm, tight=tight)


@pytest.mark.parametrize("mesh", MESHES)
def test_ray_queries_match_the_reference_for_every_tree(mesh):
    vertices, faces = MESHES[mesh]()
    origins, directions = all_rays(vertices, faces, seed=11)
    expected = [reference_hits(vertices, faces, o, d) for o, d in zip(origins, directions)]
    size = mesh_size(vertices)
    face_normals = normals(vertices, faces)
    tol = dict(rtol=0, atol=1e-12 * size)
    # A window that cuts some hit lists in two.
    t_min, t_max = 0.3 * size, 1.2 * size
    for name, tree in trees(vertices, faces):
        first = tree.firstHits(origins, directions)
        listed = tree.listHits(origins, directions)
        window = tree.anyHits(origins, directions, tMin=t_min, tMax=t_max)
        capped = tree.firstHits(origins, directions, tMax=t_max)
        n = len(origins)
        columns = {"t": (np.float64, (n,)), "face": (np.int64, (n,)), "uv": (np.float64, (n, 2)),
                   "point": (np.float64, (n, 3)), "normal": (np.float64, (n, 3))}
        assert {key: (first[key].dtype, first[key].shape) for key in columns} == columns, name
        assert window.dtype == np.bool_ and window.shape == (n,), name
        for i, hits in enumerate(expected):
            where = f"{name}, ray {i}"
            if hits:
                t, face, u, v, point = hits[0]
                assert first["face"][i] == face, where
                np.testing.assert_allclose(first["t"][i], t, **tol, err_msg=where)
                np.testing.assert_allclose(first["uv"][i], [u, v], rtol=0, atol=1e-12, err_msg=where)
                np.testing.assert_allclose(first["point"][i], point, **tol, err_msg=where)
                np.testing.assert_allclose(first["normal"][i], face_normals[face], rtol=0, atol=1e-12, err_msg=where)
            else:
                assert first["face"][i] == -1 and first["t"][i] == math.inf, where
                assert np.isnan(first["point"][i]).all(), where
            within = [h for h in hits if h[0] <= t_max]
            assert capped["face"][i] == (within[0][1] if within else -1), where
            assert window[i] == any(t_min <= h[0] <= t_max for h in hits), where
            rows = np.flatnonzero(listed["ray"] == i)
            assert listed["face"][rows].tolist() == [h[1] for h in hits], where
            np.testing.assert_allclose(listed["t"][rows], [h[0] for h in hits], **tol, err_msg=where)
            np.testing.assert_allclose(listed["point"][rows].reshape(-1, 3), np.reshape([h[4] for h in hits], (-1, 3)),
                                       **tol, err_msg=where)
        assert (np.diff(listed["ray"]) >= 0).all(), name
        # Each ray's hits begin where the splits say.
        assert listed["splits"].dtype == np.int64 and len(listed["splits"]) == len(origins) + 1
        np.testing.assert_array_equal(listed["splits"], np.searchsorted(listed["ray"], np.arange(len(origins) + 1)))


def test_ray_queries_on_a_shared_mesh_match_the_reference():
    vertices, faces = shared_mesh("continuous-remeshing/bunny.obj")
    origins, directions = all_rays(vertices, faces, seed=12)
    origins, directions = origins[::3], directions[::3]
    v = np.asarray(vertices)
    size = mesh_size(vertices)
    for tight in (False, True):
        tree = KDTree(v, np.asarray(faces), tight=tight)
        first = tree.firstHits(origins, directions)
        listed = tree.listHits(origins, directions)
        for i, (o, d) in enumerate(zip(origins, directions)):
            hits = reference_hits(vertices, faces, o, d)
            assert first["face"][i] == (hits[0][1] if hits else -1), i
            if hits:
                np.testing.assert_allclose(first["t"][i], hits[0][0], rtol=0, atol=1e-12 * size)
            assert listed["face"][listed["ray"] == i].tolist() == [h[1] for h in hits], i


def test_hits_at_one_point_list_every_face_and_the_first_hit_takes_the_lowest():
    # Two triangles sharing the edge x = 0 in the plane z = 0; the ray comes down through the
    # middle of that edge, and again through the shared corner of a fan.
    vertices = [[0, -1, 0], [0, 1, 0], [1, 0, 0], [-1, 0, 0]]
    faces = [[0, 1, 2], [1, 0, 3]]
    tree = KDTree(vertices, faces, tight=True)
    origins = [[0, 0, 1], [0, 1, 1]]
    directions = [[0, 0, -1], [0, 0, -1]]
    listed = tree.listHits(origins, directions)
    assert listed["ray"].tolist() == [0, 0, 1, 1]
    assert listed["face"].tolist() == [0, 1, 0, 1]
    np.testing.assert_array_equal(listed["t"], [1, 1, 1, 1])
    assert tree.firstHits(origins, directions)["face"].tolist() == [0, 0]
    # countIntersections sees one point where the lists see two faces.
    assert tree.countIntersectionsBatch(origins, directions).tolist() == [1, 1]


def test_point_objects_are_hit_at_their_foot_in_front_of_the_origin():
    tree = KDTree([[0, 0, 0], [0.05, 0, 5], [0, 0.5, 2]], [[0], [1], [2]])
    first = tree.firstHits([[0, 0, -1], [0, 0, 1], [0, 0, 6]], [[0, 0, 1], [0, 0, 1], [0, 0, 1]])
    # From below the origin point is the nearest; from z = 1 it lies behind, so the next one
    # (within 0.1 of the line) is hit at its foot; from z = 6 nothing lies in front.
    assert first["face"].tolist() == [0, 1, -1]
    np.testing.assert_array_equal(first["t"][:2], [1, 4])
    np.testing.assert_array_equal(first["point"][1], [0, 0, 5])
    np.testing.assert_array_equal(first["uv"][:2], [[0, 0], [0, 0]])
    assert np.isnan(first["normal"]).all()
    closest = tree.closestPoints([[0, 0.4, 2]])
    assert closest["face"].tolist() == [2] and np.isnan(closest["normal"]).all()


def reference_closest(vertices, faces, points):
    """Per point and triangle: the distance and nearest point, by the plane's foot when it lies
    inside the triangle, else the nearest of the three edges (clamped projections)."""
    v = np.asarray(vertices, dtype=float)
    tri = v[np.asarray(faces)]
    a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
    n = np.cross(b - a, c - a)
    n /= np.linalg.norm(n, axis=1, keepdims=True)
    p = points[:, None, :]
    height = np.einsum("...i,...i", p - a, n)
    foot = p - height[..., None] * n
    inside = np.ones(height.shape, dtype=bool)
    for s, t in ((a, b), (b, c), (c, a)):
        inside &= np.einsum("...i,...i", np.cross(t - s, foot - s), n) >= 0
    best = foot.copy()
    best_d = np.full(height.shape, np.inf)
    for s, t in ((a, b), (b, c), (c, a)):
        d = t - s
        u = np.clip(np.einsum("...i,...i", p - s, d) / np.einsum("...i,...i", d, d), 0, 1)
        q = s + u[..., None] * d
        dq = np.linalg.norm(p - q, axis=-1)
        closer = ~inside & (dq < best_d)
        best[closer] = q[closer]
        best_d = np.where(closer, dq, best_d)
    distance = np.where(inside, np.abs(height), best_d)
    return distance, best


CLOSED = {
    "torus": lambda: torus(rings=20, sides=12),
    "lat_long_sphere": lambda: lat_long_sphere(10, 16),
    "bunny": lambda: shared_mesh("continuous-remeshing/bunny.obj"),
}


def query_points(vertices, faces, count, seed):
    """Points in and around the mesh's box, and points right beside its vertices and edges."""
    rng = np.random.default_rng(seed)
    v = np.asarray(vertices, dtype=float)
    lo, hi = v.min(axis=0), v.max(axis=0)
    f = np.asarray(faces)[rng.integers(len(faces), size=count // 4)]
    near_vertices = v[rng.integers(len(v), size=count // 4)] + rng.normal(scale=1e-3, size=(count // 4, 3))
    near_edges = (v[f[:, 0]] + v[f[:, 1]]) / 2 + rng.normal(scale=1e-3, size=(count // 4, 3))
    around = rng.uniform(lo - 0.3 * (hi - lo), hi + 0.3 * (hi - lo), (count - count // 2, 3))
    return np.vstack([around, near_vertices, near_edges])


@pytest.mark.parametrize("mesh", [*CLOSED, "triangle_soup", "height_field"])
def test_closest_points_match_the_reference(mesh):
    vertices, faces = (CLOSED | MESHES)[mesh]()
    v = np.asarray(vertices, dtype=float)
    size = mesh_size(vertices)
    # The reference costs points times faces.
    points = query_points(vertices, faces, int(np.clip(2e6 / len(faces), 24, 200)), seed=8)
    distance, nearest = reference_closest(vertices, faces, points)
    tol = 1e-12 * size
    rows = np.arange(len(points))
    algorithms = ALGORITHMS if len(faces) < 5000 else [PlaneSelectionAlgorithm.LOG]
    for algorithm in algorithms:
        for tight in (False, True):
            tree = KDTree(v, np.asarray(faces), algorithm, tight=tight)
            got = tree.closestPoints(points)
            where = f"{algorithm.name} tight={tight}"
            np.testing.assert_allclose(got["distance"], distance.min(axis=1), rtol=0, atol=tol, err_msg=where)
            # The face found is nearest to within rounding; where no other face comes that close
            # it is the reference's own choice.
            face = got["face"]
            np.testing.assert_allclose(distance[rows, face], distance.min(axis=1), rtol=0, atol=tol, err_msg=where)
            unique = (np.sort(distance, axis=1)[:, 1] - distance.min(axis=1)) > 2 * tol
            assert (face[unique] == distance.argmin(axis=1)[unique]).all(), where
            np.testing.assert_allclose(got["point"], nearest[rows, face], rtol=0, atol=tol, err_msg=where)
            corners = v[np.asarray(faces)[face]]
            from_uv = corners[:, 0] + got["uv"][:, :1] * (corners[:, 1] - corners[:, 0]) + got["uv"][:, 1:] * (
                corners[:, 2] - corners[:, 0])
            np.testing.assert_allclose(from_uv, got["point"], rtol=0, atol=tol, err_msg=where)
            normal = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
            normal /= np.linalg.norm(normal, axis=1, keepdims=True)
            np.testing.assert_allclose(got["normal"], normal, rtol=0, atol=1e-15, err_msg=where)
            np.testing.assert_array_equal(tree.distances(points), got["distance"])


@pytest.mark.parametrize(
    "point, face",
    [
        ([0.1, 0.1, 0.1], 0),  # as near to three faces of the corner: the lowest wins
        ([0.2, -0.3, 0.2], 1),  # nearest to the face y = 0 alone
        ([-1, -1, -1], 0),  # nearest to the vertex every face but the slanted one shares
        ([1, 1, 1], 3),  # the slanted face, by its interior
    ],
)
def test_closest_point_ties_go_to_the_lowest_face(point, face):
    tree = KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], [[0, 1, 2], [0, 1, 3], [0, 2, 3], [1, 2, 3]])
    assert tree.closestPoints([point])["face"].tolist() == [face]


@pytest.mark.parametrize("mesh", CLOSED)
def test_signed_distance_is_negative_exactly_inside(mesh):
    vertices, faces = CLOSED[mesh]()
    v = np.asarray(vertices, dtype=float)
    points = query_points(vertices, faces, int(np.clip(2e6 / len(faces), 24, 400)), seed=9)
    tree = KDTree(v, np.asarray(faces), tight=True)
    assert tree.isClosed()
    signed = tree.signedDistances(points)
    np.testing.assert_array_equal(np.abs(signed), tree.distances(points))
    away = np.abs(signed) > 1e-6 * mesh_size(vertices)
    inside = np.round(winding_numbers(v, faces, points[away])) % 2 == 1
    np.testing.assert_array_equal(signed[away] < 0, inside)


def test_signed_distance_of_an_open_mesh_follows_its_inside_test():
    vertices, faces = height_field(8)
    tree = KDTree(vertices, faces)
    points = query_points(vertices, faces, 80, seed=2)
    signed = tree.signedDistances(points)
    np.testing.assert_array_equal(signed < 0, tree.contains(points) & (tree.distances(points) > 0))


def listed_torus_hits(tight, count, seed):
    """Rays through a torus's box and their listed hits, on trees that answer through the
    hierarchy and through the tree (a point face): (tree, origins, rays, listHits) for each."""
    vertices, faces = torus(rings=16, sides=10)
    rng = np.random.default_rng(seed)
    origins = rng.uniform(-4, 4, (count, 3))
    rays = rng.uniform(-2, 2, (count, 3)) - origins
    for mesh_faces in (faces, faces + [[0]]):
        tree = KDTree(vertices, mesh_faces, tight=tight)
        yield tree, origins, rays, tree.listHits(origins, rays)


@pytest.mark.parametrize("tight", [False, True])
def test_first_hits_from_tmin_on_are_the_hits_listed_there(tight):
    # Each ray's hits in order, as listHits gives them; a window from just past the k-th is
    # first hit by the (k+1)-th, whether the hierarchy answers or the tree (point faces).
    for tree, origins, rays, listed in listed_torus_hits(tight, 300, 12):
        checked = 0
        for i in range(len(origins)):
            mine = listed["ray"] == i
            t, face = listed["t"][mine], listed["face"][mine]
            for k in range(len(t)):
                first = tree.firstHits(origins[i:i + 1], rays[i:i + 1], tMin=np.nextafter(t[k], math.inf))
                later = t > t[k]
                if later.any():
                    assert first["t"][0] == t[later][0] and first["face"][0] == face[later][0]
                    checked += 1
                else:
                    assert first["face"][0] == -1
            # A window that starts at a hit keeps it.
            if len(t):
                at = tree.firstHits(origins[i:i + 1], rays[i:i + 1], tMin=t[0], tMax=t[0])
                assert at["t"][0] == t[0] and at["face"][0] == face[0]
        assert checked > 100


@pytest.mark.parametrize("tight", [False, True])
def test_windows_of_their_own_take_each_rays_hits_within_them(tight):
    # Each ray's window runs from just past one of its listed hits to the next one, kept or just
    # cut off; the listing then tells what the ray's first hit and any hit in the window are.
    for tree, origins, rays, listed in listed_torus_hits(tight, 400, 13):
        t_min, t_max = np.zeros(len(origins)), np.full(len(origins), math.inf)
        for i in range(len(origins)):
            t = listed["t"][listed["ray"] == i]
            k = i % (len(t) + 1) - 1
            if k >= 0:
                t_min[i] = np.nextafter(t[k], math.inf)
            if k + 1 < len(t):
                t_max[i] = t[k + 1] if i % 2 else np.nextafter(t[k + 1], -math.inf)
        for lower, upper in [(t_min, t_max), (0.0, t_max), (t_min, math.inf)]:
            first = tree.firstHits(origins, rays, upper, tMin=lower)
            occluded = tree.anyHits(origins, rays, tMin=lower, tMax=upper)
            lo, hi = np.broadcast_to(lower, len(origins)), np.broadcast_to(upper, len(origins))
            for i in range(len(origins)):
                mine = (listed["ray"] == i) & (listed["t"] >= lo[i]) & (listed["t"] <= hi[i])
                if mine.any():
                    at = np.flatnonzero(mine)[0]  # listed by t, then by face
                    assert first["t"][i] == listed["t"][at] and first["face"][i] == listed["face"][at]
                else:
                    assert first["face"][i] == -1
                assert occluded[i] == mine.any()
        assert (first["face"] == -1).mean() < 0.9


def test_hostile_rays_and_points_answer_without_a_crash():
    vertices, faces = torus(rings=8, sides=6)
    tree = KDTree(vertices, faces, tight=True)
    nan, inf = math.nan, math.inf
    origins = [[nan, 0, 0], [0, 0, 0], [inf, 0, 0], [0, 0, 0], [5, 0, 0]]
    directions = [[1, 0, 0], [nan, 1, 0], [-1, 0, 0], [0, 0, 0], [-inf, 0, 0]]
    first = tree.firstHits(origins, directions)
    assert first["face"].tolist() == [-1] * 5
    assert (first["t"] == inf).all()
    assert not tree.anyHits(origins, directions).any()
    assert len(tree.listHits(origins, directions)["ray"]) == 0
    points = [[nan, 0, 0], [inf, 0, 0], [0, -inf, 1]]
    assert np.isnan(tree.distances(points)).all()
    assert np.isnan(tree.signedDistances(points)).all()
    closest = tree.closestPoints(points)
    assert closest["face"].tolist() == [-1] * 3
    assert all(np.isnan(closest[key]).all() for key in ("uv", "point", "normal"))


def test_an_empty_mesh_misses_everything_and_is_infinitely_far():
    tree = KDTree(np.zeros((0, 3)), np.zeros((0, 3), dtype=np.int64))
    first = tree.firstHits([[0, 0, 0]], [[1, 0, 0]])
    assert first["face"].tolist() == [-1] and first["t"].tolist() == [math.inf]
    assert tree.anyHits([[0, 0, 0]], [[1, 0, 0]]).tolist() == [False]
    assert len(tree.listHits([[0, 0, 0]], [[1, 0, 0]])["face"]) == 0
    assert tree.listHits([[0, 0, 0]], [[1, 0, 0]])["splits"].tolist() == [0, 0]
    assert tree.listHits(np.zeros((0, 3)), np.zeros((0, 3)))["splits"].tolist() == [0]
    assert tree.distances([[1, 2, 3]]).tolist() == [math.inf]
    assert tree.signedDistances([[1, 2, 3]]).tolist() == [math.inf]
    assert tree.closestPoints([[1, 2, 3]])["face"].tolist() == [-1]


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda t: t.firstHits(np.zeros((2, 2)), np.zeros((2, 3))), ValueError, "origins"),
        (lambda t: t.firstHits(np.zeros((2, 3)), np.zeros((3, 3))), ValueError, "as many rows"),
        (lambda t: t.anyHits(np.zeros((2, 3)), [["a", "b", "c"]] * 2), ValueError, "rays"),
        (lambda t: t.listHits(np.zeros(3), np.zeros((1, 3))), ValueError, "origins"),
        (lambda t: t.closestPoints(np.zeros((4, 4))), ValueError, "points"),
        (lambda t: t.signedDistances("points"), ValueError, "points"),
        (lambda t: t.distances(np.zeros((2, 3, 1))), ValueError, "points"),
        (lambda t: t.anyHits(np.zeros((1, 3)), np.ones((1, 3)), tMin=2.0, tMax=1.0), ValueError, "below tMin"),
        (lambda t: t.firstHits(np.zeros((1, 3)), np.ones((1, 3)), tMax=math.nan), ValueError, "NaN"),
        (lambda t: t.firstHits(np.zeros((1, 3)), np.ones((1, 3)), tMin=math.nan), ValueError, "NaN"),
        (lambda t: t.firstHits(np.zeros((1, 3)), np.ones((1, 3)), 1.0, tMin=2.0), ValueError, "below tMin"),
        (lambda t: t.firstHits(np.zeros((1, 3)), np.ones((1, 3)), 1.0, 0.5), TypeError, "incompatible"),
        (lambda t: t.anyHits(np.zeros((1, 3)), np.ones((1, 3)), tMin="0"), TypeError, "tMin"),
        (lambda t: t.firstHits(np.zeros((3, 3)), np.ones((3, 3)), [1.0, math.nan, 1.0]), ValueError, "ray 1 "),
        (lambda t: t.anyHits(np.zeros((3, 3)), np.ones((3, 3)), 0.5, [1.0, 1.0, 0.25]), ValueError, r"\(0.25.* ray 2 "),
        (lambda t: t.firstHits(np.zeros((3, 3)), np.ones((3, 3)), tMin=[0.0, 1.0]), ValueError, "tMin.*3 numbers"),
        (lambda t: t.anyHits(np.zeros((3, 3)), np.ones((3, 3)), tMax=np.ones((3, 1))), ValueError, "tMax"),
        (lambda t: t.anyHits(np.zeros((3, 3)), np.ones((3, 3)), tMax=["1", "2", "3"]), TypeError, "tMax"),
        (lambda t: t.firstHits(np.zeros((3, 3)), np.ones((3, 3)), np.ones(3, bool)), TypeError, "tMax"),
    ],
)
def test_bad_arguments_raise_naming_them(call, error, words):
    tree = KDTree([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]])
    with pytest.raises(error, match=words):
        call(tree)


def test_pinhole_rays_cover_the_field_of_view_row_by_row():
    eye, center, up = np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0, -7.0]), [0, 1, 0]
    origins, rays = KDTree.createRaysPinhole(60.0, center, eye, up, 4, 3)
    assert origins.shape == rays.shape == (12, 3)
    np.testing.assert_array_equal(origins, np.tile(eye, (12, 1)))
    forward = (center - eye) / np.linalg.norm(center - eye)
    np.testing.assert_allclose(rays @ forward, 1.0, rtol=0, atol=1e-15)
    image = rays.reshape(3, 4, 3)
    # Looking down -z with y up: x grows to the right, y shrinks downwards.
    assert (np.diff(image[..., 0], axis=1) > 0).all() and (np.diff(image[..., 1], axis=0) < 0).all()
    # The outer pixels' far edges span the field of view: centres sit half a pixel inside.
    pixel = 2 * math.tan(math.radians(30)) / 4
    np.testing.assert_allclose(image[0, -1, 0], math.tan(math.radians(30)) - pixel / 2, rtol=1e-14)
    # Three rows: the top row's centre lies one pixel above the middle.
    np.testing.assert_allclose(image[0, 0, 1], pixel, rtol=1e-14)


def test_pinhole_rays_see_what_first_hits_reports_as_depth():
    vertices, faces = lat_long_sphere(16, 24)
    tree = KDTree(vertices, faces, tight=True)
    origins, rays = KDTree.createRaysPinhole(40.0, [0, 0, 0], [0, 0, 5], [0, 1, 0], 9, 9)
    depth = tree.firstHits(origins, rays)["t"].reshape(9, 9)
    # The centre pixel looks straight at the sphere's near side; the corners miss it.
    assert depth[4, 4] == pytest.approx(4.0, abs=1e-12)
    assert np.isinf(depth[[0, 0, -1, -1], [0, -1, 0, -1]]).all()


@pytest.mark.parametrize(
    "arguments, error, words",
    [
        ((0.0, [0, 0, 0], [0, 0, 1], [0, 1, 0], 4, 4), ValueError, "field of view"),
        ((180.0, [0, 0, 0], [0, 0, 1], [0, 1, 0], 4, 4), ValueError, "field of view"),
        ((60.0, [0, 0, 0], [0, 0, 0], [0, 1, 0], 4, 4), ValueError, "apart"),
        ((60.0, [0, 0, 0], [0, 0, 1], [0, 0, 2], 4, 4), ValueError, "up"),
        ((60.0, [0, 0, 0], [0, 0, 1], [0, 1, 0], 0, 4), ValueError, "width"),
        # Rays of 2^64 pixels would be counted as none and written past them.
        ((60.0, [0, 0, 0], [0, 0, 1], [0, 1, 0], 2**32, 2**32), ValueError, "too many pixels"),
        ((60.0, [0, 0], [0, 0, 1], [0, 1, 0], 4, 4), ValueError, "center"),
        ((60.0, [0, 0, 0], [0, 0, math.nan], [0, 1, 0], 4, 4), ValueError, "finite"),
        ((60.0, [0, 0, 0], ["a", 0, 1], [0, 1, 0], 4, 4), TypeError, "eye"),
    ],
)
def test_pinhole_camera_rejects_what_makes_no_image(arguments, error, words):
    with pytest.raises(error, match=words):
        KDTree.createRaysPinhole(*arguments)


def rigid(angle, axis, translation):
    """The extrinsic matrix of a rotation by `angle` about `axis` and then a translation."""
    axis = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    cross = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    rotation = np.eye(3) + math.sin(angle) * cross + (1 - math.cos(angle)) * cross @ cross
    extrinsic = np.eye(4)
    extrinsic[:3, :3], extrinsic[:3, 3] = rotation, translation
    return extrinsic


INTRINSIC = np.array([[500.0, 0.7, 31.5], [0, 480.0, 24.2], [0, 0, 1]])


def test_matrix_camera_rays_pass_through_the_points_that_project_to_their_pixels():
    extrinsic = rigid(0.7, [1, 2, -0.5], [0.3, -1.2, 4.0])
    origins, rays = KDTree.createRaysPinhole(INTRINSIC, extrinsic, 64, 48)
    assert origins.shape == rays.shape == (64 * 48, 3)
    rotation, translation = extrinsic[:3, :3], extrinsic[:3, 3]
    np.testing.assert_allclose(origins, np.tile(-rotation.T @ translation, (64 * 48, 1)), rtol=0, atol=1e-15)
    # Every ray's point at t = depth lies at that depth in front of the camera and projects to
    # the centre of its pixel, row by row from the top.
    depth = 2.5
    camera = (rotation @ (origins + depth * rays).T).T + translation
    np.testing.assert_allclose(camera[:, 2], depth, rtol=1e-14)
    pixel = (INTRINSIC @ camera.T).T
    rows, columns = np.divmod(np.arange(64 * 48), 64)
    np.testing.assert_allclose(pixel[:, :2] / pixel[:, 2:], np.stack([columns, rows], axis=1) + 0.5, rtol=0, atol=1e-9)


def test_matrix_camera_is_the_field_of_view_camera_it_describes():
    # fx = fy from the field of view, the principal point at the image's centre, the camera at
    # the origin looking down +z with y down the image: the same rays to the bit.
    width, height = 8, 5
    focal = 0.5 * width / math.tan(math.radians(30))
    intrinsic = np.array([[focal, 0, width / 2], [0, focal, height / 2], [0, 0, 1]])
    from_matrices = KDTree.createRaysPinhole(intrinsic, np.eye(4), width, height)
    from_view = KDTree.createRaysPinhole(60.0, [0, 0, 1], [0, 0, 0], [0, -1, 0], width, height)
    for ours, theirs in zip(from_matrices, from_view):
        np.testing.assert_array_equal(ours, theirs)


def test_matrix_camera_rays_see_depth():
    vertices, faces = lat_long_sphere(16, 24)
    tree = KDTree(vertices, faces, tight=True)
    # Five units from the centre along -x, looking at it: the centre pixel meets the sphere at 4.
    extrinsic = rigid(-math.pi / 2, [0, 1, 0], [0, 0, 5])
    origins, rays = KDTree.createRaysPinhole(np.array([[10.0, 0, 4.5], [0, 10.0, 4.5], [0, 0, 1]]), extrinsic, 9, 9)
    np.testing.assert_allclose(origins[0], [-5, 0, 0], rtol=0, atol=1e-15)
    depth = tree.firstHits(origins, rays)["t"].reshape(9, 9)
    assert depth[4, 4] == pytest.approx(4.0, abs=1e-12)
    assert np.isinf(depth[[0, 0, -1, -1], [0, -1, 0, -1]]).all()


@pytest.mark.parametrize(
    "intrinsic, extrinsic, size, error, words",
    [
        (INTRINSIC, np.eye(4), (0, 4), ValueError, "width and height"),
        (INTRINSIC, np.eye(4), (2**62, 2), ValueError, "too many pixels"),
        (INTRINSIC[:2], np.eye(4), (4, 4), ValueError, r"intrinsicMatrix must have shape \(3, 3\)"),
        (INTRINSIC, np.eye(3), (4, 4), ValueError, r"extrinsicMatrix must have shape \(4, 4\)"),
        ([["a", 0, 0], [0, 1, 0], [0, 0, 1]], np.eye(4), (4, 4), TypeError, "intrinsicMatrix"),
        (INTRINSIC * [[1, 1, 1], [1, 1, 1], [1, 1, math.nan]], np.eye(4), (4, 4), ValueError, "finite"),
        (INTRINSIC + [[0, 0, 0], [0, 0, 0], [0.1, 0, 0]], np.eye(4), (4, 4), ValueError, r"\[0, 0, 1\]"),
        (INTRINSIC * [[0, 1, 1], [1, 1, 1], [1, 1, 1]], np.eye(4), (4, 4), ValueError, "focal lengths"),
        (INTRINSIC, np.diag([2.0, 2, 2, 1]), (4, 4), ValueError, "rotation"),
        (INTRINSIC, np.diag([1.0, 1, -1, 1]), (4, 4), ValueError, "reflection"),
        (INTRINSIC, np.eye(4) + np.diag([0, 0, 0, 1.0]), (4, 4), ValueError, "last row"),
        (INTRINSIC, np.eye(4) + np.pad([[math.inf]], ((0, 3), (3, 0))), (4, 4), ValueError, "finite"),
    ],
)
def test_matrix_camera_rejects_what_makes_no_image(intrinsic, extrinsic, size, error, words):
    with pytest.raises(error, match=words):
        KDTree.createRaysPinhole(intrinsic, extrinsic, *size)
