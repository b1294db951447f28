"""add, mul and power: results, key orders, number types and map ownership."""

import math
import random
import sys

import numpy as np
import pytest

import subs_reference as ref
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression as SE


def snapshot(p):
    """Everything observable about a polynomial: key order, value types and reprs."""
    return ([(k, [type(e) for e in k], type(v), repr(v)) for k, v in p.coeff.items()],
            type(p.constant), repr(p.constant), type(p.order), p.order)


def outcome(fn, *args):
    """None, or the type of the error that fn raised (numpy may overflow on mixed ints)."""
    try:
        with np.errstate(all="ignore"):
            assert fn(*args) is None
    except (OverflowError, ValueError, TypeError) as err:
        return type(err)
    return None


def x(i):
    return SE({(i,): 1}, 0, 1)


def const(c):
    return SE({}, c, 0)


# --- randomized comparison with the pure-Python model -------------------------

NUMBERS = [
    lambda r: r.randint(-3, 3),
    lambda r: r.choice([0, 0.0, -0.0, 1, 2.5, -1.25]),
    lambda r: r.uniform(-2, 2),
    lambda r: np.int64(r.randint(-3, 3)),
    lambda r: np.float64(r.uniform(-2, 2)),
    lambda r: r.choice([2 ** 40, -(2 ** 62), 2 ** 70]),
]


def random_number(r):
    return r.choice(NUMBERS)(r)


INDEX_KINDS = [int] * 12 + [np.int64, bool, lambda i: i + 2 ** 64]


def random_key(r):
    key = tuple(r.choice(INDEX_KINDS)(r.randint(0, 5)) for _ in range(r.randint(1, 3)))
    return key if r.random() < 0.7 else tuple(sorted(key))


def random_parts(r, max_terms=5):
    coeff = {random_key(r): random_number(r) for _ in range(r.randint(0, max_terms))}
    constant = r.choice([0, 0.0, random_number(r), random_number(r)])
    return coeff, constant, r.randint(0, 3)


def pair(parts):
    coeff, constant, order = parts
    return SE(dict(coeff), constant, order), ref.Poly(dict(coeff), constant, order)


@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize("op", ["add", "mul"])
def test_binary_ops_match_model(seed, op):
    r = random.Random(seed)
    for _ in range(10):
        a, a_ref = pair(random_parts(r))
        b, b_ref = pair(random_parts(r))
        assert outcome(getattr(a, op), b) == outcome(getattr(ref, op), a_ref, b_ref)
        assert snapshot(a) == snapshot(a_ref)
        # the argument is left alone
        assert snapshot(b) == snapshot(b_ref)


@pytest.mark.parametrize("seed", range(30))
@pytest.mark.parametrize("exponent", [0, 0.5, 1, 2, 2.9, 3, 4])
def test_power_matches_model(seed, exponent):
    r = random.Random(seed)
    p, p_ref = pair(random_parts(r, max_terms=4))
    assert outcome(p.power, exponent) == outcome(ref.power, p_ref, exponent)
    assert snapshot(p) == snapshot(p_ref)


@pytest.mark.parametrize("op", ["add", "mul"])
def test_operation_with_itself(op):
    r = random.Random(7)
    for _ in range(20):
        parts = random_parts(r)
        p, p_ref = pair(parts)
        assert outcome(getattr(p, op), p) == outcome(getattr(ref, op), p_ref, p_ref)
        assert snapshot(p) == snapshot(p_ref)


# --- add ----------------------------------------------------------------------

@pytest.mark.parametrize("mine, theirs, expected", [
    ({(1,): 1, (2,): 2}, {(3,): 3, (0,): 4}, [((1,), 1), ((2,), 2), ((3,), 3), ((0,), 4)]),
    ({(1,): 1, (2,): 2}, {(3,): 3, (1,): -1}, [((1,), 0), ((2,), 2), ((3,), 3)]),
    ({}, {(2, 1): 1.5}, [((2, 1), 1.5)]),
    ({(1, 2): 1}, {(2, 1): 1}, [((1, 2), 1), ((2, 1), 1)]),
])
def test_add_key_order(mine, theirs, expected):
    p = SE(mine, 1, 1)
    p.add(SE(theirs, 2.5, 1))
    assert list(p.coeff.items()) == expected
    assert p.constant == 3.5


