"""Runs every benchmark and prints one table per topic.

    python3 bench/run.py [--quick]

Builds the C++ benchmarks (build/bench), checks answers before timing, and uses the shared
meshes in ../shared/data/meshes when they are there. --quick skips the 1M and 4M meshes."""

import json
import math
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "bench"
MESHES = ROOT.parent / "shared" / "data" / "meshes"
SHARED = {
    "bunny": MESHES / "continuous-remeshing" / "bunny.obj",
    "armadillo": MESHES / "continuous-remeshing" / "armadillo.obj",
    "dragon": MESHES / "raytracing-YuxingZhang" / "dragon.obj",
    "lucy": MESHES / "continuous-remeshing" / "lucy.obj",
}


def build():
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DMIRELCAST_PYTHON=OFF",
                    "-DMIRELCAST_TESTS=ON", "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "bench_build", "bench_parallel_cutoff"], check=True,
                   stdout=subprocess.DEVNULL)


def build_row(mesh, algorithm):
    out = subprocess.run([str(BUILD / "bench" / "bench_build"), mesh, algorithm, "10"], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def print_table(rows, columns):
    widths = [max(len(c), *(len(f"{r[c]:.3f}" if isinstance(r[c], float) else str(r[c])) for r in rows)) for c in columns]
    print("  ".join(c.rjust(w) for c, w in zip(columns, widths)))
    for r in rows:
        print("  ".join((f"{r[c]:.3f}" if isinstance(r[c], float) else str(r[c])).rjust(w) for c, w in zip(columns, widths)))


def main():
    quick = "--quick" in sys.argv
    build()

    print("== Parallel loop cut-off (inline against the task pool, per loop)")
    print(subprocess.run([str(BUILD / "bench" / "bench_parallel_cutoff")], check=True, capture_output=True, text=True).stdout)

    print("== Build (prebuildTree), tree quality and memory")
    rows = []
    generated = [10_000, 100_000] + ([] if quick else [1_000_000, 4_000_000])
    for faces in generated:
        for algorithm in ["LOG", "LOGSQUARED"] + (["QUADRATIC"] if faces <= 10_000 else []):
            rows.append(build_row(f"torus:{faces}", algorithm))
    for name, path in SHARED.items():
        if path.exists():
            for algorithm in ["LOG", "LOGSQUARED"]:
                row = build_row(f"obj:{path}", algorithm)
                row["mesh"] = name
                rows.append(row)
    print_table(rows, ["mesh", "algorithm", "faces", "build_s", "sah", "nodes", "leaves", "mean_leaf", "depth",
                       "tree_mb", "peak_mb"])
    log_rows = {r["faces"]: r["build_s"] for r in rows if r["algorithm"] == "LOG" and r["mesh"].startswith("torus")}
    sizes = sorted(log_rows)
    if len(sizes) >= 2:
        lo, hi = sizes[1 if len(sizes) > 2 else 0], sizes[-1]
        exponent = math.log(log_rows[hi] / log_rows[lo]) / math.log(hi / lo)
        print(f"LOG growth exponent from {lo} to {hi} faces: {exponent:.2f}")
    print()

    mesh = SHARED["bunny"]
    if mesh.exists():
        print("== Single-ray queries from Python (prebuilt LOG tree, standard output to /dev/null)")
        result = subprocess.run([sys.executable, str(ROOT / "bench" / "query_python.py"), str(mesh), "20000"],
                                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        row = json.loads(result.stderr.strip().splitlines()[-1])
        row["count_vs_floor"] = row["countIntersections_us"] / row["floor_us"]
        row["quiet_vs_floor"] = row["quiet_countIntersections_us"] / row["floor_us"]
        print_table([row], ["mesh", "faces", "countIntersections_us", "getIntersections_us", "quiet_countIntersections_us",
                            "floor_us", "count_vs_floor", "quiet_vs_floor"])
        print()
        print("== First query of a fresh tree (the lazy root search) and the same ray again")
        print_table([row], ["mesh", "faces", "first_query_ms", "second_query_ms"])
        print()

    print("== Batch queries from Python (prebuilt LOG tree, 1M random rays around the mesh)")
    rows = []
    for name in ["bunny", "dragon"]:
        if SHARED[name].exists():
            result = subprocess.run([sys.executable, str(ROOT / "bench" / "batch_python.py"), str(SHARED[name]),
                                     "200000" if quick else "1000000"],
                                    check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            rows.append(json.loads(result.stderr.strip().splitlines()[-1]))
    if rows:
        print_table(rows, ["mesh", "faces", "rays", "count_rays_per_s", "list_rays_per_s"])
        print()

    if SHARED["bunny"].exists():
        print("== Peers on the same mesh and rays (bunny; those not installed are listed as such)")
        result = subprocess.run([sys.executable, str(ROOT / "bench" / "peers_python.py"), str(SHARED["bunny"]),
                                 "50000" if quick else "200000"],
                                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        rows = [json.loads(line) for line in result.stderr.strip().splitlines() if line.startswith("{")]
        ours = next(r["seconds"] for r in rows if r["query"] == "countIntersectionsBatch")
        for r in rows:
            r.setdefault("rays", "")
            r.setdefault("seconds", float("nan"))
            r.setdefault("agree", float("nan"))
            r["rays_per_s"] = r["rays"] / r["seconds"] if r["rays"] else float("nan")
            r["ours_vs_theirs"] = (r["seconds"] / r["rays"]) / (ours / rows[0]["rays"]) if r["rays"] else float("nan")
        print_table(rows, ["library", "query", "rays", "seconds", "rays_per_s", "ours_vs_theirs", "agree"])
        print("(ours_vs_theirs: their time per ray over our counting time per ray; agree: share of rays whose answer"
              " matches our count, or whether any hit for first-hit queries)")


if __name__ == "__main__":
    main()
