"""Many more rays than the tests cast: every algorithm, lazy and prebuilt, against NOTREE.

    python3 scripts/stress.py [rays per mesh, default 2000]

Uses the generated meshes of the tests and every closed mesh of ../shared/data/meshes it finds.
Exits non-zero at the first difference, printing the mesh, the algorithm and the ray."""

import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

import mirelcast  # noqa: E402
from conftest import SHARED_MESHES, height_field, load_obj, point_cloud, random_rays, torus, triangle_soup  # noqa: E402

SHARED = ["odedstein-meshes/bunny.obj", "odedstein-meshes/armadillo.obj", "odedstein-meshes/spot.obj",
          "continuous-remeshing/bunny.obj", "continuous-remeshing/armadillo.obj", "continuous-remeshing/horse.obj",
          "continuous-remeshing/lucy.obj", "raytracing-YuxingZhang/dragon.obj", "common-3d-test-models/teapot.obj"]


def meshes():
    yield "torus", torus(rings=64, sides=32)
    yield "soup", triangle_soup(2000, 9)
    yield "height_field", height_field(40)
    yield "points", point_cloud(1000, 3)
    for relative in SHARED:
        path = SHARED_MESHES / relative
        if path.exists():
            yield relative, load_obj(path)


def main():
    rays_per_mesh = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    # The trees write two info lines per query; keep them out of the report.
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    checked = 0
    for name, (vertices, faces) in meshes():
        os.dup2(devnull, 1)
        try:
            reference = mirelcast.KDTree(vertices, faces, mirelcast.PlaneSelectionAlgorithm.NOTREE)
            algorithms = [mirelcast.PlaneSelectionAlgorithm.LOG, mirelcast.PlaneSelectionAlgorithm.LOGSQUARED]
            if len(faces) <= 5000:
                algorithms.append(mirelcast.PlaneSelectionAlgorithm.QUADRATIC)
            trees = [(a.name + " lazy", mirelcast.KDTree(vertices, faces, a)) for a in algorithms]
            trees += [(a.name + " prebuilt", mirelcast.KDTree(vertices, faces, a).prebuildTree()) for a in algorithms]
            for k, (origin, direction) in enumerate(zip(*random_rays(vertices, rays_per_mesh, 1000 + checked))):
                expected = reference.getIntersections(origin, direction)
                for label, tree in trees:
                    if tree.getIntersections(origin, direction) != expected:
                        os.dup2(saved, 1)
                        print(f"DIFFERENCE on {name}, {label}, ray {k}: origin {origin}, direction {direction}")
                        return 1
        finally:
            os.dup2(saved, 1)
        checked += 1
        print(f"{name}: {rays_per_mesh} rays agree for {len(trees)} trees", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
