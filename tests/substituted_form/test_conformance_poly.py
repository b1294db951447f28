"""Record equality as a plain record class has it, and the float conversion of
the exponent of `power`."""

import copy
import dataclasses
import fractions

import numpy as np
import pytest

from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression as SE


@dataclasses.dataclass
class PlainRecord:
    coeff: dict
    constant: object
    order: object


def outcome(fn):
    try:
        return fn()
    except Exception as exc:  # the error type is part of the outcome
        return type(exc)


NAN = float("nan")
ARRAY = np.array([1.0, 2.0])
NAN_KEYS = {(1,): NAN}


# Each case: the fields of the left record, the fields of the right one.
EQUALITY_CASES = [
    pytest.param(({}, NAN, 0), ({}, NAN, 0), id="same-nan-constant"),
    pytest.param(({}, NAN, 0), ({}, float("nan"), 0), id="distinct-nan-constants"),
    pytest.param(({}, ARRAY, 0), ({}, ARRAY, 0), id="same-array-constant"),
    pytest.param(({}, ARRAY, 0), ({}, ARRAY.copy(), 0), id="equal-array-constants"),
    pytest.param(({}, ARRAY, 0), ({}, ARRAY, 1), id="same-array-other-order"),
    pytest.param((NAN_KEYS, 0, 1), (NAN_KEYS, 0, 1), id="same-coeff-map-with-nan"),
    pytest.param(({(1,): NAN}, 0, 1), ({(1,): NAN}, 0, 1), id="same-nan-in-two-maps"),
    pytest.param(({}, np.array(NAN), 0), ({}, np.array(NAN), 0), id="distinct-0d-nan-arrays"),
    pytest.param(({}, 1, 0), ({}, 1.0, 0), id="int-and-float"),
]


@pytest.mark.parametrize("left, right", EQUALITY_CASES)
def test_equality_is_that_of_a_plain_record(left, right):
    a, b = SE(*left), SE(*right)
    ra, rb = PlainRecord(*left), PlainRecord(*right)
    assert outcome(lambda: a == b) == outcome(lambda: ra == rb)
    assert outcome(lambda: a != b) == outcome(lambda: ra != rb)


def test_a_record_equals_itself_and_its_shallow_copy():
    p = SE({(1,): 2.0}, ARRAY, 1)
    assert p == p and not (p != p)
    assert p == copy.copy(p)
    q = SE({}, NAN, 0)
    assert q == q and q == copy.copy(q)


@pytest.fixture
def poly():
    return SE({(1,): 2, (2,): 3}, 4, 1)


class OnlyIndex:
    def __index__(self):
        return 2


@pytest.mark.parametrize("exponent", [
    "2", "2.0", "abc", b"2", bytearray(b"2"), None, [2], (2,), {}, object(), 1j,
])
@pytest.mark.parametrize("coeff", [{(1,): 2, (2,): 3}, {}], ids=["with-terms", "constant-only"])
def test_power_refuses_what_is_not_a_real_number_with_type_error(coeff, exponent):
    p = SE(coeff, 4, 1)
    before = (p.coeff, dict(p.coeff), p.constant, p.order)
    with pytest.raises(TypeError):
        p.power(exponent)
    assert (p.coeff, dict(p.coeff), p.constant, p.order) == before
    assert p.coeff is before[0]


@pytest.mark.parametrize("exponent, expected", [
    (np.float64(2.5), 32.0),
    (np.int64(2), 16.0),
    (fractions.Fraction(1, 2), 2.0),
    (OnlyIndex(), 16.0),
    (True, 4.0),
])
def test_power_accepts_real_numbers(exponent, expected):
    p = SE({}, 4, 0)
    p.power(exponent)
    assert type(p.constant) is float
    assert p.constant == pytest.approx(4.0 ** float(exponent))
    assert p.constant == pytest.approx(expected)
