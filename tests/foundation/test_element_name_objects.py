"""Element values read while a fold binds its element are found by key, not
by name object: an Element whose name is an equal str made apart reads the
value bound now, on the shortcuts as on the general path."""

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.conditions import (
    ConditionOperator, ConditionOperatorKind, OtherConstraintCondition, OtherConstraintKind)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, TrueCondition)
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    Element, Placeholder, Subscript)
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)
from kalvex_transpiler.core.variable_map import VariableMap


class SlowElement(Element):
    """A subclass: read through the general path."""


NAME = "bb"
OTHER = "".join(["b", "b"])  # equal to NAME, another object


def lt(x, y):
    return OtherConstraintCondition(x, y, kind=OtherConstraintKind.LESSTHAN)


def AND(*terms):
    return ConditionOperator(list(terms), kind=ConditionOperatorKind.AND)


W = np.array([5, 1, 0, 7, 2])


# sum over bb in 0..4 of operand, filtered: (operand, condition, expected)
def cases(E):
    own = Element(NAME, Number(0), Number(5))
    other = E(OTHER, Number(0), Number(5))
    w_other = Subscript(Placeholder("W", 1), [other])
    return {
        "operand": (other, TrueCondition(), 0 + 1 + 2 + 3 + 4),
        "operand_after_own": (MultipleOperator([own, other], kind=MultipleOpeKind.ADD),
                              TrueCondition(), 2 * 10),
        "condition": (Number(1), lt(other, Number(2)), 2),
        "condition_and_operand": (other, lt(other, Number(3)), 0 + 1 + 2),
        "own_then_other_in_condition": (own, AND(lt(own, Number(9)), lt(other, Number(2))), 1),
        "other_then_own_in_condition": (own, AND(lt(other, Number(2)), lt(own, Number(9))), 1),
        "data_read_by_other": (w_other, lt(Number(1), w_other), 5 + 7 + 2),
    }


@pytest.mark.parametrize("E", [Element, SlowElement], ids=["exact", "subclass"])
def test_an_equal_name_in_a_nested_condition(E):
    """sum_aa sum_bb [bb' < 2 and aa < 3] 1, bb' an Element of an equal name."""
    outer = Element("aa", Number(0), Number(4))
    inner = Element(NAME, Number(0), Number(5))
    cond = AND(lt(E(OTHER, Number(0), Number(5)), Number(2)),
               lt(E("aa", Number(0), Number(4)), Number(3)))
    node = FoldOperator(outer, TrueCondition(),
                        FoldOperator(inner, cond, Number(1), FoldOpeKind.SUM), FoldOpeKind.SUM)
    iv = InstanceValues({}, {}, [], indices={})
    assert node.substitute(VariableMap({}, 0, {}), iv).constant == 3 * 2


@pytest.mark.parametrize("E", [Element, SlowElement], ids=["exact", "subclass"])
@pytest.mark.parametrize("case", sorted(cases(Element)))
def test_an_equal_name_reads_the_value_bound(case, E):
    assert NAME == OTHER and NAME is not OTHER
    operand, condition, expected = cases(E)[case]
    index = Element(NAME, Number(0), Number(5))
    node = FoldOperator(index, condition, operand, FoldOpeKind.SUM)
    iv = InstanceValues({"W": W}, {}, ["W"], indices={})
    res = node.substitute(VariableMap({}, 0, {}), iv)
    assert res.coeff == {} and res.constant == expected
