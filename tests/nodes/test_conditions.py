"""Comparison conditions and ConditionOperator: results on numbers, numpy
scalars and arrays, kinds, order of evaluation, text forms, searches and the
wrapping of every error into SubstituteError."""

import enum

import numpy as np
import pytest

from kalvex_transpiler.core.substitute.substitutable_expr.conditions import (
    CompareCondition, ConditionOperator, ConditionOperatorKind, ConstraintCondition,
    ConstraintKind, OtherConstraintCondition, OtherConstraintKind)
from kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator import (
    DyadicOpeKind, DyadicOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, SubstitutableCondition, SubstitutableExpr, TrueCondition)
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression
from kalvex_transpiler.exceptions import SubstituteError

EQUAL, LESSTHANEQUAL = ConstraintKind.EQUAL, ConstraintKind.LESSTHANEQUAL
NOTEQUAL, LESSTHAN = OtherConstraintKind.NOTEQUAL, OtherConstraintKind.LESSTHAN
AND, OR, XOR = ConditionOperatorKind.AND, ConditionOperatorKind.OR, ConditionOperatorKind.XOR


class Leaf(SubstitutableExpr):
    """Stand-in numeric leaf with a fixed constant and optional variable;
    logs every substitution."""

    def __init__(self, text, constant, log=None, variable=None):
        self.text, self.constant, self.log, self.variable = text, constant, log, variable

    def _substitute(self, var_map, instance_values):
        if self.log is not None:
            self.log.append(self.text)
        coeff = {}
        if self.variable:
            coeff[(var_map.add_variable(label=self.variable, subscripts=()),)] = 1
        return SubstitutedExpression(coeff, self.constant, 1 if coeff else 0)

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return self.text


class Cond(SubstitutableCondition):
    """Stand-in condition giving a fixed result (or raising it when it is an
    error class); logs every substitution."""

    def __init__(self, text, result, log=None, found=()):
        self.text, self.result, self.log, self.found = text, result, log, list(found)

    def _substitute(self, var_map, instance_values):
        if self.log is not None:
            self.log.append(self.text)
        if isinstance(self.result, type) and issubclass(self.result, BaseException):
            raise self.result("failed in " + self.text)
        return self.result

    def extract_expr(self, check):
        return [n for n in self.found if check(n)]

    def __str__(self):
        return self.text


def leaf(value, text=None, log=None):
    return Leaf(text or str(value), value, log)


# ---------------------------------------------------------------------------
# Kinds and classes
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("kind_cls, members", [
    (ConstraintKind, ["EQUAL", "LESSTHANEQUAL"]),
    (OtherConstraintKind, ["NOTEQUAL", "LESSTHAN"]),
    (ConditionOperatorKind, ["AND", "OR", "XOR"]),
])
def test_kinds(kind_cls, members):
    assert issubclass(kind_cls, enum.Enum) and not issubclass(kind_cls, int)
    assert [(m.name, m.value) for m in kind_cls] == [(n, i + 1) for i, n in enumerate(members)]
    assert str(list(kind_cls)[0]) == kind_cls.__name__ + "." + members[0]


def test_kinds_of_different_enumerations_never_equal():
    assert EQUAL != NOTEQUAL and EQUAL != AND and EQUAL != 1


def test_class_tree():
    assert issubclass(CompareCondition, SubstitutableCondition)
    assert issubclass(ConstraintCondition, CompareCondition)
    assert issubclass(OtherConstraintCondition, CompareCondition)
    assert issubclass(ConditionOperator, SubstitutableCondition)
    assert not issubclass(ConditionOperator, CompareCondition)


def test_fields_hold_the_given_objects():
    l, r = Number(1), Number(2)
    for node in (ConstraintCondition(l, r, EQUAL),
                 OtherConstraintCondition(kind=LESSTHAN, right=r, left=l)):
        assert node.left is l and node.right is r
    assert ConstraintCondition(l, r, "anything").kind == "anything"
    base = CompareCondition(right=r, left=l)
    assert base.left is l and base.right is r
    terms = [TrueCondition()]
    assert ConditionOperator(terms, AND).terms is terms


