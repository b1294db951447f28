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


def _run_main(*args):
    import os
    import subprocess
    import sys

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(EXAMPLES.parent)] + [p for p in sys.path if p])
    return subprocess.run([sys.executable, str(EXAMPLES / "main.py"), *args], capture_output=True,
                          text=True, env=env, timeout=120)


@pytest.mark.parametrize("args", [["0"], ["-3"], ["ten"], ["2.5"], ["3", "4"]])
def test_main_job_refuses_a_bad_size_with_its_usage(args):
    proc = _run_main(*args)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.startswith("usage: bash scripts/example.sh [size]\n") and "Traceback" not in proc.stderr


def test_main_job_output_reads_like_the_model():
    proc = _run_main("1")
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "TSP with 1 city:" in out and "1 variable (x of shape (1, 1))" in out
    assert "x[0,0] - 1 == 0  for t=0" in out and "constraint 'capacity': 1 instance\n" in out
    proc = _run_main("3")
    assert "TSP with 3 cities:" in proc.stdout and "*x[0,0]*x[1,1] + " in proc.stdout
    assert "9 variables" in proc.stdout and "3 instances" in proc.stdout
