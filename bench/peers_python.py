"""Our batch queries next to Open3D, embreex and trimesh on the same mesh and rays, where those
are installed (pip install open3d embreex trimesh); results go to standard error as JSON lines.

    python3 bench/peers_python.py <mesh.obj> [rays] [outside|inside]

Rays "outside": from a sphere around the mesh, aimed at random points of its box, a tenth of
them axis-parallel. Rays "inside": from random points of the box in random directions. Every
answer is checked against the NOTREE tree (on a sample) before anything is timed. Where Open3D
is installed, the ray batches are then timed once more, ours and Open3D's in turn for 21 rounds:
the "paired" lines give the median and quartiles of the rounds' speed ratios (ours over
Open3D's; above 1 we are faster), steadier on a shared machine than two best times taken
seconds apart. Our point lists and hit lists are timed in turn with our counting the same way
(their speed over counting's)."""

import json
import pathlib
import sys
import time

import numpy as np

import mirelcast

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from conftest import load_obj  # noqa: E402


# Rounds of the side-by-side timing of our batches and Open3D's.
PAIRED_ROUNDS = 21


def best_of(call, runs=7):
    """The result of the last call and the fastest of `runs` timings (the machine is shared)."""
    fastest = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        result = call()
        fastest = min(fastest, time.perf_counter() - start)
    return result, fastest


def report(**row):
    print(json.dumps(row), file=sys.stderr, flush=True)


def report_paired(common, name, mine, other):
    """Times `mine` and `other` in turn for PAIRED_ROUNDS rounds and reports the median and
    quartiles of the rounds' ratios of other's time over mine (above 1: mine is faster)."""
    ratios = []
    for _ in range(PAIRED_ROUNDS):
        _, mine_seconds = best_of(mine, runs=1)
        _, other_seconds = best_of(other, runs=1)
        ratios.append(other_seconds / mine_seconds)
    report(**common, library="paired", query=name, rounds=PAIRED_ROUNDS, speed_ratio=float(np.median(ratios)),
           speed_ratio_quartiles=[float(np.percentile(ratios, 25)), float(np.percentile(ratios, 75))])


def make_rays(v, n, family, rng):
    lo, hi = v.min(axis=0), v.max(axis=0)
    if family == "inside":
        return rng.uniform(lo, hi, (n, 3)), rng.normal(size=(n, 3))
    centre, radius = (lo + hi) / 2, np.linalg.norm(hi - lo)
    g = rng.normal(size=(n, 3))
    origins = centre + radius * g / np.linalg.norm(g, axis=1)[:, None]
    directions = rng.uniform(lo, hi, (n, 3)) - origins
    parallel = rng.random(n) < 0.1
    axis = rng.integers(3, size=n)
    directions[parallel] = 0.0
    rows = np.nonzero(parallel)[0]
    directions[rows, axis[rows]] = np.sign(centre[axis[rows]] - origins[rows, axis[rows]])
    return origins, directions


