"""Speed of `transpile_for_mip` against building the same model directly
with mip's own calls, side by side.

The knapsack example is compiled once; then, alternately, `transpile_for_mip`
builds the model from the compiled instance and a direct build makes the same
model (the same variable names, bounds and types, the same objective and the
same named constraint) from the instance data the way a mip user writes it.
Prints the median of each and their ratio (target: within 1.5x).

    PYTHONPATH=src:. python3 bench/bench_mip.py [n] [--repeats R]

Measured at n=10^5 (8 vCPU VM, CPython 3.11, mip 2.0, load 2-3): transpile
1.10-1.43 s, direct build 0.97-1.12 s, ratio 1.12-1.28x. Both are dominated
by mip itself (a Python-level product and sum per term, a solver call per
variable); the bounds of the compiled instance are 0-d arrays, which mip
converts a little more slowly than the plain int the direct build passes.
"""

import argparse
import gc
import statistics
import time

import mip

from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.mip.for_mip import transpile_for_mip

from examples.knapsack import knapsack_instance, knapsack_problem


def direct_build(instance):
    v, w, W, U = instance["v"], instance["w"], instance["W"], instance["U"]
    n = len(v)
    model = mip.Model(name="knapsack", sense=mip.MAXIMIZE, solver_name="CBC")
    x = [model.add_var(f"x_{i}", lb=0, ub=U, var_type=mip.INTEGER) for i in range(n)]
    model.objective = mip.xsum(v[i] * x[i] for i in range(n))
    model += (mip.xsum(w[i] * x[i] for i in range(n)) <= W, "capacity_")
    return model


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("n", nargs="?", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    instance = knapsack_instance(args.n)
    compile_time, compiled = timed(lambda: compile_model(knapsack_problem(), instance))
    print(f"knapsack n={args.n}: compiled in {compile_time:.3f} s")

    ours, direct = [], []
    timed(lambda: transpile_for_mip(compiled))  # warm-up of both paths
    timed(lambda: direct_build(instance))
    for _ in range(args.repeats):
        t, builder = timed(lambda: transpile_for_mip(compiled))
        ours.append(t)
        del builder
        t, model = timed(lambda: direct_build(instance))
        direct.append(t)
        del model

    a, b = statistics.median(ours), statistics.median(direct)
    print(f"transpile_for_mip: median {a:.3f} s (min {min(ours):.3f} s)")
    print(f"direct mip build:  median {b:.3f} s (min {min(direct):.3f} s)")
    print(f"ratio {a / b:.2f}x (target <= 1.5x)")


if __name__ == "__main__":
    main()
