"""Comparisons read their leaves and compare numpy scalars without the
general path; these tests hold the shortcut against that path (forced through
Python subclasses, which the shortcut never takes) and against the
interpreter's own comparison of the two constants."""

import itertools
import math
import operator

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.conditions import (
    ConditionOperator, ConditionOperatorKind, ConstraintCondition, ConstraintKind,
    OtherConstraintCondition, OtherConstraintKind)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import Number
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    DecisionVariable, Element, Placeholder, Subscript)
from kalvex_transpiler.core.variable_map import VariableMap

# numpy's comparisons of extreme values may warn; both paths warn alike.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


class SlowNumber(Number):
    """Subclasses are never read directly: they show the general path."""


class SlowElement(Element):
    pass


class SlowSubscript(Subscript):
    pass


KINDS = {
    "==": (ConstraintCondition, ConstraintKind.EQUAL, operator.eq),
    "<=": (ConstraintCondition, ConstraintKind.LESSTHANEQUAL, operator.le),
    "!=": (OtherConstraintCondition, OtherConstraintKind.NOTEQUAL, operator.ne),
    "<": (OtherConstraintCondition, OtherConstraintKind.LESSTHAN, operator.lt),
}


def compare(op, left, right):
    cls, kind, _ = KINDS[op]
    return cls(left, right, kind=kind)


def outcome(run):
    """What a substitution gives, in a form that tells types and values apart."""
    try:
        res = run()
    except Exception as exc:
        chain = []
        e = exc
        while e is not None:
            chain.append((type(e), str(e)))
            e = e.__context__
        return ("error", chain)
    if isinstance(res, np.ndarray):
        return ("array", res.dtype, res.shape, res.tolist())
    return ("value", type(res), repr(res))


VALUES = [
    0, 1, -3, 2 ** 53, 2 ** 53 + 1, 2 ** 63, -2 ** 63 - 1, 2 ** 70,
    0.0, -0.0, 1.5, 0.1, 9007199254740993.0, math.nan, math.inf, -math.inf,
    True,
    np.int64(1), np.int64(0), np.int64(2 ** 53 + 1), np.int64(-2 ** 53), np.int64(-2 ** 63),
    np.int64(2 ** 63 - 1),
    np.float64(1.0), np.float64(-0.0), np.float64(math.nan), np.float64(math.inf),
    np.float32(0.1), np.int32(2), np.uint64(2 ** 64 - 1), np.bool_(True),
    np.array([1, 2, 3]), np.array([[0.5], [math.nan]]),
]


@pytest.mark.parametrize("op", sorted(KINDS))
def test_constants_compare_as_the_interpreter_does(op):
    """Every pair of constants, read through Element leaves: the result is the
    very object (type, value; numpy's own boolean singletons) that comparing
    the two values gives, on the shortcut as on the general path."""
    p, q = Element("p", Number(0), Number(1)), Element("q", Number(0), Number(1))
    sp, sq = SlowElement("p", Number(0), Number(1)), SlowElement("q", Number(0), Number(1))
    fast, slow = compare(op, p, q), compare(op, sp, sq)
    py_op = KINDS[op][2]
    mismatches = []
    for a, b in itertools.product(VALUES, repeat=2):
        iv = InstanceValues({}, {}, [], indices={"p": a, "q": b})
        vm = VariableMap({}, 0, {})
        got = outcome(lambda: fast.substitute(vm, iv))
        plain = outcome(lambda: py_op(a, b))
        # a comparison that fails arrives wrapped by the condition's prefix
        expected = plain if plain[0] != "error" else ("error", got[1][:1] + plain[1])
        if got != outcome(lambda: slow.substitute(vm, iv)) or got != expected:
            mismatches.append((a, b, got, plain))
        elif plain[:2] == ("value", np.bool_):
            # numpy answers with its two singletons; so does the shortcut
            assert fast.substitute(vm, iv) is py_op(a, b)
    assert mismatches == []


