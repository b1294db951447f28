"""Memory stays flat over many transpilations, get_model calls and decodes,
successful and failing (the measures of tests/robustness/test_leaks.py)."""

import pathlib
import sys

import dimod
import pytest

from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.compile.convert_to_substitutable import ProblemSense
from kalvex_transpiler.core.dimod import for_dimod
from kalvex_transpiler.core.substitute.substitutable_expr import ConstraintKind

from examples.knapsack import knapsack_instance, knapsack_problem
from dimod_reference import compiled_instance, poly

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "robustness"))
from test_leaks import ROUNDS, _assert_flat, _measure  # noqa: E402


def test_the_bridge_keeps_memory_flat():
    compiled = compile_model(knapsack_problem(), knapsack_instance(3))
    sampleset = dimod.ExactCQMSolver().sample_cqm(for_dimod.transpile_for_dimod_cqm(compiled).get_model())
    mixed = compiled_instance({"x": {(0,): 0, (1,): 1}, "n": {(): 2}}, {"n": {(): (0, 4)}},
                              poly({(0, 1): 2.0, (2, 2): 1, (0,): 3, (): 1}, 0.5),
                              [("c", ConstraintKind.EQUAL, {(0,): poly({(0,): 1, (2,): 2}, -1)})],
                              [("p", {(): poly({(1,): 1.5})})], ProblemSense.MAXIMIZE)
    degree3 = compiled_instance({"x": {(0,): 0, (1,): 1, (2,): 2}}, {}, poly({(0, 1, 2): 1.0}))
    missing = compiled_instance({"x": {(0,): 0}}, {}, poly({(0, 5): 1.0}))
    models = {0: dimod.Binary("a"), 1: dimod.Binary("b")}

    def work(k):
        builder = for_dimod.transpile_for_dimod_cqm(compiled)
        builder.get_model()
        builder.decode_from_cqm_result(sampleset)
        for_dimod.transpile_for_dimod_cqm(mixed).get_model({"p": 2.0})
        for_dimod._expr_conversion(poly({(0, 1): 1, (0,): 2}, 1), models)
        for bad in (degree3, missing):
            with pytest.raises((TypeError, KeyError)):
                for_dimod.transpile_for_dimod_cqm(bad)
        with pytest.raises(KeyError):
            builder.get_model({"nothing": 1}) if builder.custome_penalties else for_dimod._expr_conversion(
                poly({(9,): 1}), models)

    rounds = ROUNDS // 4
    _assert_flat("dimod bridge", _measure(work, rounds, warmup=50), rounds)
