"""evaluate and eval_constraint against a TSP instance.

    PYTHONPATH=src:. python3 bench/bench_evaluate.py [n] [samples]

Compiles the TSP example with n cities (n^3 objective terms; 100 gives 10^6),
draws random binary samples over its variables (as dicts, the usual form) and
times evaluate over all of them, and eval_constraint over one. Target: 100
samples at n=100 in under 1 s.
"""

import sys
import time

import numpy as np

from examples.tsp import tsp_instance, tsp_problem
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.decode import evaluate
from kalvex_transpiler.core.decode.evaluate import eval_constraint


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 100
    count = int(argv[2]) if len(argv) > 2 else 100
    start = time.perf_counter()
    compiled = compile_model(tsp_problem(), tsp_instance(n))
    print(f"TSP n={n}: compiled in {time.perf_counter() - start:.2f} s, "
          f"{len(compiled.objective.coeff)} objective terms, {compiled.var_map.var_num} variables")
    rng = np.random.default_rng(0)
    num = compiled.var_map.var_num
    samples = [dict(zip(range(num), rng.integers(0, 2, num).tolist())) for _ in range(count)]
    t = best_of(3, lambda: evaluate(samples, compiled))
    print(f"evaluate: {count} samples in {t:.3f} s ({t / count * 1e3:.2f} ms per sample)")
    t = best_of(3, lambda: eval_constraint(samples[0], compiled))
    print(f"eval_constraint: one sample in {t * 1e3:.2f} ms")


if __name__ == "__main__":
    main(sys.argv)