def leaf_cases():
    a1 = Placeholder("a1", 1)
    a2 = Placeholder("a2", 2)
    u = Element("u", Number(0), Number(3))
    w = Element("w", Number(0), Number(3))
    return {
        # name: builder(N, E, S) -> (left, right), with N/E/S the leaf classes
        "zero_lt_entry": lambda N, E, S: (N(0), S(a2, [E("u", Number(0), Number(3)),
                                                       E("w", Number(0), Number(3))])),
        "entry_vs_entry": lambda N, E, S: (S(a1, [E("u", Number(0), Number(3))]),
                                           S(a1, [N(2)])),
        "element_vs_element": lambda N, E, S: (E("u", Number(0), Number(3)),
                                               E("w", Number(0), Number(3))),
        "row_vs_number": lambda N, E, S: (S(a2, [E("u", Number(0), Number(3))]), N(1)),
        "whole_array": lambda N, E, S: (S(a1, []), N(1)),
        "float_subscript": lambda N, E, S: (S(a1, [N(1.9)]), N(1)),
        "element_value_subscript": lambda N, E, S: (S(a1, [E("f", Number(0), Number(3))]), N(0)),
        "numpy_element_subscript": lambda N, E, S: (S(a1, [E("g", Number(0), Number(3))]), N(0)),
        "nested_native_subscript": lambda N, E, S: (S(a1, [S(a1, [N(0)])]), N(0)),
        # failures: the same error chain on both paths
        "missing_element": lambda N, E, S: (E("zz", Number(0), Number(3)), N(0)),
        "missing_subscript_element": lambda N, E, S: (N(0), S(a1, [E("zz", Number(0), Number(3))])),
        "index_out_of_range": lambda N, E, S: (S(a1, [N(7)]), N(0)),
        "nan_subscript": lambda N, E, S: (N(0), S(a1, [N(math.nan)])),
        "inf_subscript": lambda N, E, S: (S(a1, [N(math.inf)]), N(0)),
        "too_many_subscripts": lambda N, E, S: (S(a1, [N(0), N(0)]), N(0)),
        "missing_placeholder": lambda N, E, S: (S(Placeholder("nope", 1), [N(0)]), N(0)),
        "decision_variable": lambda N, E, S: (
            S(DecisionVariable.create_binaryvar("x", (Number(3),)), [N(1)]), N(0)),
        "both_fail": lambda N, E, S: (E("zz", Number(0), Number(3)), S(a1, [N(7)])),
    }


DATA = {
    "int64": (np.array([3, 0, -1]), np.array([[0, 1, 1], [1, 0, 0], [1, 0, 0]])),
    "float64": (np.array([0.5, math.nan, 2.0]), np.array([[0.0, -0.0, 1.5]] * 3)),
    "float32": (np.array([0.1, 2.0, 3.0], dtype=np.float32),
                np.array([[0.1] * 3] * 3, dtype=np.float32)),
    "uint8": (np.array([0, 2, 255], dtype=np.uint8), np.eye(3, dtype=np.uint8)),
    "lists": ([1, 2 ** 60 + 1, 0.5], [[1, 0, 2 ** 70], [0.0, 1, 1], [math.nan, 1, 0]]),
}


@pytest.mark.parametrize("name", sorted(leaf_cases()))
@pytest.mark.parametrize("data", sorted(DATA))
@pytest.mark.parametrize("op", ["<", "=="])
def test_leaves_match_the_general_path(name, data, op):
    build = leaf_cases()[name]
    a1, a2 = DATA[data]

    def run(N, E, S):
        left, right = build(N, E, S)
        iv = InstanceValues({"a1": a1, "a2": a2}, {}, ["a1", "a2"],
                            indices={"u": 2, "w": 1, "f": 1.0, "g": np.int64(2)})
        vm = VariableMap({}, 0, {})
        res = outcome(lambda: compare(op, left, right).substitute(vm, iv))
        return res, vm.var_map

    fast = run(Number, Element, Subscript)
    assert fast == run(SlowNumber, SlowElement, SlowSubscript)
    if name.startswith(("missing", "index", "nan", "inf", "too_many", "both")):
        assert fast[0][0] == "error"


def test_a_failing_leaf_reads_as_through_substitute():
    a1 = Placeholder("a1", 1)
    iv = InstanceValues({"a1": np.array([1, 2])}, {}, ["a1"], indices={"u": 0})
    cond = ConditionOperator(
        [compare("<", Number(0), Element("u", Number(0), Number(2))),
         compare("<", Subscript(a1, [Element("zz", Number(0), Number(2))]), Number(1))],
        kind=ConditionOperatorKind.OR)
    # the first term is false (0 < 0), so the second one is evaluated and fails
    kind, chain = outcome(lambda: cond.substitute(VariableMap({}, 0, {}), iv))
    assert kind == "error"
    assert [t for t, _ in chain][-1] is KeyError
    # a key error crosses the numeric leaf unchanged; each condition adds its text
    assert chain[0][1] == str(cond) + " -> " + str(cond.terms[1]) + " -> 'zz'"