# ---------------------------------------------------------------------------
# Comparisons
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("cls, kind, left, right, expected", [
    (ConstraintCondition, EQUAL, 1, 1, True),
    (ConstraintCondition, EQUAL, 1, 2, False),
    (ConstraintCondition, LESSTHANEQUAL, 2, 1, False),
    (ConstraintCondition, LESSTHANEQUAL, 1, 1, True),
    (OtherConstraintCondition, LESSTHAN, 1, 2, True),
    (OtherConstraintCondition, LESSTHAN, 2, 2, False),
    (OtherConstraintCondition, NOTEQUAL, 1, 2, True),
    (OtherConstraintCondition, NOTEQUAL, 2, 2, False),
    (ConstraintCondition, EQUAL, float("nan"), float("nan"), False),
    (OtherConstraintCondition, NOTEQUAL, float("nan"), float("nan"), True),
])
def test_comparison_on_numbers(vm, iv, cls, kind, left, right, expected):
    res = cls(Number(left), Number(right), kind).substitute(vm, iv)
    assert res is expected


@pytest.mark.parametrize("cls, kind, left, right, expected", [
    (ConstraintCondition, EQUAL, np.int64(3), 3, True),
    (ConstraintCondition, LESSTHANEQUAL, np.float64(2.5), np.float32(2.0), False),
    (OtherConstraintCondition, LESSTHAN, 1, np.int32(2), True),
])
def test_comparison_on_numpy_scalars_gives_numpy_truth(vm, iv, cls, kind, left, right, expected):
    res = cls(leaf(left), leaf(right), kind).substitute(vm, iv)
    assert isinstance(res, np.bool_) and bool(res) is expected


@pytest.mark.parametrize("cls, kind, left, right, expected", [
    (ConstraintCondition, EQUAL, np.array([1, 2, 3]), 2, [False, True, False]),
    (ConstraintCondition, LESSTHANEQUAL, 2, np.array([1, 2, 3]), [False, True, True]),
    (OtherConstraintCondition, LESSTHAN, np.array([[1], [4]]), np.array([2, 3]),
     [[True, True], [False, False]]),
])
def test_comparison_on_arrays_gives_the_array(vm, iv, cls, kind, left, right, expected):
    res = cls(leaf(left), leaf(right), kind).substitute(vm, iv)
    assert isinstance(res, np.ndarray)
    np.testing.assert_array_equal(res, expected)


def test_comparison_uses_constants_only_and_registers_variables(vm, iv):
    left = Leaf("x", 2, variable="x")
    right = Leaf("y", 2, variable="y")
    assert ConstraintCondition(left, right, EQUAL).substitute(vm, iv) is True
    assert vm.var_map == {"x": {(): 0}, "y": {(): 1}}


@pytest.mark.parametrize("cls, kind, text", [
    (ConstraintCondition, OtherConstraintKind.NOTEQUAL,
     "(1.0 OtherConstraintKind.NOTEQUAL 2.0) -> Unknown ConstraintKind"),
    (ConstraintCondition, OtherConstraintKind.LESSTHAN,
     "(1.0 OtherConstraintKind.LESSTHAN 2.0) -> Unknown ConstraintKind"),
    (OtherConstraintCondition, EQUAL, "(1.0 ConstraintKind.EQUAL 2.0) -> Unknown OtherConstraintKind"),
    (OtherConstraintCondition, 1, "(1.0 1 2.0) -> Unknown OtherConstraintKind"),
])
def test_comparison_unknown_kind(vm, iv, cls, kind, text):
    log = []
    node = cls(Leaf("1.0", 1.0, log), Leaf("2.0", 2.0, log, variable="v"), kind)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    assert str(info.value) == text
    assert log == ["1.0", "2.0"] and vm.var_map == {"v": {(): 0}}


@pytest.mark.parametrize("cls, kind, text", [
    (ConstraintCondition, EQUAL, "(x == y)"),
    (ConstraintCondition, LESSTHANEQUAL, "(x <= y)"),
    (OtherConstraintCondition, NOTEQUAL, "(x != y)"),
    (OtherConstraintCondition, LESSTHAN, "(x < y)"),
    (ConstraintCondition, NOTEQUAL, "(x OtherConstraintKind.NOTEQUAL y)"),
    (OtherConstraintCondition, None, "(x None y)"),
])
def test_comparison_text(cls, kind, text):
    assert str(cls(leaf(0, "x"), leaf(0, "y"), kind)) == text


def test_comparison_text_of_numbers():
    assert str(ConstraintCondition(Number(1), Number(2), LESSTHANEQUAL)) == "(1.0 <= 2.0)"


def test_left_failure_skips_right_and_is_wrapped(vm, iv):
    log = []
    left = DyadicOperator(Number(1), Number(0), DyadicOpeKind.MOD)
    node = ConstraintCondition(left, leaf(1, "r", log), EQUAL)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    caught = info.value.__context__
    assert isinstance(caught, ZeroDivisionError)
    assert str(info.value) == "((1.0 MOD 0.0) == r) -> " + str(caught)
    assert info.value.__cause__ is None
    assert log == []


