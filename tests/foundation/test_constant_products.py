"""A product of constants only (a constraint's right side times -1) formed
natively gives what the general path gives: the constants' product, of its
type and sign, with no term and order 0, and the same error where the
product raises one."""

import warnings

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, TrueCondition)
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    Element, Placeholder, Subscript)
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)
from kalvex_transpiler.core.variable_map import VariableMap


class SlowNumber(Number):
    """A subclass: a product holding it takes the general path."""


class SlowSubscript(Subscript):
    """A subclass: a product holding it takes the general path."""


def run(values, slow, in_sum, read=False):
    """The product of `values`, written as numbers or (`read`) as entries of
    the data c (numpy's scalars stay what they are there)."""
    if read:
        S = SlowSubscript if slow else Subscript
        c = Placeholder("c", 1)
        operands = [S(c, [Number(k)]) for k in range(len(values))]
    else:
        operands = [(SlowNumber if slow else Number)(v) for v in values]
    node = MultipleOperator(operands, MultipleOpeKind.MUL)
    if in_sum:
        node = FoldOperator(Element("i", Number(0), Number(2)), TrueCondition(), node,
                            FoldOpeKind.SUM)
    data = np.empty(len(values), dtype=object)
    data[:] = values
    iv = InstanceValues({"c": data}, {}, ["c"], indices={})
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            res = node.substitute(VariableMap({}, 0, {}), iv)
    except Exception as exc:
        return ("error", type(exc), str(exc))
    c = res.constant
    return ("ok", res.coeff, type(c), repr(c), type(res.order), res.order,
            [str(w.message) for w in caught])


CASES = {
    "float_int": (-1.0, 1),
    "int_int": (-1, 3),
    "three": (2, -3, 4),
    "float_zero_int": (-1.0, 0),
    "zero_float_negative": (0.0, -2.5),
    "big_int": (-1.0, 10**30),
    "float_overflow": (1e308, 10.0),
    "int64": (-1.0, np.int64(7)),
    "int64_int64": (np.int64(3), np.int64(-2)),
    "int64_overflow": (np.int64(2**62), np.int64(4)),
    "float64_int": (np.float64(1.5), 2),
    "float64_underflow": (np.float64(1e-300), np.float64(1e-300)),
    "nan": (float("nan"), 0),
    "bool": (True, 3),
    "int32": (np.int32(3), -1.0),
}


@pytest.mark.parametrize("read", [False, True], ids=["numbers", "data"])
@pytest.mark.parametrize("in_sum", [False, True], ids=["product", "in_sum"])
@pytest.mark.parametrize("name", sorted(CASES))
@pytest.mark.parametrize("errors", ["warn", "raise"])
def test_a_product_of_constants_as_the_general_path_gives_it(name, in_sum, errors, read):
    values = CASES[name]
    with np.errstate(all=errors):  # numpy's overflow raising: the error is the result
        fast = run(values, False, in_sum, read)
        general = run(values, True, in_sum, read)
    assert fast == general
    if fast[0] == "ok":
        assert fast[1] == {} and fast[5] == 0


@pytest.mark.parametrize("within", ["product", "in_sum", "in_add"])
def test_a_product_of_numbers_near_the_recursion_limit(within):
    # Under every limit the product either fails with the RecursionError of a
    # level it enters or gives its value; from the first limit that admits
    # it on, it always does.
    from test_condition_fast_paths import outcomes_near_the_limit

    node = MultipleOperator([Number(-1.0), Number(1)], MultipleOpeKind.MUL)
    if within == "in_sum":
        node = FoldOperator(Element("i", Number(0), Number(2)), TrueCondition(), node,
                            FoldOpeKind.SUM)
    elif within == "in_add":
        node = MultipleOperator([Number(-1.0), node], MultipleOpeKind.ADD)
    # made beforehand: making them enters levels too
    fresh = [(VariableMap({}, 0, {}), InstanceValues({}, {}, [], indices={}))
             for _ in range(50)]
    outcomes = outcomes_near_the_limit(lambda: node.substitute(*fresh.pop()).constant)
    kinds = [o[0] for o in outcomes]
    assert "error" in kinds and kinds[-1] == "value"
    first = kinds.index("value")
    assert set(kinds[:first]) == {"error"} and set(kinds[first:]) == {"value"}
    assert all(o[1][0][0] is RecursionError for o in outcomes[:first])
    assert {o[2] for o in outcomes[first:]} == {"-1.0" if within == "product" else "-2.0"}


