"""A fold whose condition begins with terms that read nothing of the fold's
own element tells at its first value whether those terms reject every value,
and then passes over the rest of the run; terms it found true are not read
again for that value. These tests hold that against the general path (the condition's leaves of Python subclasses, which the shortcut
never reads): the polynomial, the values the operand sees and their order,
the errors with their chained texts, the element-value map left behind and
every store into it."""

import math

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.conditions import (
    ConditionOperator, ConditionOperatorKind, ConstraintKind)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, SubstitutableExpr, TrueCondition)
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    ArrayLength, Element, Placeholder, Subscript)
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression
from kalvex_transpiler.core.variable_map import VariableMap
from test_condition_fast_paths import (
    SlowElement, SlowNumber, SlowSubscript, compare, outcomes_near_the_limit)

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

FAST = (Number, Element, Subscript)
SLOW = (SlowNumber, SlowElement, SlowSubscript)


def lt(x, y):
    return compare("<", x, y)


def ne(x, y):
    return compare("!=", x, y)


def eq(x, y):
    return compare("==", x, y)


def le(x, y):
    return compare("<=", x, y)


def AND(*terms):
    return ConditionOperator(list(terms), kind=ConditionOperatorKind.AND)


def OR(*terms):
    return ConditionOperator(list(terms), kind=ConditionOperatorKind.OR)


# Names of more than one character: an equal str made apart is another object.
A, B = "a0", "b0"

# Rows of R give the inner element's values: some empty, one of one value.
DATA = {
    "R": [[0, 1, 2], [], [3], [4, 5, 6, 7], [8, 9]],
    "W": np.array([1, 0, 2, -1, 3]),
    "F": np.array([0.5, math.nan, 2.0, -0.0, math.inf]),
    "Q": [1, 0],  # too short: a read at a >= 2 fails
}

# name: condition of the inner fold over b, built from the leaf classes;
# a is the outer element.
CONDITIONS = {
    "free_term_first": lambda N, E, S: AND(lt(E(A), N(2)), eq(E(B), N(0))),
    "free_term_true_then_dependent": lambda N, E, S: AND(le(N(0), E(A)), ne(E(B), N(1))),
    "free_term_true_then_dependent_false_first": lambda N, E, S: AND(le(N(0), E(A)),
                                                                     ne(E(B), N(0))),
    "dependent_term_first": lambda N, E, S: AND(eq(E(B), N(0)), lt(E(A), N(2))),
    "free_comparison_alone": lambda N, E, S: lt(E(A), N(2)),
    "dependent_comparison_alone": lambda N, E, S: lt(E(B), N(2)),
    "two_free_terms": lambda N, E, S: AND(lt(E(A), N(4)), lt(N(1), E(A)), lt(E(B), N(2))),
    "only_free_terms": lambda N, E, S: AND(lt(E(A), N(4)), lt(N(1), E(A))),
    "free_dense_entry": lambda N, E, S: AND(lt(N(0), S(ph("W", 1), [E(A)])), eq(E(B), N(0))),
    "free_float_entry": lambda N, E, S: AND(lt(S(ph("F", 1), [E(A)]), N(1.0)), ne(E(B), N(1))),
    "free_jagged_entry": lambda N, E, S: AND(lt(S(ph("R", 2), [E(A), N(0)]), N(4)),
                                             lt(E(B), N(9))),
    "dependent_jagged_entry": lambda N, E, S: AND(lt(S(ph("R", 2), [E(A), E(B)]), N(3)),
                                                  lt(E(A), N(2))),
    # the first term fails at some value of b: no later term decides first
    "dependent_term_raises_first": lambda N, E, S: AND(lt(N(0), S(ph("Q", 1), [E(B)])),
                                                       lt(E(A), N(0))),
    "free_term_raises": lambda N, E, S: AND(lt(N(0), S(ph("Q", 1), [E(A)])), eq(E(B), N(0))),
    "free_false_term_before_a_failing_one": lambda N, E, S: AND(lt(E(A), N(1)),
                                                        lt(N(0), S(ph("Q", 1), [E(A)]))),
    "missing_element": lambda N, E, S: AND(lt(E("zz"), N(1)), eq(E(B), N(0))),
    "missing_placeholder": lambda N, E, S: AND(lt(S(ph("nope", 1), [E(A)]), N(1)),
                                               eq(E(B), N(0))),
    # another Element object, or another str object, of the fold's own name
    "same_name_other_element": lambda N, E, S: AND(
        lt(E(B, N(7), N(9)), N(2)), lt(E(A), N(3))),
    "same_name_other_str": lambda N, E, S: AND(lt(E("".join(B)), N(2)), lt(E(A), N(3))),
    "same_name_in_subscript": lambda N, E, S: AND(lt(S(ph("W", 1), [E("".join(B))]), N(2)),
                                                  lt(E(A), N(3))),
    "nested_and": lambda N, E, S: AND(AND(lt(E(A), N(2))), eq(E(B), N(0))),
    "or": lambda N, E, S: OR(lt(E(A), N(2)), eq(E(B), N(0))),
    "empty_and": lambda N, E, S: AND(),
    "true_condition": lambda N, E, S: TrueCondition(),
}


