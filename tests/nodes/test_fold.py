"""FoldOperator: sums and products over an element, binding of the element,
the condition filter, nested folds over the same name, kinds, text forms,
searches and errors."""

import enum

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.conditions import (
    ConditionOperator, ConditionOperatorKind, ConstraintCondition, ConstraintKind,
    OtherConstraintCondition, OtherConstraintKind)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, SubstitutableCondition, SubstitutableExpr, TrueCondition)
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    DecisionVariable, Element, Placeholder, Subscript)
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression
from kalvex_transpiler.core.variable_map import VariableMap
from kalvex_transpiler.exceptions import SubstituteError

SUM, PROD = FoldOpeKind.SUM, FoldOpeKind.PROD


class Probe(SubstitutableExpr):
    """Stand-in operand: logs the element value it sees, gives a constant."""

    def __init__(self, log, name="i", constant=1):
        self.log, self.name, self.constant = log, name, constant

    def _substitute(self, var_map, instance_values):
        self.log.append(("operand", instance_values.indices[self.name]))
        return SubstitutedExpression({}, self.constant, 0)

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return "probe"


class Filter(SubstitutableCondition):
    """Stand-in condition: admits the values in `admit`; logs what it sees."""

    def __init__(self, log, admit, name="i", result=None):
        self.log, self.admit, self.name, self.result = log, admit, name, result

    def _substitute(self, var_map, instance_values):
        value = instance_values.indices[self.name]
        self.log.append(("condition", value))
        return self.result if self.result is not None else value in self.admit

    def extract_expr(self, check):
        return []

    def __str__(self):
        return "filter"


class Index:
    """Stand-in element: counts calls, gives a fixed list of values."""

    def __init__(self, name, values):
        self.name, self.values, self.calls = name, values, 0

    def get_index_values(self, var_map, instance_values):
        self.calls += 1
        return self.values

    def extract(self, check):
        return []

    def __str__(self):
        return self.name


def element(name, start, end):
    return Element(name, Number(start), Number(end))


@pytest.fixture
def iv():
    return InstanceValues({"d": np.arange(12).reshape(3, 4), "w": [[1, 2], [3]]}, {}, ["d", "w"])


def test_kind_enumeration():
    assert issubclass(FoldOpeKind, enum.Enum) and not issubclass(FoldOpeKind, int)
    assert [(m.name, m.value) for m in FoldOpeKind] == [("SUM", 1), ("PROD", 2)]
    assert SUM != 1 and SUM != MultipleOpeKind.ADD


def test_fields_and_keywords():
    i, c, o = element("i", 0, 3), TrueCondition(), Number(1)
    node = FoldOperator(operand=o, kind=PROD, index=i, condition=c)
    assert (node.index, node.condition, node.operand, node.kind) == (i, c, o, PROD)
    with pytest.raises(TypeError):
        FoldOperator(i, c, o)


# ---------------------------------------------------------------------------
# Results
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("kind, start, end, constant", [
    (SUM, 0, 3, 3),
    (PROD, 1, 4, 6),
    (PROD, 0, 3, 0),
    (SUM, 2, 2, 0),
    (PROD, 5, 1, 1),
])
def test_fold_of_the_element_itself(vm, iv, kind, start, end, constant):
    i = element("i", start, end)
    res = FoldOperator(i, TrueCondition(), i, kind).substitute(vm, iv)
    assert res == SubstitutedExpression({}, constant, 0)
    assert type(res.constant) is int


def test_sum_and_product_of_subscripted_binary_variable(vm, iv):
    i = element("i", 0, 3)
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    res = FoldOperator(i, TrueCondition(), Subscript(x, [i]), SUM).substitute(vm, iv)
    assert res == SubstitutedExpression({(0,): 1, (1,): 1, (2,): 1}, 0, 1)
    assert list(res.coeff) == [(0,), (1,), (2,)]
    vm2 = VariableMap({}, 0, {})
    vm2.add_variable(label="y", subscripts=())  # x entries get 1, 2, 3
    res = FoldOperator(i, TrueCondition(), Subscript(x, [i]), PROD).substitute(vm2, iv)
    assert res == SubstitutedExpression({(1, 2, 3): 1}, 0, 3)


def test_sum_of_placeholder_values_gives_numpy_scalars(vm, iv):
    i = element("i", 0, 4)
    res = FoldOperator(i, TrueCondition(), Subscript(Placeholder("d", 2), [Number(2), i]),
                       SUM).substitute(vm, iv)
    assert res.constant == 8 + 9 + 10 + 11 and isinstance(res.constant, np.integer)
    # a row as a whole: the accumulator's constant becomes an array, stored data unchanged
    res = FoldOperator(i, TrueCondition(), Subscript(Placeholder("d", 2), [Number(0)]),
                       SUM).substitute(vm, iv)
    np.testing.assert_array_equal(res.constant, 4 * np.arange(4))
    np.testing.assert_array_equal(iv.tensor_data["d"], np.arange(12).reshape(3, 4))


