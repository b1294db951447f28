"""A sum over j2 whose operand sums over the positions s2 of row R[j2] with a
condition `... & (R[j2, s2] == e)` passes over the rows that condition
rejects at every position. These tests hold that against the general path
(the condition's leaves of Python subclasses, which the shortcut never
reads): the polynomial, the pairs the operand sees and their order, the
errors with their chained texts and the element-value map left behind."""

import re

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.conditions import OtherConstraintKind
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
from test_fold_condition_runs import AND, OR, eq, le, lt, ne
from test_fold_condition_runs import outcome as _outcome

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

FAST = (Number, Element, Subscript)
SLOW = (SlowNumber, SlowElement, SlowSubscript)

# a: the outermost element (over K); j2 over the rows of R; s2 over the
# positions of R[j2]. Names of more than one character: an equal str made
# apart is another object.
A, J, P = "a0", "j2", "s2"
B = "b0"  # bound before the sums, or not at all

# Values absent, present, repeated in a row, empty rows, a row of one value.
ROWS = [[0, 1, 2], [], [3], [4, 2, 6, 2], [8, 9], [], [2], [5, 3], []]
KEYS = [2, 3, 7, 0, 9]

# name: the rows R (everything else as ROWS).
DATA = {
    "plain": ROWS,
    "float_equal": ROWS[:4] + [[8, 2.0]] + ROWS[5:],
    "float_other": ROWS[:4] + [[8, 2.5]] + ROWS[5:],
    "bool": ROWS[:4] + [[True, 9]] + ROWS[5:],
    "numpy_int": ROWS[:4] + [[8, np.int64(3)]] + ROWS[5:],
    "big_int": ROWS[:4] + [[2 ** 70, 9]] + ROWS[5:],
    # equal to the keys 2 and 3 in their low six (eight, ten) bits only, and 2 after them
    "low_bits_alike": ROWS[:4] + [[66, -61, 2], [-62, 67]] + ROWS[6:],
    "low_bits_alike_256": ROWS[:4] + [[258, -253, 2], [-254, 259]] + ROWS[6:],
    "low_bits_alike_1024": ROWS[:4] + [[1026, -1021, 2], [-1022, 1027]] + ROWS[6:],
    "tuple_row": ROWS[:4] + [(8, 2)] + ROWS[5:],
    "array_row": ROWS[:4] + [np.array([8, 2])] + ROWS[5:],
    "str_row": ROWS[:4] + ["ab"] + ROWS[5:],
    "none_in_row": ROWS[:4] + [[8, None]] + ROWS[5:],
    "all_empty": [[], [], []],
    "empty_last_rows": [[2, 3], [5], [], []],
    # keys early in their rows, with positions after them to pass over
    "keys_early": [[2, 5], [], [2, 7, 2], [3, 2, 9], [2], [8, 2, 4], [3, 0], [7, 3, 1]],
    # the last key's row followed by empty rows only: its last position stays bound
    "empty_rows_after_key": [[2, 5], [3], [], [0, 2, 7], [], [0, 9, 1], [], []],
}


def keyed(S, name="K"):
    """The key e = K[a]: K dense (numpy int64), KJ jagged (KJ[a, 0], an
    int), KF dense float64 (one value not integral)."""
    subs = [Element(A, Number(0), Number(5))] + ([Number(0)] if name == "KJ" else [])
    return S(Placeholder(name, len(subs)), subs)


def entry(S, E):
    return S(Placeholder("R", 2), [E(J), E(P)])


