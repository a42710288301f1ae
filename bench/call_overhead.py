"""What a call costs beyond its rays, from Python: batches of one and ten rays next to Open3D's,
single rays from lists and from numpy rows, and trees from float64 and float32 vertices. One
JSON line per figure on standard output (microseconds a call, best of five rounds).

    python3 bench/call_overhead.py <mesh.obj>
"""

import json
import pathlib
import sys
import time

import numpy as np

import mirelcast

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from conftest import load_obj  # noqa: E402


def per_call_us(call, calls):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(calls):
            call()
        best = min(best, (time.perf_counter() - start) / calls)
    return best * 1e6


def report(**row):
    print(json.dumps(row), flush=True)


def main(path):
    mirelcast.setLogLevel("off")
    vertices, faces = load_obj(path)
    v, f = np.asarray(vertices), np.asarray(faces)
    tree = mirelcast.KDTree(v, f, tight=True).prebuildTree()
    try:
        import open3d
        scene = open3d.t.geometry.RaycastingScene()
        scene.add_triangles(open3d.core.Tensor(v.astype(np.float32)), open3d.core.Tensor(f.astype(np.uint32)))
    except ImportError:
        scene = None
    # Rays down through the middle of the mesh's box, every one the same.
    middle = (v.min(axis=0) + v.max(axis=0)) / 2
    top = middle + [0, 0, v.max(axis=0)[2] - middle[2] + 1]
    for n in (1, 10):
        origins, directions = np.tile(top, (n, 1)), np.tile([0.0, 0.01, -1.0], (n, 1))
        row = {"call": f"batch of {n}",
               "count_us": per_call_us(lambda: tree.countIntersectionsBatch(origins, directions), 5000),
               "first_hits_us": per_call_us(lambda: tree.firstHits(origins, directions), 5000)}
        if scene is not None:
            rays = open3d.core.Tensor(np.hstack([origins, directions]).astype(np.float32))
            scene.count_intersections(rays)
            row["open3d_count_us"] = per_call_us(lambda: scene.count_intersections(rays), 5000)
            row["open3d_first_us"] = per_call_us(lambda: scene.cast_rays(rays), 5000)
        report(**row)
    # One ray a call, pointing away from the mesh: the call's own cost.
    away, out = (top + [0, 0, 1]).tolist(), [0.0, 0.0, 1.0]
    plane = mirelcast.Plane()
    for name, origin, direction in [("lists", away, out), ("numpy rows", np.asarray(away), np.asarray(out))]:
        report(call=f"single ray from {name}",
               count_us=per_call_us(lambda: tree.countIntersections(origin, direction), 100000),
               floor_us=per_call_us(lambda: plane.rayPlaneIntersection(origin, direction), 100000))
    # Trees from a million faces over half a million vertices (made and dropped).
    rng = np.random.default_rng(0)
    many = rng.random((500000, 3))
    indices = rng.integers(0, len(many), (1000000, 3))
    for dtype in (np.float64, np.float32):
        corners = many.astype(dtype)
        report(call=f"KDTree of 1M faces, {np.dtype(dtype).name} vertices",
               construct_us=per_call_us(lambda: mirelcast.KDTree(corners, indices), 3))


if __name__ == "__main__":
    main(sys.argv[1])