def test_substitute_error_below_gets_every_prefix(vm, iv):
    class Bad(Leaf):
        def _substitute(self, var_map, instance_values):
            raise SubstituteError("deep")
    inner = MultipleOperator([Number(1), Bad("b", 0)], MultipleOpeKind.ADD)
    node = OtherConstraintCondition(inner, Number(0), LESSTHAN)
    with pytest.raises(SubstituteError,
                       match=r"^\(\(1\.0\+b\) < 0\.0\) -> \(1\.0\+b\) -> b -> deep$"):
        node.substitute(vm, iv)


def test_refused_comparison_is_wrapped(vm, iv):
    node = OtherConstraintCondition(leaf("text"), leaf(1), LESSTHAN)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    assert isinstance(info.value.__context__, TypeError)


def test_bare_compare_condition_is_not_implemented(vm, iv):
    node = CompareCondition(Number(1), Number(2))
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    text = str(info.value)
    assert text.startswith("<kalvex_transpiler.core.substitute.substitutable_expr.conditions."
                           "CompareCondition object at ")
    assert text.endswith(" -> substitute is not implemented for CompareCondition")
    with pytest.raises(NotImplementedError, match="extract_expr is not implemented for "
                                                  "CompareCondition"):
        node.extract_expr(lambda n: True)


def test_comparison_extract_expr(vm, iv):
    a, b, c = leaf(1, "a"), leaf(2, "b"), leaf(3, "c")
    right = MultipleOperator([b, c], MultipleOpeKind.ADD)
    node = ConstraintCondition(a, right, EQUAL)
    assert node.extract_expr(lambda n: True) == [a, right, b, c]
    assert node.extract_expr(lambda n: n in (b, c)) == [b, c]
    assert node.extract_expr(lambda n: False) == []


def test_comparison_extract_expr_needs_lists():
    class TupleLeaf(Leaf):
        def extract(self, check):
            return (self,)
    node = ConstraintCondition(TupleLeaf("a", 1), TupleLeaf("b", 2), EQUAL)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        node.extract_expr(lambda n: True)


def test_comparison_subclass_override_honoured(vm, iv):
    class Flipped(ConstraintCondition):
        def _substitute(self, var_map, instance_values):
            return not super()._substitute(var_map, instance_values)
    node = ConditionOperator([Flipped(Number(1), Number(1), EQUAL)], OR)
    assert node.substitute(vm, iv) is False


# ---------------------------------------------------------------------------
# ConditionOperator
# ---------------------------------------------------------------------------
T, F = True, False


@pytest.mark.parametrize("kind, results, expected, evaluated", [
    (AND, [], True, 0),
    (AND, [T, T], True, 2),
    (AND, [T, F, T], False, 2),
    (AND, [F, ValueError], False, 1),
    (AND, [1, 2.5, "x"], True, 3),
    (AND, [np.bool_(True), np.array([1.0])], True, 2),
    (OR, [], False, 0),
    (OR, [F, F], False, 2),
    (OR, [F, T, F], True, 2),
    (OR, [T, KeyError], True, 1),
    (OR, [0, np.bool_(True)], True, 2),
    (XOR, [T], True, 1),
    (XOR, [T, T], False, 2),
    (XOR, [T, T, T], True, 3),
    (XOR, [F, T, F], True, 3),
])
def test_condition_operator(vm, iv, kind, results, expected, evaluated):
    log = []
    terms = [Cond("t%d" % i, r, log) for i, r in enumerate(results)]
    res = ConditionOperator(terms, kind).substitute(vm, iv)
    assert res is expected if kind is not XOR else res == expected
    assert len(log) == evaluated


def test_and_or_give_plain_truth_values(vm, iv):
    for kind in (AND, OR):
        res = ConditionOperator([Cond("t", np.bool_(True))], kind).substitute(vm, iv)
        assert type(res) is bool


def test_xor_combines_results_as_they_come(vm, iv):
    arr = np.array([True, False])
    assert ConditionOperator([Cond("a", arr)], XOR).substitute(vm, iv) is arr
    res = ConditionOperator([Cond("a", arr), Cond("b", np.array([True, True]))],
                            XOR).substitute(vm, iv)
    np.testing.assert_array_equal(res, [False, True])
    res = ConditionOperator([Cond("a", np.bool_(True)), Cond("b", True)], XOR).substitute(vm, iv)
    assert isinstance(res, np.bool_) and not res