# name: condition of the fold over s2, from the leaf classes (N, E, S); E
# makes an element of the given name.
CONDITIONS = {
    "eq_right": lambda N, E, S: AND(lt(E(A), E(J)), eq(entry(S, E), keyed(S))),
    "eq_left": lambda N, E, S: AND(le(E(A), E(J)), eq(keyed(S), entry(S, E))),
    "eq_jagged_key": lambda N, E, S: AND(lt(E(A), E(J)), eq(entry(S, E), keyed(S, "KJ"))),
    "eq_float_key": lambda N, E, S: AND(lt(E(A), E(J)), eq(keyed(S, "KF"), entry(S, E))),
    "eq_alone": lambda N, E, S: AND(eq(entry(S, E), N(3))),
    "eq_element_key": lambda N, E, S: AND(ne(E(J), N(4)), eq(entry(S, E), E(A))),
    "inner_term_before": lambda N, E, S: AND(ne(E(P), N(0)), lt(N(1), E(J)),
                                             eq(entry(S, E), keyed(S))),
    "outer_upper_bounds": lambda N, E, S: AND(lt(E(J), N(7)), le(E(J), E(A)),
                                              eq(entry(S, E), keyed(S))),
    "outer_below": lambda N, E, S: AND(lt(E(J), N(7)), eq(entry(S, E), keyed(S))),
    "outer_at_most": lambda N, E, S: AND(le(E(J), N(6)), eq(entry(S, E), keyed(S))),
    "outer_at_least": lambda N, E, S: AND(le(N(3), E(J)), eq(entry(S, E), keyed(S))),
    "outer_equal": lambda N, E, S: AND(eq(N(3), E(J)), eq(entry(S, E), keyed(S))),
    "outer_against_itself": lambda N, E, S: AND(le(E(J), E(J)), eq(entry(S, E), keyed(S))),
    "outer_below_itself": lambda N, E, S: AND(lt(E(J), E(J)), eq(entry(S, E), keyed(S))),
    "outer_below_the_least": lambda N, E, S: AND(lt(E(J), N(-2 ** 63)),
                                                 eq(entry(S, E), keyed(S))),
    "outer_above_the_most": lambda N, E, S: AND(lt(N(2 ** 63 - 1), E(J)),
                                                eq(entry(S, E), keyed(S))),
    "constant_false_term": lambda N, E, S: AND(lt(N(1), N(0)), eq(entry(S, E), keyed(S))),
    "term_after_raises": lambda N, E, S: AND(eq(entry(S, E), keyed(S)),
                                             lt(N(0), S(Placeholder("Q", 1), [E(J)]))),
    "term_after_reads_inner": lambda N, E, S: AND(eq(entry(S, E), keyed(S)), lt(E(P), N(1))),
    "term_before_raises": lambda N, E, S: AND(lt(N(0), S(Placeholder("Q", 1), [E(J)])),
                                              eq(entry(S, E), keyed(S))),
    "term_before_reads_data": lambda N, E, S: AND(lt(N(-1), S(Placeholder("K", 1), [E(A)])),
                                                  eq(entry(S, E), keyed(S))),
    "missing_element_before": lambda N, E, S: AND(lt(E("zz"), N(1)),
                                                  eq(entry(S, E), keyed(S))),
    "key_missing_element": lambda N, E, S: AND(eq(entry(S, E), E("zz"))),
    "key_reads_inner": lambda N, E, S: AND(eq(entry(S, E), E(P))),
    "key_reads_outer": lambda N, E, S: AND(eq(entry(S, E), S(Placeholder("K", 1), [E(J)]))),
    "key_float": lambda N, E, S: AND(eq(entry(S, E), N(2.0))),
    "key_out_of_range": lambda N, E, S: AND(eq(entry(S, E), S(Placeholder("K", 1), [N(9)]))),
    "not_an_equality": lambda N, E, S: AND(lt(entry(S, E), keyed(S))),
    "subscripts_swapped": lambda N, E, S: AND(
        eq(S(Placeholder("R", 2), [E(P), E(J)]), keyed(S))),
    "or": lambda N, E, S: OR(lt(E(A), E(J)), eq(entry(S, E), keyed(S))),
    "nested_and": lambda N, E, S: AND(AND(lt(E(A), E(J))), eq(entry(S, E), keyed(S))),
    "comparison_alone": lambda N, E, S: eq(entry(S, E), keyed(S)),
    # one element read by a term before the equality and twice by the key
    # (from R itself: jagged), another by a term before
    "read_before_and_in_key": lambda N, E, S: AND(
        le(E(A), E(J)), le(E(B), N(9)), eq(entry(S, E), S(Placeholder("R", 2), [E(B), E(B)]))),
    "read_twice_in_key": lambda N, E, S: AND(
        eq(S(Placeholder("R", 2), [E(B), E(B)]), entry(S, E))),
}


