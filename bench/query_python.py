"""Microseconds per single-ray query from Python; the results go to standard error as JSON.

Run with standard output sent to /dev/null: every query writes its info lines there."""

import json
import sys
import time
import pathlib

import mirelcast

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from conftest import load_obj, random_rays  # noqa: E402


def per_call_us(call, args, repeats):
    start = time.perf_counter()
    for a in args * (repeats // len(args)):
        call(*a)
    return (time.perf_counter() - start) / (repeats // len(args) * len(args)) * 1e6


def main(path, repeats=20000):
    vertices, faces = load_obj(path)
    tree = mirelcast.KDTree(vertices, faces).prebuildTree()
    origins, directions = random_rays(vertices, 1000, 5)
    rays = list(zip(origins, directions))
    plane = mirelcast.Plane()
    # Check before timing: the tree agrees with the brute-force tree on a sample.
    reference = mirelcast.KDTree(vertices, faces, mirelcast.PlaneSelectionAlgorithm.NOTREE)
    for origin, direction in rays[:10]:
        assert tree.getIntersections(origin, direction) == reference.getIntersections(origin, direction)
    result = {
        "mesh": pathlib.Path(path).name,
        "faces": len(faces),
        "countIntersections_us": per_call_us(tree.countIntersections, rays, repeats),
        "getIntersections_us": per_call_us(tree.getIntersections, rays, repeats),
        "floor_us": per_call_us(plane.rayPlaneIntersection, rays, repeats),
    }
    mirelcast.setLogLevel("off")
    result["quiet_countIntersections_us"] = per_call_us(tree.countIntersections, rays, repeats)
    # The first query of a fresh tree pays for the root's search (and the nodes on its way).
    fresh = mirelcast.KDTree(vertices, faces)
    start = time.perf_counter()
    fresh.countIntersections(*rays[0])
    result["first_query_ms"] = (time.perf_counter() - start) * 1e3
    start = time.perf_counter()
    fresh.countIntersections(*rays[0])
    result["second_query_ms"] = (time.perf_counter() - start) * 1e3
    print(json.dumps(result), file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 20000)
