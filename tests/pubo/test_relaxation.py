"""Relaxation of one constraint instance into (linear part, squared part), and
the square it is built from."""

import enum
import itertools
import random
import types

import numpy as np
import pytest

from kalvex_transpiler.core.pubo import for_pubo
from kalvex_transpiler.core.pubo.binarize import binary_multiply_reduction
from kalvex_transpiler.core.pubo.for_pubo import RelaxationMethod, _convert_to_penalty, _square_coeff
from kalvex_transpiler.core.pubo.integer_coding import BinaryModel
from kalvex_transpiler.core.substitute import SubstitutedExpression
from kalvex_transpiler.core.substitute.substitutable_expr import ConstraintKind

SP = RelaxationMethod.SquaredPenalty
AL = RelaxationMethod.AugmentedLagrangian
EQ = types.SimpleNamespace(kind=ConstraintKind.EQUAL)
LE = types.SimpleNamespace(kind=ConstraintKind.LESSTHANEQUAL)


def counter(n=5):
    return types.SimpleNamespace(var_num=n)


def power_then_reduce(coeff, constant):
    """The square as the polynomial's own power(2) and the reduction give it."""
    p = SubstitutedExpression(coeff, float(constant), order=1)
    p.power(2)
    return binary_multiply_reduction(p.coeff), p.constant


def typed_items(d):
    return [(k, type(v), v) for k, v in d.items()]


def test_relaxation_method():
    assert [(m.name, m.value) for m in RelaxationMethod] == [
        ("SquaredPenalty", "SquaredPenalty"), ("AugmentedLagrangian", "AugmentedLagrangian")]
    assert RelaxationMethod.__bases__ == (enum.Enum,)
    assert RelaxationMethod.__doc__.startswith("Relaxation method.")
    assert RelaxationMethod.__module__ == "kalvex_transpiler.core.pubo.for_pubo"


def test_square_coeff():
    coeff = {(1,): 2.0, (2,): 3.0}
    sq, c = _square_coeff(coeff, 1.0)
    assert sq == {(1,): 4.0, (2,): 6.0, (1, 2): 12.0, (1, 1): 4.0, (2, 2): 9.0} and c == 1.0
    p = SubstitutedExpression(dict(coeff), 1.0, order=1)
    p.power(2)
    assert list(sq.items()) == list(p.coeff.items())  # the polynomial's own order
    assert coeff == {(1,): 2.0, (2,): 3.0}
    assert _square_coeff({}, -2) == ({}, 4.0) and type(_square_coeff({}, -2)[1]) is float
    assert _square_coeff(constant=1, coeff={(0,): 1})[0] == {(0,): 2, (0, 0): 1}


@pytest.mark.parametrize("coeff, constant, exc, word", [
    (type("D", (dict,), {})(), 1.0, TypeError, "coeff"),
    (None, 1.0, TypeError, "coeff"),
    (None, "x", TypeError, "str"),  # the constant is converted first
    ({}, np.array([1.0, 2.0]), TypeError, None),
])
def test_square_coeff_errors(coeff, constant, exc, word):
    with pytest.raises(exc, match=word):
        _square_coeff(coeff, constant)


def test_worked_example_squared_inequality():
    model = BinaryModel({(0,): 2.0, (1,): 3.0}, -4.0)
    enc = counter(5)
    linear, squared = _convert_to_penalty(model, SP, enc, LE)
    assert enc.var_num == 7
    assert model.coeff == {(0,): 2.0, (1,): 3.0, (5,): -4 / 3, (6,): -8 / 3}
    assert [type(v) for v in model.coeff.values()][2:] == [np.float64, np.float64]
    assert linear == BinaryModel({}, 0.0)
    expected = {(0,): 4.0, (1,): 9.0, (5,): 16 / 9, (6,): 64 / 9, (0, 1): 12.0, (0, 5): -16 / 3,
                (0, 6): -32 / 3, (1, 5): -8.0, (1, 6): -16.0, (5, 6): 64 / 9}
    assert squared.coeff.keys() == expected.keys()
    for key, value in expected.items():
        assert squared.coeff[key] == pytest.approx(value, rel=1e-15)
    assert squared.constant == 0.0
    # order and values as the polynomial's power(2) and the reduction make them
    sq, c = power_then_reduce(dict(model.coeff), 0.0)
    assert typed_items(squared.coeff) == typed_items(sq) and squared.constant == c