def outcome(run):
    """The result, or the error chain with the nodes' addresses left out (the
    two trees compared are made apart)."""
    res = _outcome(run)
    if res[0] == "error":
        return ("error", [(t, re.sub(r" at 0x[0-9a-f]+", "", text)) for t, text in res[1]])
    return res


class Seen(SubstitutableExpr):
    """Operand: logs (a, j2, s2) and gives a term of its own per pair, with
    the constant s2 (or constant(s2))."""

    def __init__(self, log, change=None, constant=None):
        self.log, self.change, self.constant = log, change, constant

    def _substitute(self, var_map, instance_values):
        ix = instance_values.indices
        self.log.append((ix[A], ix[J], ix[P]))
        if self.change:
            self.change(instance_values, ix)
        c = self.constant(ix[P]) if self.constant else ix[P]
        return SubstitutedExpression({(len(self.log),): 1.5}, c, 1)

    def extract(self, check):
        return []

    def __str__(self):
        return "seen"


def tree(cond, log, *, change=None, rows_end=None, start=0.0, constant=None, around=False):
    a = Element(A, Number(0), Number(len(KEYS)))
    j2 = Element(J, Number(0), rows_end or ArrayLength(Placeholder("R", 2), 0))
    row = ArrayLength(Subscript(Placeholder("R", 2), [Element(J, Number(0), Number(1))]), 0)
    s2 = Element(P, Number(start), row)
    inner = FoldOperator(s2, cond, Seen(log, change, constant), FoldOpeKind.SUM)
    middle = FoldOperator(j2, TrueCondition(), inner, FoldOpeKind.SUM)
    node = FoldOperator(a, TrueCondition(), middle, FoldOpeKind.SUM)
    if around:  # a fourth sum around the three
        node = FoldOperator(Element("b0", Number(0), Number(2)), TrueCondition(), node,
                            FoldOpeKind.SUM)
    return node


def run(name, leaves, rows, *, indices=None, **kw):
    N, E, S = leaves
    log = []

    def element(n):
        return E(n, Number(0), Number(9))

    node = tree(CONDITIONS[name](N, element, S), log, **kw)
    data = {"R": rows, "K": list(KEYS), "Q": [1, 1, 1], "KJ": [[k, -1] for k in KEYS],
            "KF": np.array([2.0, 3.0, 7.5, -0.0, 9.0])}
    iv = InstanceValues(data, {}, list(data), indices={})
    iv.indices = dict(indices) if indices is not None else {P: -1}
    res = outcome(lambda: node.substitute(VariableMap({}, 0, {}), iv))
    left = [(k, type(v), v) for k, v in iv.indices.items()]
    return res, log, left


@pytest.mark.parametrize("data", sorted(DATA))
@pytest.mark.parametrize("name", sorted(CONDITIONS))
def test_rows_passed_over_match_the_general_path(name, data):
    fast = run(name, FAST, DATA[data])
    assert fast == run(name, SLOW, DATA[data])
    if data == "plain" and ("raises" in name or "missing" in name or "range" in name):
        assert fast[0][0] == "error"


@pytest.mark.parametrize("indices", [{}, {P: "before"}, {J: 1.5}, {A: 0, P: 0, J: 0},
                                     {"other": 1}], ids=["empty", "s2", "j2", "all", "other"])
@pytest.mark.parametrize("data", ["plain", "all_empty", "empty_last_rows"])
def test_bindings_left_behind(data, indices):
    """j2 at its last row, s2 at the last position of the last non-empty row
    (as it was where every row is empty), keys in the order the loops add
    them; values the operand sees in order."""
    fast = run("eq_right", FAST, DATA[data], indices=indices)
    assert fast == run("eq_right", SLOW, DATA[data], indices=indices)
    left = {k: v for k, _, v in fast[2]}
    rows = DATA[data]
    assert left[J] == len(rows) - 1
    non_empty = [r for r in rows if r]
    assert left.get(P, "unset") == (len(non_empty[-1]) - 1 if non_empty
                                    else indices.get(P, "unset"))


