"""A fold over an exact Element reads the element's bounds and runs through
its values without asking the element by method; these tests hold that
shortcut against the method call (forced through a Python subclass of
Element, a replaced class method or one shadowed on the instance): the
values in order and their types, the errors with their chained texts, the
warnings and the behaviour near the recursion limit."""

import warnings

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, SubstitutableExpr, TrueCondition)
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    ArrayLength, Element, Placeholder, Subscript, Variable)
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression
from kalvex_transpiler.core.variable_map import VariableMap
from test_condition_fast_paths import outcomes_near_the_limit


class SlowElement(Element):
    """A subclass: the fold asks it for its values by method."""


class Seen(SubstitutableExpr):
    """Operand that records each value of `i` it sees, with its type and
    whether it is the very object of an earlier value."""

    def __init__(self, log):
        self.log = log

    def _substitute(self, var_map, instance_values):
        v = instance_values.indices["i"]
        self.log.append((type(v), v, any(v is w for _, w, _ in self.log)))
        return SubstitutedExpression({}, 1, 0)

    def extract(self, check):
        return []

    def __str__(self):
        return "seen"


class Integral:
    """A bound of the caller's own class, converted by __index__."""

    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Truncated:
    """Converted through __trunc__, which the interpreter warns about."""

    def __trunc__(self):
        return 2


def outcome(run):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            res = ("value", repr(run()))
        except Exception as exc:  # the error is the result to compare
            chain, e = [], exc
            while e is not None:
                chain.append((type(e), str(e)))
                e = e.__context__
            res = ("error", chain)
    return res, [(w.category, str(w.message)) for w in caught]


DATA = {"n": 3, "S": [[4, 5, 6], [], [7]], "A": np.zeros((2, 5)), "Z": np.array(4),
        "T": [[1, 2], (3, 4)]}


def fold_over(cls, start, end, *, data=None, indices=None, prepare=None):
    """Runs sum_i seen over cls("i", start, end): outcome and values seen."""
    index = cls("i", start, end)
    if prepare:
        prepare(index)
    iv = InstanceValues(dict(data or DATA), {}, list(data or DATA), indices=indices or {})
    log = []
    node = FoldOperator(index, TrueCondition(), Seen(log), FoldOpeKind.SUM)
    return outcome(lambda: node.substitute(VariableMap({}, 0, {}), iv)), log


BIG = 2 ** 62
NUMBERS = [
    (0, 3), (2, 2), (5, 1), (-3, 2), (-2, -5), (0.0, 2.9), (-1.5, 1.5), (True, 3),
    (BIG - 4, BIG - 1), (BIG - 2, BIG + 1), (-BIG - 1, -BIG + 2), (-BIG, -BIG + 2),
    (2 ** 70, 2 ** 70 + 2), (0, float("inf")), (float("nan"), 2), (1e300, 1e300),
]
PLACEHOLDERS = [
    np.int64(3), np.int64(-2), np.int32(2), np.uint64(4), np.float64(2.5), np.float32(-1.0),
    np.bool_(True), np.array(3), np.array(2.5), np.array([1, 2]), Integral(3), Truncated(),
    "3", None, [2], np.float64("nan"), np.float64("inf"),
]
# Both bounds from data, near the ends of the machine's integers.
PAIRS = [
    (np.int64(BIG - 3), np.int64(BIG)), (np.int64(-2 ** 63), np.int64(-2 ** 63 + 2)),
    (np.int64(2 ** 63 - 3), np.int64(2 ** 63 - 1)), (np.uint64(2 ** 64 - 2), np.uint64(2 ** 64 - 1)),
    (Integral(BIG + 1), Integral(BIG + 3)), (Integral(-BIG - 1), Integral(-BIG + 1)),
]


@pytest.mark.parametrize("start, end", NUMBERS, ids=repr)
def test_number_bounds_match_the_method(start, end):
    assert fold_over(Element, Number(start), Number(end)) == \
        fold_over(SlowElement, Number(start), Number(end))


@pytest.mark.parametrize("value", PLACEHOLDERS, ids=repr)
@pytest.mark.parametrize("side", ["start", "end"])
def test_placeholder_bounds_match_the_method(value, side):
    data = dict(DATA, p=value)
    args = (Placeholder("p", 0), Number(4)) if side == "start" else (Number(-1), Placeholder("p", 0))
    assert fold_over(Element, *args, data=data) == fold_over(SlowElement, *args, data=data)