@pytest.mark.parametrize("mine, theirs, expected", [(1, 1, 1), (1, 2, 2), (2, 1, 2), (0, 0.0, 0)])
def test_add_order(mine, theirs, expected):
    p = SE({}, 0, mine)
    p.add(SE({}, 0, theirs))
    assert p.order == expected and type(p.order) is type(expected)


def test_add_keeps_map_object_and_self_add_doubles():
    coeff = {(1,): 2, (2,): 0.5}
    p = SE(coeff, 3, 1)
    p.add(p)
    assert p.coeff is coeff
    assert coeff == {(1,): 4, (2,): 1.0} and p.constant == 6 and p.order == 1


# --- mul ----------------------------------------------------------------------

def test_mul_example():
    p = SE({(1,): 1}, 2, 1)
    p.mul(SE({(2,): 1}, 3, 1))
    assert list(p.coeff.items()) == [((2,), 2), ((1,), 3.0), ((1, 2), 1)]
    assert type(p.coeff[(1,)]) is float
    assert (p.constant, p.order) == (6, 2)


@pytest.mark.parametrize("a, b, key", [(3, 1, (1, 3)), (1, 1, (1, 1)), (1, 3, (1, 3))])
def test_mul_joins_sorted_keys(a, b, key):
    p = x(a)
    p.mul(x(b))
    assert list(p.coeff) == [key]


def test_mul_by_constant_zero_empties_but_keeps_order():
    p = const(0)
    p.mul(x(1))
    assert p.coeff == {} and p.constant == 0 and p.order == 1
    assert p.is_constant() is False


def test_mul_with_nan_constant_counts_as_nonzero():
    p = SE({}, float("nan"), 0)
    p.mul(SE({(1,): 2, (2,): 3}, 0, 1))
    assert list(p.coeff) == [(1,), (2,)]
    assert all(math.isnan(v) for v in p.coeff.values())


def test_mul_installs_new_map_and_leaves_old_one():
    old = {(1,): 1, (2,): 2}
    p = SE(old, 1, 1)
    p.mul(SE({(3,): 1}, 2, 1))
    assert p.coeff is not old
    assert old == {(1,): 1, (2,): 2} and list(old) == [(1,), (2,)]


@pytest.mark.parametrize("k, l", [
    ((2 ** 70,), (1,)),               # elements beyond a machine word
    ((np.int64(3),), (1,)),           # numpy integers
    ((True, 5), (0,)),                # bool elements
    ((3, 1), (2, 0)),                 # unsorted keys
])
def test_mul_key_join_like_sorted(k, l):
    p = SE({k: 1}, 0, 1)
    p.mul(SE({l: 1}, 0, 1))
    [(key, _)] = p.coeff.items()
    expected = tuple(sorted(k + l))
    assert key == expected and [type(e) for e in key] == [type(e) for e in expected]


def test_join_is_stable_for_equal_indices():
    a, b = int("1000001"), int("1000001")
    assert a is not b
    p = SE({(a,): 1}, 0, 1)
    p.mul(SE({(b,): 1}, 0, 1))
    [key] = p.coeff
    assert key[0] is a and key[1] is b


# --- numbers ------------------------------------------------------------------

NUMBER_PAIRS = [
    (2, 3), (2 ** 62, 2 ** 62), (-(2 ** 63), -1), (2 ** 70, 3), (1.5, 2), (2, 1.5),
    (2 ** 53 + 1, 0.5), (0.1, 0.2), (-0.0, 0.0), (-0.0, -0), (float("inf"), 2),
    (True, 2), (2, True), (np.int64(2 ** 62), np.int64(4)), (np.float32(1.1), 2),
    (np.int64(3), 0.5), (1e308, 10),
]


@pytest.mark.parametrize("a, b", NUMBER_PAIRS)
def test_constants_follow_interpreter_arithmetic(a, b):
    with np.errstate(all="ignore"):
        p = const(a)
        p.add(const(b))
        assert (type(p.constant), repr(p.constant)) == (type(a + b), repr(a + b))
        p = const(a)
        p.mul(const(b))
        assert (type(p.constant), repr(p.constant)) == (type(a * b), repr(a * b))


