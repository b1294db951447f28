"""The native builder gives exactly the models that dimod's operators give
when every monomial is multiplied out term by term: random instances and the
example models, compared bit for bit."""

import random

import dimod
import numpy as np
import pytest

from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.compile.convert_to_substitutable import ProblemSense
from kalvex_transpiler.core.dimod import for_dimod
from kalvex_transpiler.core.substitute.substitutable_expr import ConstraintKind

from examples.graph_coloring import graph_coloring_instance, graph_coloring_problem
from examples.knapsack import knapsack_instance, knapsack_problem
from examples.tsp import tsp_instance, tsp_problem

from dimod_reference import (
    compiled_instance, cqm_picture, model_picture, poly, recipe_conversion, recipe_transpile,
    recipe_var_models,
)


def random_coefficient(rng):
    return rng.choice([
        lambda: rng.randint(-5, 5),
        lambda: rng.uniform(-3, 3),
        lambda: np.float64(rng.uniform(-1, 1)),
        lambda: np.int64(rng.randint(-4, 4)),
        lambda: 0,
        lambda: -0.0,
        lambda: 2 ** 70 + 1,
        lambda: 0.1,
    ])()


def random_key(rng, indices, integers):
    shape = rng.choice(["const", "lin", "lin", "pair", "pair", "pair", "same", "rep3"])
    a, b = rng.choice(indices), rng.choice(indices)
    if shape == "const":
        return ()
    if shape == "lin":
        return (a,)
    if shape == "pair":
        return (a, b)
    if shape == "same":
        return (a, a)
    # a repeated binary index multiplies out to degree 2
    binaries = [i for i in indices if i not in integers] or [a]
    c = rng.choice(binaries)
    return (c, c, b) if rng.random() < 0.5 else (c, c, c)


def random_poly(rng, indices, integers, n_terms):
    coeff = {}
    for _ in range(n_terms):
        coeff[random_key(rng, indices, integers)] = random_coefficient(rng)
    constant = rng.choice([0, 1.5, -2, np.float64(0.25), 0.0])
    return poly(coeff, constant)


def random_instance(seed):
    rng = random.Random(seed)
    var_map, integer_bound, integers = {}, {}, set()
    index = 0
    for name in ["x", "n", "y", "m"][: rng.randint(1, 4)]:
        integer = name in ("n", "m")
        entries = {}
        for s in range(rng.randint(1, 5)):
            entries[(s, rng.randint(0, 2))] = index
            if integer:
                integers.add(index)
            index += 1
        var_map[name] = entries
        if integer:
            integer_bound[name] = {s: (rng.randint(-3, 0), rng.randint(1, 6)) for s in entries}
    if rng.random() < 0.5:  # an unsubscripted binary
        var_map["z"] = {(): index}
        index += 1
    indices = list(range(index))
    constraints = [
        (label, rng.choice([ConstraintKind.EQUAL, ConstraintKind.LESSTHANEQUAL]),
         {(k,) if rng.random() < 0.7 else (): random_poly(rng, indices, integers, rng.randint(0, 6))
          for k in range(rng.randint(0, 3))})
        for label in ["c", "d"][: rng.randint(0, 2)]
    ]
    penalties = [
        (label, {(k,): random_poly(rng, indices, integers, rng.randint(0, 6)) for k in range(rng.randint(0, 3))})
        for label in ["p", "q"][: rng.randint(0, 2)]
    ]
    sense = rng.choice([ProblemSense.MINIMIZE, ProblemSense.MAXIMIZE])
    objective = random_poly(rng, indices, integers, rng.randint(0, 12))
    return compiled_instance(var_map, integer_bound, objective, constraints, penalties, sense)


def assert_same_builder(compiled, weights=None):
    cqm, objective, penalties = recipe_transpile(compiled)
    builder = for_dimod.transpile_for_dimod_cqm(compiled)
    assert cqm_picture(builder._model) == cqm_picture(cqm)
    assert model_picture(builder._objective) == model_picture(objective)
    assert list(builder.custome_penalties) == list(penalties)
    for label, model in penalties.items():
        assert model_picture(builder.custome_penalties[label]) == model_picture(model)
    # the same objective on the constrained model, penalties weighted alike
    model = builder.get_model(weights)
    expected = objective.copy()
    if penalties:
        for label, weight in (weights or {}).items():
            expected += weight * penalties[label]
    cqm.set_objective(expected if penalties else objective)
    assert cqm_picture(model) == cqm_picture(cqm)