@pytest.mark.parametrize("start, end", PAIRS, ids=repr)
def test_extreme_data_bounds_match_the_method(start, end):
    data = dict(DATA, p=start, q=end)
    args = (Placeholder("p", 0), Placeholder("q", 0))
    assert fold_over(Element, *args, data=data) == fold_over(SlowElement, *args, data=data)


def jagged_row(data="S"):
    """The length of the row S[j]."""
    return ArrayLength(Subscript(Placeholder(data, 2), [Element("j", Number(0), Number(3))]), 0)


@pytest.mark.parametrize("end, indices", [
    (ArrayLength(Placeholder("A", 2), 1), {}),            # a dense axis
    (ArrayLength(Placeholder("A", 2), 0), {}),            # the first dense axis
    (ArrayLength(Placeholder("Z", 0), 0), {}),            # no axis at all
    (ArrayLength(Placeholder("S", 2), 0), {}),            # the rows of jagged data
    (ArrayLength(Placeholder("missing", 2), 0), {}),
    (jagged_row("T"), {"j": 1}),                        # a row that is no list
    (jagged_row(), {"j": 2 ** 70}),
    (jagged_row(), {"j": 1.0}),
    (jagged_row(), {"j": True}),
    (jagged_row(), {"j": 0}),                           # one row
    (jagged_row(), {"j": 1}),                           # an empty row
    (jagged_row(), {"j": -1}),                          # counted from the end
    (jagged_row(), {"j": 5}),                            # no such row: the error
    (jagged_row(), {}),                                  # j unbound: the error
    (Element("n0", Number(0), Number(1)), {"n0": 2}),     # another element's value
    (Element("n0", Number(0), Number(1)), {"n0": 2.5}),
    (Placeholder("n", 0), {}),
    (Placeholder("missing", 0), {}),
])
def test_element_and_length_bounds_match_the_method(end, indices):
    for start in (Number(0), Number(-1), Number(1.5), Placeholder("n", 0)):
        assert fold_over(Element, start, end, indices=indices) == \
            fold_over(SlowElement, start, end, indices=indices)


def test_bounds_follow_changed_nodes():
    """The same element run again after its nodes or the data changed reads
    them as they are then."""
    def runs(cls):
        index = cls("i", Number(0), jagged_row())
        iv = InstanceValues(dict(DATA), {}, list(DATA), indices={"j": 0})
        log = []
        node = FoldOperator(index, TrueCondition(), Seen(log), FoldOpeKind.SUM)
        vm = VariableMap({}, 0, {})
        seen = []
        for change in (lambda: None,
                       lambda: index.end.array.subscripts.__setitem__(0, Number(0)),
                       lambda: setattr(index.end.array, "variable", Placeholder("T", 2)),
                       lambda: setattr(index.end, "array", Placeholder("A", 2)),
                       lambda: setattr(index, "start", Number(1)),
                       lambda: setattr(index, "end", ArrayLength(Placeholder("S", 2), 0))):
            change()
            log.clear()
            seen.append((outcome(lambda: node.substitute(vm, iv)), list(log)))
        return seen

    fast = runs(Element)
    assert fast == runs(SlowElement)
    assert [len(log) for _, log in fast] == [3, 3, 2, 2, 1, 2]


def test_values_are_made_as_the_range_makes_them():
    out, log = fold_over(Element, Number(-7), Number(300))
    assert (out, log) == fold_over(SlowElement, Number(-7), Number(300))
    assert [v for _, v, _ in log] == list(range(-7, 300))
    assert {t for t, _, _ in log} == {int}


def _shadow(index):
    index.get_index_values = lambda var_map, iv: [7, 8]


def _other_attribute(index):
    index.note = "kept"


@pytest.mark.parametrize("prepare, values", [
    (_shadow, [7, 8]),           # the instance's own attribute is called
    (_other_attribute, [0, 1, 2]),
])
def test_instance_attributes_are_honoured(prepare, values):
    fast = fold_over(Element, Number(0), Number(3), prepare=prepare)
    assert [v for _, v, _ in fast[1]] == values
    assert fast == fold_over(SlowElement, Number(0), Number(3), prepare=prepare)