def test_array_constants_are_never_changed_in_place():
    base = np.arange(6.0).reshape(2, 3)
    view = base[1]
    before = base.copy()
    p = SE({}, view, 0)
    p.add(SE({}, view, 0))
    assert p.constant is not view
    np.testing.assert_array_equal(p.constant, 2 * before[1])
    single = np.array([2.0])
    q = SE({(1,): 1.5}, single, 1)
    q.mul(SE({(2,): 2}, np.array([3.0]), 1))
    np.testing.assert_array_equal(base, before)
    np.testing.assert_array_equal(single, [2.0])
    np.testing.assert_array_equal(q.constant, [6.0])
    assert isinstance(q.coeff[(2,)], np.ndarray)


@pytest.mark.parametrize("receiver_const, other_const", [
    (np.array([1.0, 2.0]), 1),   # first zero test fails
    (0, np.array([1.0, 2.0])),   # the second one runs even when the first says zero
    (1, np.array([0.0, 2.0])),
])
def test_mul_zero_tests_on_arrays(receiver_const, other_const):
    coeff = {(1,): 1}
    p = SE(coeff, receiver_const, 1)
    with pytest.raises(ValueError, match="truth value"):
        p.mul(SE({(2,): 1}, other_const, 1))
    assert p.coeff is coeff and p.constant is receiver_const and p.order == 1


