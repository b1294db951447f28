"""Tiny models compiled, solved by CBC and decoded: the decoded optimum equals
the one found by brute force."""

import itertools

import mip
import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.mip.for_mip import transpile_for_mip

from examples.knapsack import knapsack_instance, knapsack_problem


def solve(problem, instance, relax_list=None, with_model=False):
    compiled = compile_model(problem, instance)
    builder = transpile_for_mip(compiled, relax_list)
    model = builder.get_model()
    model.verbose = 0
    status = model.optimize()
    result = builder.decode_from_mip(status, model)
    return (status, result, model) if with_model else (status, result)


def dense(triple, shape):
    """The dense array of one sparse solution."""
    indices, values, _ = triple
    out = np.zeros(shape)
    for pos, value in zip(zip(*indices) if indices else [()] * len(values), values):
        out[pos] = value
    return out


def knapsack01(constant):
    v, w, W = kvx.Placeholder("v", ndim=1), kvx.Placeholder("w", ndim=1), kvx.Placeholder("W")
    n = v.len_at(0)
    x = kvx.BinaryVar("x_take", shape=(n,))
    i = kvx.Element("i", belong_to=n)
    problem = kvx.Problem("knapsack01", sense=kvx.ProblemSense.MAXIMIZE)
    problem += kvx.Sum(i, v[i] * x[i]) + constant
    problem += kvx.Constraint("cap_total", kvx.Sum(i, w[i] * x[i]) <= W)
    return problem


DATA01 = {"v": [6, 5, 8, 9, 6, 7], "w": [2, 3, 6, 7, 5, 9], "W": 15}


def test_binary_knapsack_equals_brute_force():
    status, result, model = solve(knapsack01(4), DATA01, with_model=True)
    v, w = np.array(DATA01["v"]), np.array(DATA01["w"])
    best = max((v @ np.array(bits) + 4, bits)
               for bits in itertools.product([0, 1], repeat=6) if w @ np.array(bits) <= 15)
    assert status == mip.OptimizationStatus.OPTIMAL
    assert result.evaluation.objective == [pytest.approx(best[0])]  # constant included
    assert model.objective_value == pytest.approx(best[0])  # the model carries it too
    assert result.evaluation.constraint_violations == {"cap_total": [0.0]}
    taken = dense(result.record.solution["x_take"][0], 6)
    assert v @ taken + 4 == pytest.approx(best[0]) and w @ taken <= 15


def test_integer_knapsack_equals_brute_force():
    instance = knapsack_instance(5, seed=3)
    v, w, W, U = instance["v"], instance["w"], instance["W"], instance["U"]
    status, result = solve(knapsack_problem(), instance)
    best = max(v @ np.array(x) for x in itertools.product(range(U + 1), repeat=5)
               if w @ np.array(x) <= W)
    assert status == mip.OptimizationStatus.OPTIMAL
    assert result.evaluation.objective == [pytest.approx(best)]
    copies = dense(result.record.solution["x"][0], 5)
    assert v @ copies == pytest.approx(best) and w @ copies <= W
    assert np.all(copies == np.round(copies)) and copies.max() <= U


def test_relaxed_label_reaches_the_linear_optimum():
    # the relaxed 0-1 knapsack: items by value per weight, the last one in part
    status, result = solve(knapsack01(0), DATA01, relax_list=["x_take"])
    v, w = np.array(DATA01["v"], float), np.array(DATA01["w"], float)
    room, best = 15.0, 0.0
    for k in np.argsort(-v / w, kind="stable"):
        part = min(1.0, room / w[k])
        best += part * v[k]
        room -= part * w[k]
    assert status == mip.OptimizationStatus.OPTIMAL
    assert result.evaluation.objective == [pytest.approx(best)]
    taken = dense(result.record.solution["x_take"][0], 6)
    assert any(0 < t < 1 for t in taken)  # a fractional value is decoded as it is


def test_assignment_with_equalities_equals_brute_force():
    c = kvx.Placeholder("c", ndim=2)
    n = c.len_at(0)
    x = kvx.BinaryVar("x_as", shape=(n, n))
    i, j = kvx.Element("i", belong_to=n), kvx.Element("j", belong_to=n)
    problem = kvx.Problem("assign")
    problem += kvx.Sum([i, j], c[i, j] * x[i, j])
    problem += kvx.Constraint("one_hot", kvx.Sum(j, x[i, j]) == 1, forall=i)
    problem += kvx.Constraint("once", kvx.Sum(i, x[i, j]) == 1, forall=j)
    cost = np.array([[4, 1, 3], [2, 0, 5], [3, 2, 2]])
    status, result = solve(problem, {"c": cost})
    best = min(sum(cost[r, p[r]] for r in range(3)) for p in itertools.permutations(range(3)))
    assert status == mip.OptimizationStatus.OPTIMAL
    assert result.evaluation.objective == [pytest.approx(best)]
    assert result.evaluation.constraint_violations == {"one_hot": [0.0], "once": [0.0]}
    chosen = dense(result.record.solution["x_as"][0], (3, 3))
    assert (chosen.sum(axis=0) == 1).all() and (chosen.sum(axis=1) == 1).all()
    assert (cost * chosen).sum() == best


def test_infeasible_model_decodes_to_no_sample():
    x = kvx.BinaryVar("x", shape=(2,))
    problem = kvx.Problem("none")
    problem += x[0] + x[1]
    problem += kvx.Constraint("too_many", x[0] + x[1] >= 3)
    status, result = solve(problem, {})
    assert status == mip.OptimizationStatus.INFEASIBLE
    assert result.record.solution == {"x": []} and result.record.num_occurrences == []
    assert result.evaluation.objective == []
    assert result.evaluation.constraint_violations == {"too_many": []}


def test_mip_road_example(capsys):
    from examples.road_mip import run

    sampleset = run(40)
    out = capsys.readouterr().out
    assert "status OPTIMAL" in out and "violations {'capacity': 0.0}" in out
    instance = knapsack_instance(40)
    copies = dense(sampleset.record.solution["x"][0], 40)
    assert instance["w"] @ copies <= instance["W"]
    assert sampleset.evaluation.objective == [pytest.approx(instance["v"] @ copies)]
