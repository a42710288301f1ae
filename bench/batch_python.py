"""Rays per second of the batch queries; the results go to standard error as JSON.

    python3 bench/batch_python.py <mesh.obj> [rays]"""

import json
import pathlib
import sys
import time

import numpy as np

import mirelcast

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from conftest import load_obj  # noqa: E402


def main(path, n=1_000_000):
    vertices, faces = load_obj(path)
    v = np.asarray(vertices)
    mirelcast.setLogLevel("warning")
    tree = mirelcast.KDTree(v, np.asarray(faces)).prebuildTree()
    rng = np.random.default_rng(3)
    lo, hi = v.min(axis=0), v.max(axis=0)
    origins = rng.uniform(lo - 0.2 * (hi - lo), hi + 0.2 * (hi - lo), (n, 3))
    directions = rng.normal(size=(n, 3))
    # Check before timing: a sample agrees with the brute-force tree.
    reference = mirelcast.KDTree(v, np.asarray(faces), mirelcast.PlaneSelectionAlgorithm.NOTREE)
    assert np.array_equal(tree.countIntersectionsBatch(origins[:200], directions[:200]),
                          reference.countIntersectionsBatch(origins[:200], directions[:200]))
    start = time.perf_counter()
    tree.countIntersectionsBatch(origins, directions)
    count_seconds = time.perf_counter() - start
    start = time.perf_counter()
    tree.getIntersectionsBatch(origins, directions)
    list_seconds = time.perf_counter() - start
    print(json.dumps({"mesh": pathlib.Path(path).name, "faces": len(faces), "rays": n,
                      "count_rays_per_s": n / count_seconds, "list_rays_per_s": n / list_seconds}), file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000)
