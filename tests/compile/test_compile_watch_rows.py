"""Jagged rows read once amid a compile stay read only while no Python code
runs: code that changes a row between two passes over the rows is seen."""
import copy
import gc
import sys

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.compile import convert_to_substitutable as cts
from kalvex_transpiler.core.substitute.substitutable_expr.conditions import (
    OtherConstraintCondition, OtherConstraintKind)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import Number
from kalvex_transpiler.core.substitute.substitutable_expr.variable import Element
from loud_ints import LoudProduct as Loud


def rows(jobs=40):
    rng = np.random.default_rng(3)
    return [sorted(rng.choice(12, size=int(rng.integers(2, 6)), replace=False).tolist())
            for _ in range(jobs)]


# name: the condition of the sum over s2, from (j, j2, s, s2).
CONDITIONS = {
    "rows after": lambda j, j2, s, s2: (j < j2) & (s2 == s),
    "rows before": lambda j, j2, s, s2: (j2 < j) & (s2 == s),
    "rows up to": lambda j, j2, s, s2: (j2 <= j) & (s2 == s),
    "other rows": lambda j, j2, s, s2: (j2 != j) & (s2 == s),
    "rows below a bound": lambda j, j2, s, s2: (j2 < 7) & (s2 == s),
    "every row": lambda j, j2, s, s2: s2 == s,
    "key first": lambda j, j2, s, s2: (s2 == s) & (j < j2),
    "then a position's value": lambda j, j2, s, s2: (j < j2) & (s2 == s) & (s2 != 3),
    "a slot before the key": lambda j, j2, s, s2: (j < j2) & (s2 != 3) & (s2 == s),
}


def with_rows(**changed):
    S = rows(30)
    for r, row in changed.items():
        S[int(r[1:])] = row
    return S


# name: the rows S.
DATA = {
    "plain": rows(30),
    "empty rows": with_rows(r0=[], r5=[], r28=[], r29=[]),
    "repeated entries": with_rows(r3=[2, 2, 7, 2], r17=[5, 5]),
    "far values": with_rows(r2=[-7, 2 ** 40, 3], r9=[-2 ** 62, 3], r20=[2 ** 40, -7]),
    "an int beyond a long": with_rows(r4=[2 ** 70, 3]),
    "a float": with_rows(r6=[2.0, 9]),
    "a tuple row": with_rows(r8=(3, 4)),
}


def pairs_model(condition):
    S = kvx.Placeholder("S", ndim=2)
    w = kvx.Placeholder("w", ndim=1)
    jobs = S.len_at(0)
    x = kvx.BinaryVar("x", shape=(jobs, jobs))
    j = kvx.Element("j", belong_to=jobs)
    j2 = kvx.Element("j2", belong_to=jobs)
    s = kvx.Element("s", belong_to=S[j])
    s2 = kvx.Element("s2", belong_to=S[j2])
    p = kvx.Problem("pairs")
    p += kvx.Sum([j, s, j2, (s2, CONDITIONS[condition](j, j2, s, s2))],
                 w[j] * w[j2] * x[j, j2])
    return p


def compiled(condition, S, watched):
    """The objective of pairs_model(condition), or of the record given."""
    data = {"S": S, "w": np.arange(1, len(S) + 1)}
    model = pairs_model(condition) if isinstance(condition, str) else condition
    if watched:
        return compile_model(model, data).objective
    # A profile function of the caller's: the compile is not watched.
    sys.setprofile(lambda frame, event, arg: None)
    try:
        return compile_model(model, data).objective
    finally:
        sys.setprofile(None)


@pytest.mark.parametrize("data", sorted(DATA))
@pytest.mark.parametrize("condition", sorted(CONDITIONS))
def test_rows_found_while_watched_match_those_found_unwatched(condition, data):
    got = compiled(condition, DATA[data], True)
    expected = compiled(condition, DATA[data], False)
    assert list(got.coeff.items()) == list(expected.coeff.items())
    assert got.constant == expected.constant


def new_value(row):
    return next(v for v in range(12) if v not in row)


