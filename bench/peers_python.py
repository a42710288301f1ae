"""Our batch queries next to Open3D, embreex and trimesh on the same mesh and rays, where those
are installed (pip install open3d embreex trimesh); results go to standard error as JSON lines.

    python3 bench/peers_python.py <mesh.obj> [rays]"""

import json
import pathlib
import sys
import time

import numpy as np

import mirelcast

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from conftest import load_obj  # noqa: E402


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def report(**row):
    print(json.dumps(row), file=sys.stderr, flush=True)


def main(path, n=200_000):
    vertices, faces = load_obj(path)
    v, f = np.asarray(vertices), np.asarray(faces)
    rng = np.random.default_rng(11)
    lo, hi = v.min(axis=0), v.max(axis=0)
    origins = rng.uniform(lo - 0.2 * (hi - lo), hi + 0.2 * (hi - lo), (n, 3))
    directions = rng.normal(size=(n, 3))
    mirelcast.setLogLevel("warning")
    tree = mirelcast.KDTree(v, f).prebuildTree()
    ours, seconds = timed(lambda: tree.countIntersectionsBatch(origins, directions))
    report(library="mirelcast", query="countIntersectionsBatch", rays=n, seconds=seconds, agree=1.0)
    _, seconds = timed(lambda: tree.getIntersectionsBatch(origins, directions))
    report(library="mirelcast", query="getIntersectionsBatch", rays=n, seconds=seconds, agree=1.0)

    try:
        import open3d as o3d

        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(v.astype(np.float32)), o3d.core.Tensor(f.astype(np.uint32)))
        rays = o3d.core.Tensor(np.hstack([origins, directions]).astype(np.float32))
        counts, seconds = timed(lambda: scene.count_intersections(rays).numpy())
        report(library="open3d", query="count_intersections", rays=n, seconds=seconds,
               agree=float(np.mean(counts.astype(np.uint64) == ours)))
        hits, seconds = timed(lambda: scene.cast_rays(rays))
        report(library="open3d", query="cast_rays (first hit)", rays=n, seconds=seconds,
               agree=float(np.mean(np.isfinite(hits["t_hit"].numpy()) == (ours > 0))))
    except ImportError:
        report(library="open3d", query="not installed")

    try:
        from embreex import rtcore_scene, mesh_construction

        scene = rtcore_scene.EmbreeScene()
        mesh_construction.TriangleMesh(scene, v[f].astype(np.float32))
        ids, seconds = timed(lambda: scene.run(origins.astype(np.float32), directions.astype(np.float32)))
        report(library="embreex", query="first hit", rays=n, seconds=seconds, agree=float(np.mean((ids >= 0) == (ours > 0))))
    except ImportError:
        report(library="embreex", query="not installed")

    try:
        import trimesh

        mesh = trimesh.Trimesh(v, f, process=False)
        m = min(n, 20_000)
        (locations, index, _), seconds = timed(
            lambda: mesh.ray.intersects_location(origins[:m], directions[:m], multiple_hits=True))
        theirs = np.bincount(index, minlength=m)
        report(library="trimesh", query="intersects_location", rays=m, seconds=seconds,
               agree=float(np.mean(theirs == ours[:m])))
    except ImportError:
        report(library="trimesh", query="not installed")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 200_000)
