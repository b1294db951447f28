"""Whole runs through the dimod bridge: tiny models solved exhaustively by
dimod's ExactCQMSolver, whose best feasible decoded sample must be the
optimum found by brute force over the instance itself; and the annealing
example road."""

import itertools

import dimod
import numpy as np
import pytest

from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.dimod.for_dimod import transpile_for_dimod_cqm

from examples.graph_coloring import graph_coloring_instance, graph_coloring_problem
from examples.knapsack import knapsack_instance, knapsack_problem


def knapsack_brute(data):
    """(best value, {assignment: capacity excess}) over every assignment."""
    v, w, W, U = data["v"], data["w"], data["W"], data["U"]
    excess = {x: max(0, int(np.dot(w, x)) - W) for x in itertools.product(range(U + 1), repeat=len(v))}
    return max(int(np.dot(v, x)) for x, e in excess.items() if e == 0), excess


def colouring_brute(data):
    A, K = data["A"], data["K"]
    n = len(A)

    def conflicts(colours):
        return sum(A[u, w] > 0 and colours[u] == colours[w] for u in range(n) for w in range(u + 1, n))
    return min(conflicts(c) for c in itertools.product(range(K), repeat=n))


def solve(problem, data):
    builder = transpile_for_dimod_cqm(compile_model(problem, data))
    sampleset = dimod.ExactCQMSolver().sample_cqm(builder.get_model())
    return sampleset, builder.decode_from_cqm_result(sampleset)


def dense(solution, shape):
    (index,), values, _ = solution
    x = [0] * shape
    for i, value in zip(index, values):
        x[i] = int(value)
    return tuple(x)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_knapsack_optimum_and_violations(seed):
    data = knapsack_instance(3, seed=seed)
    best, excess = knapsack_brute(data)
    sampleset, result = solve(knapsack_problem(), data)
    evaluation = result.evaluation
    feasible = list(sampleset.record.is_feasible)
    assert len(feasible) == len(excess) and any(feasible) and not all(feasible)
    assert max(o for o, ok in zip(evaluation.objective, feasible) if ok) == best
    for row, ok in enumerate(feasible):
        x = dense(result.record.solution["x"][row], 3)
        assert evaluation.objective[row] == int(np.dot(data["v"], x))
        assert evaluation.energy[row] == -evaluation.objective[row]  # no weights: the maximisation's energy
        assert evaluation.constraint_violations["capacity"][row] == excess[x]
        assert bool(ok) == (excess[x] == 0)


def test_colouring_optimum():
    data = graph_coloring_instance(4, edge_probability=0.8, seed=3)
    sampleset, result = solve(graph_coloring_problem(), data)
    objective = result.evaluation.objective
    feasible = [i for i, ok in enumerate(sampleset.record.is_feasible) if ok]
    assert len(feasible) == 3 ** 4
    best = min(feasible, key=lambda i: objective[i])
    assert objective[best] == colouring_brute(data)
    (vertices, colours), values, shape = result.record.solution["x"][best]
    assert sorted(vertices) == [0, 1, 2, 3] and values == [1] * 4 and shape == (4, 3)
    violations = result.evaluation.constraint_violations["one_colour"]
    assert all(violations[i] == 0.0 for i in feasible)
    assert all(violations[i] > 0 for i in range(len(objective)) if i not in set(feasible))


def test_the_annealing_example_road(capsys):
    from examples import road_cqm

    result = road_cqm.run(8, num_reads=10)
    out = capsys.readouterr().out
    assert "graph colouring with 8 nodes through the CQM" in out and "samples feasible" in out
    assert len(result.evaluation.objective) == 10
