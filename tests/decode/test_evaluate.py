"""evaluate / eval_constraint: polynomial values at solution samples, checked
against the independent oracle on random and example models, and on tables of
hand-made polynomials for the corners (sample forms, number types, array
constants, violations, errors)."""

import collections.abc
import fractions
import math
import sys
import types
import warnings
from pathlib import Path

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.compile import CompiledInstance
from kalvex_transpiler.core.decode import evaluate
from kalvex_transpiler.core.decode.evaluate import eval_constraint
from kalvex_transpiler.core.substitute import SubstitutedExpression
from kalvex_transpiler.core.substitute.substitutable_expr import ConstraintKind

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "oracle"))
sys.path.insert(0, str(ROOT))
import kvx_oracle  # noqa: E402
from examples.graph_coloring import graph_coloring_instance, graph_coloring_problem  # noqa: E402
from examples.knapsack import knapsack_instance, knapsack_problem  # noqa: E402
from examples.tsp import tsp_instance, tsp_problem  # noqa: E402
from kvx_oracle import OracleError, Unsupported, evaluate_problem  # noqa: E402
from oracle_models import ModelGen, assignment, constant_assignment, random_chooser  # noqa: E402

EQ, LE = ConstraintKind.EQUAL, ConstraintKind.LESSTHANEQUAL


# --------------------------------------------------------------- the oracle
def _sample(compiled, assign):
    return {index: assign(label, subs)
            for label, entries in compiled.var_map.var_map.items() for subs, index in entries.items()}


def _close(expected, got, scale, what):
    e = np.asarray(expected)
    v = np.asarray(got)
    # real values come in double precision, complex ones (a complex constant) stay complex
    kind = np.complex128 if np.iscomplexobj(e) else np.float64
    assert v.dtype == kind and e.shape == v.shape, "%s: oracle %r, evaluate %r" % (what, expected, got)
    with np.errstate(invalid="ignore", over="ignore"):
        tol = (1e-5 if np.asarray(expected).dtype == np.float32 else 1e-9) * max(
            1.0, scale, float(np.max(np.abs(e))) if e.size else 1.0)
        ok = (np.abs(e - v) <= tol) | (np.isnan(e) & np.isnan(v)) | (e == v)
    assert bool(np.all(ok)), "%s: oracle %r, evaluate %r" % (what, expected, got)


def _violation(value, kind):
    return np.abs(value) if kind == EQ else np.maximum(value, 0.0)


def check_against_oracle(problem, instance, fixed=None, seeds=(1, 2)):
    """Compiles `problem` and compares evaluate and eval_constraint with the
    oracle at several assignments (one sample each). False when the oracle or
    compilation refuses the model."""
    assigns = [constant_assignment(1)] + [assignment(s) for s in seeds]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            expected = [evaluate_problem(problem, instance, a, fixed) for a in assigns]
            compiled = compile_model(problem, instance, fixed)
        except (OracleError, Unsupported):
            return False
        # the scale of every value: the sum of its terms' magnitudes
        scales = [kvx_oracle.evaluate_compiled(compiled, a) for a in assigns]
        samples = [_sample(compiled, a) for a in assigns]
        try:
            result = evaluate(samples, compiled)
        except OverflowError:
            # an integer beyond the doubles; the oracle's value must be one too
            assert any(abs(int(r.objective)) > sys.float_info.max for r in expected
                       if isinstance(r.objective, int)) or _has_huge(compiled)
            return False
        constraints = [eval_constraint(s, compiled) for s in samples]
    assert type(result) is kvx.Evaluation and result.energy is None
    assert list(result.constraint_violations) == list(compiled.constraint)
    kinds = {label: compiled.problem.constraints[label].condition.kind for label in compiled.constraint}
    for n, (exp, scale, got) in enumerate(zip(expected, scales, constraints)):
        _close(exp.objective, result.objective[n], scale.objective.scale, "objective")
        assert list(got) == list(exp.constraint)
        for label, values in exp.constraint.items():
            assert list(got[label]) == list(values)
            total, total_scale = 0.0, 0.0
            for key, value in values.items():
                s = scale.constraint[label][key].scale
                _close(value, got[label][key], s, "constraint %r %r" % (label, key))
                total = total + _violation(np.asarray(value) + np.float64(0), kinds[label])
                total_scale += s
            _close(total, result.constraint_violations[label][n], total_scale, "violation %r" % label)
    return True