class CountingValues(InstanceValues):
    """Instance values of another class: every read is seen."""

    def __init__(self, *args, log, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = log

    def get_value(self, name, subscripts):
        self.log.append(("get_value", name, subscripts))
        return super().get_value(name, subscripts)


class CountingMap(VariableMap):
    def add_variable(self, *, label, subscripts):
        self.log.append(("add_variable", label, subscripts))
        return super().add_variable(label=label, subscripts=subscripts)


@pytest.mark.parametrize("right", ["fails", "holds"])
def test_effects_happen_once_and_in_order(right):
    """Registrations and reads of stand-in objects happen once each, in the
    order of the general path, also when a later side fails."""
    def run(N, E, S):
        log = []
        a1 = Placeholder("a1", 1)
        x = DecisionVariable.create_binaryvar("x", (Number(3),))
        iv = CountingValues({"a1": np.array([1, 2, 3])}, {}, ["a1"], indices={"u": 1}, log=log)
        vm = CountingMap({}, 0, {})
        vm.log = log
        sub = N(9) if right == "fails" else E("u", Number(0), Number(3))
        cond = ConditionOperator(
            [compare("<", S(x, [E("u", Number(0), Number(3))]), S(a1, [sub])),
             compare("==", S(a1, [N(0)]), N(1))],
            kind=ConditionOperatorKind.AND)
        res = outcome(lambda: cond.substitute(vm, iv))
        return res, log, vm.var_map

    fast = run(Number, Element, Subscript)
    assert fast == run(SlowNumber, SlowElement, SlowSubscript)
    assert fast[1].count(("add_variable", "x", (1,))) == 1


@pytest.mark.parametrize("kind", list(ConditionOperatorKind))
def test_logical_combinations_match_the_general_path(kind):
    rng = np.random.default_rng(1)
    a2 = rng.integers(0, 2, size=(4, 4))

    def run(N, E, S):
        A = Placeholder("A", 2)
        u, w = E("u", Number(0), Number(4)), E("w", Number(0), Number(4))
        cond = ConditionOperator([compare("<", u, w), compare("<", N(0), S(A, [u, w])),
                                  compare("!=", S(A, [w, u]), N(0.5))], kind=kind)
        out = []
        for uv, wv in itertools.product(range(4), repeat=2):
            iv = InstanceValues({"A": a2}, {}, ["A"], indices={"u": uv, "w": wv})
            out.append(outcome(lambda: cond.substitute(VariableMap({}, 0, {}), iv)))
        return out

    assert run(Number, Element, Subscript) == run(SlowNumber, SlowElement, SlowSubscript)


class SlowCompare(OtherConstraintCondition):
    """A comparison term the logical combination must evaluate through its
    public `substitute`."""


def combined(N, E, S, kind, slow_term=False):
    A = Placeholder("A", 2)
    u, w = E("u", Number(0), Number(4)), E("w", Number(0), Number(4))
    middle = (SlowCompare if slow_term else OtherConstraintCondition)(
        S(A, [w, u]), N(1), kind=OtherConstraintKind.LESSTHAN)
    return ConditionOperator([compare("<", u, w), middle, compare("==", S(A, [u, w]), N(1))],
                             kind=kind)


class LoggedRow(list):
    """A row of the caller's own list class: its reads are seen."""
    log = []

    def __getitem__(self, k):
        LoggedRow.log.append(k)
        return super().__getitem__(k)


@pytest.mark.parametrize("kind", [ConditionOperatorKind.AND, ConditionOperatorKind.OR])
@pytest.mark.parametrize("slow_term", [False, True])
@pytest.mark.parametrize("data", ["int64", "lists", "float32", "logged_rows", "float_rows"])
def test_terms_read_directly_or_through_substitute(kind, slow_term, data):
    """Exact comparison terms next to a term of another class, over dense
    and jagged data (negative indices, rows of the caller's own class): the
    results, the errors (an out-of-range entry) and the reads of the
    caller's rows are those of the general path."""
    rows = [[0, 1, 1, 2], [1, 0, 1], [1, 1, 0, 1], [2, 0]]
    values = {"int64": np.array([[0, 1, 1, 2], [1, 0, 1, 0], [1, 1, 0, 1], [2, 0, 1, 0]]),
              "lists": rows,
              "float32": np.eye(4, dtype=np.float32),
              "logged_rows": [LoggedRow(r) for r in rows],
              "float_rows": [[np.float32(v) for v in r] for r in rows]}[data]

    def run(N, E, S):
        cond = combined(N, E, S, kind, slow_term)
        out = []
        for uv, wv in itertools.product(range(-2, 5), repeat=2):
            iv = InstanceValues({"A": values}, {}, ["A"], indices={"u": uv, "w": wv})
            LoggedRow.log = log = []
            out.append((outcome(lambda: cond.substitute(VariableMap({}, 0, {}), iv)), log))
        LoggedRow.log = []
        return out

    assert run(Number, Element, Subscript) == run(SlowNumber, SlowElement, SlowSubscript)


def outcomes_near_the_limit(run):
    """run() under every recursion limit from just below the current depth
    up to 40 levels more: the outcomes in order."""
    from recursion_limits import near_the_limit

    def replay(kind, r):
        if kind == "error":
            raise r
        return r
    return [outcome(lambda: replay(kind, r)) for kind, r in near_the_limit(run)]


def test_near_the_recursion_limit():
    """Under every limit near the current depth a condition either fails with
    the interpreter's RecursionError (wrapped by the conditions' texts) or
    gives its value; once a limit gives the value, every higher one does.
    (The shortcut gives way wherever the general path would run out of
    levels; the Python subclasses take more levels, so they are no reference
    here.)"""
    a2 = np.array([[0, 1], [1, 0]])
    A, u, w = Placeholder("A", 2), Element("u", Number(0), Number(2)), Element("w", Number(0), Number(2))
    conds = [combined(Number, Element, Subscript, ConditionOperatorKind.AND),
             combined(Number, Element, Subscript, ConditionOperatorKind.OR),
             compare("<", u, Subscript(A, [Number(1), Number(0)])),
             ConditionOperator([compare("<", u, w), ConditionOperator(
                 [compare("==", w, Number(1)), compare("<", u, w)], kind=ConditionOperatorKind.AND)],
                 kind=ConditionOperatorKind.AND)]
    iv = InstanceValues({"A": a2}, {}, ["A"], indices={"u": 0, "w": 1})
    vm = VariableMap({}, 0, {})
    for cond in conds:
        got = outcomes_near_the_limit(lambda: cond.substitute(vm, iv))
        final = outcome(lambda: cond.substitute(vm, iv))
        assert final[0] == "value" and got[-1] == final
        first = next(k for k, o in enumerate(got) if o[0] == "value")
        assert 0 < first and all(o == final for o in got[first:])
        assert all(o[1][-1][0] is RecursionError for o in got[:first])


@pytest.mark.parametrize("shape", ["and", "or", "single", "nested", "slow_term"])
@pytest.mark.parametrize("data", ["int64", "lists", "logged_rows", "float_rows"])
def test_folds_test_their_conditions_as_the_general_path(shape, data):
    """A sum over w whose condition is tested for every value: the terms
    kept, the registrations, the errors and the reads of the caller's rows
    are those of the general path (Python subclasses of the leaves)."""
    from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
        FoldOperator, FoldOpeKind)
    rows = [[0, 1, 1, 2], [1, 0, 1], [1, 1, 0, 1], [2, 0]]
    values = {"int64": np.array([[0, 1, 1, 2], [1, 0, 1, 0], [1, 1, 0, 1], [2, 0, 1, 0]]),
              "lists": rows,
              "logged_rows": [LoggedRow(r) for r in rows],
              "float_rows": [[np.float32(v) for v in r] for r in rows]}[data]

    def run(N, E, S):
        A = Placeholder("A", 2)
        u, w = E("u", Number(0), Number(4)), E("w", Number(-1), Number(4))
        x = DecisionVariable.create_binaryvar("x", (Number(4), Number(4)))
        lt = compare("<", u, w)
        eq = compare("==", S(A, [u, w]), N(1))
        cond = {"and": ConditionOperator([lt, eq], kind=ConditionOperatorKind.AND),
                "or": ConditionOperator([eq, lt], kind=ConditionOperatorKind.OR),
                "single": eq,
                "nested": ConditionOperator([lt, ConditionOperator(
                    [eq, compare("!=", w, N(2))], kind=ConditionOperatorKind.OR)],
                    kind=ConditionOperatorKind.AND),
                "slow_term": ConditionOperator([lt, SlowCompare(S(A, [w, u]), N(1),
                                                                kind=OtherConstraintKind.LESSTHAN)],
                                               kind=ConditionOperatorKind.AND)}[shape]
        fold = FoldOperator(w, cond, S(x, [u, w]), FoldOpeKind.SUM)
        out = []
        for uv in range(-1, 4):
            iv = InstanceValues({"A": values}, {}, ["A"], indices={"u": uv})
            vm = VariableMap({}, 0, {})
            LoggedRow.log = log = []

            def substituted():
                res = fold.substitute(vm, iv)
                return (res.coeff, res.constant, vm.var_map)
            out.append((outcome(substituted), log))
        LoggedRow.log = []
        return out

    fast = run(Number, Element, Subscript)
    assert fast == run(SlowNumber, SlowElement, SlowSubscript)
    assert any(o[0] == "value" and "{}" not in o[2][:3] for o, _ in fast)  # some terms kept


