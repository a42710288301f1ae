"""More rays than one machine: a batch of rays as a dask array in chunks, cast on a cluster.

    python3 examples/dask_rays.py                       # a local cluster of two worker processes
    python3 examples/dask_rays.py tcp://scheduler:8786  # an existing cluster

The tree is sent once to each worker: it pickles as its mesh and algorithm, and each worker
rebuilds it lazily. The counts are checked against one batch in this process."""

import sys
import time

import numpy as np

import mirelcast


def torus(rings: int = 192, sides: int = 96) -> tuple[np.ndarray, np.ndarray]:
    """A closed torus around the z axis as (vertices, faces) arrays."""
    u = 2 * np.pi * np.arange(rings)[:, None] / rings
    v = 2 * np.pi * np.arange(sides)[None, :] / sides
    r = 2.0 + 0.6 * np.cos(v)
    x, y, z = np.broadcast_arrays(r * np.cos(u), r * np.sin(u), 0.6 * np.sin(v))
    vertices = np.stack([x, y, z], axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(rings), np.arange(sides), indexing="ij")
    a, b = i * sides + j, ((i + 1) % rings) * sides + j
    c, d = ((i + 1) % rings) * sides + (j + 1) % sides, i * sides + (j + 1) % sides
    faces = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return vertices, faces


def count_on_cluster(client, tree: mirelcast.KDTree, origins, directions):
    """countIntersectionsBatch of every ray of two (N, 3) dask arrays, chunk by chunk on the workers."""
    import dask.array as da

    shared = client.scatter(tree, broadcast=True)  # one copy per worker, not one per task

    # Defined here, so that it travels by value: the workers need not import this file.
    def count_blocks(origin_block: np.ndarray, direction_block: np.ndarray, tree: mirelcast.KDTree) -> np.ndarray:
        return tree.countIntersectionsBatch(origin_block, direction_block)

    counts = da.map_blocks(count_blocks, origins, directions, tree=shared, dtype=np.uint64, drop_axis=1)
    return client.compute(counts).result()


def main(address: str | None = None, rays: int = 2_000_000, chunk: int = 250_000) -> None:
    import dask.array as da
    from dask.distributed import Client, LocalCluster

    mirelcast.setLogLevel("warning")
    vertices, faces = torus()
    tree = mirelcast.KDTree(vertices, faces)

    cluster = None if address else LocalCluster(n_workers=2, threads_per_worker=1, processes=True)
    with Client(address or cluster) as client:
        # The rays are made on the workers too, chunk by chunk.
        rng = da.random.default_rng(0)
        origins = rng.uniform(-3, 3, (rays, 3), chunks=(chunk, 3))
        directions = rng.normal(size=(rays, 3), chunks=(chunk, 3))
        start = time.perf_counter()
        counts = count_on_cluster(client, tree, origins, directions)
        seconds = time.perf_counter() - start
        local_origins, local_directions = client.compute([origins, directions], sync=True)
    if cluster is not None:
        cluster.close()
    expected = tree.countIntersectionsBatch(local_origins, local_directions)
    assert np.array_equal(counts, expected), "the cluster's counts differ from this process's"
    inside = np.count_nonzero(counts % 2)
    print(f"{rays} rays on the cluster in {seconds:.2f} s ({rays / seconds:,.0f} rays per second); "
          f"{inside} start inside the torus; counts equal a single-process batch")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