def _has_huge(compiled):
    polys = [compiled.objective] + [p for inst in compiled.constraint.values() for p in inst.values()]
    return any(isinstance(v, int) and abs(v) > sys.float_info.max
               for p in polys for v in list(p.coeff.values()) + [p.constant])


def test_random_models_match_the_oracle():
    checked = 0
    for seed in range(150):
        model = ModelGen(random_chooser(5000 + seed)).model()
        checked += check_against_oracle(model.problem, model.instance, model.fixed_variables)
    assert checked >= 60


@pytest.mark.parametrize("make_problem, make_instance, n", [
    (tsp_problem, tsp_instance, 5), (knapsack_problem, knapsack_instance, 8),
    (graph_coloring_problem, graph_coloring_instance, 6)])
def test_examples_match_the_oracle(make_problem, make_instance, n):
    assert check_against_oracle(make_problem(), make_instance(n, seed=n), seeds=(1, 2, 3))


# ---------------------------------------------------------- hand-made tables
def poly(coeff, constant=0):
    return SubstitutedExpression(coeff, constant, 1)


def compiled_of(objective=None, constraints=None):
    """A compiled instance with the given objective and {label: (kind, {key: poly})}."""
    constraints = constraints or {}
    return CompiledInstance(
        sense=None, objective=poly({}) if objective is None else objective,
        constraint={label: inst for label, (_, inst) in constraints.items()}, penalty={},
        var_map=None, data=None,
        problem=types.SimpleNamespace(constraints={
            label: types.SimpleNamespace(condition=types.SimpleNamespace(kind=kind))
            for label, (kind, _) in constraints.items()}),
        deci_var_shape={})


class GetOnly:
    def __init__(self, d):
        self.d = d

    def get(self, index, default):
        return self.d.get(index, default)


class Mapping(collections.abc.Mapping):
    def __init__(self, d):
        self.d = d

    def __getitem__(self, k):
        return self.d[k]

    def __iter__(self):
        return iter(self.d)

    def __len__(self):
        return len(self.d)


class Doubled(dict):
    def get(self, index, default=None):
        return 2 * dict.get(self, index, default)


P = poly({(0,): 2, (0, 1): -1, (2, 2): 0.5, (): 3}, 1)


@pytest.mark.parametrize("objective, sample, value", [
    # an absent index counts as 0; indices no term uses are never looked at
    (P, {}, 4.0),
    (P, {0: 1, 1: 1, 7: 100, "junk": None}, 4.0 + 2 - 1),
    # a repeated index is a power of its value
    (P, {2: 3}, 4.0 + 4.5),
    (P, {0: True, 1: np.int64(2), 2: np.float32(2.0)}, 4.0 + 2 - 2 + 2),
    # other mappings are read through get
    (P, GetOnly({0: 1}), 6.0),
    (P, Mapping({0: 1, 2: 1}), 6.5),
    (P, Doubled({0: 1, 1: 1, 2: 0}), 4.0 + 4 - 4),
    # numpy integer keys find the same entries
    (P, {np.int64(0): 1}, 6.0),
    # constants of every number type give a float
    (poly({(0,): 1}, np.float32(0.5)), {0: 1}, 1.5),
    (poly({(0,): 1}, np.int64(-4)), {0: 1}, -3.0),
    (poly({(0,): 1}, fractions.Fraction(1, 4)), {0: 1}, 1.25),
    (poly({(0,): np.float64(1.5)}, True), {0: 2}, 4.0),
    (poly({}, 10 ** 20), {}, 1e20),
    # far-apart and negative indices
    (poly({(10 ** 12,): 1, (-3, 5): 2}), {10 ** 12: 2, -3: 5, 5: 1}, 12.0),
    (poly({(0,): 1.0}), {0: float("inf")}, math.inf),
])
def test_values(objective, sample, value):
    compiled = compiled_of(objective)
    (got,) = evaluate([sample], compiled).objective
    assert type(got) is float and got == value


def test_nan_values():
    compiled = compiled_of(poly({(0,): 1}), {"le": (LE, {(): poly({(0,): 1})}),
                                             "eq": (EQ, {(): poly({(0,): 1})})})
    result = evaluate([{0: math.nan}], compiled)
    assert math.isnan(result.objective[0])
    # a NaN is no feasible value
    assert math.isnan(result.constraint_violations["le"][0])
    assert math.isnan(result.constraint_violations["eq"][0])


