"""The dimod bridge on the TSP example: `transpile_for_dimod_cqm` + `get_model`
against building the same constrained quadratic model straight from numpy
arrays with dimod's fastest bulk calls (the arrays prepared beforehand, not
timed). Also times the term-by-term operator recipe on a slice of the
objective, for scale. Checks that both models are equal.

    PYTHONPATH=src:. python3 bench/bench_dimod.py [n] [repeats]
"""

import statistics
import sys
import time

import dimod
import numpy as np

from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.dimod import for_dimod
from kalvex_transpiler.core.substitute import SubstitutedExpression

from examples.tsp import tsp_instance, tsp_problem


def arrays_of(compiled):
    """Labels in index order and every polynomial as numpy arrays."""
    labels = [None] * compiled.var_map.var_num
    for name, entries in compiled.var_map.var_map.items():
        for subscripts, index in entries.items():
            labels[index] = (name, subscripts)
    keys = np.array(list(compiled.objective.coeff), dtype=np.int64).reshape(-1, 2)
    objective = (keys[:, 0].copy(), keys[:, 1].copy(),
                 np.array(list(compiled.objective.coeff.values()), dtype=np.float64))
    constraints = []
    for label, instances in compiled.constraint.items():
        for key, poly in instances.items():
            index = np.array([k[0] for k in poly.coeff], dtype=np.int64)
            constraints.append((label + "_" + str(key), index,
                                np.array(list(poly.coeff.values()), dtype=np.float64), float(poly.constant)))
    # the constrained model's variables in the order the constraints meet them
    order = list(dict.fromkeys([labels[j] for _, index, _, _ in constraints for j in index] + labels))
    return labels, order, objective, constraints


def direct(labels, order, objective, constraints):
    """The model built by hand: variables first, each constraint and the
    objective from arrays over the labels 0..n-1, then relabelled."""
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variables("BINARY", order)
    for label, index, biases, offset in constraints:
        qm = dimod.QuadraticModel()
        qm.add_variables_from("BINARY", range(len(index)))
        qm.data.add_linear_from_array(biases)
        qm.offset = offset
        qm.relabel_variables({i: labels[j] for i, j in enumerate(index)})
        cqm.add_constraint_from_model(qm, "==", 0, label=label, copy=False)
    n = len(labels)
    rows, cols, biases = objective
    qm = dimod.QuadraticModel()
    qm.add_variables_from("BINARY", range(n))
    for start in range(0, len(biases), n):  # dimod takes at most n entries per call
        qm.data.add_quadratic_from_arrays(rows[start:start + n], cols[start:start + n], biases[start:start + n])
    qm.relabel_variables(dict(enumerate(labels)))
    cqm.set_objective(qm)
    return cqm


def ours(compiled):
    return for_dimod.transpile_for_dimod_cqm(compiled).get_model()


def timed(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 100
    repeats = int(argv[2]) if len(argv) > 2 else 5
    start = time.perf_counter()
    compiled = compile_model(tsp_problem(), tsp_instance(n))
    print(f"TSP n={n}: compiled in {time.perf_counter() - start:.2f} s; {compiled.var_map.var_num} variables, "
          f"{len(compiled.objective.coeff)} objective terms, "
          f"{sum(len(v) for v in compiled.constraint.values())} constraints")
    prepared = arrays_of(compiled)
    t_direct, cqm_direct = timed(lambda: direct(*prepared), repeats)
    t_ours, cqm_ours = timed(lambda: ours(compiled), repeats)
    assert cqm_ours.is_equal(cqm_direct), "the two models differ"
    assert list(cqm_ours.variables) == list(cqm_direct.variables)
    print(f"  direct dimod bulk build:            {t_direct * 1e3:8.1f} ms (median of {repeats})")
    print(f"  transpile_for_dimod_cqm + get_model: {t_ours * 1e3:8.1f} ms (median of {repeats})  "
          f"ratio {t_ours / t_direct:.2f}x (target <= 3x)")

    # the operator recipe, term by term, on the first 2000 objective terms
    models = {i: dimod.Binary(label) for i, label in enumerate(prepared[0])}
    part = dict(list(compiled.objective.coeff.items())[:2000])
    start = time.perf_counter()
    for_dimod._expr_conversion(SubstitutedExpression(part, 0, 2), models)
    per_term = (time.perf_counter() - start) / len(part)
    print(f"  operator recipe: {per_term * 1e6:.1f} us per term, "
          f"about {per_term * len(compiled.objective.coeff):.0f} s for this objective")


if __name__ == "__main__":
    main(sys.argv)