@pytest.mark.parametrize("change", ["shift", "drop", "operand", "none"])
def test_folds_read_again_what_changed_between_values(change):
    """Element values read for one value of a fold are taken again for the
    next only while the instance values are unchanged: a change made between
    two values (by the element's own values, as a signal handler may, or by
    the operand) is seen as the general path sees it."""
    from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
        FoldOperator, FoldOpeKind)

    class Shifting(Element):
        def get_index_values(self, var_map, iv):
            def values():
                for v in range(4):
                    if v and change == "shift":
                        iv.indices["u"] = (iv.indices["u"] + 1) % 4
                    if v == 2 and change == "drop":
                        del iv.indices["u"]
                    yield v
            return values()

    class ShiftingNumber(Number):
        def substitute(self, var_map, iv):
            if change == "operand":
                iv.indices["u"] = (iv.indices["u"] + 3) % 4
            return super().substitute(var_map, iv)

    def run(E, S):
        A = Placeholder("A", 2)
        u, w = E("u", Number(0), Number(4)), E("w", Number(0), Number(4))
        x = DecisionVariable.create_binaryvar("x", (Number(4), Number(4)))
        cond = ConditionOperator([compare("<", u, w), compare("==", S(A, [u, w]), Number(1))],
                                 kind=ConditionOperatorKind.AND)
        from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
            MultipleOperator, MultipleOpeKind)
        operand = MultipleOperator([ShiftingNumber(2), S(x, [u, w])], kind=MultipleOpeKind.MUL)
        fold = FoldOperator(Shifting("w", Number(0), Number(4)), cond, operand, FoldOpeKind.SUM)
        out = []
        for uv in range(4):
            iv = InstanceValues({"A": [[0, 1, 1, 1], [1, 0, 1, 1], [1, 1, 0, 1], [1, 1, 1, 0]]},
                                {}, ["A"], indices={"u": uv})
            vm = VariableMap({}, 0, {})

            def substituted():
                res = fold.substitute(vm, iv)
                return (res.coeff, res.constant, vm.var_map, dict(iv.indices))
            out.append(outcome(substituted))
        return out

    fast = run(Element, Subscript)
    assert fast == run(SlowElement, SlowSubscript)
    if change == "drop":
        assert all(o[0] == "error" for o in fast)
    else:
        assert any(o[0] == "value" and "{}" not in o[2][:3] for o in fast)  # some terms kept