@pytest.mark.parametrize("constant, value", [
    (np.array(2.0, dtype=np.float32), np.float64(3.0)),
    (np.bool_(True), np.float64(2.0)),
    (2j, 1 + 2j),
    (np.complex64(1j), np.complex128(1 + 1j)),
])
def test_constants_that_are_not_real_numbers(constant, value):
    compiled = compiled_of(poly({(0,): 1}, constant), {"c": (EQ, {(): poly({}, constant)})})
    result = evaluate([{0: 1}], compiled)
    (got,) = result.objective
    assert type(got) is type(value) and got == value
    assert result.constraint_violations["c"] == [abs(constant)]


def test_array_constants_give_float64_arrays():
    arr = np.array([1, -2, 3], dtype=np.int32)
    compiled = compiled_of(poly({(0,): 1}, arr), {
        "eq": (EQ, {(0,): poly({(0,): 1}, arr), (1,): poly({(1,): 1}, 1)}),
        "le": (LE, {(0,): poly({(0,): 1}, np.array([[0.5, -4.0]], dtype=np.float32))})})
    result = evaluate([{0: 1, 1: 2}], compiled)
    (obj,) = result.objective
    assert obj.dtype == np.float64 and obj.tolist() == [2.0, -1.0, 4.0]
    assert result.constraint_violations["eq"][0].tolist() == [2 + 3, 1 + 3, 4 + 3]
    assert result.constraint_violations["le"][0].tolist() == [[1.5, 0.0]]
    values = eval_constraint({0: 1, 1: 2}, compiled)
    assert values["eq"][(0,)].tolist() == [2.0, -1.0, 4.0] and values["eq"][(1,)] == 3.0
    # the compiled constant is not changed
    assert arr.dtype == np.int32 and arr.tolist() == [1, -2, 3]


def test_violations():
    compiled = compiled_of(poly({(0,): 1}), {
        "eq": (EQ, {(0,): poly({(0,): 1}, -1), (1,): poly({(1,): 1}, -1)}),
        "le": (LE, {(0,): poly({(0,): 1, (1,): 1}, -1), (1,): poly({(0,): -1}, 0)}),
        "none": (EQ, {})})
    result = evaluate([{0: 1, 1: 1}, {}, {0: 3}], compiled)
    assert result.energy is None
    assert result.objective == [1.0, 0.0, 3.0]
    assert result.constraint_violations == {"eq": [0.0, 2.0, 3.0], "le": [1.0, 0.0, 2.0],
                                            "none": [0.0, 0.0, 0.0]}
    assert list(result.constraint_violations) == ["eq", "le", "none"]
    # the objective stays assignable
    result.objective = [0.0]
    assert result.objective == [0.0]


def test_eval_constraint_keeps_labels_keys_and_order():
    keys = [(2, 1), (0, 5), ()]
    compiled = compiled_of(constraints={
        "b": (LE, {k: poly({(n,): 1}, -n) for n, k in enumerate(keys)}), "a": (EQ, {})})
    values = eval_constraint({0: 1, 1: 2, 2: 3}, compiled)
    assert list(values) == ["b", "a"] and values["a"] == {}
    assert list(values["b"]) == keys and list(values["b"].values()) == [1.0, 1.0, 1.0]
    for key, original in zip(values["b"], compiled.constraint["b"]):
        assert key is original


def test_iterables_and_no_samples():
    compiled = compiled_of(poly({(0,): 1}), {"c": (EQ, {(): poly({(0,): 1})})})
    assert evaluate(iter([{0: 2}, {0: 3}]), compiled).objective == [2.0, 3.0]
    assert evaluate((s for s in [{0: 1}]), compiled).objective == [1.0]
    empty = evaluate([], compiled)
    assert empty.objective == [] and empty.constraint_violations == {"c": []}
    assert evaluate(samples=[{0: 1}], compiled=compiled).objective == [1.0]
    assert eval_constraint(sample={0: 4}, compiled=compiled) == {"c": {(): 4.0}}


def test_polynomials_are_left_unchanged():
    coeff = {(0,): 1, (0, 1): 2.5}
    p = poly(coeff, 3)
    compiled = compiled_of(p, {"c": (EQ, {(): p})})
    evaluate([{0: 1, 1: 1}], compiled)
    assert p.coeff is coeff and coeff == {(0,): 1, (0, 1): 2.5} and p.constant == 3


