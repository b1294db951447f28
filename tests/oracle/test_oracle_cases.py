"""The example models and hand-made models for the corners where a naive
evaluation differs from what compilation defines.  Each hand-made case also
pins a few oracle values computed by hand, so that the oracle is checked too."""

import sys
from pathlib import Path

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kvx_oracle import assert_matches, evaluate_problem
from oracle_check import check_model

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from examples.graph_coloring import graph_coloring_instance, graph_coloring_problem  # noqa: E402
from examples.knapsack import knapsack_instance, knapsack_problem  # noqa: E402
from examples.tsp import tsp_instance, tsp_problem  # noqa: E402


EXAMPLES = {
    "tsp": (tsp_problem, tsp_instance, False),
    "knapsack": (knapsack_problem, knapsack_instance, True),
    "graph_coloring": (graph_coloring_problem, graph_coloring_instance, True),
}


@pytest.mark.parametrize("n", [1, 3, 6])
@pytest.mark.parametrize("example", sorted(EXAMPLES))
def test_examples_match_the_oracle(example, n):
    make_problem, make_instance, exact = EXAMPLES[example]
    assert check_model(make_problem(), make_instance(n, seed=n), exact=exact, seeds=(1, 2, 3))


a = kvx.Placeholder("a", ndim=1)
J = kvx.Placeholder("J", ndim=2)
N = kvx.Placeholder("N")
x = kvx.BinaryVar("x", shape=(N,))
y = kvx.IntegerVar("y", shape=(N,), lower_bound=0, upper_bound=3)
u = kvx.IntegerVar("u", shape=(N,), lower_bound=0, upper_bound=50)
w = kvx.BinaryVar("w")
DATA = {"a": [10, 20, 30, 40], "N": 4, "J": [[1, 2], [], [3, 4, 5]]}


def IDX(label, subscripts):
    """Every entry a different value: 1 + the sum of its subscripts."""
    return 1 + sum(subscripts)


def _problem(objective=None, constraints=(), penalties=()):
    problem = kvx.Problem("case")
    if objective is not None:
        problem += objective
    for item in list(constraints) + list(penalties):
        problem += item
    return problem


def _case_truncation():
    # (i - 2) / 2 is -1, -0.5, 0, 0.5: truncated to -1, 0, 0, 0 (floor would give -1, -1, 0, 0)
    i = kvx.Element("i", belong_to=N)
    return _problem(constraints=[
        kvx.Constraint("c", u[i] == a[(i - 2) / 2], forall=i),
        kvx.Constraint("e", y[i] - a[(i - 2) / 2] <= 0, forall=i)]), \
        {"constraint": ("e", [1 - 40, 2 - 10, 3 - 10, 4 - 10]),
         "fixed": {"u": {(0,): 40, (1,): 10, (2,): 10, (3,): 10}}}, None


def _case_power():
    # a polynomial takes non-negative integer exponents, data any exponent
    return _problem(objective=(x[0] + 1) ** 2 + (0 * x[1] + 2) ** 3 + x[2] ** 0 + N ** 0.5), \
        {"objective": (1 + 1) ** 2 + 2 ** 3 + 1 + 2.0}, None


def _case_greater_equal():
    # a >= b is compiled as b <= a: the value of the instance is b - a
    return _problem(constraints=[kvx.Constraint("g", x[0] + 5 >= a[1])]), \
        {"constraint": ("g", [20 - 6])}, None


def _case_array_element():
    # an element over an array stands for the entry; its forall key is the position
    e = kvx.Element("e", belong_to=a)
    return _problem(penalties=[kvx.CustomPenaltyTerm("p", e * x[0], forall=e)]), \
        {"penalty": ("p", {(0,): 10, (1,): 20, (2,): 30, (3,): 40})}, None


def _case_rebinding():
    # the sum over i overwrites the forall's binding of i: the last x[i] reads i = 3
    i = kvx.Element("i", belong_to=N)
    term = x[i] + kvx.Sum(i, a[i]) + y[i]
    return _problem(penalties=[kvx.CustomPenaltyTerm("p", term, forall=i)]), \
        {"penalty": ("p", {(k,): (1 + k) + 100 + 4 for k in range(4)})}, None