def test_replaced_class_method_is_called(monkeypatch):
    calls = []
    original = Element.get_index_values

    def replaced(self, var_map, iv):
        calls.append(self.name)
        return [v * 10 for v in original(self, var_map, iv)]

    fold_over(Element, Number(0), Number(3))  # the class's own method found first
    monkeypatch.setattr(Element, "get_index_values", replaced)
    out, log = fold_over(Element, Number(0), Number(3))
    assert calls == ["i"] and [v for _, v, _ in log] == [0, 10, 20]


@pytest.mark.parametrize("owner", [Element, Variable])
def test_replaced_name_attribute_is_read(monkeypatch, owner):
    """The fold binds its values under the name that getattr gives."""
    monkeypatch.setattr(owner, "name", property(lambda self: "i"))
    index = Element("k", Number(0), Number(2))
    iv = InstanceValues(dict(DATA), {}, list(DATA), indices={})
    log = []
    FoldOperator(index, TrueCondition(), Seen(log), FoldOpeKind.SUM).substitute(
        VariableMap({}, 0, {}), iv)
    assert [v for _, v, _ in log] == [0, 1] and iv.indices == {"i": 1}


def test_missing_name_field_raises_as_the_method():
    def unnamed(index):
        del index.name

    for cls in (Element, SlowElement):
        (res, _), log = fold_over(cls, Number(0), Number(2), prepare=unnamed)
        assert res == ("error", [(AttributeError,
                                  f"'{cls.__name__}' object has no attribute 'name'")])
        assert log == []


def test_replaced_attribute_lookup_is_called(monkeypatch):
    seen = []

    def getattribute(self, name):
        seen.append(name)
        return object.__getattribute__(self, name)

    monkeypatch.setattr(Element, "__getattribute__", getattribute)
    fold_over(Element, Number(0), Number(2))
    assert "get_index_values" in seen


@pytest.mark.parametrize("nested", [False, True])
@pytest.mark.parametrize("end", [jagged_row, lambda: ArrayLength(Placeholder("A", 2), 0),
                                 lambda: ArrayLength(Placeholder("S", 2), 0),
                                 lambda: jagged_row("E")])  # empty rows first: no operand runs
def test_near_the_recursion_limit(end, nested):
    """Under every limit near the current depth the fold over an exact
    element gives what the method call gives: the same RecursionError,
    chained alike, or the same value; nested, for each run of the inner
    fold that the outer one starts over j."""
    def runs(cls):
        index = cls("i", Number(0), end())
        data = dict(DATA, E=[[], [], [5]])  # jagged: rows of equal lengths would be dense
        iv = InstanceValues(data, {}, list(data), indices={"j": 0})
        node = FoldOperator(index, TrueCondition(), Element("i", Number(0), Number(1)),
                            FoldOpeKind.SUM)
        if nested:
            node = FoldOperator(Element("j", Number(0), Number(3)), TrueCondition(), node,
                                FoldOpeKind.SUM)
        vm = VariableMap({}, 0, {})
        return outcomes_near_the_limit(lambda: node.substitute(vm, iv))

    fast, slow = runs(Element), runs(SlowElement)
    assert fast == slow
    assert fast[0][0] == "error" and fast[-1][0] == "value"





HALF = 2 ** 62 - 1  # the largest bound run through as a machine int, not as an int object


class Stop(Seen):
    """Seen, raising at its third value: a fold over a long range ends there."""

    def _substitute(self, var_map, instance_values):
        super()._substitute(var_map, instance_values)
        if len(self.log) == 3:
            raise ValueError("enough")
        return SubstitutedExpression({}, 1, 0)


@pytest.mark.parametrize("length", [HALF - 1, HALF, HALF + 1, 2 ** 63 - 1])
def test_data_lengths_beyond_half_the_machine_range_match_the_method(length):
    """The length of data too large to run through as machine ints gives
    the range's values all the same."""
    def run(cls):
        index = cls("i", Number(0), ArrayLength(Placeholder("B", 1), 0))
        iv = InstanceValues(dict(DATA), {}, list(DATA), indices={})
        # a view: the instance values would copy it
        iv.tensor_data["B"] = np.broadcast_to(np.zeros(1, dtype=bool), (length,))
        log = []
        node = FoldOperator(index, TrueCondition(), Stop(log), FoldOpeKind.SUM)
        return outcome(lambda: node.substitute(VariableMap({}, 0, {}), iv)), log

    out = run(Element)
    assert out == run(SlowElement)
    assert [v for _, v, _ in out[1]] == [0, 1, 2]