def test_xor_substitutes_every_term_before_combining(vm, iv):
    log = []
    node = ConditionOperator([Cond("a", True, log), Cond("b", "text", log),
                              Cond("c", ValueError, log)], XOR)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    # the failing term stops the evaluation; nothing was combined yet
    assert log == ["a", "b", "c"]
    assert str(info.value) == "(a XOR b XOR c) -> c -> failed in c"


def test_xor_without_terms_fails(vm, iv):
    with pytest.raises(SubstituteError) as info:
        ConditionOperator([], XOR).substitute(vm, iv)
    assert str(info.value) == "() -> list index out of range"
    assert isinstance(info.value.__context__, IndexError)


def test_array_without_truth_value_under_and(vm, iv):
    node = ConditionOperator([Cond("t", np.array([True, True]))], AND)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    assert isinstance(info.value.__context__, ValueError)
    assert str(info.value).startswith("(t) -> ")


def test_unknown_kind_substitutes_no_term(vm, iv):
    log = []
    node = ConditionOperator([Cond("a", True, log), Cond("b", True, log)], EQUAL)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    assert str(info.value) == "(a ConstraintKind.EQUAL b) -> Unknown ConditionOperatorKind"
    assert log == []


def test_nested_condition_failure_chain(vm, iv):
    inner = ConditionOperator([Cond("a", True), Cond("k", KeyError)], AND)
    outer = ConditionOperator([Cond("f", False), inner], OR)
    with pytest.raises(SubstituteError) as info:
        outer.substitute(vm, iv)
    assert str(info.value) == "(f OR (a AND k)) -> (a AND k) -> k -> 'failed in k'"


@pytest.mark.parametrize("kind, terms, text", [
    (AND, ["(1.0 <= 2.0)", "(3.0 < 4.0)"], "((1.0 <= 2.0) AND (3.0 < 4.0))"),
    (OR, ["(1.0 == 1.0)"], "((1.0 == 1.0))"),
    (XOR, ["a", "b", "c"], "(a XOR b XOR c)"),
    (AND, [], "()"),
    (EQUAL, ["a", "b"], "(a ConstraintKind.EQUAL b)"),
])
def test_condition_operator_text(kind, terms, text):
    assert str(ConditionOperator([Cond(t, True) for t in terms], kind)) == text


def test_condition_operator_text_of_real_nodes():
    node = ConditionOperator([ConstraintCondition(Number(1), Number(2), LESSTHANEQUAL),
                              OtherConstraintCondition(Number(3), Number(4), LESSTHAN)], AND)
    assert str(node) == "((1.0 <= 2.0) AND (3.0 < 4.0))"


def test_condition_operator_extract_expr():
    a, b, c = leaf(1, "a"), leaf(2, "b"), leaf(3, "c")
    t1, t2 = Cond("t1", True, found=[a]), Cond("t2", True, found=[b, c])
    node = ConditionOperator([t1, t2], OR)
    res = node.extract_expr(lambda n: True)
    assert res == [a, b, c]
    assert t1.found == [a] and t2.found == [b, c]
    assert ConditionOperator([], AND).extract_expr(lambda n: True) == []
    nested = ConditionOperator([node, ConstraintCondition(a, b, EQUAL)], AND)
    assert nested.extract_expr(lambda n: n is not c) == [a, b, a, b]


@pytest.mark.parametrize("terms", [(), None, type("L", (list,), {})()])
def test_condition_operator_terms_must_be_a_list(terms):
    with pytest.raises(TypeError, match="Argument 'terms' has incorrect type"):
        ConditionOperator(terms, AND)


@pytest.mark.parametrize("make", [
    lambda: ConstraintCondition(Number(1), leaf(np.array([1, 2])), EQUAL),
    lambda: ConstraintCondition(Number(1), Number(2), NOTEQUAL),
    lambda: ConditionOperator([ConstraintCondition(Number(1), Number(1), EQUAL)] * 3, XOR),
    lambda: ConditionOperator([Cond("t", np.array([True, True]))], AND),
    lambda: ConditionOperator([], XOR),
    lambda: OtherConstraintCondition(DyadicOperator(Number(1), Number(0), DyadicOpeKind.MOD),
                                     Number(1), LESSTHAN),
])
def test_repeated_substitution_does_not_leak(vm, iv, make, assert_no_leak):
    assert_no_leak(make(), vm, iv, "extract_expr")