# Each changes the last row, which the first kept term's pass has not read yet.
CHANGES = {
    "entry set": lambda S: S[-1].__setitem__(0, new_value(S[-1])),
    "entry added": lambda S: S[-1].append(new_value(S[-1])),
    "row replaced": lambda S: S.__setitem__(-1, [new_value(S[-1]), 11 - new_value(S[-1])]),
    "entries gone": lambda S: S[-1].__delitem__(slice(1, None)),
    "nothing": lambda S: None,
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_row_changed_between_two_passes_is_read_again(change):
    S = rows()
    acts = []

    def act():
        acts.append(1)
        if len(acts) == 1:
            CHANGES[change](S)

    weights = [int(v) for v in np.random.default_rng(4).integers(1, 5, len(S))]
    w = np.empty(len(S), dtype=object)  # kept as these objects by the instance data
    w[:] = [Loud(v, act) for v in weights]
    got = compile_model(pairs_model("rows after"), {"S": S, "w": w}).objective
    # The rows as changed, from the start: the change comes before any pass reads them.
    expected = compile_model(pairs_model("rows after"),
                             {"S": copy.deepcopy(S), "w": np.array(weights)})
    assert len(acts) > 1
    assert got.coeff == expected.objective.coeff
    if change != "nothing":
        before = compile_model(pairs_model("rows after"), {"S": rows(), "w": np.array(weights)})
        assert before.objective.coeff != got.coeff  # the change shows in the output


def position_term_record():
    """The converted record of pairs_model with a term on the position s2
    itself before the key's equality (a term no kvx form writes: S[j2, s2]
    != 3 made s2 != 1 in the record)."""
    record = cts.convert_problem_to_substutitable(pairs_model("a slot before the key"))
    fold = record.objective.operand.operand.operand  # the sum over s2
    fold.condition.terms[1] = OtherConstraintCondition(fold.index, Number(1),
                                                       OtherConstraintKind.NOTEQUAL)
    return record


# Rows whose key is kept at a position, rejected by the position's term at the
# next and kept again later: the run of such a row does not end at its first.
@pytest.mark.parametrize("data", ["plain", "repeated entries"])
def test_positions_read_by_a_term_before_the_key(monkeypatch, data):
    records = [position_term_record() for _ in range(2)]
    monkeypatch.setattr(cts, "convert_problem_to_substutitable", lambda p: p, raising=False)
    S = DATA[data]
    got = compiled(records[0], S, True)
    expected = compiled(records[1], S, False)
    assert list(got.coeff.items()) == list(expected.coeff.items())


def renamed_midway(record, element, watched):
    """The objective of `record` (pairs_model("rows after") converted) whose
    weights' product, at its third term, renames the node of the summed
    `element` (the one its fold binds, not its leaves' own) and binds the new
    name to 0 (the run under way binds the old one); or the error chain."""
    def rename(folds):
        folds[element].index.name = element + "_renamed"
        (iv,) = [o for o in gc.get_objects()
                 if type(o).__name__ == "InstanceValues" and "j" in o.indices]
        iv.indices[element + "_renamed"] = 0

    return changed_midway(record, rename, watched)


def changed_midway(record, change, watched):
    """The objective of `record` (pairs_model("rows after") converted) whose
    weights' product, at its third term, runs change({element: its fold});
    or the error chain."""
    folds, node = {}, record.objective
    for _ in range(4):
        folds[node.index.name] = node
        node = node.operand
    acts = []

    def act():
        acts.append(1)
        if len(acts) == 3:
            change(folds)

    S = rows()
    w = np.empty(len(S), dtype=object)
    w[:] = [Loud(v, act) for v in range(1, len(S) + 1)]
    if not watched:
        sys.setprofile(lambda frame, event, arg: None)
    try:
        return list(compile_model(record, {"S": S, "w": w}).objective.coeff.items())
    except Exception as e:
        return [(type(x), str(x)) for x in (e, e.__cause__, e.__context__)]
    finally:
        sys.setprofile(None)
        assert len(acts) > 3


class ElementOfTheCallers(Element):
    """An element of a Python subclass: its name is read as an attribute."""


# The runs over an element read its name from its node; the runs after the
# rename read it again, as the loop over an element of the caller's class
# does unwatched.
@pytest.mark.parametrize("element", ["j", "j2"])
def test_an_element_renamed_amid_the_runs_is_read_again(monkeypatch, element):
    records = [cts.convert_problem_to_substutitable(pairs_model("rows after")) for _ in range(2)]
    fold = records[1].objective
    for _ in range(4):
        e = fold.index
        fold.index = ElementOfTheCallers(e.name, e.start, e.end)
        fold = fold.operand
    monkeypatch.setattr(cts, "convert_problem_to_substutitable", lambda p: p, raising=False)
    assert renamed_midway(records[0], element, True) == renamed_midway(records[1], element, False)


# The bounds of the elements over rows are kept between runs while no Python
# code ran; a start moved by the caller's code amid the runs shows in the runs
# after it, as unwatched.
@pytest.mark.parametrize("element", ["s", "s2"])
def test_the_bounds_of_an_element_changed_amid_the_runs_are_read_again(monkeypatch, element):
    records = [cts.convert_problem_to_substutitable(pairs_model("rows after")) for _ in range(3)]
    monkeypatch.setattr(cts, "convert_problem_to_substutitable", lambda p: p, raising=False)

    def start_at_one(folds):
        folds[element].index.start = Number(1)

    got = changed_midway(records[0], start_at_one, True)
    assert got == changed_midway(records[1], start_at_one, False)
    assert got != changed_midway(records[2], lambda folds: None, True)  # the change shows


def the_iv():
    (iv,) = [o for o in gc.get_objects()
             if type(o).__name__ == "InstanceValues" and "j" in o.indices]
    return iv


# The rows the elements run over are kept between runs while no Python code
# ran; rows dropped or replaced by the caller's code amid the runs show in the
# runs after it, as unwatched (dropped rows end in the error of the row the
# outer sum asks for: the same error).
DATA_CHANGES = {
    "rows dropped": lambda: [the_iv().jagged_data["S"].pop() for _ in range(5)],
    "rows replaced": lambda: the_iv().jagged_data.__setitem__(
        "S", [list(r[:2]) for r in the_iv().jagged_data["S"]]),
}


@pytest.mark.parametrize("change", sorted(DATA_CHANGES))
def test_rows_changed_amid_the_runs_are_read_again(monkeypatch, change):
    import re
    records = [cts.convert_problem_to_substutitable(pairs_model("rows after")) for _ in range(3)]
    monkeypatch.setattr(cts, "convert_problem_to_substutitable", lambda p: p, raising=False)
    act = DATA_CHANGES[change]

    def outcome(record, act, watched):
        # (an error's text names the nodes by their addresses)
        return [re.sub(r" at 0x[0-9a-f]+", "", str(o)) for o in
                changed_midway(record, lambda folds: act(), watched)]

    got = outcome(records[0], act, True)
    assert got == outcome(records[1], act, False)
    assert got != outcome(records[2], lambda: None, True)  # the change shows


@pytest.mark.parametrize("change", ["in place", "replaced"])
def test_rows_shortened_amid_the_instances_of_a_constraint_are_read_again(change):
    # sum_{s in S[j]} x[j, s] + w[j] == 1 for every j; w[0]'s sum shortens
    # every row, in place or by new rows: the later instances sum over them
    from loud_ints import LoudSum

    def compiled(watched):
        S = rows(6)

        def act():
            if change == "in place":
                for r in S:
                    del r[2:]
            else:
                the_iv().jagged_data["S"] = [r[:2] for r in S]

        w = np.empty(len(S), dtype=object)
        w[:] = [LoudSum(1, act)] + [1] * (len(S) - 1)
        Sp = kvx.Placeholder("S", ndim=2)
        wp = kvx.Placeholder("w", ndim=1)
        x = kvx.BinaryVar("x", shape=(Sp.len_at(0), 12))
        j = kvx.Element("j", belong_to=Sp.len_at(0))
        s = kvx.Element("s", belong_to=Sp[j])
        p = kvx.Problem("rows")
        p += kvx.Constraint("c", kvx.Sum(s, x[j, s]) + wp[j] == 1, forall=j)
        if not watched:
            sys.setprofile(lambda frame, event, arg: None)
        try:
            polys = compile_model(p, {"S": S, "w": w}).constraint["c"]
        finally:
            sys.setprofile(None)
        return {k: len(v.coeff) for k, v in polys.items()}

    got = compiled(True)
    assert got == compiled(False)
    assert all(n <= 2 for k, n in got.items() if k != (0,))