@pytest.mark.parametrize("count", [1, 15, 16, 17, 40])
def test_many_samples_give_each_its_own_values(count):
    """Samples are evaluated in blocks: every sample's values are those it gets
    alone, bit for bit, whatever its place in a block."""
    compiled = compile_model(tsp_problem(), tsp_instance(5))
    num = compiled.var_map.var_num
    rng = np.random.default_rng(count)
    samples = [dict(zip(range(num), rng.random(num).tolist())) for _ in range(count)]
    together = evaluate(iter(samples), compiled)
    for k, sample in enumerate(samples):
        alone = evaluate([sample], compiled)
        assert together.objective[k] == alone.objective[0]
        for label, values in together.constraint_violations.items():
            assert values[k] == alone.constraint_violations[label][0]


@pytest.mark.parametrize("bad_at", [0, 5, 16, 20])
def test_a_bad_sample_anywhere_in_a_block_is_reported(bad_at):
    compiled = compiled_of(poly({(0,): 1}), {"c": (EQ, {(): poly({(0,): 1})})})
    samples = [{0: 1}] * 24
    samples[bad_at] = {0: "one"}
    with pytest.raises(TypeError, match="value of variable index 0"):
        evaluate(samples, compiled)

    def failing():
        yield from [{0: 1}] * bad_at
        raise ValueError("stop here")
    with pytest.raises(ValueError, match="stop here"):
        evaluate(failing(), compiled)


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no value")


@pytest.mark.parametrize("objective, samples, error, text", [
    (P, [{0: "one"}], TypeError, "value of variable index 0: must be real number, not str"),
    (P, [{0: None}], TypeError, "index 0"),
    (P, [{2: 1j}], TypeError, "index 2"),
    (P, [{0: BadFloat()}], ZeroDivisionError, "no value"),
    (P, [{0: 10 ** 400}], OverflowError, "too large"),
    (P, [{0: np.ones(3)}], TypeError, "index 0"),
    (P, [None], AttributeError, "get"),
    (P, [[1, 2, 3]], AttributeError, "get"),
    (P, 5, TypeError, "not iterable"),
    (poly({(0,): "2"}), [{}], TypeError, r"coefficient of \(0,\): must be real number"),
    (poly({(0,): 10 ** 400}), [{}], OverflowError, "too large"),
    (poly({0: 1}), [{}], TypeError, "monomial key must be a tuple of variable indices, not int"),
    (poly({(0.5,): 1}), [{}], TypeError, "float"),
    (poly({(10 ** 30,): 1}), [{}], OverflowError, "too big"),
    (poly({}, "3"), [{}], TypeError, "constant of a polynomial"),
    (poly({}, 10 ** 400), [{}], OverflowError, "too large"),
    (poly({}, {}), [{}], TypeError, "constant of a polynomial: unsupported operand"),
    (None, [{}], AttributeError, "coeff"),
])
def test_errors(objective, samples, error, text):
    compiled = compiled_of(poly({})) if objective is None else compiled_of(objective)
    if objective is None:
        compiled.objective = None
    with pytest.raises(error, match=text):
        evaluate(samples, compiled)


@pytest.mark.parametrize("mutate, error", [
    (lambda c: setattr(c, "constraint", None), AttributeError),
    (lambda c: setattr(c, "constraint", {"c": None}), AttributeError),
    (lambda c: setattr(c, "constraint", {"c": {(): None}}), AttributeError),
    (lambda c: setattr(c.problem, "constraints", {}), KeyError),  # evaluate only: the kinds
    (lambda c: setattr(c, "problem", None), AttributeError),
])
def test_bad_compiled(mutate, error):
    compiled = compiled_of(poly({}), {"c": (EQ, {(): poly({(0,): 1})})})
    mutate(compiled)
    with pytest.raises(error):
        evaluate([{0: 1}], compiled)
        eval_constraint({0: 1}, compiled)


@pytest.mark.parametrize("fn, args, kwargs, text", [
    (evaluate, (), {}, "evaluate\\(\\) takes exactly 2 positional arguments \\(0 given\\)"),
    (evaluate, ([], None, None), {}, "takes exactly 2"),
    (evaluate, ([],), {"sample": None}, "unexpected keyword argument 'sample'"),
    (eval_constraint, ({},), {}, "eval_constraint\\(\\) takes exactly 2"),
    (eval_constraint, ({}, None), {"sample": {}}, "multiple values"),
])
def test_bad_arguments(fn, args, kwargs, text):
    with pytest.raises(TypeError, match=text):
        fn(*args, **kwargs)
