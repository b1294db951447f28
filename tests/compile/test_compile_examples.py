"""The example models compiled end to end on tiny data, checked against values
computed by hand."""

import itertools
import pathlib
import sys

import numpy as np
import pytest

from kalvex_transpiler.core.compile import convert_to_substitutable as cts
from kalvex_transpiler.core.compile.compile import compile_model

if not hasattr(cts, "convert_problem_to_substutitable"):
    pytest.skip("problem converter not available yet", allow_module_level=True)

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from examples.knapsack import knapsack_problem  # noqa: E402
from examples.tsp import tsp_problem  # noqa: E402


def value(poly, sample):
    """The polynomial at a sample (variable index -> value)."""
    total = poly.constant
    for key, coeff in poly.coeff.items():
        total += coeff * np.prod([sample.get(k, 0) for k in key])
    return total


def test_tsp_three_cities():
    d = np.array([[0.0, 1.0, 2.0], [1.0, 0.0, 4.0], [2.0, 4.0, 0.0]])
    compiled = compile_model(tsp_problem(), {"d": d})
    index = compiled.var_map.var_map["x"]
    assert sorted(index) == list(itertools.product(range(3), range(3)))
    assert compiled.var_map.var_num == 9
    assert compiled.deci_var_shape == {"x": (3, 3)}
    assert list(compiled.constraint) == ["one_city_per_time", "one_time_per_city"]
    for label, fixed_axis in [("one_city_per_time", 1), ("one_time_per_city", 0)]:
        instances = compiled.constraint[label]
        assert list(instances) == [(0,), (1,), (2,)]
        for (k,), poly in instances.items():
            entries = [(a, k) if fixed_axis == 1 else (k, a) for a in range(3)]
            assert poly.coeff == {(index[e],): 1.0 for e in entries}
            assert poly.constant == -1.0
    # Every tour visiting the cities in order perm has length sum d[perm[t], perm[t+1]].
    for perm in itertools.permutations(range(3)):
        sample = {index[(city, t)]: 1 for t, city in enumerate(perm)}
        tour = sum(d[perm[t], perm[(t + 1) % 3]] for t in range(3))
        assert value(compiled.objective, sample) == pytest.approx(tour)
        assert all(value(p, sample) == 0 for inst in compiled.constraint.values()
                   for p in inst.values())
    # The last values of the elements stay in the element-value map.
    assert compiled.data.indices["t"] == 2 and compiled.data.indices["i"] == 2


def test_knapsack_two_items():
    instance = {"v": np.array([3, 5]), "w": np.array([2, 4]), "W": 5, "U": 2}
    compiled = compile_model(knapsack_problem(), instance)
    assert compiled.sense.name == "MAXIMIZE"
    assert compiled.var_map.var_map == {"x": {(0,): 0, (1,): 1}}
    bounds = compiled.var_map.integer_bound["x"]
    assert [(int(b.lower), int(b.upper)) for b in bounds.values()] == [(0, 2), (0, 2)]
    assert value(compiled.objective, {0: 1, 1: 2}) == 13
    capacity = compiled.constraint["capacity"][()]
    assert value(capacity, {0: 1, 1: 1}) == 1  # 2 + 4 - 5
    assert value(capacity, {}) == -5


def test_caller_fixes_an_entry():
    d = np.ones((3, 3))
    fixed = {"x": {(0, 0): 1}}
    compiled = compile_model(tsp_problem(), {"d": d}, fixed)
    assert compiled.data.fixed_variables is fixed
    assert (0, 0) not in compiled.var_map.var_map["x"]
    assert compiled.var_map.var_num == 8
    # x[0, 0] = 1 turns into constants of the constraints that hold it
    assert compiled.constraint["one_city_per_time"][(0,)].constant == 0.0
    assert compiled.constraint["one_time_per_city"][(0,)].constant == 0.0