@pytest.mark.parametrize("value", [0, 1, 3, -1, -3, -6, 4, 6, 2.0, 1.5, True, np.int64(1),
                                   2 ** 63 - 1, 2 ** 70, None], ids=repr)
@pytest.mark.parametrize("name", ["read_before_and_in_key", "read_twice_in_key"])
def test_element_read_before_and_in_the_key(name, value):
    """b0 (None: unbound) as the term before the equality and the key R[b0,
    b0] read it: rows and positions within and beyond R, counted from either
    end, beyond a C long, and values that are no exact int."""
    rows = [[0, 1, 2, 3], [3, 4, 5, 6, 1], [5, 6, 0, 1], [], [7, 7, 7, 7, 7, 7], [2, 3]]
    indices = {P: -1} if value is None else {P: -1, B: value}
    fast = run(name, FAST, rows, indices=indices)
    assert fast == run(name, SLOW, rows, indices=indices)


def test_rows_beyond_the_data_fail_as_the_loop_fails():
    rows = [[2], [], [5]]
    fast = run("eq_right", FAST, rows, rows_end=Number(5))
    assert fast == run("eq_right", SLOW, rows, rows_end=Number(5))
    assert fast[0][0] == "error"


@pytest.mark.parametrize("start", [0.0, 1, 1.5, 3])
def test_positions_from_a_later_start(start):
    assert run("eq_right", FAST, ROWS, start=start) == run("eq_right", SLOW, ROWS, start=start)


def same_objects(values):
    """For each value, the index of the first one that is that very object."""
    return [next(i for i, w in enumerate(values) if w is v) for v in values]


FAR = [0] * 280 + [2]  # the key last, at a position past the interpreter's small ints


# The operand's change to s2 after each pair: none, another value, an int
# equal to a position but made apart.
REBINDS = {
    "none": None,
    "str": lambda iv, ix: ix.__setitem__(P, "p"),
    "equal_int_apart": lambda iv, ix: ix.__setitem__(P, int(str(ix[P]))),
    "first_position": lambda iv, ix: ix.__setitem__(P, 0),
}


@pytest.mark.parametrize("rows", [
    [[5, 2], [7, 2], [3, 2], [2, 2], [0, 2]],  # every run begins where the one before ended
    [[2], [2, 5], [2], [], [2, 7, 2]],  # at the first position, after rows passed over
    [FAR, list(FAR), [], list(FAR)],
], ids=["last_position", "first_position", "far_position"])
@pytest.mark.parametrize("rebind", sorted(REBINDS))
def test_runs_beginning_where_the_element_stands(rows, rebind):
    """A run the pass over rows begins binds its first position, which the
    element may hold already: what the operand sees there, the very objects
    and the bindings left are the loop's, whatever the operand stored in
    between."""
    fast = run("eq_right", FAST, rows, change=REBINDS[rebind])
    slow = run("eq_right", SLOW, rows, change=REBINDS[rebind])
    assert fast == slow and fast[1]
    assert same_objects([s for _, _, s in fast[1]]) == same_objects([s for _, _, s in slow[1]])