@pytest.mark.parametrize("method, cond, coeff, constant, linear, sq_coeff, sq_const, var_num", [
    (SP, EQ, {}, 3.0, ({}, 0.0), {}, 9.0, 5),
    (SP, LE, {}, 3.0, ({}, 0.0), {}, 0.0, 5),  # no term: no slack bit, the step is never formed
    (SP, EQ, {(0,): 0.0, (1,): 2.0}, -1.0, ({}, 0.0),
     {(0,): 0.0, (0, 1): 0.0, (1,): 0.0}, 1.0, 5),  # zero coefficients stay
    (AL, LE, {(0,): 1.0, (1,): -1.0}, 0.5, ({(0,): 1.0, (1,): -1.0}, 0.5),
     {(0,): 2.0, (0, 1): -2.0, (1,): 0.0}, 0.25, 5),
    (AL, EQ, {(0, 1): 2.0, (1,): 1.0}, 0, ({(0, 1): 2.0, (1,): 1.0}, 0),
     {(0, 1): 8.0, (1,): 1.0}, 0.0, 5),
])
def test_convert_to_penalty_table(method, cond, coeff, constant, linear, sq_coeff, sq_const, var_num):
    model = BinaryModel(coeff, constant)
    enc = counter(5)
    lin, sq = _convert_to_penalty(model, method, enc, cond)
    assert (lin.coeff, lin.constant) == linear and type(lin.constant) is type(linear[1])
    assert sq.coeff == sq_coeff and sq.constant == sq_const and type(sq.constant) is float
    assert enc.var_num == var_num
    if method is AL:
        assert lin.coeff is not model.coeff and lin.constant is model.constant
        assert model.coeff == coeff


@pytest.mark.parametrize("terms, bits", [(1, 1), (2, 2), (3, 2), (4, 3), (7, 3), (8, 4), (15, 4), (16, 5)])
def test_slack_bit_count_follows_the_number_of_terms(terms, bits):
    model = BinaryModel({(i,): float(i + 1) for i in range(terms)}, -1000.0)
    enc = counter(100)
    _convert_to_penalty(model, SP, enc, LE)
    assert enc.var_num == 100 + bits
    assert list(model.coeff)[terms:] == [(100 + b,) for b in range(bits)]


def test_slack_indices_follow_the_calls():
    enc = counter(5)
    first = BinaryModel({(0,): 1.0, (1,): 1.0}, -1.0)
    second = BinaryModel({(i,): 1.0 for i in range(4)}, -2.0)
    _convert_to_penalty(first, SP, enc, LE)
    _convert_to_penalty(second, SP, enc, LE)
    assert list(first.coeff)[2:] == [(5,), (6,)]
    assert list(second.coeff)[4:] == [(7,), (8,), (9,)]
    assert enc.var_num == 10


@pytest.mark.parametrize("method", ["SquaredPenalty", "AugmentedLagrangian", None, 1])
def test_unsupported_method(method):
    model = BinaryModel({(0,): 1.0}, 1.0)
    enc = counter(5)
    with pytest.raises(TypeError) as info:
        _convert_to_penalty(model, method, enc, LE)
    assert str(info.value) == f"method {method} is not supported."
    assert model.coeff == {(0,): 1.0} and enc.var_num == 5


def penalty_at(squared, assignment):
    value = squared.constant
    for key, coeff in squared.coeff.items():
        value += coeff * all(assignment[i] for i in key)
    return value


@pytest.mark.parametrize("coeff, constant", [
    ({(0,): -2.0, (1,): 1.0, (2,): 1.0}, -1.0),   # -2 x0 + x1 + x2 <= 1
    ({(0,): -1.0, (1,): -1.0, (2,): 1.0}, 1.0),   # x2 + 1 <= x0 + x1
    ({(0,): -2.0, (1,): 3.0}, -1.0),              # 3 x1 <= 1 + 2 x0
    ({(0,): 1.0, (1,): 1.0}, -1.0),               # at most one
])
def test_squared_slack_keeps_the_sense_of_the_inequality(coeff, constant):
    """Minimised over the slack bits, every feasible point gets the least penalty
    (0) and every infeasible point more; the other sign of the slack constant
    would penalise feasible points and let infeasible ones go free."""
    model = BinaryModel(dict(coeff), constant)
    enc = counter(len(coeff))
    _, squared = _convert_to_penalty(model, SP, enc, LE)
    n, m = len(coeff), enc.var_num
    for xs in itertools.product((0, 1), repeat=n):
        lhs = sum(coeff[key] * x for key, x in zip(coeff, xs)) + constant
        best = min(penalty_at(squared, xs + ss) for ss in itertools.product((0, 1), repeat=m - n))
        if lhs <= 1e-12:
            assert best == pytest.approx(0.0, abs=1e-12), xs
        else:
            assert best > 1e-9, xs


def random_linear_model(rng, n):
    values = [0.0, -0.0, 1.0, -2.5, 0.1, 3.0, -0.7, 1e-3, 7.25]
    coeff = {}
    for _ in range(n):
        key = (rng.randrange(50),)
        v = rng.choice(values) * rng.choice([1.0, 3.3, -1.7])
        coeff[key] = np.float64(v) if rng.random() < 0.3 else v
    return coeff