def test_folds_ask_the_recursion_room_again_when_the_limit_changes():
    """A fold's condition is evaluated directly only while the levels the
    general path would enter are there: a recursion limit lowered between two
    values (as a signal handler may) is seen as by a fold that runs under it
    from its first value."""
    import sys
    from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
        FoldOperator, FoldOpeKind)

    class Lowering(Element):
        at = 0

        def get_index_values(self, var_map, iv):
            def values():
                for v in range(4):
                    if v == Lowering.at:
                        depth, frame = 0, sys._getframe()
                        while frame is not None:
                            depth, frame = depth + 1, frame.f_back
                        try:
                            sys.setrecursionlimit(depth + Lowering.extra)
                        except RecursionError:
                            pass
                    yield v
            return values()

    def run(at):
        Lowering.at = at
        A = Placeholder("A", 2)
        u, w = Element("u", Number(0), Number(4)), Element("w", Number(0), Number(4))
        x = DecisionVariable.create_binaryvar("x", (Number(4), Number(4)))
        cond = ConditionOperator([compare("<", u, w), compare("==", Subscript(A, [u, w]), Number(1))],
                                 kind=ConditionOperatorKind.AND)
        fold = FoldOperator(Lowering("w", Number(0), Number(4)), cond, Subscript(x, [u, w]),
                            FoldOpeKind.SUM)
        out = []
        old = sys.getrecursionlimit()
        try:
            for extra in range(-2, 14):
                Lowering.extra = extra
                iv = InstanceValues({"A": [[0, 1, 1, 1], [1, 0, 1, 1], [1, 1, 0, 1], [1, 1, 1, 0]]},
                                    {}, ["A"], indices={"u": 0})
                vm = VariableMap({}, 0, {})
                try:
                    out.append(outcome(lambda: fold.substitute(vm, iv).coeff))
                finally:
                    sys.setrecursionlimit(old)
        finally:
            sys.setrecursionlimit(old)
        return out

    later = run(2)
    assert later == run(0)
    assert {o[0] for o in later} == {"value", "error"}