# Changes made by the operand: the positions and rows after it are read as
# they are then.
CHANGES = {
    "item_written": lambda rows, ix: rows[7].__setitem__(1, 7),
    "row_appended": lambda rows, ix: rows[8].append(9),
    "row_replaced": lambda rows, ix: rows.__setitem__(6, [0, 2, 3]),
    "row_cleared": lambda rows, ix: rows[7].clear(),
    "rows_cut": lambda rows, ix: rows.__delitem__(slice(5, None)),
    "float_written": lambda rows, ix: rows[7].__setitem__(0, 3.0),
    "outer_rebound": lambda rows, ix: ix.__setitem__(A, 3),
    "key_changed": lambda rows, ix: None,
    # the rest of the row the operand runs in
    "row_rest_matched": lambda rows, ix: rows[ix[J]].__setitem__(slice(None), [2] * len(rows[ix[J]])),
    "row_rest_unmatched": lambda rows, ix: rows[ix[J]].__setitem__(slice(None), [7] * len(rows[ix[J]])),
    "row_shortened": lambda rows, ix: rows[ix[J]].pop(),
    "row_lengthened": lambda rows, ix: rows[ix[J]].append(2),
    "row_rebound": lambda rows, ix: ix.__setitem__(J, 3),
    "position_rebound": lambda rows, ix: ix.__setitem__(P, 0),
    "position_made_str": lambda rows, ix: ix.__setitem__(P, "p"),
}


# at the first pair, in the middle of a row (R[3] = [4, 2, 6, 2], key 2 at
# position 1); at the second, at the row's last position
@pytest.mark.parametrize("at", [1, 2])
@pytest.mark.parametrize("change", sorted(CHANGES))
def test_changes_made_amid_the_run_are_seen(change, at):
    def once(leaves):
        rows = [list(r) for r in ROWS]
        keys = list(KEYS)
        calls = []

        def act(iv, ix):
            calls.append(1)
            if len(calls) == at:
                CHANGES[change](rows, ix)
                keys[0] = 9 if change == "key_changed" else keys[0]
                keys[1] = 9 if change == "key_changed" else keys[1]

        N, E, S = leaves
        log = []
        node = tree(CONDITIONS["eq_right"](N, lambda n: E(n, Number(0), Number(9)), S), log,
                    change=act)
        data = {"R": rows, "K": keys, "Q": [1]}
        iv = InstanceValues(data, {}, list(data), indices={})
        res = outcome(lambda: node.substitute(VariableMap({}, 0, {}), iv))
        return res, log, sorted(iv.indices.items())

    fast = once(FAST)
    assert fast == once(SLOW)
    assert len(fast[1]) >= at


def changed_after_a_pass(row, change):
    """Row 2 (`row`) is read while a = 0 (key 2) rejects it; the operand's
    first call then changes it in place (`change`), and the next pass (key
    3, a = 1) reads it as it is then. The pairs the operand saw."""
    def once(leaves):
        rows = [[], [], list(row), [2]]
        log = []

        def act(iv, ix):
            if len(log) == 1:
                change(rows[2])

        N, E, S = leaves
        node = tree(CONDITIONS["eq_right"](N, lambda m: E(m, Number(0), Number(9)), S), log,
                    change=act)
        data = {"R": rows, "K": list(KEYS), "Q": [1]}
        iv = InstanceValues(data, {}, list(data), indices={})
        res = outcome(lambda: node.substitute(VariableMap({}, 0, {}), iv))
        return res, log, sorted(iv.indices.items())

    fast = once(FAST)
    assert fast == once(SLOW)
    return fast[1]


# lengths compared one entry, two pairs, three pairs, and pair by pair
@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6, 7, 9])
def test_row_read_before_given_the_key_in_place(n):
    """The key written into one of the row's entries, keeping its length:
    the next pass reads that row anew, at whichever entry was written."""
    for k in range(n):
        assert (1, 2, k) in changed_after_a_pass([5] * n, lambda row: row.__setitem__(k, 3))


# A row's length changed in place while the entries that a row of its old
# length is compared at stay the very same objects (small ints): the key
# (3) sits where only the new length reaches.
@pytest.mark.parametrize("before,after", [
    ([5, 5], [5, 5, 3, 5, 5]),
    ([5, 5, 5], [5, 5, 3, 5, 5]),
    ([5, 5, 5, 5], [5, 5, 5, 3, 5, 5]),
    ([5, 5, 5, 5, 5], [5, 5, 5, 5, 3, 5, 5]),
    ([5, 5, 5, 5, 5, 5], [5, 5, 5, 5, 5, 3, 5, 5, 5]),
    ([5] * 7, [5, 5, 3, 5, 5]),
    ([5], [5, 3, 5]),
])
def test_row_length_changed_in_place(before, after):
    log = changed_after_a_pass(before, lambda row: row.__setitem__(slice(None), after))
    assert (1, 2, after.index(3)) in log