@pytest.mark.parametrize("seed", range(40))
def test_squared_parts_match_power_and_reduction(seed):
    """The squared part of every method equals power(2) then the reduction:
    the same keys in the same order, the same values and number types."""
    rng = random.Random(seed)
    kind = seed % 4
    if kind == 0:
        coeff = random_linear_model(rng, rng.randrange(1, 30))
    elif kind == 1:  # keys of higher degree, integers and unsorted keys
        coeff = {tuple(rng.sample(range(8), rng.randrange(1, 4))): rng.choice([1, -2, 0.5, np.float64(1.5)])
                 for _ in range(rng.randrange(1, 12))}
    elif kind == 2:  # integer coefficients and a numpy constant
        coeff = {(i,): rng.randrange(-3, 4) for i in rng.sample(range(20), 6)}
    else:
        coeff = {(i,): rng.uniform(-5, 5) for i in rng.sample(range(1000), 60)}
    constant = rng.choice([0.0, -1.5, 2, np.float64(0.25), -0.0])
    model = BinaryModel(dict(coeff), constant)
    _, sq = _convert_to_penalty(model, AL, counter(), EQ)
    expected, c = power_then_reduce(dict(coeff), constant)
    assert typed_items(sq.coeff) == typed_items(expected)
    assert [np.signbit(v) for v in sq.coeff.values()] == [np.signbit(v) for v in expected.values()]
    assert sq.constant == c and type(sq.constant) is type(c)
    # the inequality's square, slack terms included
    model = BinaryModel(dict(coeff), constant)
    _, sq = _convert_to_penalty(model, SP, counter(100), LE)
    values = np.array(list(coeff.values()))
    expected, c = power_then_reduce(dict(model.coeff), -np.sum(values[values < 0]))
    assert typed_items(sq.coeff) == typed_items(expected)
    assert sq.constant == c


@pytest.mark.parametrize("coeff", [
    {(0,): 3.0, (1,): np.float64(3.0), (2,): 3.0, (3,): -3.0},
    {(0,): -0.0, (1,): 0.0, (2,): -0.0, (3,): 1.0},
    {(i,): 0.1 * (i % 2) for i in range(9)}])
def test_repeated_values_square_as_power_does(coeff):
    """Equal values square once per value, with each number's own type."""
    expected, c = power_then_reduce(dict(coeff), 0.5)
    _, sq = _convert_to_penalty(BinaryModel(dict(coeff), 0.5), AL, counter(), EQ)
    assert repr(typed_items(sq.coeff)) == repr(typed_items(expected))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("coeff", [
    {(0,): float("inf"), (1,): 1.0}, {(0,): 1e200, (1,): 1.0}, {(0,): np.float64(1e200)}, {(0,): float("nan")},
    {(0,): 1.0, (1,): 1e200, (2,): 1e200}])
def test_non_finite_values_take_the_general_path(coeff):
    try:
        expected = power_then_reduce(dict(coeff), 1.0)
    except OverflowError:
        with pytest.raises(OverflowError):
            _convert_to_penalty(BinaryModel(dict(coeff), 1.0), AL, counter(), EQ)
        return
    _, sq = _convert_to_penalty(BinaryModel(dict(coeff), 1.0), AL, counter(), EQ)
    assert repr(typed_items(sq.coeff)) == repr(typed_items(expected[0]))


def test_convert_to_penalty_keywords_and_arity():
    model = BinaryModel({(0,): 1.0}, 1.0)
    lin, sq = _convert_to_penalty(binary_model=model, method=AL, binarizer=None, condition_expr=None)
    assert sq.coeff == {(0,): 3.0}
    with pytest.raises(TypeError):
        _convert_to_penalty(model, AL, None)
    with pytest.raises(TypeError):
        for_pubo._convert_to_penalty(model, AL, None, None, extra=1)


def reference_reduction(coeff):
    out = {}
    for key, value in coeff.items():
        reduced = tuple(sorted(set(key)))
        out[reduced] = value + out.get(reduced, 0.0)
    return out


@pytest.mark.parametrize("coeff", [
    {(0, 1): 1.5, (2,): np.float64(-2.0), (1, 3): 0.0},       # already reduced: a copy
    {(0, 1): 1.5, (2,): -0.0},                                # -0.0 becomes 0.0
    {(0, 1): np.float64(-0.0), (3,): 1.0},
    {(0, 1): 1, (2,): 2.0},                                   # ints become floats
    {(1, 0): 1.5, (0, 1): 2.0},                               # unsorted keys fall together
    {(0, 0): 1.5, (0,): np.float64(2.0)},
    {(0, 1): np.float32(1.5)},
])
def test_reduction_of_reduced_maps(coeff):
    got = binary_multiply_reduction(coeff)
    expected = reference_reduction(coeff)
    assert got is not coeff and typed_items(got) == typed_items(expected)
    assert [np.signbit(v) for v in got.values()] == [np.signbit(v) for v in expected.values()]