def ph(name, ndim):
    return Placeholder(name, ndim)


class Seen(SubstitutableExpr):
    """Operand: logs (a, b) and gives a term of its own per value."""

    def __init__(self, log):
        self.log = log

    def _substitute(self, var_map, instance_values):
        ix = instance_values.indices
        self.log.append((ix[A], ix[B]))
        return SubstitutedExpression({(len(self.log),): 1.5}, ix[B], 1)

    def extract(self, check):
        return []

    def __str__(self):
        return "seen"


class StoreLog(dict):
    """An element-value map of the caller's own class: every store is seen."""

    def __init__(self, *args, log, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = log

    def __setitem__(self, key, value):
        self.log.append((key, value))
        super().__setitem__(key, value)


def outcome(run):
    try:
        res = run()
    except Exception as exc:  # the error is the result to compare
        chain, e = [], exc
        while e is not None:
            chain.append((type(e), str(e)))
            e = e.__context__
        return ("error", chain)
    return ("value", list(res.coeff.items()), repr(res.constant), repr(res.order))


def fold(name, leaves, kind, *, outer=5, indices=None):
    """sum_a (fold over b in R[a] of seen, filtered by the condition)."""
    N, E, S = leaves

    def element(n, start=None, end=None):
        return E(n, start or Number(0), end or Number(5))

    a = Element(A, Number(0), Number(outer))
    row = ArrayLength(Subscript(Placeholder("R", 2), [Element(A, Number(0), Number(5))]), 0)
    b = Element(B, Number(0), row)
    log = []
    cond = CONDITIONS[name](N, element, S)
    inner = FoldOperator(b, cond, Seen(log), kind)
    node = FoldOperator(a, TrueCondition(), inner, FoldOpeKind.SUM)
    iv = InstanceValues(dict(DATA), {}, list(DATA), indices={})
    # a map of another class is set after construction, which takes dicts only
    iv.indices = indices if indices is not None else {B: "before"}
    return node, iv, log


def run(name, leaves, kind, **kw):
    node, iv, log = fold(name, leaves, kind, **kw)
    res = outcome(lambda: node.substitute(VariableMap({}, 0, {}), iv))
    left = [(k, type(v), v) for k, v in iv.indices.items()]
    return res, log, left


@pytest.mark.parametrize("kind", [FoldOpeKind.SUM, FoldOpeKind.PROD], ids=["sum", "prod"])
@pytest.mark.parametrize("name", sorted(CONDITIONS))
def test_runs_match_the_general_path(name, kind):
    fast = run(name, FAST, kind)
    assert fast == run(name, SLOW, kind)
    if "raises" in name or name.startswith("missing"):
        assert fast[0][0] == "error"


def test_rejected_runs_leave_their_last_value_bound():
    """Values 4..7 of row 3 are all rejected by a < 2: b ends at 3 (the row's
    last index), then row 4 binds 0 and 1."""
    for outer, last_b in [(4, 3), (5, 1)]:
        res, log, left = run("free_term_first", FAST, FoldOpeKind.SUM, outer=outer)
        assert dict((k, v) for k, _, v in left) == {B: last_b, A: outer - 1}
        assert log == [(0, 0)]


def test_an_empty_run_binds_nothing():
    res, log, left = run("free_term_first", FAST, FoldOpeKind.SUM, outer=2, indices={})
    # row 1 is empty: b still holds row 0's last index
    assert dict((k, v) for k, _, v in left) == {A: 1, B: 2}
    assert run("free_term_first", SLOW, FoldOpeKind.SUM, outer=2, indices={}) == \
        (res, log, left)


@pytest.mark.parametrize("name", ["free_term_first", "free_comparison_alone", "two_free_terms"])
def test_every_store_into_a_map_of_another_class_is_made(name):
    def stores(leaves):
        writes = []
        out = run(name, leaves, FoldOpeKind.SUM, indices=StoreLog({B: 0}, log=writes))
        return out, writes

    fast, writes = stores(FAST)
    assert (fast, writes) == stores(SLOW)
    assert writes.count((B, 1)) >= 2  # values of rejected runs stored one by one


@pytest.mark.parametrize("name", ["free_term_first", "free_comparison_alone", "two_free_terms",
                                  "only_free_terms"])
def test_near_the_recursion_limit(name):
    """Under every limit near the current depth the fold either fails with the
    interpreter's RecursionError or gives its value with the operand seeing
    what it sees without a limit; once a limit gives the value, every higher
    one does. (The Python subclasses take more levels, so they are no
    reference here.)"""

    def once():
        node, iv, log = fold(name, FAST, FoldOpeKind.SUM)
        res = node.substitute(VariableMap({}, 0, {}), iv)
        return list(res.coeff.items()), res.constant, res.order, log

    final = once()
    got = outcomes_near_the_limit(once)
    first = next(k for k, o in enumerate(got) if o[0] == "value")
    assert 0 < first
    assert all(o == ("value", tuple, repr(final)) for o in got[first:])
    assert all(o[0] == "error" and o[1][-1][0] is RecursionError for o in got[:first])


# Changes made by the operand at (a, b) = (3, 0), amid a run whose first term
# was found true: the values after it are tested against the changed state,
# which rejects them (or fails).
def _new_term(cond, leaves):
    N, E, S = leaves
    cond.terms[0] = lt(E(A, Number(0), Number(5)), N(0))


def _left_side(cond, leaves):
    cond.terms[0].left = leaves[0](9)


def _element_name(cond, leaves):
    cond.terms[0].right.name = "zz"  # unbound: the next test fails


def _number_value(cond, leaves):
    cond.terms[0].left.value = 7


def _kind(cond, leaves):
    cond.terms[0].kind = ConstraintKind.EQUAL


def _term_inserted(cond, leaves):
    cond.terms.insert(0, lt(leaves[0](1), leaves[0](0)))


def _outer_value(cond, leaves):
    pass  # the operand itself rebinds a0 (see Mutating)


CHANGES = {"new_term": _new_term, "left_side": _left_side, "element_name": _element_name,
           "number_value": _number_value, "kind": _kind, "term_inserted": _term_inserted,
           "outer_value": _outer_value}


class Mutating(SubstitutableExpr):
    """Operand: logs (a, b) and, at (3, 0), changes the condition or the
    binding of the outer element."""

    def __init__(self, log, change, cond, leaves):
        self.log, self.change, self.cond, self.leaves = log, change, cond, leaves

    def _substitute(self, var_map, instance_values):
        ix = instance_values.indices
        self.log.append((ix[A], ix[B]))
        if (ix[A], ix[B]) == (3, 0):
            if self.change == "outer_value":
                ix[A] = -1
            else:
                CHANGES[self.change](self.cond, self.leaves)
        return SubstitutedExpression({}, 1, 0)

    def extract(self, check):
        return []

    def __str__(self):
        return "mutating"


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_terms_found_true_are_read_again_once_anything_changed(change):
    def once(leaves):
        N, E, S = leaves
        cond = AND(le(N(0), E(A, Number(0), Number(5))), lt(E(B, Number(0), Number(9)), N(9)))
        log = []
        a = Element(A, Number(0), Number(5))
        row = ArrayLength(Subscript(Placeholder("R", 2), [Element(A, Number(0), Number(5))]), 0)
        inner = FoldOperator(Element(B, Number(0), row), cond, Mutating(log, change, cond, leaves),
                             FoldOpeKind.SUM)
        node = FoldOperator(a, TrueCondition(), inner, FoldOpeKind.SUM)
        iv = InstanceValues(dict(DATA), {}, list(DATA), indices={})
        res = outcome(lambda: node.substitute(VariableMap({}, 0, {}), iv))
        return res, log

    fast = once(FAST)
    assert fast == once(SLOW)
    assert (3, 0) in fast[1] and (3, 1) not in fast[1]