def test_data_changed_between_two_compiles():
    """One problem compiled twice, its rows changed in place in between: the
    second compile reads the new rows."""
    import kalvex as kvx
    from kalvex_transpiler.core import compile_model

    def problem(equality_first):
        S = kvx.Placeholder("S", ndim=2)
        jobs = S.len_at(0)
        x = kvx.BinaryVar("x", shape=(jobs, 8))
        j = kvx.Element("j", belong_to=jobs)
        j2 = kvx.Element("j2", belong_to=jobs)
        s = kvx.Element("s", belong_to=S[j])
        s2 = kvx.Element("s2", belong_to=S[j2])
        cond = (s2 == s) & (j != j2) if equality_first else (j != j2) & (s2 == s)
        # the same condition twice under OR: the general path's reference
        slow = cond | cond
        p = kvx.Problem("rows")
        p += kvx.Sum([j, s, j2, (s2, cond)], x[j, s] * x[j2, s2])
        p += kvx.Constraint("c", kvx.Sum([s, j2, (s2, cond)], x[j2, s2]) <= 1, forall=j)
        q = kvx.Problem("rows")
        q += kvx.Sum([j, s, j2, (s2, slow)], x[j, s] * x[j2, s2])
        q += kvx.Constraint("c", kvx.Sum([s, j2, (s2, slow)], x[j2, s2]) <= 1, forall=j)
        return p, q

    def text(compiled):
        lines = [repr(list(compiled.objective.coeff.items())), repr(compiled.objective.constant)]
        for label, instances in compiled.constraint.items():
            for key, poly in instances.items():
                lines.append(repr((label, key, list(poly.coeff.items()), poly.constant)))
        return lines

    for equality_first in (False, True):
        p, q = problem(equality_first)
        data = {"S": [[0, 3], [3, 5], [1], [], [5, 0, 7]]}
        first = text(compile_model(p, data))
        assert first == text(compile_model(q, data))
        data["S"][2].append(3)
        data["S"][0][1] = 7
        data["S"][3] = [0]
        second = text(compile_model(p, data))
        assert second == text(compile_model(q, {"S": [list(r) for r in data["S"]]}))
        assert second != first


class ReadsJ(Element):
    """An element whose substitution reads j2 in place of its own name."""

    def substitute(self, var_map, instance_values):
        return Element(J, Number(0), Number(9)).substitute(var_map, instance_values)


# The nodes of the condition and of s2 changed by the operand amid the run
# (t: the parts of the tree). The fold reads them again at each position,
# so what the row joins found in them must not outlive them.
NODE_CHANGES = {
    "key_replaced": lambda t, N, E, S: setattr(t["cond"].terms[1], "right", N(3)),
    "key_number_rebound": lambda t, N, E, S: setattr(t["cond"].terms[1], "right", N(2)),
    "term_inserted": lambda t, N, E, S: t["cond"].terms.insert(0, lt(N(1), N(0))),
    "terms_replaced": lambda t, N, E, S: setattr(t["cond"], "terms",
                                                 [eq(entry(S, E), N(3))]),
    "term_kind_changed": lambda t, N, E, S: setattr(t["cond"].terms[0], "kind",
                                                    OtherConstraintKind.NOTEQUAL),
    "term_sides_swapped": lambda t, N, E, S: t["cond"].terms.__setitem__(
        0, lt(t["cond"].terms[0].right, t["cond"].terms[0].left)),
    "element_renamed": lambda t, N, E, S: setattr(t["cond"].terms[0].left, "name", J),
    "element_class_changed": lambda t, N, E, S: setattr(t["cond"].terms[0].left,
                                                        "__class__", ReadsJ),
    "subscripts_reversed": lambda t, N, E, S: t["cond"].terms[1].left.subscripts.reverse(),
    "rows_renamed": lambda t, N, E, S: setattr(t["cond"].terms[1].left.variable, "name", "R2"),
    "start_moved": lambda t, N, E, S: setattr(t["s2"], "start", Number(2)),
    "start_made_float": lambda t, N, E, S: setattr(t["s2"].start, "value", 1.0),
    "rows_of_s2_renamed": lambda t, N, E, S: setattr(t["s2"].end.array.variable, "name", "R2"),
}