@pytest.mark.parametrize("seed", range(300))
def test_random_instances_match_the_operator_recipe(seed):
    compiled = random_instance(seed)
    weights = {label: 1.5 for label in compiled.penalty}
    assert_same_builder(compiled, weights)


@pytest.mark.parametrize("seed", range(100))
def test_random_polynomials_match_the_native_recipe(seed):
    """`_expr_conversion` (the operator recipe in C) against the same recipe in Python."""
    compiled = random_instance(seed)
    models = recipe_var_models(compiled)
    expected = recipe_conversion(compiled.objective, models)
    assert model_picture(for_dimod._expr_conversion(compiled.objective, models)) == model_picture(expected)


@pytest.mark.parametrize("problem, instance", [
    (tsp_problem, lambda: tsp_instance(6)),
    (knapsack_problem, lambda: knapsack_instance(8)),
    (graph_coloring_problem, lambda: graph_coloring_instance(9)),
])
def test_examples_match_the_operator_recipe(problem, instance):
    assert_same_builder(compile_model(problem(), instance()))


@pytest.mark.parametrize("key, integer", [
    ((0, 1, 2), False),  # three distinct binaries
    ((0, 1, 0), False),  # a binary again after a product of two
    ((3, 3, 3), True),   # an integer cubed
    ((3, 0, 1), True),
])
def test_degree_above_two_fails_with_dimods_error(key, integer):
    """dimod refuses to multiply a model that already has an interaction:
    TypeError('cannot multiply QMs with interactions'), the same either way."""
    var_map = {"x": {(0,): 0, (1,): 1, (2,): 2}, "n": {(0,): 3}}
    compiled = compiled_instance(var_map, {"n": {(0,): (0, 4)}}, poly({(0,): 1, key: 2.0}))
    with pytest.raises(TypeError, match="^cannot multiply QMs with interactions$"):
        recipe_transpile(compiled)
    with pytest.raises(TypeError, match="^cannot multiply QMs with interactions$"):
        for_dimod.transpile_for_dimod_cqm(compiled)


@pytest.mark.parametrize("coeff", [
    {(np.int64(0), 1): 2.0, (1,): 1},                      # a numpy index
    {(0, 1): __import__("fractions").Fraction(1, 3), (2,): True},  # unusual numbers
    {(0, 2): 1.5, (2, 3): float("inf"), (3, 3): -1},         # an infinite coefficient spreads NaN
])
def test_unusual_keys_and_numbers_match_too(coeff):
    var_map = {"x": {(0,): 0, (1,): 1, (2,): 2}, "n": {(0,): 3}}
    compiled = compiled_instance(var_map, {"n": {(0,): (-2, 4)}}, poly(coeff, np.float64(0.5)))
    assert_same_builder(compiled)


def test_a_coefficient_too_large_for_a_float_fails_alike():
    compiled = compiled_instance({"x": {(0,): 0}}, {}, poly({(0,): 10 ** 400}))
    with pytest.raises(OverflowError) as recipe:
        recipe_transpile(compiled)
    with pytest.raises(OverflowError) as ours:
        for_dimod.transpile_for_dimod_cqm(compiled)
    assert str(ours.value) == str(recipe.value)


def test_integer_bounds_of_every_form_match():
    """Bounds that read as equal floats share dimod's reading; -0.0 and None do not."""
    forms = [(0, 5), (np.array(0.0), np.int64(5)), (-0.0, 5.0), (0.0, 5), (np.float32(-2.5), np.array(3)),
             (0, None), (-0.0, np.uint8(5))]
    var_map = {"n": {(k,): k for k in range(len(forms))}}
    objective = poly({(k,): k + 1 for k in range(len(forms))} | {(0, 3): 1.0})
    assert_same_builder(compiled_instance(var_map, {"n": {(k,): b for k, b in enumerate(forms)}}, objective))


@pytest.mark.parametrize("bounds, error", [((3, 1), ValueError), ((0.2, 0.8), ValueError), (("a", 1), TypeError)])
def test_bad_integer_bounds_fail_alike(bounds, error):
    compiled = compiled_instance({"n": {(0,): 0, (1,): 1}}, {"n": {(0,): (0, 5), (1,): bounds}}, poly({(1,): 1}))
    with pytest.raises(error) as recipe:
        recipe_transpile(compiled)
    with pytest.raises(error) as ours:
        for_dimod.transpile_for_dimod_cqm(compiled)
    assert str(ours.value) == str(recipe.value)
