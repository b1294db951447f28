"""MultipleOperator, MonadicOperator and DyadicOperator: substitution on
constants, numpy scalars and arrays, dropped variable terms, kinds, text forms,
searches and error chains."""

import enum
import math

import numpy as np
import pytest

from kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator import (
    DyadicOpeKind, DyadicOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, SubstitutableExpr)
from kalvex_transpiler.core.substitute.substitutable_expr.monadic_operator import (
    MonadicOpeKind, MonadicOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression
from kalvex_transpiler.exceptions import SubstituteError

ADD, MUL, MAX, MIN = (MultipleOpeKind.ADD, MultipleOpeKind.MUL, MultipleOpeKind.MAX,
                      MultipleOpeKind.MIN)
POW, MOD = DyadicOpeKind.POW, DyadicOpeKind.MOD


class Leaf(SubstitutableExpr):
    """Stand-in leaf: a fresh polynomial per substitution, made by `make`;
    every substitution is logged and the last result is kept in `made`."""

    def __init__(self, text, make, log=None):
        self.text, self.make, self.log, self.made = text, make, log, []

    def _substitute(self, var_map, instance_values):
        if self.log is not None:
            self.log.append(self.text)
        res = self.make(var_map, instance_values)
        self.made = [res]
        return res

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return self.text


def const(value, text=None, log=None):
    return Leaf(text or str(value), lambda vm, iv: SubstitutedExpression({}, value, 0), log)


def var(name, log=None):
    """A binary variable leaf registering (name, ()) in the registry."""
    def make(vm, iv):
        return SubstitutedExpression({(vm.add_variable(label=name, subscripts=()),): 1}, 0, 1)
    return Leaf(name, make, log)


def failing(exc, text="bad", log=None):
    """A leaf raising a copy of `exc` (a fresh error each time)."""
    def make(vm, iv):
        raise type(exc)(*exc.args)
    return Leaf(text, make, log)


def plus_one_half(name):
    """x + 1.5 with x a registered variable."""
    return MultipleOperator([var(name), Number(1.5)], ADD)


# ---------------------------------------------------------------------------
# Kind enumerations
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("kind_cls, members", [
    (MultipleOpeKind, ["ADD", "MUL", "MAX", "MIN"]),
    (MonadicOpeKind, ["CEIL", "FLOOR", "ROUND", "ABS", "LN", "LOG10", "LOG2"]),
    (DyadicOpeKind, ["POW", "MOD"]),
])
def test_kinds_are_plain_enums_numbered_from_one(kind_cls, members):
    assert issubclass(kind_cls, enum.Enum) and not issubclass(kind_cls, int)
    assert [m.name for m in kind_cls] == members
    assert [m.value for m in kind_cls] == list(range(1, len(members) + 1))
    assert kind_cls.__module__.startswith("kalvex_transpiler.core.substitute.substitutable_expr.")
    assert list(kind_cls)[0] != 1


def test_kinds_of_different_enumerations_differ():
    assert MultipleOpeKind.ADD != DyadicOpeKind.POW
    assert MultipleOpeKind.ADD != MonadicOpeKind.CEIL
    assert MultipleOpeKind.ADD != 1


# ---------------------------------------------------------------------------
# MultipleOperator
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("kind, values, constant", [
    (ADD, [2, 3], 5),
    (MUL, [2, 3], 6),
    (MAX, [1, 3, 2], 3),
    (MIN, [3, 1, 2], 1),
    (ADD, [], 0),
    (MUL, [], 1),
    (MAX, [], 0),
    (MIN, [], 0),
])
def test_multiple_on_literals(vm, iv, kind, values, constant):
    res = MultipleOperator([Number(v) for v in values], kind).substitute(vm, iv)
    assert res == SubstitutedExpression({}, constant, 0)
    # literals hold floats; empty operand lists give integers
    assert type(res.constant) is (float if values else int)


@pytest.mark.parametrize("kind, constants, expected", [
    (MAX, [1, 1.0], 1),
    (MAX, [1.0, 1], 1.0),
    (MIN, [2, 2.0, 3], 2),
    (MIN, [2.0, 2, 3], 2.0),
    (MAX, [float("nan"), 1.0], float("nan")),  # 1.0 > nan is false: nan stays
    (MAX, [np.int64(4), 2.5], np.int64(4)),
    (MIN, [np.float32(0.5), 2], np.float32(0.5)),
])
def test_max_min_keep_the_earliest_of_equals(vm, iv, kind, constants, expected):
    res = MultipleOperator([const(c) for c in constants], kind).substitute(vm, iv)
    assert type(res.constant) is type(expected)
    assert res.constant == expected or (math.isnan(expected) and math.isnan(res.constant))
    assert res.coeff == {} and res.order == 0


def test_add_and_mul_accumulate_into_first_result(vm, iv):
    first, second = var("x"), var("y")
    res = MultipleOperator([first, second], ADD).substitute(vm, iv)
    assert res is first.made[0]
    assert res == SubstitutedExpression({(0,): 1, (1,): 1}, 0, 1)
    assert second.made[0] == SubstitutedExpression({(1,): 1}, 0, 1)  # unchanged

    first = var("x")
    res = MultipleOperator([first, Number(2)], MUL).substitute(vm, iv)
    assert res is first.made[0]
    assert res == SubstitutedExpression({(0,): 2.0}, 0.0, 1)


def test_single_operand_result_is_returned_untouched(vm, iv):
    leaf = const(7)
    for kind in (ADD, MUL):
        res = MultipleOperator([leaf], kind).substitute(vm, iv)
        assert res is leaf.made[-1] and res.constant == 7


def test_same_node_twice_gives_separate_results(vm, iv):
    x = var("x")
    res = MultipleOperator([x, x], ADD).substitute(vm, iv)
    assert res.coeff == {(0,): 2} and res.constant == 0
    assert vm.var_num == 1


@pytest.mark.parametrize("kind", [MAX, MIN])
def test_max_min_drop_variable_terms_but_register_them(vm, iv, kind):
    res = MultipleOperator([Number(1), var("x"), var("y")], kind).substitute(vm, iv)
    assert res == SubstitutedExpression({}, 1.0 if kind is MAX else 0, 0)
    assert vm.var_map == {"x": {(): 0}, "y": {(): 1}}


def test_add_and_mul_of_arrays_leave_the_operands_arrays_alone(vm, iv):
    a, b = np.array([1.0, 2.0]), np.array([10.0, 20.0])
    res = MultipleOperator([const(a), const(b), Number(1)], ADD).substitute(vm, iv)
    np.testing.assert_array_equal(res.constant, [12.0, 23.0])
    np.testing.assert_array_equal(a, [1.0, 2.0])
    res = MultipleOperator([const(np.float64(2.0)), const(np.int32(3))], MUL).substitute(vm, iv)
    assert isinstance(res.constant, np.floating) and res.constant == 6.0


def test_max_of_arrays_fails_with_numpys_error_unwrapped(vm, iv):
    node = MultipleOperator([const(np.array([1, 2])), const(np.array([0, 3]))], MAX)
    with pytest.raises(ValueError) as info:
        node.substitute(vm, iv)
    assert not isinstance(info.value, SubstituteError)


def test_unknown_kind_substitutes_every_operand_first(vm, iv):
    log = []
    node = MultipleOperator([var("x", log), var("y", log)], DyadicOpeKind.POW)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    assert log == ["x", "y"] and vm.var_num == 2
    assert str(info.value) == "POW(x, y) -> Unknown MultipleOpeKind"


def test_unknown_kind_message_uses_the_kind_name(vm, iv):
    with pytest.raises(SubstituteError, match=r"^POW\(1\.0\) -> Unknown MultipleOpeKind$"):
        MultipleOperator([Number(1)], DyadicOpeKind.POW).substitute(vm, iv)


def test_failure_stops_at_the_failing_operand(vm, iv):
    log = []
    node = MultipleOperator([var("x", log), failing(ZeroDivisionError("z"), log=log),
                             var("y", log)], ADD)
    with pytest.raises(ZeroDivisionError) as info:
        node.substitute(vm, iv)
    assert log == ["x", "bad"]
    assert str(info.value) == "z" and info.value.__context__ is None


def test_substitute_error_gets_one_prefix_per_level(vm, iv):
    inner = MultipleOperator([Number(1), failing(SubstituteError("boom"), "leaf")], MUL)
    outer = MultipleOperator([Number(2), inner], ADD)
    with pytest.raises(SubstituteError) as info:
        outer.substitute(vm, iv)
    assert str(info.value) == "(2.0+(1.0*leaf)) -> (1.0*leaf) -> leaf -> boom"
    assert isinstance(info.value.__context__, SubstituteError)
    assert info.value.__cause__ is None


@pytest.mark.parametrize("operands, kind, text", [
    (["x", "y", "2.0"], ADD, "(x+y+2.0)"),
    (["x", "y", "2.0"], MUL, "(x*y*2.0)"),
    (["x", "y"], MAX, "MAX(x, y)"),
    (["x", "y"], MIN, "MIN(x, y)"),
    ([], ADD, "()"),
    ([], MAX, "MAX()"),
])
def test_multiple_text_form(operands, kind, text):
    assert str(MultipleOperator([const(0, t) for t in operands], kind)) == text


def test_subtraction_text_and_result(vm, iv):
    x, y = var("x"), var("y")
    node = x - y
    assert str(node) == "(x+(-1.0*y))"
    assert node.substitute(vm, iv) == SubstitutedExpression({(0,): 1, (1,): -1.0}, 0.0, 1)
    assert str((x - y) - Number(3)) == "(x+(-1.0*y)+(-1.0*3.0))"


def test_multiple_extract_is_preorder_with_duplicates():
    x = const(1, "x")
    inner = MultipleOperator([x, Number(2)], MUL)
    node = MultipleOperator([inner, x], MAX)
    assert node.extract(lambda n: True) == [node, inner, x, inner.operands[1], x]
    assert node.extract(lambda n: n is x) == [x, x]
    assert node.extract(lambda n: False) == []
    assert node.extract(lambda n: 0) is not node.extract(lambda n: 0)


@pytest.mark.parametrize("kind, values, expected", [
    (ADD, [], 0),
    (ADD, [1, 2.5, 3], 6.5),
    (MUL, [], 1),
    (MUL, [2, 3, 4], 24),
    (MUL, [2, 0.5], 1.0),
])
def test_operation_on_plain_numbers(kind, values, expected):
    res = MultipleOperator([], kind).operation(values)
    assert res == expected and type(res) is type(expected)


@pytest.mark.parametrize("kind", [MAX, MIN, DyadicOpeKind.POW])
def test_operation_not_implemented_for_other_kinds(kind):
    with pytest.raises(NotImplementedError) as info:
        MultipleOperator([], kind).operation([1, 2])
    assert str(info.value) == ""


def test_multiple_argument_checks():
    with pytest.raises(TypeError, match="Argument 'operands' has incorrect type"):
        MultipleOperator((Number(1),), ADD)

    class MyList(list):
        pass
    with pytest.raises(TypeError, match="'operands'"):
        MultipleOperator(MyList(), ADD)
    with pytest.raises(TypeError, match="Argument 'values' has incorrect type"):
        MultipleOperator([], ADD).operation((1, 2))
    with pytest.raises(TypeError):
        MultipleOperator([])
    ops = [Number(1)]
    node = MultipleOperator(kind=MUL, operands=ops)
    assert node.operands is ops and node.kind is MUL


def test_multiple_subclass_override_is_honoured(vm, iv):
    class Doubled(MultipleOperator):
        def _substitute(self, var_map, instance_values):
            res = super()._substitute(var_map, instance_values)
            res.mul(SubstitutedExpression({}, 2, 0))
            return res
    node = MultipleOperator([Doubled([Number(1), Number(2)], ADD), Number(1)], ADD)
    assert node.substitute(vm, iv).constant == 7.0
    assert str(Doubled([Number(1)], MUL)) == "(1.0)"


def test_node_identity_semantics():
    a = MultipleOperator([], ADD)
    b = MultipleOperator([], ADD)
    assert a != b and a == a
    assert len({a, b, a}) == 2
    a.note = "free attribute"
    assert a.__dict__ == {"note": "free attribute"}


def test_kind_compared_by_equality(vm, iv):
    class LikeMul:
        def __eq__(self, other):
            return other is MUL

        def __str__(self):
            return "like-mul"
    node = MultipleOperator([Number(2), Number(3)], LikeMul())
    assert node.substitute(vm, iv).constant == 6.0
    assert str(node) == "(2.0*3.0)"


# ---------------------------------------------------------------------------
# MonadicOperator
# ---------------------------------------------------------------------------
M = MonadicOpeKind


@pytest.mark.parametrize("kind, value, expected", [
    (M.CEIL, -0.5, 0),
    (M.CEIL, 2.1, 3),
    (M.FLOOR, -0.5, -1),
    (M.ROUND, 0.5, 0),
    (M.ROUND, 1.5, 2),
    (M.ROUND, 2.5, 2),
    (M.ROUND, -1.5, -2),
    (M.ROUND, 2.6, 3),
    (M.ABS, -3, 3.0),
    (M.ABS, -0.0, 0.0),
    (M.LN, 1, 0.0),
    (M.LN, math.e, 1.0),
    (M.LOG2, 8, 3.0),
    (M.LOG10, 1000, 3.0),
    (M.FLOOR, 2 ** 53 + 1, 2 ** 53),
    (M.CEIL, 1e300, int(1e300)),
    (M.FLOOR, np.float64(2.7), 2),
    (M.CEIL, np.int64(-3), -3),
    (M.ABS, np.float32(-1.5), 1.5),
    (M.FLOOR, True, 1),
])
def test_monadic_functions(vm, iv, kind, value, expected):
    res = MonadicOperator(const(value), kind).substitute(vm, iv)
    assert res.constant == expected
    assert type(res.constant) is type(expected)
    assert res.coeff == {} and res.order == 0
    assert math.copysign(1, res.constant) == math.copysign(1, expected)


def test_monadic_on_zero_dimensional_array(vm, iv):
    res = MonadicOperator(const(np.array(2.5)), M.FLOOR).substitute(vm, iv)
    assert res.constant == 2 and type(res.constant) is int


def test_monadic_drops_variable_terms_but_registers_them(vm, iv):
    res = MonadicOperator(plus_one_half("x"), M.CEIL).substitute(vm, iv)
    assert res == SubstitutedExpression({}, 2, 0)
    assert vm.var_map == {"x": {(): 0}}


@pytest.mark.parametrize("kind, value, error", [
    (M.LN, 0, ValueError),
    (M.LOG10, -1, ValueError),
    (M.LOG2, 0.0, ValueError),
    (M.CEIL, float("inf"), OverflowError),
    (M.ROUND, float("nan"), ValueError),
    (M.ABS, "text", TypeError),
    (M.ABS, None, TypeError),
    (M.ABS, np.array([1.0, 2.0]), TypeError),
    (M.FLOOR, 10 ** 400, OverflowError),
])
def test_monadic_errors_pass_through_unwrapped(vm, iv, kind, value, error):
    node = MultipleOperator([Number(1), MonadicOperator(const(value), kind)], ADD)
    with pytest.raises(error) as info:
        node.substitute(vm, iv)
    assert not isinstance(info.value, SubstituteError)


def test_monadic_unknown_kind_after_the_operand(vm, iv):
    log = []
    with pytest.raises(NotImplementedError) as info:
        MonadicOperator(var("x", log), MULTIPLE_ADD).substitute(vm, iv)
    assert str(info.value) == "" and log == ["x"] and vm.var_num == 1


MULTIPLE_ADD = MultipleOpeKind.ADD


@pytest.mark.parametrize("kind, text", [
    (M.CEIL, "ceil(x)"), (M.FLOOR, "floor(x)"), (M.ROUND, "round(x)"), (M.ABS, "abs(x)"),
    (M.LN, "ln(x)"), (M.LOG10, "log10(x)"), (M.LOG2, "log2(x)"),
])
def test_monadic_text_form(kind, text):
    assert str(MonadicOperator(const(0, "x"), kind)) == text


def test_monadic_operation_direct():
    node = MonadicOperator(Number(0), M.ROUND)
    assert node.operation(2.5) == 2 and node.operation(value=3.5) == 4
    # the value is converted before the kind is examined
    with pytest.raises(TypeError):
        MonadicOperator(Number(0), "nonsense").operation("1.5")
    with pytest.raises(NotImplementedError):
        MonadicOperator(Number(0), "nonsense").operation(1.5)


def test_monadic_subclass_operation_is_used(vm, iv):
    class Tripled(MonadicOperator):
        def operation(self, value):
            return 3 * super().operation(value)
    assert Tripled(Number(2.2), M.FLOOR).substitute(vm, iv).constant == 6


def test_monadic_extract_and_chain(vm, iv):
    leaf = const(1, "x")
    node = MonadicOperator(leaf, M.ABS)
    assert node.extract(lambda n: True) == [node, leaf]
    node = MonadicOperator(failing(SubstituteError("no"), "y"), M.LN)
    with pytest.raises(SubstituteError, match=r"^ln\(y\) -> y -> no$"):
        node.substitute(vm, iv)


def test_monadic_keywords():
    leaf = Number(1)
    node = MonadicOperator(kind=M.ABS, operand=leaf)
    assert node.operand is leaf and node.kind is M.ABS


# ---------------------------------------------------------------------------
# DyadicOperator
# ---------------------------------------------------------------------------
def test_power_raises_the_left_result_in_place(vm, iv):
    x = var("x")
    node = DyadicOperator(x, Number(2), POW)
    res = node.substitute(vm, iv)
    assert res is x.made[0]
    assert res == SubstitutedExpression({(0,): 0, (0, 0): 1}, 0, 2)
    assert str(node) == "(x POW 2.0)"


def test_power_of_literals_and_exponent_constant_only(vm, iv):
    assert DyadicOperator(Number(2), Number(3), POW).substitute(vm, iv) == \
        SubstitutedExpression({}, 8.0, 0)
    # the exponent's variable terms are dropped, the variable is registered
    exponent = MultipleOperator([var("e"), Number(2)], ADD)
    res = DyadicOperator(var("x"), exponent, POW).substitute(vm, iv)
    assert vm.var_map == {"x": {(): 0}, "e": {(): 1}}
    assert res.coeff == {(0,): 0, (0, 0): 1} and res.order == 2


@pytest.mark.parametrize("left, right, expected", [
    (5, 3, 2),
    (-5, 3, 1),
    (5, -3, -1),
    (-5, 3.0, 1.0),
    (7.5, 2, 1.5),
    (np.int64(-5), 3, np.int64(1)),
    (np.float64(5.5), np.float64(2), np.float64(1.5)),
])
def test_modulo_of_constants(vm, iv, left, right, expected):
    res = DyadicOperator(const(left), const(right), MOD).substitute(vm, iv)
    assert res == SubstitutedExpression({}, expected, 0)
    assert type(res.constant) is type(expected)


def test_modulo_of_arrays_and_dropped_terms(vm, iv):
    res = DyadicOperator(const(np.array([5, -5, 7])), Number(3), MOD).substitute(vm, iv)
    np.testing.assert_array_equal(res.constant, [2.0, 1.0, 1.0])
    res = DyadicOperator(plus_one_half("x"), Number(1), MOD).substitute(vm, iv)
    assert res == SubstitutedExpression({}, 0.5, 0) and vm.var_map == {"x": {(): 0}}


def test_modulo_by_zero_is_unwrapped(vm, iv):
    node = MultipleOperator([DyadicOperator(Number(1), Number(0), MOD)], ADD)
    with pytest.raises(ZeroDivisionError) as info:
        node.substitute(vm, iv)
    assert "->" not in str(info.value)


def test_dyadic_order_and_unknown_kind(vm, iv):
    log = []
    node = DyadicOperator(var("x", log), var("y", log), MultipleOpeKind.ADD)
    with pytest.raises(SubstituteError, match=r"^\(x ADD y\) -> Unknown DyadicOpeKind$"):
        node.substitute(vm, iv)
    assert log == ["x", "y"] and vm.var_map == {"x": {(): 0}, "y": {(): 1}}
    log.clear()
    node = DyadicOperator(failing(KeyError("i"), "l", log), var("y", log), MOD)
    with pytest.raises(KeyError):
        node.substitute(vm, iv)
    assert log == ["l"]


def test_dyadic_text_and_extract():
    i, three = const(0, "i"), Number(3)
    node = DyadicOperator(i, three, MOD)
    assert str(node) == "(i MOD 3.0)"
    assert node.extract(lambda n: True) == [node, i, three]
    node = DyadicOperator(left=i, right=i, kind=POW)
    assert node.extract(lambda n: n is i) == [i, i]


@pytest.mark.parametrize("kind, left, right, expected", [
    (POW, 2, 0.5, math.sqrt(2)),
    (POW, 2, 3, 8.0),
    (MOD, 5, -3, -1.0),
    (MOD, -5, 3, 1.0),
    (MOD, 5.5, 2, 1.5),
])
def test_dyadic_operation(kind, left, right, expected):
    res = DyadicOperator(Number(0), Number(0), kind).operation(left, right)
    assert type(res) is float and res == pytest.approx(expected)


def test_dyadic_operation_edges():
    pw = DyadicOperator(Number(0), Number(0), POW)
    res = pw.operation(-8, 1 / 3)
    assert type(res) is complex and res == pytest.approx(1 + 1.7320508075688772j)
    md = DyadicOperator(Number(0), Number(0), MOD)
    for zero in (0, -0.0):
        with pytest.raises(ZeroDivisionError, match="^float divmod\\(\\)$"):
            md.operation(5, zero)
    other = DyadicOperator(Number(0), Number(0), "other")
    with pytest.raises(TypeError):
        other.operation("x", 1)
    with pytest.raises(NotImplementedError):
        other.operation(1, 1)


# ---------------------------------------------------------------------------
# Shared behaviour
# ---------------------------------------------------------------------------
def test_deep_trees_fail_cleanly_and_free_without_recursion(vm, iv):
    node = Number(1)
    for _ in range(100000):
        node = MonadicOperator(node, M.ABS)
    with pytest.raises(RecursionError):
        node.substitute(vm, iv)
    del node  # released through the trashcan, no stack overflow


def test_cyclic_tree_gives_recursion_error(vm, iv):
    ops = [Number(1)]
    node = MultipleOperator(ops, ADD)
    ops.append(node)
    with pytest.raises(RecursionError):
        node.substitute(vm, iv)
    ops.clear()


def test_deleted_field_is_an_attribute_error(vm, iv):
    node = DyadicOperator(Number(1), Number(2), POW)
    del node.right
    with pytest.raises(AttributeError, match="right"):
        node.substitute(vm, iv)


@pytest.mark.parametrize("make", [
    lambda: MultipleOperator([Number(1), const(np.array([1, 2])), Number(2)], ADD),
    lambda: MultipleOperator([Number(1), Number(2)], MAX),
    lambda: MultipleOperator([Number(1)], DyadicOpeKind.POW),
    lambda: MonadicOperator(Number(2.5), M.ROUND),
    lambda: MonadicOperator(Number(-1), M.LN),
    lambda: DyadicOperator(Number(2), Number(3), POW),
    lambda: DyadicOperator(Number(2), Number(0), MOD),
    lambda: DyadicOperator(Number(2), failing(SubstituteError("x")), POW),
])
def test_repeated_substitution_does_not_leak(vm, iv, make, assert_no_leak):
    assert_no_leak(make(), vm, iv, "extract")