def changed_amid_run(leaves, condition, change, at, data):
    """The run of condition(N, E, S) over `data`, whose operand makes
    change(parts, N, E, S) at its `at`th call (parts: the condition and s2)."""
    N, E, S = leaves
    calls, parts = [], {}

    def element(n):
        return E(n, Number(0), Number(9))

    def act(iv, ix):
        calls.append(1)
        if len(calls) == at:
            change(parts, N, element, S)

    log = []
    cond = condition(N, element, S)
    node = tree(cond, log, change=act)
    parts.update(cond=cond, s2=node.operand.operand.index)
    iv = InstanceValues(data, {}, list(data), indices={})
    res = outcome(lambda: node.substitute(VariableMap({}, 0, {}), iv))
    return res, log, sorted(iv.indices.items(), key=repr)


@pytest.mark.parametrize("at", [1, 3])
@pytest.mark.parametrize("change", sorted(NODE_CHANGES))
def test_nodes_changed_amid_the_run_are_seen(change, at):
    def once(leaves):
        data = {"R": [list(r) for r in ROWS], "R2": [[3, 2], [2], [], [2, 2, 3], [0]],
                "K": list(KEYS), "Q": [1]}
        return changed_amid_run(leaves, CONDITIONS["eq_right"], NODE_CHANGES[change], at, data)

    fast = once(FAST)
    assert fast == once(SLOW)
    assert len(fast[1]) >= at


# The last word the join's walk reads (the name of the key's element, made
# the inner element's: the key then reads the position), changed amid the
# run, behind 0 to 3 constant terms: the words compared come in every count
# modulo four.
@pytest.mark.parametrize("before", range(4))
@pytest.mark.parametrize("at", [1, 2])
def test_last_word_read_changed_amid_the_run_is_seen(before, at):
    def condition(N, E, S):
        return AND(*[lt(N(-1), N(i)) for i in range(before)], eq(entry(S, E), E(A)))

    def once(leaves):
        data = {"R": [[0, 1, 0, 3], [1, 0, 2], [], [3, 1], [0, 4, 2, 2]]}
        return changed_amid_run(leaves, condition,
                                lambda t, N, E, S: setattr(t["cond"].terms[-1].right, "name", P),
                                at, data)

    fast = once(FAST)
    assert fast == once(SLOW)
    assert len(fast[1]) > at


# Operands whose constants leave the closing of their run nothing to add
# (the int 0, numpy int64 zeros): the join read after a term is handed to the
# pass over the rows after it.
ZERO_CONSTANTS = {"int": lambda p: 0, "int64": lambda p: np.int64(0)}


@pytest.mark.parametrize("constant", sorted(ZERO_CONSTANTS))
@pytest.mark.parametrize("name", ["eq_right", "eq_left", "eq_element_key", "inner_term_before",
                                  "outer_upper_bounds", "outer_equal", "term_after_raises"])
@pytest.mark.parametrize("data", ["plain", "keys_early", "str_row", "empty_last_rows",
                                  "empty_rows_after_key"])
def test_rows_after_a_term_with_nothing_to_close(data, name, constant):
    kw = {"constant": ZERO_CONSTANTS[constant]}
    assert run(name, FAST, DATA[data], **kw) == run(name, SLOW, DATA[data], **kw)


class Tripwire(int):
    """A constant whose sums call `act`: the sum as a term is added is one
    too, and the sum of that as the inner run closes a plain int (the run
    around then takes it as any other)."""

    def __new__(cls, value, act, again=True):
        self = int.__new__(cls, value)
        self.act, self.again = act, again
        return self

    def __add__(self, other):
        self.act()
        total = int(self) + int(other)
        return Tripwire(total, self.act, False) if self.again else total

    __radd__ = __add__


