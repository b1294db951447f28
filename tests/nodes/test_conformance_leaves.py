"""Order-of-steps and equality details of the expression base and the leaves:
what is evaluated before what, which failure wins when several steps would
fail, and kinds compared by equality rather than identity."""

import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr import expression as ex
from kalvex_transpiler.core.substitute.substitutable_expr.expression import Number
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    DecisionVariable,
    DecisionVarKind,
    Element,
    Placeholder,
    Subscript,
)
from kalvex_transpiler.exceptions import SubstituteError


@pytest.fixture
def iv():
    values = {"lb": [0, 1, 2], "ub": 5, "j": [[1, 2], [3]]}
    return InstanceValues(values, {"f": {(0,): 7}}, [], indices={"i": 1, "k": 0})


def el(name):
    return Element(name, Number(0), Number(3))


def binary(name, shape=()):
    return DecisionVariable.create_binaryvar(name, shape)


def test_expr_type_is_bound_before_the_classes():
    names = list(vars(ex))
    assert names.index("ExprType") < names.index("SubstitutableExpr")
    assert [n for n in names if n in ("SubstitutableExpr", "Number", "SubstitutableCondition",
                                      "TrueCondition")] == [
        "SubstitutableExpr", "Number", "SubstitutableCondition", "TrueCondition"]
    assert ex.ExprType.__bound__ is ex.SubstitutableExpr


def test_index_range_substitutes_both_bounds_before_converting(vm, iv):
    # start alone would fail the integer conversion; the end's substitution runs first
    e = Element("q", Number(float("nan")), Placeholder("missing", 0))
    with pytest.raises(SubstituteError, match="^missing -> KeyError: 'missing'$"):
        e.get_index_values(vm, iv)
    e = Element("q", Number(float("nan")), binary("u"))
    with pytest.raises(ValueError):
        e.get_index_values(vm, iv)
    assert vm.var_map == {"u": {(): 0}}


@pytest.mark.parametrize("lower, upper, error, registered", [
    # a lower bound that cannot be indexed by (1, 0) loses to a failing upper substitution
    (Placeholder("lb", 1), Placeholder("missing", 0), SubstituteError, {}),
    # a lower bound numpy refuses stops before the upper bound is substituted
    (Placeholder("j", 1), "u", ValueError, {}),
    # both bounds are substituted (u registered) before the lower one is indexed
    (Placeholder("lb", 1), "u", IndexError, {"u": {(): 0}}),
])
def test_subscripted_integer_bounds_order(vm, iv, lower, upper, error, registered):
    if upper == "u":
        upper = binary("u")
    y = DecisionVariable.create_intvar("y", (Number(3), Number(3)), lower, upper)
    with pytest.raises(error) as info:
        Subscript(y, [el("i"), el("k")]).substitute(vm, iv)
    if error is SubstituteError:
        assert str(info.value) == "y[i, k] -> missing -> KeyError: 'missing'"
    assert vm.var_map == registered


def test_unsubscripted_integer_lower_failure_skips_the_upper_bound(vm, iv):
    y = DecisionVariable.create_intvar("y", (), Placeholder("missing", 0), binary("u"))
    with pytest.raises(SubstituteError, match="^y -> missing -> KeyError: 'missing'$"):
        y.substitute(vm, iv)
    assert vm.var_map == {}


def test_subscript_tuple_comes_before_the_fixed_value_lookup(vm, iv):
    # the subscript registers u (constant 0), then the entry f[(0,)] is fixed
    f = binary("f", (Number(2),))
    assert Subscript(f, [binary("u")]).substitute(vm, iv).constant == 7
    assert vm.var_map == {"u": {(): 0}}


class EqualTo:
    """A kind that is not a member but compares equal to one."""

    def __init__(self, member):
        self.member = member

    def __eq__(self, other):
        return other is self.member

    __hash__ = None


@pytest.mark.parametrize("member, subscripted, expected", [
    (DecisionVarKind.BINARY, False, {"x": {(): 0}}),
    (DecisionVarKind.BINARY, True, {"x": {(1,): 0}}),
    (DecisionVarKind.INTEGER, False, {"x": {(): 0}}),
    (DecisionVarKind.INTEGER, True, {"x": {(1,): 0}}),
])
def test_kinds_are_compared_by_equality(vm, iv, member, subscripted, expected):
    x = DecisionVariable("x", (Number(3),), EqualTo(member), Number(0), Number(4))
    node = Subscript(x, [el("i")]) if subscripted else x
    res = node.substitute(vm, iv)
    assert res.coeff == {(0,): 1} and res.order == 1
    assert vm.var_map == expected
    assert (vm.integer_bound != {}) == (member is DecisionVarKind.INTEGER)


def test_continuous_kind_by_equality_uses_the_continuous_text(vm, iv):
    x = DecisionVariable("x", (), EqualTo(DecisionVarKind.CONTINUOUS), Number(0), Number(1))
    with pytest.raises(SubstituteError, match="^x -> Continuous variables are not supported yet.$"):
        x.substitute(vm, iv)


def test_subtraction_merges_a_sum_whose_kind_equals_add():
    variadic = pytest.importorskip(
        "kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator")
    a, b, c = Number(1), Number(2), Number(3)
    left = variadic.MultipleOperator([a, b], EqualTo(variadic.MultipleOpeKind.ADD))
    r = left - c
    assert r.kind is variadic.MultipleOpeKind.ADD
    assert r.operands[:2] == [a, b] and len(r.operands) == 3
