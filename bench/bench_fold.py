"""Substitution of a double sum with N*N terms built straight from node classes:

    sum_{i < N} sum_{j < N} d[i, j] * x[i, j]

with `d` a placeholder holding an N x N array and `x` a binary decision
variable. Prints the time of one substitution (best of a few runs) and the
peak resident memory of the process.

    PYTHONPATH=src python3 bench/bench_fold.py [N] [repeats]
"""

import resource
import sys
import time

import numpy as np

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.conditions import (
    OtherConstraintCondition, OtherConstraintKind)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import Number, TrueCondition
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    DecisionVariable, Element, Placeholder, Subscript)
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)
from kalvex_transpiler.core.variable_map import VariableMap


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def build(n, condition=False):
    i = Element("i", Number(0), Number(n))
    j = Element("j", Number(0), Number(n))
    d = Placeholder("d", 2)
    x = DecisionVariable.create_binaryvar("x", (Number(n), Number(n)))
    term = MultipleOperator([Subscript(d, [i, j]), Subscript(x, [i, j])], MultipleOpeKind.MUL)
    inner_cond = (OtherConstraintCondition(j, Number(n), OtherConstraintKind.LESSTHAN)
                  if condition else TrueCondition())
    inner = FoldOperator(j, inner_cond, term, FoldOpeKind.SUM)
    return FoldOperator(i, TrueCondition(), inner, FoldOpeKind.SUM)


def run(n, repeats, condition):
    rng = np.random.default_rng(0)
    data = {"d": rng.random((n, n))}
    node = build(n, condition)
    best = float("inf")
    res = None
    for _ in range(repeats):
        res = None
        vm = VariableMap({}, 0, {})
        iv = InstanceValues(data, {}, ["d"], indices={})
        t0 = time.perf_counter()
        res = node.substitute(vm, iv)
        best = min(best, time.perf_counter() - t0)
    assert len(res.coeff) == n * n and vm.var_num == n * n
    assert abs(sum(res.coeff.values()) - data["d"].sum()) < 1e-6 * n * n
    label = "with a comparison filter" if condition else "TrueCondition"
    print(f"N={n} ({n * n} terms, {label}): best {best:.3f} s of {repeats}, "
          f"{best / (n * n) * 1e9:.0f} ns/term, peak RSS {peak_rss_mib():.0f} MiB")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print(f"start: peak RSS {peak_rss_mib():.0f} MiB")
    run(n, repeats, condition=False)
    run(n, repeats, condition=True)


if __name__ == "__main__":
    main()
