"""The example models build, and their instance data have the expected form."""

import importlib.util
import pathlib

import numpy as np
import pytest

import kalvex as kvx

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def load(name):
    spec = importlib.util.spec_from_file_location("kvx_example_" + name, EXAMPLES / (name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_tsp():
    m = load("tsp")
    problem = m.tsp_problem()
    assert problem.sense is kvx.ProblemSense.MINIMIZE
    assert str(problem.objective) == "sum_{i}(sum_{j}(sum_{t}(d[i, j] * x[i, t] * x[j, (t + 1) % d.len_at(0)])))"
    assert list(problem.constraints) == ["one_city_per_time", "one_time_per_city"]
    for c in problem.constraints.values():
        assert type(c.expression) is kvx.EqualOp and len(c.forall) == 1
    d = m.tsp_instance(5, seed=1)["d"]
    assert d.shape == (5, 5) and np.allclose(d, d.T) and np.all(np.diag(d) == 0)
    assert np.array_equal(d, m.tsp_instance(5, seed=1)["d"])


def test_knapsack():
    m = load("knapsack")
    problem = m.knapsack_problem()
    assert problem.sense is kvx.ProblemSense.MAXIMIZE
    assert str(problem.objective) == "sum_{i}(v[i] * x[i])"
    (capacity,) = problem.constraints.values()
    assert type(capacity.expression) is kvx.LessThanEqualOp and capacity.forall == []
    x = capacity.expression.left.operand.terms[1].variable
    assert type(x) is kvx.IntegerVar and x.lower_bound.value == 0 and x.upper_bound.name == "U"
    data = m.knapsack_instance(6, seed=2)
    assert data["v"].shape == data["w"].shape == (6,) and data["W"] > 0


def test_graph_coloring():
    m = load("graph_coloring")
    problem = m.graph_coloring_problem()
    assert "sum_{w: (u < w) & (A[u, w] > 0)}(x[u, k] * x[w, k])" in str(problem.objective)
    assert type(problem.objective.operand.operand.condition) is kvx.AndOp
    assert list(problem.constraints) == ["one_colour"]
    data = m.graph_coloring_instance(7, n_colours=4, seed=3)
    a = data["A"]
    assert a.shape == (7, 7) and np.array_equal(a, a.T) and not a.diagonal().any() and data["K"] == 4


@pytest.mark.parametrize("name", ["tsp", "knapsack", "graph_coloring"])
def test_each_call_builds_a_new_problem(name):
    m = load(name)
    build = getattr(m, name + "_problem")
    assert build() is not build()