class Acting(Number):
    """A number whose substitution runs `act(sum_node)` first (the general path)."""

    def __init__(self, value, act):
        super().__init__(value)
        self.act = act
        self.node = None

    def _substitute(self, var_map, instance_values):
        self.act(self.node)
        return super()._substitute(var_map, instance_values)


def x0():
    from kalvex_transpiler.core.substitute.substitutable_expr.variable import DecisionVariable
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    return Subscript(x, [Number(0)])


SUMS = {
    # -1.0 * c after, before and between other operands
    "left_minus_right": lambda N, A: [x0(), mul(N(-1.0), N(2))],
    "first": lambda N, A: [mul(N(-1.0), N(2)), x0()],
    "only": lambda N, A: [mul(N(3), N(2))],
    "two": lambda N, A: [x0(), mul(N(-1.0), N(2)), N(5), mul(N(2), N(0.5), N(4))],
    "int64": lambda N, A: [x0(), mul(N(-1.0), Subscript(Placeholder("c", 1), [Number(0)]))],
    # an operand's code changes the sum's kind or its operands before the products
    "kind_to_mul": lambda N, A: [A(1, lambda s: setattr(s, "kind", MultipleOpeKind.MUL)),
                                 x0(), mul(N(-1.0), N(2))],
    "kind_to_max": lambda N, A: [A(1, lambda s: setattr(s, "kind", MultipleOpeKind.MAX)),
                                 mul(N(-1.0), N(2)), N(3)],
    "operand_replaced": lambda N, A: [A(1, lambda s: s.operands.__setitem__(1, N(7))),
                                      mul(N(-1.0), N(2))],
}


def mul(*operands):
    return MultipleOperator(list(operands), MultipleOpeKind.MUL)


def sum_outcome(name, slow, errors="warn"):
    N = SlowNumber if slow else Number
    operands = SUMS[name](N, Acting)
    node = MultipleOperator(operands, MultipleOpeKind.ADD)
    for op in operands:
        if isinstance(op, Acting):
            op.node = node
    data = np.empty(1, dtype=object)
    data[0] = np.int64(4)
    iv = InstanceValues({"c": data}, {}, ["c"], indices={})
    try:
        with np.errstate(all=errors):
            res = node.substitute(VariableMap({}, 0, {}), iv)
    except Exception as exc:
        return ("error", type(exc), str(exc), type(exc.__context__), str(exc.__context__))
    return ("ok", res.coeff, type(res.constant), repr(res.constant), type(res.order), res.order)


@pytest.mark.parametrize("name", sorted(SUMS))
def test_a_product_of_numbers_in_a_sum_as_the_general_path_adds_it(name):
    fast = sum_outcome(name, False)
    assert fast == sum_outcome(name, True)
    assert fast[0] == "ok"


@pytest.mark.parametrize("errors", ["raise", "call"])
def test_the_error_of_a_product_of_numbers_in_a_sum_is_chained_as_there(errors):
    # numpy's overflow raising inside the product (through a handler raising
    # the substitution's own error, which each node chains its text to)
    from kalvex_transpiler.exceptions import SubstituteError

    def big(N):
        n = N(1.0)
        n.value = np.float64(1e300)
        return n

    def handler(kind, flag):
        raise SubstituteError("overflow in the product")

    SUMS["overflow"] = lambda N, A: [x0(), mul(big(N), big(N))]
    old = np.seterrcall(handler)
    try:
        fast = sum_outcome("overflow", False, errors)
        general = sum_outcome("overflow", True, errors)
    finally:
        np.seterrcall(old)
        del SUMS["overflow"]
    assert fast[0] == "error" and fast == general
    if errors == "call":
        assert fast[1] is SubstituteError and "overflow in the product" in fast[2]