def test_accumulator_is_fresh_for_every_substitution(vm, iv):
    i = element("i", 0, 2)
    node = FoldOperator(i, TrueCondition(), i, SUM)
    first, second = node.substitute(vm, iv), node.substitute(vm, iv)
    assert first is not second and first == second


# ---------------------------------------------------------------------------
# Binding and filtering
# ---------------------------------------------------------------------------
def test_element_without_values(vm, iv):
    log = []
    iv.indices["i"] = "outer"
    for kind, constant in ((SUM, 0), (PROD, 1)):
        node = FoldOperator(element("i", 3, 3), Filter(log, ()), Probe(log), kind)
        assert node.substitute(vm, iv) == SubstitutedExpression({}, constant, 0)
    assert log == [] and iv.indices == {"i": "outer"}


@pytest.mark.parametrize("kind, constant", [(SUM, 0), (PROD, 1)])
def test_filter_rejecting_everything(vm, iv, kind, constant):
    log = []
    node = FoldOperator(element("i", 0, 3), Filter(log, ()), Probe(log), kind)
    assert node.substitute(vm, iv) == SubstitutedExpression({}, constant, 0)
    assert log == [("condition", 0), ("condition", 1), ("condition", 2)]
    assert iv.indices["i"] == 2  # the last value stays bound


def test_binding_happens_before_the_condition_for_every_value(vm, iv):
    log = []
    node = FoldOperator(element("i", 0, 4), Filter(log, {1, 3}), Probe(log, constant=5), SUM)
    assert node.substitute(vm, iv).constant == 10
    assert log == [("condition", 0), ("condition", 1), ("operand", 1), ("condition", 2),
                   ("condition", 3), ("operand", 3)]


def test_variables_registered_only_for_admitted_values(vm, iv):
    i = element("i", 0, 4)
    x = DecisionVariable.create_binaryvar("x", (Number(4),))
    cond = OtherConstraintCondition(i, Number(1), OtherConstraintKind.NOTEQUAL)
    res = FoldOperator(i, cond, Subscript(x, [i]), SUM).substitute(vm, iv)
    assert vm.var_map == {"x": {(0,): 0, (2,): 1, (3,): 2}}
    assert res.coeff == {(0,): 1, (1,): 1, (2,): 1}


@pytest.mark.parametrize("result", [np.bool_(True), np.array([1]), 1, "yes"])
def test_condition_result_taken_by_its_truth_value(vm, iv, result):
    log = []
    node = FoldOperator(element("i", 0, 2), Filter(log, (), result=result), Probe(log), SUM)
    assert node.substitute(vm, iv).constant == 2


def test_condition_array_without_truth_value_is_unwrapped(vm, iv):
    node = FoldOperator(element("i", 0, 2), Filter([], (), result=np.array([True, False])),
                        Number(1), SUM)
    with pytest.raises(ValueError) as info:
        node.substitute(vm, iv)
    assert not isinstance(info.value, SubstituteError)


def test_nested_folds_over_the_same_name(vm, iv):
    i_outer, i_inner = element("i", 0, 3), element("i", 0, 4)
    inner = FoldOperator(i_inner, TrueCondition(), i_inner, SUM)
    outer = FoldOperator(i_outer, TrueCondition(), inner, SUM)
    # the inner fold overwrites the outer binding; the outer loop goes on with its own values
    assert outer.substitute(vm, iv).constant == 3 * 6
    assert iv.indices == {"i": 3}


def test_nested_folds_with_bounds_reading_the_outer_element(vm, iv):
    i = element("i", 0, 4)
    j = Element("j", Number(0), i)  # j < i
    inner = FoldOperator(j, TrueCondition(), MultipleOperator([i, j], MultipleOpeKind.MUL), SUM)
    res = FoldOperator(i, TrueCondition(), inner, SUM).substitute(vm, iv)
    assert res.constant == sum(a * b for a in range(4) for b in range(a))
    assert iv.indices == {"i": 3, "j": 2}


def test_index_values_asked_once_per_fold_even_for_unknown_kind(vm, iv):
    log = []
    index = Index("k", [10, 20, 30])
    node = FoldOperator(index, Filter(log, {20, 30}, name="k"), Probe(log, name="k"), SUM)
    assert node.substitute(vm, iv).constant == 2 and index.calls == 1
    assert iv.indices["k"] == 30
    unknown = FoldOperator(index, Filter(log, ()), Probe(log), MultipleOpeKind.ADD)
    del iv.indices["k"]
    log.clear()
    assert unknown.substitute(vm, iv) == SubstitutedExpression({}, 0, 0)
    assert index.calls == 2 and log == [] and "k" not in iv.indices