class Logged:
    """A number that records every operation made on it, in order."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def _op(self, op, a, b):
        self.log.append((op, str(a), str(b)))
        return Logged("(%s %s %s)" % (a, op, b), self.log)

    def __str__(self):
        return self.name

    __repr__ = __str__

    def __mul__(self, o): return self._op("*", self, o)
    def __rmul__(self, o): return self._op("*", o, self)
    def __add__(self, o): return self._op("+", self, o)
    def __radd__(self, o): return self._op("+", o, self)
    def __pow__(self, o): return self._op("**", self, o)

    def __ne__(self, o):
        self.log.append(("!=", str(self), str(o)))
        return True


def logged_pair(make):
    """Two polynomials of logged numbers, s + a x_1 and o + b x_2, built by
    `make`, and the log they share."""
    log = []
    n = {name: Logged(name, log) for name in ("a", "b", "s", "o")}
    return make({(1,): n["a"]}, n["s"], 1), make({(2,): n["b"]}, n["o"], 1), log


@pytest.mark.parametrize("op", ["mul", "power"])
def test_number_operations_run_in_the_rules_order(op):
    # mul tests the receiver's constant, forms the step-1 products, and only
    # then tests the other constant; power's further factors are such muls.
    results = []
    for make, run in ((SE, lambda p, q: getattr(p, op)(q if op == "mul" else 3)),
                      (ref.Poly, lambda p, q: getattr(ref, op)(p, q if op == "mul" else 3))):
        p, q, log = logged_pair(make)
        run(p, q)
        results.append((log, repr(list(p.coeff.items())), repr(p.constant), p.order))
    assert results[0] == results[1]
    if op == "mul":
        assert [e[0] for e in results[0][0][:3]] == ["!=", "*", "!="]


def test_mul_fails_at_the_first_failing_step():
    # The step-1 product "x" * 2.0 fails before the zero test of the array.
    p = SE({}, 2.0, 0)
    with pytest.raises(TypeError):
        p.mul(SE({(0,): "x"}, np.array([1, 2]), 1))


# --- power --------------------------------------------------------------------

@pytest.fixture
def poly():
    """2 x1 + 3 x2 + 1.5 x1 x2 + 4 (order 2)."""
    return SE({(1,): 2, (2,): 3, (1, 2): 1.5}, 4, 2)


def square_of(p):
    q = SE(dict(p.coeff), p.constant, p.order)
    q_ref = ref.Poly(dict(p.coeff), p.constant, p.order)
    ref.power(q_ref, 2)
    return snapshot(q_ref)


@pytest.mark.parametrize("exponent, outcome", [
    (2, "square"), (2.0, "square"), (2.9, "square"), (np.float64(2.5), "square"),
    (1, "same"), (1.7, "same"), (True, "same"),
    (0, "one"), (0.5, "one"), (-0.5, "one"), (-0.0, "one"),
])
def test_power_exponent_table(poly, exponent, outcome):
    coeff = poly.coeff
    expected_square = square_of(poly)
    poly.power(exponent)
    if outcome == "square":
        assert snapshot(poly) == expected_square
        assert poly.coeff is not coeff
    elif outcome == "same":
        assert poly.coeff is coeff and snapshot(poly) == snapshot(SE(coeff, 4, 2))
    else:
        assert poly.coeff == {} and poly.coeff is not coeff
        assert (poly.constant, type(poly.constant), poly.order, type(poly.order)) == (1, int, 0, int)
    assert coeff == {(1,): 2, (2,): 3, (1, 2): 1.5}


@pytest.mark.parametrize("exponent, error", [
    (-1, ValueError), (-1.5, ValueError), (-7, ValueError), (float("nan"), ValueError),
    (float("-inf"), ValueError), (float("inf"), OverflowError),
    (None, TypeError), (object(), TypeError), ([2], TypeError),
])
def test_power_refused_exponents_leave_receiver(poly, exponent, error):
    coeff = poly.coeff
    with pytest.raises(error) as info:
        poly.power(exponent)
    assert poly.coeff is coeff and coeff == {(1,): 2, (2,): 3, (1, 2): 1.5}
    assert (poly.constant, poly.order) == (4, 2)
    if error is ValueError:
        assert repr(float(exponent)) in str(info.value)


def test_power_square_examples():
    p = x(1)
    p.power(2)
    assert list(p.coeff.items()) == [((1,), 0), ((1, 1), 1)] and (p.constant, p.order) == (0, 2)
    p = SE({(1, 2): 1}, 0, 2)
    p.power(2)
    assert list(p.coeff) == [(1, 2), (1, 1, 2, 2)]


def test_power_square_accumulates_on_existing_keys():
    v1, v2, v12, c = 2, 3, 5, 7
    p = SE({(1,): v1, (2,): v2, (1, 2): v12}, c, 2)
    p.power(2)
    assert p.coeff[(1, 2)] == 2 * v1 * v2 + 2 * v12 * c
    assert list(p.coeff) == [(1,), (1, 2), (1, 1, 2), (1, 1), (2,), (1, 2, 2), (2, 2), (1, 1, 2, 2)]


def test_power_three_multiplies_by_the_receiver_as_it_was(poly):
    expected = SE(dict(poly.coeff), poly.constant, poly.order)
    expected.power(2)
    expected.mul(SE(dict(poly.coeff), poly.constant, poly.order))
    poly.power(3)
    assert snapshot(poly) == snapshot(expected)
    assert poly.order == 6


@pytest.mark.parametrize("constant, order, exponent, expected", [
    (4, 0, 0.5, 2.0), (3, 0, 2, 9.0), (3, 1, 2, 9.0), (2.0, 0, -1, 0.5), (8, 0, -1.5, 8 ** -1.5),
])
def test_power_on_constant(constant, order, exponent, expected):
    p = SE({}, constant, order)
    p.power(exponent)
    assert p.constant == expected and type(p.constant) is float and p.order == order


def test_power_constant_zero_to_negative():
    p = const(0)
    with pytest.raises(ZeroDivisionError):
        p.power(-1)


def test_power_on_array_constant():
    arr = np.array([1.0, 4.0])
    p = SE({}, arr, 0)
    p.power(0.5)
    np.testing.assert_array_equal(p.constant, [1.0, 2.0])
    np.testing.assert_array_equal(arr, [1.0, 4.0])


def test_float_square_overflow_is_the_interpreters():
    p = SE({(1,): 1e200}, 0, 1)
    with pytest.raises(OverflowError):
        p.power(2)


# --- arguments, duck-typed and broken operands ---------------------------------

@pytest.mark.parametrize("call", [
    lambda p: p.add(other=x(1)), lambda p: p.mul(other=x(1)), lambda p: p.power(exponent=2),
])
def test_keywords_accepted(call):
    p = x(2)
    assert call(p) is None


@pytest.mark.parametrize("call", [
    lambda p: p.add(), lambda p: p.add(x(1), x(1)), lambda p: p.add(othr=x(1)),
    lambda p: p.mul(x(1), other=x(1)), lambda p: p.power(), lambda p: p.power(2, 3),
    lambda p: p.is_constant(1), lambda p: p.to_serializable(1),
])
def test_bad_argument_counts(call):
    p = x(2)
    with pytest.raises(TypeError):
        call(p)
    assert snapshot(p) == snapshot(x(2))


class Plain:
    def __init__(self, coeff, constant, order):
        self.coeff, self.constant, self.order = coeff, constant, order


@pytest.mark.parametrize("op", ["add", "mul"])
def test_any_object_with_the_fields_is_an_operand(op):
    r = random.Random(3)
    for _ in range(10):
        a_parts, b_parts = random_parts(r), random_parts(r)
        a, a_ref = pair(a_parts)
        assert (outcome(getattr(a, op), Plain(dict(b_parts[0]), b_parts[1], b_parts[2]))
                == outcome(getattr(ref, op), a_ref, ref.Poly(dict(b_parts[0]), b_parts[1], b_parts[2])))
        assert snapshot(a) == snapshot(a_ref)


def test_add_merges_before_reading_constant():
    class NoConstant:
        coeff = {(5,): 1}
        order = 1

    p = x(1)
    with pytest.raises(AttributeError):
        p.add(NoConstant())
    assert p.coeff == {(1,): 1, (5,): 1} and p.constant == 0


@pytest.mark.parametrize("op", ["add", "mul"])
def test_operand_without_coeff(op):
    p = x(1)
    with pytest.raises(AttributeError):
        getattr(p, op)(object())
    assert snapshot(p) == snapshot(x(1))


def test_mapping_coefficients_that_are_not_dicts():
    class Map(dict):
        pass

    p = SE(Map({(1,): 1}), 0, 1)
    p.add(SE(Map({(2,): 2}), 1, 1))
    assert type(p.coeff) is Map and dict(p.coeff) == {(1,): 1, (2,): 2}
    p.mul(SE(Map({(3,): 1}), 1, 1))
    assert type(p.coeff) is dict


def test_unset_field_reads_as_missing_attribute():
    p = SE.__new__(SE)
    for call in (p.add, p.mul):
        with pytest.raises(AttributeError, match="'SubstitutedExpression' object has no attribute"):
            call(x(1))
    with pytest.raises(AttributeError):
        p.power(2)
    q = x(1)
    del q.order
    with pytest.raises(AttributeError, match="order"):
        x(2).add(q)


def test_is_constant():
    assert SE({}, 5, 0).is_constant() is True
    assert SE({}, 5, 1).is_constant() is False
    assert SE({(1,): 0}, 5, 0).is_constant() is False
    assert SE({}, 5, 0.0).is_constant() is True


# --- reference counts ---------------------------------------------------------

def test_no_reference_leaks_in_arithmetic():
    value, constant, index = 1.2345, 0.75, int("100001")
    key = (index,)
    counts = [sys.getrefcount(o) for o in (value, constant, index, key)]
    for _ in range(200):
        p = SE({key: value, (1, index): value}, constant, 1)
        q = SE({(2,): value, key: value}, constant, 1)
        p.add(q)
        p.mul(q)
        p.power(3)
        p.to_serializable()
        SE.from_serializable(q.to_serializable())
        for bad in (None, -1, float("inf")):
            try:
                q.power(bad)
            except (TypeError, ValueError, OverflowError):
                pass
        try:
            SE({key: value}, np.array([1.0, 2.0]), 1).mul(q)
        except ValueError:
            pass
        del p, q
    assert [sys.getrefcount(o) for o in (value, constant, index, key)] == counts


def test_memory_stays_flat():
    import gc
    import tracemalloc

    def work():
        p = SE({(1,): 1.5, (2, 3): 2}, 0.5, 1)
        q = SE({(3,): 2, (1,): 1}, 2, 1)
        p.add(q)
        p.mul(q)
        p.power(3)
        SE.from_serializable(p.to_serializable())
        for bad in (None, -2, float("inf")):
            try:
                q.power(bad)
            except (TypeError, ValueError, OverflowError):
                pass
        for data in ({"coeff_key": [[1]], "coeff_value": []}, {"coeff_key": [[1]], "coeff_value": [1]}):
            try:
                SE.from_serializable(data)
            except (ValueError, KeyError):
                pass
        try:
            SE(1, 2)
        except TypeError:
            pass
        try:
            p.add(object())
        except AttributeError:
            pass

    for _ in range(200):
        work()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(1500):
            work()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024
