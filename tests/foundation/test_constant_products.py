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


@pytest.mark.parametrize("in_sum", [False, True], ids=["product", "in_sum"])
def test_a_product_of_numbers_near_the_recursion_limit(in_sum):
    # Under every limit the product either fails with the RecursionError of a
    # level it enters or gives its value; from the first limit that admits
    # it on, it always does.
    from test_condition_fast_paths import outcomes_near_the_limit

    node = MultipleOperator([Number(-1.0), Number(1)], MultipleOpeKind.MUL)
    if in_sum:
        node = FoldOperator(Element("i", Number(0), Number(2)), TrueCondition(), node,
                            FoldOpeKind.SUM)
    # made beforehand: making them enters levels too
    fresh = [(VariableMap({}, 0, {}), InstanceValues({}, {}, [], indices={}))
             for _ in range(50)]
    outcomes = outcomes_near_the_limit(lambda: node.substitute(*fresh.pop()).constant)
    kinds = [o[0] for o in outcomes]
    assert "error" in kinds and kinds[-1] == "value"
    first = kinds.index("value")
    assert set(kinds[:first]) == {"error"} and set(kinds[first:]) == {"value"}
    assert all(o[1][0][0] is RecursionError for o in outcomes[:first])
    assert {o[2] for o in outcomes[first:]} == {"-2.0" if in_sum else "-1.0"}
