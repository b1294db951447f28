"""Compile benchmark of the example models.

For every case: the median wall time of `compile_model` over several runs
after one warm-up run, the time per output monomial (objective plus every
constraint and penalty instance) and per objective monomial, and the peak
resident memory. Each case runs in a fresh interpreter, so the peak memory
is that case's own. Prints a table with the growth of the per-term cost
against the smallest size of the same model, and writes
bench/results/latest.json.

    python3 bench/run.py [--quick] [--repeats N] [--only tsp,knapsack,coloring]
"""

import argparse
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import time

# The tree whose package and examples are measured: this checkout, or another
# one named by --root (for before/after comparisons of two builds).
ROOT = pathlib.Path(os.environ.get("KVX_BENCH_ROOT") or pathlib.Path(__file__).resolve().parents[1])
RESULTS = pathlib.Path(__file__).resolve().parent / "results"

FULL = {
    "tsp": [20, 40, 60, 100],
    "knapsack": [1000, 10000, 100000],
    "coloring": [50, 100, 200, 400],
}
QUICK = {
    "tsp": [20, 40],
    "knapsack": [1000, 10000],
    "coloring": [50, 100],
}


def _setup_path():
    for p in (str(ROOT / "src"), str(ROOT)):
        if p not in sys.path:
            sys.path.insert(0, p)


def _model(name, size):
    if name == "tsp":
        from examples.tsp import tsp_instance, tsp_problem
        return tsp_problem, tsp_instance(size)
    if name == "knapsack":
        from examples.knapsack import knapsack_instance, knapsack_problem
        return knapsack_problem, knapsack_instance(size)
    if name == "coloring":
        from examples.graph_coloring import graph_coloring_instance, graph_coloring_problem
        return graph_coloring_problem, graph_coloring_instance(size)
    raise ValueError(name)


def run_case(name, size, repeats):
    """Runs in the child interpreter; returns the figures of one case."""
    _setup_path()
    import resource

    from kalvex_transpiler.core import compile_model

    problem_factory, instance = _model(name, size)
    compiled = compile_model(problem_factory(), instance)  # warm-up
    objective_terms = len(compiled.objective.coeff)
    total_terms = objective_terms + sum(
        len(poly.coeff) for table in (compiled.constraint, compiled.penalty)
        for instances in table.values() for poly in instances.values())
    variables = compiled.var_map.var_num
    times = []
    for _ in range(repeats):
        compiled = None
        problem = problem_factory()
        start = time.perf_counter()
        compiled = compile_model(problem, instance)
        times.append(time.perf_counter() - start)
    median = statistics.median(times)
    return {
        "model": name,
        "size": size,
        "repeats": repeats,
        "times_s": times,
        "median_s": median,
        "min_s": min(times),
        "objective_terms": objective_terms,
        "total_terms": total_terms,
        "variables": variables,
        "us_per_term": median / total_terms * 1e6,
        "us_per_objective_term": median / objective_terms * 1e6,
        "peak_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0,
    }


def spawn_child(script, args, python=None, timeout=None):
    """Runs `script --child args...` in a fresh interpreter (`python`, this one
    by default) with the measured tree first on its path; returns the JSON the
    child prints last."""
    env = dict(os.environ)
    env["KVX_BENCH_ROOT"] = str(ROOT)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(ROOT / "src"), str(ROOT)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    proc = subprocess.run(
        [python or sys.executable, str(script), "--child"] + [str(a) for a in args],
        capture_output=True, text=True, env=env, check=False, timeout=timeout)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, args))} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def spawn(name, size, repeats):
    return spawn_child(__file__, [name, size, repeats])


def table(rows):
    header = (f"{'model':<10}{'size':>8}{'terms':>10}{'obj terms':>10}{'median s':>10}"
              f"{'min s':>9}{'us/term':>9}{'us/obj':>8}{'RSS MiB':>9}{'growth':>8}")
    lines = [header, "-" * len(header)]
    base = {}
    for r in rows:
        first = base.setdefault(r["model"], r)
        growth = r["us_per_term"] / first["us_per_term"]
        r["growth_vs_smallest"] = growth
        lines.append(
            f"{r['model']:<10}{r['size']:>8}{r['total_terms']:>10}{r['objective_terms']:>10}"
            f"{r['median_s']:>10.4f}{r['min_s']:>9.4f}{r['us_per_term']:>9.3f}"
            f"{r['us_per_objective_term']:>8.3f}{r['peak_rss_mib']:>9.0f}{growth:>7.2f}x")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, 3 repeats")
    parser.add_argument("--repeats", type=int, default=None, help="timed runs per case")
    parser.add_argument("--only", default=None, help="comma-separated models")
    parser.add_argument("--output", default=str(RESULTS / "latest.json"))
    parser.add_argument("--root", default=None,
                        help="measure the built tree at ROOT instead of this checkout")
    parser.add_argument("--child", nargs=3, metavar=("MODEL", "SIZE", "REPEATS"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.root:
        global ROOT
        ROOT = pathlib.Path(args.root).resolve()
    if args.child:
        name, size, repeats = args.child
        print(json.dumps(run_case(name, int(size), int(repeats))))
        return 0
    plan = QUICK if args.quick else FULL
    repeats = args.repeats or (3 if args.quick else 5)
    models = args.only.split(",") if args.only else list(plan)
    rows = []
    for name in models:
        for size in plan[name]:
            row = spawn(name, size, repeats)
            rows.append(row)
            print(f"  {name} {size}: {row['median_s']:.4f} s", file=sys.stderr, flush=True)
    print(table(rows))
    ratios = {}
    for name in models:
        by_size = {r["size"]: r for r in rows if r["model"] == name}
        if name == "tsp" and 40 in by_size and 100 in by_size:
            ratios["tsp_us_per_term_100_over_40"] = (
                by_size[100]["us_per_term"] / by_size[40]["us_per_term"])
    for key, value in ratios.items():
        print(f"{key}: {value:.2f}x")
    out = pathlib.Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({
        "root": str(ROOT),
        "when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "python": sys.version.split()[0],
        "machine": platform.machine(),
        "cpus": os.cpu_count(),
        "quick": args.quick,
        "repeats": repeats,
        "cases": rows,
        "ratios": ratios,
    }, indent=2))
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
