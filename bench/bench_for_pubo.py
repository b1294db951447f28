"""PUBO road benchmark: compile_model, transpile_for_pubo, then get_qubo /
get_bqm, on the example models.

For each case the median wall time of every stage over several runs (after a
warm-up run) and the number of QUBO terms. Targets: TSP n=100
transpile_for_pubo + get_qubo under 1.0 s; the knapsack at n=1000 with integer
variables and its inequality squared (about 2*10^6 terms).

    python3 bench/bench_for_pubo.py [--repeats N] [--only tsp,knapsack] [--sizes 20,100]
"""

import argparse
import gc
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "examples"))

import knapsack  # noqa: E402
import tsp  # noqa: E402
from kalvex_transpiler.core import compile_model  # noqa: E402
from kalvex_transpiler.core.pubo.for_pubo import RelaxationMethod, transpile_for_pubo  # noqa: E402

CASES = {
    "tsp": (tsp.tsp_problem, tsp.tsp_instance, [20, 40, 60, 80, 100], {}),
    "knapsack": (knapsack.knapsack_problem, knapsack.knapsack_instance, [1000],
                 {"relax_method": RelaxationMethod.SquaredPenalty}),
}


def timed(fn):
    gc.collect()
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def run_case(name, n, repeats):
    make_problem, make_data, _, options = CASES[name]
    problem, data = make_problem(), make_data(n)
    rows = []
    for _ in range(repeats + 1):
        t_compile, compiled = timed(lambda: compile_model(problem, data, {}))
        t_transpile, builder = timed(lambda: transpile_for_pubo(compiled, **options))
        t_qubo, (qubo, _) = timed(builder.get_qubo)
        t_bqm, _bqm = timed(builder.get_bqm)
        rows.append((t_compile, t_transpile, t_qubo, t_bqm, len(qubo)))
        del compiled, builder, qubo, _bqm
    rows = rows[1:]  # the warm-up run is dropped
    med = [statistics.median(r[i] for r in rows) for i in range(4)]
    return med, rows[0][4]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", default=",".join(CASES))
    parser.add_argument("--sizes", default=None)
    args = parser.parse_args()
    print(f"{'case':<16}{'terms':>10}{'compile':>10}{'transpile':>11}{'get_qubo':>10}{'get_bqm':>10}"
          f"{'tr+qubo':>10}{'whole+bqm':>11}")
    for name in args.only.split(","):
        sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else CASES[name][2]
        for n in sizes:
            (c, t, q, b), terms = run_case(name, n, args.repeats)
            print(f"{name + ' ' + str(n):<16}{terms:>10}{c:>10.3f}{t:>11.3f}{q:>10.3f}{b:>10.3f}"
                  f"{t + q:>10.3f}{c + t + b:>11.3f}", flush=True)


if __name__ == "__main__":
    main()
