"""Runs every benchmark and prints one table per topic.

    python3 bench/run.py [--quick] [--plot]

Builds the C++ benchmarks (build/bench), checks answers before timing, and uses the shared
meshes in ../shared/data/meshes when they are there. --quick skips the 1M and 4M meshes and
casts fewer rays; --plot also draws bench/rays_per_second.png and bench/build_time.png."""

import json
import math
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "bench"
MESHES = ROOT.parent / "shared" / "data" / "meshes"
# The cores this run may use (`taskset -c 0,1 python3 bench/run.py` times two of a larger machine).
CORES = len(os.sched_getaffinity(0))
SHARED = {
    "bunny": MESHES / "continuous-remeshing" / "bunny.obj",
    "armadillo": MESHES / "continuous-remeshing" / "armadillo.obj",
    "dragon": MESHES / "raytracing-YuxingZhang" / "dragon.obj",
    "lucy": MESHES / "continuous-remeshing" / "lucy.obj",
}


def build():
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DMIRELCAST_PYTHON=OFF",
                    "-DMIRELCAST_TESTS=ON", "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "bench_build", "bench_query", "bench_hits",
                    "bench_parallel_cutoff", "bench_single_rays"],
                   check=True, stdout=subprocess.DEVNULL)


def json_line(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def build_row(mesh, algorithm, faces=0):
    # The best of ten builds up to 200,000 faces (the shared meshes' builds take 0.02 to 0.15 s,
    # and their best of three strayed by a fifth from run to run), of three up to a million: one
    # build of a tenth of a second strays by up to a third on a shared machine.
    builds = "10" if faces <= 200_000 else "3" if faces <= 1_000_000 else "1"
    return json_line([str(BUILD / "bench" / "bench_build"), mesh, algorithm, "10", builds])


def fmt(value):
    if isinstance(value, float):
        return f"{value:.3f}" if abs(value) < 1e5 else f"{value:,.0f}"
    return str(value)


def print_table(rows, columns):
    widths = [max(len(c), *(len(fmt(r.get(c, ""))) for r in rows)) for c in columns]
    print("  ".join(c.rjust(w) for c, w in zip(columns, widths)))
    for r in rows:
        print("  ".join(fmt(r.get(c, "")).rjust(w) for c, w in zip(columns, widths)))


def builds(quick):
    print(f"== Build (prebuildTree on {CORES} cores), tree quality and memory")
    rows = []
    generated = [10_000, 100_000] + ([] if quick else [1_000_000, 4_000_000])
    for faces in generated:
        for algorithm in ["LOG", "LOGSQUARED"] + (["QUADRATIC"] if faces <= 10_000 else []) + (
                ["LOG:tight"] if faces <= 1_000_000 else []):
            rows.append(build_row(f"torus:{faces}", algorithm, faces))
    if not quick:
        # Long thin triangles in fans around the poles.
        for algorithm in ["LOG", "LOG:tight"]:
            rows.append(build_row("sphere:1000000", algorithm, 1_000_000))
    # Whole-number positions, each shared by thousands of events.
    for algorithm in ["LOG", "LOG:tight"]:
        rows.append(build_row("grid:180000", algorithm, 180_000))
    for name, path in SHARED.items():
        if path.exists():
            for algorithm in ["LOG", "LOGSQUARED", "LOG:tight"]:
                row = build_row(f"obj:{path}", algorithm)
                row["mesh"] = name
                rows.append(row)
    print_table(rows, ["mesh", "algorithm", "faces", "build_s", "sah", "nodes", "leaves", "mean_leaf", "depth",
                       "capped_leaves", "refs_per_face", "tree_mb", "compact_mb", "build_peak_mb", "peak_mb"])
    log_rows = {r["faces"]: r["build_s"] for r in rows if r["algorithm"] == "LOG" and r["mesh"].startswith("torus")}
    sizes = sorted(log_rows)
    if len(sizes) >= 2:
        lo, hi = sizes[1 if len(sizes) > 2 else 0], sizes[-1]
        exponent = math.log(log_rows[hi] / log_rows[lo]) / math.log(hi / lo)
        print(f"LOG growth exponent from {lo} to {hi} faces: {exponent:.2f}")
    by_mesh = {}
    for r in rows:
        by_mesh.setdefault(r["mesh"], {})[r["algorithm"]] = r["build_s"]
    ratios = [f"{m} {a['LOG:tight'] / a['LOG']:.2f}" for m, a in by_mesh.items() if "LOG:tight" in a and "LOG" in a]
    print("tight LOG build over described LOG build: " + ", ".join(ratios))
    print()
    return rows


def queries():
    print("== The compact walk on one thread (rays from a sphere around the mesh at points of its box)")
    rows = []
    for name, path in SHARED.items():
        if path.exists():
            for tree, rays in (("LOG", "5000"), ("LOG:tight", "100000")):
                row = json_line([str(BUILD / "bench" / "bench_query"), str(path), tree, rays])
                row["mesh"] = name
                rows.append(row)
    print_table(rows, ["mesh", "tree", "faces", "nodes", "rays", "rays_per_s_one_thread", "leaves_per_ray",
                       "blocks_per_ray", "walk_only_us_per_ray", "compact_bytes_per_face",
                       "first_hits_per_s_one_thread", "closest_points_per_s_one_thread"])
    print()
    print("== The surface hierarchy's ray queries on one thread (the same kind of rays)")
    rows = []
    for name, path in SHARED.items():
        if path.exists():
            row = json_line([str(BUILD / "bench" / "bench_hits"), str(path), "100000"])
            row["mesh"] = name
            rows.append(row)
    print_table(rows, ["mesh", "faces", "rays", "first_hit_us", "any_hit_us", "crossings_us", "bvh_bytes_per_face"])
    print()


def single_rays():
    print(f"== Single rays in C++, one call at a time, on a lazy and on a prebuilt tree ({CORES} cores, 20,000 rays)")
    rows = []
    for name, path in SHARED.items():
        if path.exists():
            for tree in ("LOG", "LOG:tight"):
                row = json_line([str(BUILD / "bench" / "bench_single_rays"), str(path), tree, "20000"])
                row["mesh"] = name
                rows.append(row)
    print_table(rows, ["mesh", "tree", "lazy_switch_ray", "lazy_us_before", "lazy_switch_ms", "lazy_us_after",
                       "lazy_layout_ray", "lazy_us_steady", "prebuild_s", "prebuilt_switch_ray", "prebuilt_us_before",
                       "prebuilt_switch_ms", "prebuilt_us_after", "prebuilt_us_steady"])
    print("(switch_ray: the ray whose call made the surface hierarchy (lazy) or the hierarchy and home cells "
          "(prebuilt); us_before: microseconds a call up to it, a lazy tree's building the nodes its rays reach "
          "included; switch_ms: that call; us_after: a call after it; lazy_layout_ray: the ray after whose call "
          "the lazy tree, its nodes all built by its rays, had laid itself out in its compact form; us_steady: a "
          "call in a second pass over the same rays)")
    print()


def peers(quick):
    print(f"== Batches from Python next to the peers, same rays ({CORES} cores; best of three runs)")
    rows = []
    for name, path in SHARED.items():
        if not path.exists():
            continue
        for family in ("outside", "inside"):
            result = subprocess.run([sys.executable, str(ROOT / "bench" / "peers_python.py"), str(path),
                                     "20000" if quick else "100000", family],
                                    check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            lines = [json.loads(line) for line in result.stderr.splitlines() if line.startswith("{")]
            row = {"mesh": name, "rays": family}
            for line in lines:
                if line["library"] == "paired":
                    row["paired_" + line["query"].replace(" ", "_")] = line["speed_ratio"]
                    continue
                if "seconds" not in line:
                    continue
                if line["query"] == "first answer":
                    answer = {"first hits": "first_hits", "first hits (open3d)": "open3d_first_hits"}.get(
                        line.get("tree"), line.get("tree", line["library"]))
                    row[answer + "_first_answer_s"] = line["seconds"]
                    continue
                rate = line["n"] / line["seconds"]
                key = {("mirelcast", "countIntersectionsBatch", "described"): "described_count",
                       ("mirelcast", "countIntersectionsBatch", "tight"): "tight_count",
                       ("mirelcast", "getIntersectionsBatch", "tight"): "tight_list",
                       ("mirelcast", "contains", "tight"): "tight_contains",
                       ("mirelcast", "countCrossingsBatch", "tight"): "tight_crossings",
                       ("open3d", "compute_occupancy", None): "open3d_occupancy",
                       ("mirelcast", "countIntersections (single)", "tight"): "tight_single",
                       ("open3d", "count_intersections", None): "open3d_count",
                       ("open3d", "cast_rays (first hit)", None): "open3d_first",
                       ("embreex", "first hit (one thread)", None): "embreex_first",
                       ("trimesh", "intersects_location", None): "trimesh_list",
                       ("mirelcast", "firstHits", "tight"): "tight_first",
                       ("mirelcast", "anyHits", "tight"): "tight_any",
                       ("mirelcast", "listHits", "tight"): "tight_hit_lists",
                       ("mirelcast", "closestPoints", "tight"): "tight_closest",
                       ("mirelcast", "distances", "tight"): "tight_distance",
                       ("mirelcast", "signedDistances", "tight"): "tight_signed",
                       ("open3d", "test_occlusions", None): "open3d_any",
                       ("open3d", "list_intersections", None): "open3d_lists",
                       ("open3d", "compute_closest_points", None): "open3d_closest",
                       ("open3d", "compute_distance", None): "open3d_distance",
                       ("open3d", "compute_signed_distance", None): "open3d_signed"}.get(
                           (line["library"], line["query"], line.get("tree")))
                if key:
                    row[key] = rate
                if key == "tight_single":
                    row["single_vs_floor"] = line["seconds"] / line["floor_seconds"]
                if key == "open3d_count":
                    row["open3d_agree"] = line["agree"]
                if key == "open3d_first":
                    row["first_face_agree"] = line["agree"]
                if key == "open3d_closest":
                    row["closest_face_agree"] = line["agree"]
                    row["closest_distance_agree"] = line["distance_agree"]
            if "open3d_count" in row:
                row["tight_vs_open3d"] = row["tight_count"] / row["open3d_count"]
            row["list_vs_count"] = row["tight_list"] / row["tight_count"]
            row["crossings_vs_count"] = row["tight_crossings"] / row["tight_count"]
            if "open3d_occupancy" in row:
                row["contains_vs_open3d"] = row["tight_contains"] / row["open3d_occupancy"]
            row["tight_vs_described"] = row["tight_count"] / row["described_count"]
            for ours, theirs in (("tight_first", "open3d_first"), ("tight_any", "open3d_any"),
                                 ("tight_closest", "open3d_closest"), ("tight_distance", "open3d_distance"),
                                 ("tight_signed", "open3d_signed")):
                if ours in row and theirs in row:
                    row[ours + "_vs_open3d"] = row[ours] / row[theirs]
            row["hit_lists_vs_count"] = row["tight_hit_lists"] / row["tight_count"]
            rows.append(row)
    columns = ["mesh", "rays", "described_count", "tight_count", "tight_vs_described", "open3d_count",
               "tight_vs_open3d", "open3d_agree", "tight_list", "list_vs_count", "tight_crossings",
               "crossings_vs_count", "open3d_first", "embreex_first", "trimesh_list", "single_vs_floor"]
    print_table(rows, columns)
    print()
    print_table([r for r in rows if r["rays"] == "outside"],
                ["mesh", "tight_contains", "open3d_occupancy", "contains_vs_open3d"])
    print("(rays per second; contains and occupancy: points per second, 1M points in the box; single_vs_floor: a single countIntersections call at a quiet"
          " level over a trivial call of the module, Plane.rayPlaneIntersection)")
    print()
    print("== Surface queries on tight trees next to Open3D's RaycastingScene, same rays and points")
    print_table(rows, ["mesh", "rays", "tight_first", "open3d_first", "tight_first_vs_open3d", "first_face_agree",
                       "tight_any", "open3d_any", "tight_any_vs_open3d", "tight_hit_lists", "hit_lists_vs_count",
                       "open3d_lists"])
    print()
    print_table([r for r in rows if r["rays"] == "outside"],
                ["mesh", "tight_closest", "open3d_closest", "tight_closest_vs_open3d", "closest_face_agree",
                 "closest_distance_agree", "tight_distance_vs_open3d", "tight_signed_vs_open3d"])
    print("(rays or points per second; closest points, distances: 1M points in the mesh's box grown by a fifth on every"
          " side; face_agree: the share on which Open3D names the same face; closest_distance_agree: the share on"
          " which its distance is within 1e-5 of the mesh's size of ours)")
    print()
    print("== Time to the first answer: a fresh tree (or scene) and one count of the rays, from the mesh's arrays")
    first = [r for r in rows if "tight_first_answer_s" in r]
    for r in first:
        if "open3d_first_answer_s" in r:
            r["described_vs_open3d"] = r["open3d_first_answer_s"] / r["described_first_answer_s"]
            r["tight_vs_open3d_first"] = r["open3d_first_answer_s"] / r["tight_first_answer_s"]
            r["first_hits_vs_open3d"] = r["open3d_first_hits_first_answer_s"] / r["first_hits_first_answer_s"]
    print_table(first, ["mesh", "described_first_answer_s", "tight_first_answer_s", "open3d_first_answer_s",
                        "described_vs_open3d", "tight_vs_open3d_first", "first_hits_first_answer_s",
                        "open3d_first_hits_first_answer_s", "first_hits_vs_open3d"])
    print("(seconds, best of three; counts, then first hits (a described tree's firstHits against a fresh scene's"
          " cast_rays); the ratios are Open3D's time over ours, above 1: we answer first)")
    print()
    print("== Our speed over Open3D's, the two batches timed in turn (median of 21 rounds' ratios; above 1: faster)")
    print_table([r for r in rows if "paired_count" in r],
                ["mesh", "rays", "paired_count", "paired_first_hit", "paired_any_hit"])
    print()
    print("== Our lists' speed over our counting's, the two batches timed in turn (median of 21 rounds' ratios)")
    print_table([r for r in rows if "paired_point_lists" in r],
                ["mesh", "rays", "paired_point_lists", "paired_hit_lists"])
    return rows


def fitted_exponent(faces, seconds):
    """The slope of log(seconds) over log(faces), least squares."""
    x, y = [math.log(f) for f in faces], [math.log(s) for s in seconds]
    mx, my = sum(x) / len(x), sum(y) / len(y)
    return sum((a - mx) * (b - my) for a, b in zip(x, y)) / sum((a - mx) ** 2 for a in x)


def plot(build_rows, peer_rows):
    """bench/rays_per_second.png and bench/build_time.png (matplotlib: pip install "mirelcast[bench]")."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if peer_rows:
        series = [("described_count", "mirelcast count (described tree)"), ("tight_count", "mirelcast count (tight)"),
                  ("tight_list", "mirelcast hit lists (tight)"), ("open3d_count", "Open3D count_intersections"),
                  ("open3d_first", "Open3D cast_rays (first hit)"), ("embreex_first", "embreex first hit (1 thread)"),
                  ("trimesh_list", "trimesh intersects_location")]
        series = [(key, label) for key, label in series if any(key in r for r in peer_rows)]
        labels = [f"{r['mesh']}\n{r['rays']}" for r in peer_rows]
        width = 0.8 / len(series)
        fig, ax = plt.subplots(figsize=(12, 5.8))
        for k, (key, label) in enumerate(series):
            ax.bar([i + (k - len(series) / 2 + 0.5) * width for i in range(len(peer_rows))],
                   [r.get(key, 0) for r in peer_rows], width, label=label)
        ax.set_xticks(range(len(peer_rows)), labels)
        ax.set_yscale("log")
        ax.set_ylabel("rays per second (log scale)")
        ax.set_title(f"Rays per second, same rays for every library ({CORES} cores)")
        ax.legend(fontsize=8, ncol=4, loc="upper center", bbox_to_anchor=(0.5, -0.14))
        fig.tight_layout()
        fig.savefig(ROOT / "bench" / "rays_per_second.png", dpi=110)
        plt.close(fig)
    torus = [r for r in build_rows if r["mesh"].startswith("torus")]
    if torus:
        fig, ax = plt.subplots(figsize=(7, 5))
        for algorithm in sorted({r["algorithm"] for r in torus}):
            points = sorted((r["faces"], r["build_s"]) for r in torus if r["algorithm"] == algorithm)
            if len(points) < 2:
                continue
            faces, seconds = zip(*points)
            ax.loglog(faces, seconds, "o-", label=f"{algorithm} (exponent {fitted_exponent(faces, seconds):.2f})")
        ax.set_xlabel("faces")
        ax.set_ylabel("prebuildTree seconds")
        ax.set_title(f"Build time against mesh size (bumpy tori, {CORES} cores)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
        fig.tight_layout()
        fig.savefig(ROOT / "bench" / "build_time.png", dpi=110)
        plt.close(fig)


def main():
    quick = "--quick" in sys.argv
    build()
    print("== Parallel loop cut-off (inline against the task pool, per loop)")
    print(subprocess.run([str(BUILD / "bench" / "bench_parallel_cutoff")], check=True, capture_output=True,
                         text=True).stdout)
    build_rows = builds(quick)
    queries()
    single_rays()
    mesh = SHARED["bunny"]
    if mesh.exists():
        print("== Single-ray queries from Python (prebuilt described LOG tree, standard output to /dev/null)")
        result = subprocess.run([sys.executable, str(ROOT / "bench" / "query_python.py"), str(mesh), "20000"],
                                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        row = json.loads(result.stderr.strip().splitlines()[-1])
        row["count_vs_floor"] = row["countIntersections_us"] / row["floor_us"]
        row["quiet_vs_floor"] = row["quiet_countIntersections_us"] / row["floor_us"]
        print_table([row], ["mesh", "faces", "countIntersections_us", "getIntersections_us",
                            "quiet_countIntersections_us", "floor_us", "count_vs_floor", "quiet_vs_floor",
                            "first_query_ms", "second_query_ms"])
        print()
        print("== What a call costs beyond its rays, from Python (microseconds a call; tight bunny tree)")
        result = subprocess.run([sys.executable, str(ROOT / "bench" / "call_overhead.py"), str(mesh)],
                                check=True, capture_output=True, text=True)
        rows = [json.loads(line) for line in result.stdout.splitlines()]
        print_table(rows, ["call", "count_us", "first_hits_us", "open3d_count_us", "open3d_first_us", "floor_us",
                           "construct_us"])
        print()
    peer_rows = peers(quick)
    if "--plot" in sys.argv:
        plot(build_rows, peer_rows)
        print("charts written: bench/rays_per_second.png, bench/build_time.png")


if __name__ == "__main__":
    main()