def main(path, n=100_000, family="outside"):
    vertices, faces = load_obj(path)
    v, f = np.asarray(vertices), np.asarray(faces)
    rng = np.random.default_rng(11)
    origins, directions = make_rays(v, n, family, rng)
    mirelcast.setLogLevel("warning")
    common = {"mesh": pathlib.Path(path).stem, "rays": family}

    reference = mirelcast.KDTree(v, f, mirelcast.PlaneSelectionAlgorithm.NOTREE)
    sample = slice(0, 300)
    expected = reference.countIntersectionsBatch(origins[sample], directions[sample])
    ours = {}
    trees = {}
    for tight in (False, True):
        tree = mirelcast.KDTree(v, f, tight=tight)
        _, build = best_of(lambda: mirelcast.KDTree(v, f, tight=tight).prebuildTree(), runs=1)
        tree.prebuildTree()
        assert np.array_equal(tree.countIntersectionsBatch(origins[sample], directions[sample]), expected)
        kind = "tight" if tight else "described"
        trees[kind] = tree
        # Described trees test hundreds of triangles a leaf: time them on fewer rays.
        m = n if tight else min(n, 10_000)
        counts, seconds = best_of(lambda: tree.countIntersectionsBatch(origins[:m], directions[:m]))
        ours[kind] = counts
        report(**common, library="mirelcast", tree=kind, query="countIntersectionsBatch", n=m, seconds=seconds,
               build_s=build)
        if not tight:
            continue
        _, seconds = best_of(lambda: tree.getIntersectionsBatch(origins, directions))
        report(**common, library="mirelcast", tree=kind, query="getIntersectionsBatch", n=n, seconds=seconds)
        crossings, seconds = best_of(lambda: tree.countCrossingsBatch(origins, directions))
        report(**common, library="mirelcast", tree=kind, query="countCrossingsBatch", n=n, seconds=seconds,
               agree=float(np.mean(crossings == counts)))
        points = rng.uniform(v.min(axis=0), v.max(axis=0), (1_000_000, 3))
        inside, seconds = best_of(lambda: tree.contains(points), runs=1)
        report(**common, library="mirelcast", tree=kind, query="contains", n=len(points), seconds=seconds,
               closed=tree.isClosed())
        first, seconds = best_of(lambda: tree.firstHits(origins, directions))
        report(**common, library="mirelcast", tree=kind, query="firstHits", n=n, seconds=seconds)
        _, seconds = best_of(lambda: tree.anyHits(origins, directions))
        report(**common, library="mirelcast", tree=kind, query="anyHits", n=n, seconds=seconds)
        _, seconds = best_of(lambda: tree.listHits(origins, directions))
        report(**common, library="mirelcast", tree=kind, query="listHits", n=n, seconds=seconds)
        # Query points in and around the mesh (its box grown by a fifth on every side), once per
        # mesh: with the rays from outside.
        lo, hi = v.min(axis=0), v.max(axis=0)
        near = rng.uniform(lo - 0.2 * (hi - lo), hi + 0.2 * (hi - lo), (1_000_000, 3))
        if family == "outside":
            closest, seconds = best_of(lambda: tree.closestPoints(near), runs=1)
            report(**common, library="mirelcast", tree=kind, query="closestPoints", n=len(near), seconds=seconds)
            _, seconds = best_of(lambda: tree.distances(near), runs=1)
            report(**common, library="mirelcast", tree=kind, query="distances", n=len(near), seconds=seconds)
            _, seconds = best_of(lambda: tree.signedDistances(near), runs=1)
            report(**common, library="mirelcast", tree=kind, query="signedDistances", n=len(near), seconds=seconds)
        # One ray at a time from Python, at a quiet level, against a trivial call of the module.
        mirelcast.setLogLevel("off")
        single = [(o.tolist(), d.tolist()) for o, d in zip(origins[:2000], directions[:2000])]
        plane = mirelcast.Plane()
        _, seconds = best_of(lambda: [tree.countIntersections(o, d) for o, d in single])
        _, floor = best_of(lambda: [plane.rayPlaneIntersection(o, d) for o, d in single])
        mirelcast.setLogLevel("warning")
        report(**common, library="mirelcast", tree=kind, query="countIntersections (single)", n=len(single),
               seconds=seconds, floor_seconds=floor)

    counts = ours["tight"]
    # The time to the first answer, from the mesh's arrays: a fresh tree and one count of every
    # ray (the batch builds whatever it needs); Open3D's below, a fresh scene and its count.
    if family == "outside":
        for tight in (False, True):
            _, seconds = best_of(lambda: mirelcast.KDTree(v, f, tight=tight).countIntersectionsBatch(origins, directions),
                                 runs=3)
            report(**common, library="mirelcast", tree="tight" if tight else "described", query="first answer", n=n,
                   seconds=seconds)
        # First hits need no k-d tree over triangles: the surface hierarchy alone answers them.
        _, seconds = best_of(lambda: mirelcast.KDTree(v, f).firstHits(origins, directions), runs=3)
        report(**common, library="mirelcast", tree="first hits", query="first answer", n=n, seconds=seconds)
    try:
        import open3d as o3d

        if family == "outside":
            def fresh_answer(query):
                """A fresh scene's answer from the arrays, the conversions to float included."""
                fresh = o3d.t.geometry.RaycastingScene()
                fresh.add_triangles(o3d.core.Tensor(v.astype(np.float32)), o3d.core.Tensor(f.astype(np.uint32)))
                return query(fresh, o3d.core.Tensor(np.hstack([origins, directions]).astype(np.float32)))

            _, seconds = best_of(lambda: fresh_answer(lambda s, r: s.count_intersections(r).numpy()), runs=3)
            report(**common, library="open3d", query="first answer", n=n, seconds=seconds)
            _, seconds = best_of(lambda: fresh_answer(lambda s, r: s.cast_rays(r)), runs=3)
            report(**common, library="open3d", tree="first hits (open3d)", query="first answer", n=n, seconds=seconds)

        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(v.astype(np.float32)), o3d.core.Tensor(f.astype(np.uint32)))
        rays = o3d.core.Tensor(np.hstack([origins, directions]).astype(np.float32))
        theirs, seconds = best_of(lambda: scene.count_intersections(rays).numpy())
        report(**common, library="open3d", query="count_intersections", n=n, seconds=seconds,
               agree=float(np.mean(theirs.astype(np.uint64) == counts)))
        hits, seconds = best_of(lambda: scene.cast_rays(rays))
        # The share of rays on which Open3D hits the same face as we do (a miss counting as face -1).
        ids = hits["primitive_ids"].numpy().astype(np.int64)
        ids[~np.isfinite(hits["t_hit"].numpy())] = -1
        report(**common, library="open3d", query="cast_rays (first hit)", n=n, seconds=seconds,
               agree=float(np.mean(ids == first["face"])))
        occluded, seconds = best_of(lambda: scene.test_occlusions(rays).numpy())
        report(**common, library="open3d", query="test_occlusions", n=n, seconds=seconds,
               agree=float(np.mean(occluded == (first["face"] >= 0))))
        listed, seconds = best_of(lambda: scene.list_intersections(rays))
        report(**common, library="open3d", query="list_intersections", n=n, seconds=seconds,
               agree=float(len(listed["primitive_ids"]) / max(1, int(counts.sum()))))
        if family == "outside":
            near32 = o3d.core.Tensor(near.astype(np.float32))
            theirs, seconds = best_of(lambda: scene.compute_closest_points(near32), runs=1)
            # Faces: the same face; distance: theirs within single precision's reach of ours (a
            # nearest vertex or edge is shared by several faces, and either may be named).
            their_points = theirs["points"].numpy().astype(np.float64)
            their_distance = np.linalg.norm(their_points - near, axis=1)
            report(**common, library="open3d", query="compute_closest_points", n=len(near), seconds=seconds,
                   agree=float(np.mean(theirs["primitive_ids"].numpy().astype(np.int64) == closest["face"])),
                   distance_agree=float(np.mean(np.abs(their_distance - closest["distance"])
                                                <= 1e-5 * float((hi - lo).max()))))
            _, seconds = best_of(lambda: scene.compute_distance(near32).numpy(), runs=1)
            report(**common, library="open3d", query="compute_distance", n=len(near), seconds=seconds)
            _, seconds = best_of(lambda: scene.compute_signed_distance(near32).numpy(), runs=1)
            report(**common, library="open3d", query="compute_signed_distance", n=len(near), seconds=seconds)
        query = o3d.core.Tensor(points.astype(np.float32))
        occupancy, seconds = best_of(lambda: scene.compute_occupancy(query).numpy(), runs=1)
        report(**common, library="open3d", query="compute_occupancy", n=len(points), seconds=seconds,
               agree=float(np.mean((occupancy > 0.5) == inside)))
        # The ray batches again, ours and Open3D's in turn: the shared machine's speed drifts over
        # seconds, so a ratio taken within each round compares the two under the same load.
        tight = trees["tight"]
        paired = {"count": (lambda: tight.countIntersectionsBatch(origins, directions),
                            lambda: scene.count_intersections(rays).numpy()),
                  "first hit": (lambda: tight.firstHits(origins, directions), lambda: scene.cast_rays(rays)),
                  "any hit": (lambda: tight.anyHits(origins, directions),
                              lambda: scene.test_occlusions(rays).numpy())}
        for name, (mine, other) in paired.items():
            report_paired(common, name, mine, other)
    except ImportError:
        report(**common, library="open3d", query="not installed")

    # Our lists against our own counting, in turn as well: the share of counting's speed they keep.
    tight = trees["tight"]
    count = lambda: tight.countIntersectionsBatch(origins, directions)  # noqa: E731
    report_paired(common, "point lists", lambda: tight.getIntersectionsBatch(origins, directions), count)
    report_paired(common, "hit lists", lambda: tight.listHits(origins, directions), count)

    try:
        from embreex import mesh_construction, rtcore_scene

        scene = rtcore_scene.EmbreeScene()
        mesh_construction.TriangleMesh(scene, v[f].astype(np.float32))
        o32, d32 = origins.astype(np.float32), directions.astype(np.float32)
        ids, seconds = best_of(lambda: scene.run(o32, d32))
        report(**common, library="embreex", query="first hit (one thread)", n=n, seconds=seconds,
               agree=float(np.mean((ids >= 0) == (counts > 0))))
    except ImportError:
        report(**common, library="embreex", query="not installed")

    try:
        import trimesh

        mesh = trimesh.Trimesh(v, f, process=False)
        m = min(n, 10_000)
        (_, index, _), seconds = best_of(
            lambda: mesh.ray.intersects_location(origins[:m], directions[:m], multiple_hits=True), runs=1)
        report(**common, library="trimesh", query="intersects_location", n=m, seconds=seconds,
               agree=float(np.mean(np.bincount(index, minlength=m) == counts[:m])))
    except ImportError:
        report(**common, library="trimesh", query="not installed")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 100_000, sys.argv[3] if len(sys.argv) > 3 else "outside")