# Changes made by code run between a term and the pass over the rows after
# it (t: the rows, keys, data and bindings): that pass reads them.
CLOSE_CHANGES = {
    "next_row_matched": lambda t: t["rows"].__setitem__(
        min(t["ix"][J] + 1, len(t["rows"]) - 1), [2, 3]),
    "rows_after_cleared": lambda t: [r.clear() for r in t["rows"][t["ix"][J] + 1:]],
    "rows_cut": lambda t: t["rows"].__delitem__(slice(t["ix"][J] + 1, None)),
    "rows_replaced": lambda t: t["data"].__setitem__("R", [[3, 2], [2], [2, 2], [3], [0, 3]]),
    "keys_written": lambda t: t["keys"].__setitem__(slice(None), [3, 2, 0, 2, 3]),
    "outer_rebound": lambda t: t["ix"].__setitem__(J, 0),
    "position_made_str": lambda t: t["ix"].__setitem__(P, "p"),
    "outermost_moved": lambda t: t["ix"].__setitem__(A, t["ix"][A] + 1),
    # nothing changed: the bindings as that code finds them
    "bindings_read": lambda t: t["ix"].__setitem__("seen", repr(sorted(t["ix"].items(), key=repr))),
}


# The operand's constant is summed as each term is added and as the run over
# the row closes (some after the rest of a row was passed over): a change at
# each of the first calls.
@pytest.mark.parametrize("at", range(1, 13))
@pytest.mark.parametrize("change", sorted(CLOSE_CHANGES))
def test_code_run_as_the_inner_run_closes_is_seen(change, at):
    def once(leaves):
        rows = [list(r) for r in DATA["keys_early"]]
        keys = list(KEYS)
        data = {"R": rows, "K": keys, "Q": [1]}
        calls, state = [], {"rows": rows, "keys": keys, "data": data}

        def act():
            calls.append(1)
            if len(calls) == at:
                CLOSE_CHANGES[change](state)

        N, E, S = leaves
        log = []
        node = tree(CONDITIONS["eq_right"](N, lambda n: E(n, Number(0), Number(9)), S), log,
                    constant=lambda p: Tripwire(1, act))
        iv = InstanceValues(data, {}, list(data), indices={})
        state["ix"] = iv.indices
        res = outcome(lambda: node.substitute(VariableMap({}, 0, {}), iv))
        return res, log, sorted(iv.indices.items(), key=repr), len(calls)

    fast = once(FAST)
    assert fast == once(SLOW)
    assert fast[3] >= at


def test_trees_made_again_where_others_were():
    """Trees made and dropped in turn, of other conditions and data: nodes
    of a new tree may take the addresses of the last one's."""
    names = ["eq_right", "outer_below", "eq_left", "eq_alone", "term_before_reads_data"]
    for i in range(12):
        name = names[i % len(names)]
        rows = DATA[sorted(DATA)[i % len(DATA)]]
        assert run(name, FAST, rows) == run(name, SLOW, rows)



@pytest.mark.parametrize("around", [False, True], ids=["three_sums", "four_sums"])
@pytest.mark.parametrize("name", ["eq_right", "eq_alone", "term_after_reads_inner"])
def test_near_the_recursion_limit(name, around):
    """Positions found by the join, whose terms are then all known true (or
    all but one), still need the levels the condition's test enters: under
    every limit near the current depth the fold fails with the
    interpreter's RecursionError, or gives what it gives without a limit;
    once a limit gives the value, every higher one does."""
    final = run(name, FAST, ROWS, around=around)
    assert final[0][0] == "value"
    seen = []
    outcomes_near_the_limit(lambda: seen.append(run(name, FAST, ROWS, around=around)))
    results = [res for res, _, _ in seen]
    first = results.index(final[0])
    assert 0 < first and seen[first:] == [final] * (len(seen) - first)
    assert all(res[0] == "error" and res[1][-1][0] is RecursionError for res in results[:first])