def test_values_of_any_iterable(vm, iv):
    index = Index("k", (v for v in (1, 2, 3)))
    assert FoldOperator(index, TrueCondition(), Probe([], name="k", constant=2),
                        PROD).substitute(vm, iv).constant == 8


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------
def test_absent_element_value_map(vm):
    iv = InstanceValues({}, {}, [])
    iv.indices = None
    node = FoldOperator(element("i", 0, 2), TrueCondition(), Number(1), SUM)
    with pytest.raises(TypeError):
        node.substitute(vm, iv)
    empty = FoldOperator(element("i", 0, 0), TrueCondition(), Number(1), SUM)
    assert empty.substitute(vm, iv).constant == 0


def test_index_values_failure_comes_first(vm, iv):
    log = []
    bad = Element("i", Number(0), Placeholder("missing", 0))
    node = FoldOperator(bad, Filter(log, ()), Probe(log), SUM)
    with pytest.raises(SubstituteError, match=r"^sum_\{i\}\(probe\) -> missing -> "):
        node.substitute(vm, iv)
    assert log == [] and "i" not in iv.indices


def test_condition_failure_is_wrapped_with_every_text(vm, iv):
    i = element("i", 0, 3)
    cond = ConstraintCondition(Element("j", Number(0), Number(1)), i, ConstraintKind.EQUAL)
    node = FoldOperator(i, cond, i, SUM)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    assert str(info.value) == "sum_{i}(i) -> (j == i) -> 'j'"
    assert isinstance(info.value.__context__, SubstituteError)
    assert isinstance(info.value.__context__.__context__, KeyError)
    assert iv.indices["i"] == 0


def test_operand_errors(vm, iv):
    i = element("i", 0, 3)
    missing = Element("j", Number(0), Number(1))
    node = FoldOperator(i, TrueCondition(), missing, PROD)
    with pytest.raises(KeyError):  # not a SubstituteError: no prefix
        node.substitute(vm, iv)
    bad = Subscript(Placeholder("d", 2), [Number(7), i])
    node = FoldOperator(i, TrueCondition(), bad, SUM)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    assert str(info.value).startswith("sum_{i}(d[7.0, i]) -> d[7.0, i] -> IndexError: ")


# ---------------------------------------------------------------------------
# Text and searches
# ---------------------------------------------------------------------------
def test_text_form_ignores_the_condition():
    i = element("i", 0, 3)
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    a = FoldOperator(i, TrueCondition(), Subscript(x, [i]), SUM)
    b = FoldOperator(i, OtherConstraintCondition(i, Number(1), OtherConstraintKind.LESSTHAN),
                     Subscript(x, [i]), SUM)
    assert str(a) == str(b) == "sum_{i}(x[i])"
    assert str(FoldOperator(i, TrueCondition(), i, PROD)) == "prod_{i}(i)"


def test_extract_order():
    start, end = Number(0), Number(3)
    i = Element("i", start, end)
    lhs, rhs = Number(1), Number(2)
    cond = ConditionOperator([ConstraintCondition(lhs, rhs, ConstraintKind.EQUAL)],
                             ConditionOperatorKind.AND)
    operand = MultipleOperator([i, Number(5)], MultipleOpeKind.ADD)
    node = FoldOperator(i, cond, operand, SUM)
    assert node.extract(lambda n: True) == [node, i, start, end, lhs, rhs, operand, i, start,
                                            end, operand.operands[1]]
    assert node.extract(lambda n: n is i) == [i, i]


# ---------------------------------------------------------------------------
# Subclasses and memory
# ---------------------------------------------------------------------------
def test_subclass_of_fold_operator(vm, iv):
    class Negated(FoldOperator):
        def _substitute(self, var_map, instance_values):
            res = super()._substitute(var_map, instance_values)
            res.mul(SubstitutedExpression({}, -1, 0))
            return res
    i = element("i", 0, 3)
    node = MultipleOperator([Number(10), Negated(i, TrueCondition(), i, SUM)],
                            MultipleOpeKind.ADD)
    assert node.substitute(vm, iv).constant == 7.0


@pytest.mark.parametrize("make", [
    lambda: FoldOperator(element("i", 0, 20), TrueCondition(),
                         Subscript(DecisionVariable.create_binaryvar("x", (Number(20),)),
                                   [element("i", 0, 20)]), SUM),
    lambda: FoldOperator(element("i", 0, 5),
                         OtherConstraintCondition(element("i", 0, 5), Number(2),
                                                  OtherConstraintKind.LESSTHAN),
                         element("i", 0, 5), PROD),
    lambda: FoldOperator(element("i", 0, 3), TrueCondition(), Element("j", Number(0), Number(1)),
                         SUM),
    lambda: FoldOperator(element("i", 0, 3),
                         ConstraintCondition(Element("j", Number(0), Number(1)), Number(0),
                                             ConstraintKind.EQUAL), Number(1), SUM),
])
def test_repeated_substitution_does_not_leak(vm, iv, make, assert_no_leak):
    assert_no_leak(make(), vm, iv, "extract", rounds=2000)