def _case_fixing_precedence():
    i = kvx.Element("i", belong_to=N)
    constraints = [
        kvx.Constraint("f1", u[i] == a[i] / 10, forall=i),  # u[i] = 1, 2, 3, 4
        kvx.Constraint("f2", u[1] == 7),  # later: loses against f1
        kvx.Constraint("f3", u[0] == i, forall=i),  # only u[0]: the last combination (3)
        kvx.Constraint("f4", w == u[2]),  # a variable on the right: stays a constraint
        kvx.Constraint("f5", u[3] >= 1),  # not an equality
        kvx.Constraint("f6", x[i] == a[i] / 20, forall=i),  # binary at 0.5, 1, ...: a constraint
        kvx.Constraint("f7", x[i] == i % 2, forall=i),  # binary at 0, 1, 0, 1: fixes
    ]
    return _problem(objective=kvx.Sum(i, u[i] + x[i]), constraints=constraints), \
        {"objective": 9 + 2.0 + 3.0 + 4.0 + 2,
         "fixed": {"u": {(0,): 9, (1,): 2.0, (2,): 3.0, (3,): 4.0}, "x": {(k,): k % 2 for k in range(4)}},
         "labels": ["f4", "f5", "f6"]}, {"u": {(0,): 9}}


def _case_functions():
    i = kvx.Element("i", belong_to=N)
    objective = (kvx.max(a[0] + 3, a[0] / 10) + kvx.min(-a[1], 2) + kvx.floor(-0.5 * a[1] / 10)
                 + kvx.ceil(-0.5) + kvx.abs(-a[2] - 2) + kvx.Sum(i, (i - 5) % -3)
                 + kvx.log2(a[3] * 0.2) + kvx.ln(N) + kvx.log10(a[0] * 10) + x[0])
    # % is the floor modulo
    expected = (13.0 + (-20) + (-1) + 0 + 32.0 + sum((k - 5) % -3.0 for k in range(4))
                + 3.0 + np.log(4) + 2.0 + 1)
    return _problem(objective=objective), {"objective": expected}, None


def _case_jagged():
    g = kvx.Element("g", belong_to=J)
    h = kvx.Element("h", belong_to=g)
    k = kvx.Element("k", belong_to=J.len_at(0))
    v = kvx.BinaryVar("v", shape=(6,))  # subscripted by the entries of J
    objective = kvx.Sum([g, h], h * v[h]) + kvx.Sum(k, J[k].len_at(0) * y[k])
    return _problem(objective=objective, constraints=[
        kvx.Constraint("row", kvx.Sum(h, v[h]) <= 1, forall=[(g, g.len_at(0) > 0)])]), \
        {"objective": 70 + 11, "constraint": ("row", [5 - 1, 15 - 1])}, None


def _case_dependent_forall():
    i = kvx.Element("i", belong_to=N)
    j = kvx.Element("j", belong_to=(i, N))
    c = kvx.Constraint("pair", x[i] + x[j] <= 1, forall=[i, (j, (i + j) % 2 == 1)])
    return _problem(constraints=[c]), \
        {"keys": ("pair", [(0, 1), (0, 3), (1, 2), (2, 3)])}, None


def _case_fixed_bare():
    # the caller fixes w; the subscripted x[2] without a fixed value stays free
    return _problem(objective=3 * w + x[2]), {"objective": 3 * 0 + 3}, {"w": {(): 0}, "x": {(0,): 1}}


CASES = [_case_truncation, _case_power, _case_greater_equal, _case_array_element, _case_rebinding,
         _case_fixing_precedence, _case_functions, _case_jagged, _case_dependent_forall,
         _case_fixed_bare]


@pytest.mark.parametrize("case", CASES, ids=lambda f: f.__name__[6:])
def test_semantic_corners(case):
    problem, expect, fixed = case()
    result = evaluate_problem(problem, DATA, IDX, fixed)
    if "objective" in expect:
        assert result.objective == pytest.approx(expect["objective"])
    if "constraint" in expect:
        label, values = expect["constraint"]
        assert list(result.constraint[label].values()) == pytest.approx(values)
    if "penalty" in expect:
        label, values = expect["penalty"]
        assert result.penalty[label] == pytest.approx(values)
    if "fixed" in expect:
        for name, entries in expect["fixed"].items():
            assert result.fixed_variables[name] == pytest.approx(entries)
    if "labels" in expect:
        assert list(result.constraint) == expect["labels"]
    if "keys" in expect:
        label, keys = expect["keys"]
        assert list(result.constraint[label]) == keys
    assert check_model(problem, DATA, fixed, seeds=(3,))
    compiled = compile_model(problem, DATA, None if fixed is None else dict(fixed))
    assert_matches(result, compiled, IDX)
