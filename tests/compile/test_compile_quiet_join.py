"""Sums over jagged rows whose inner condition joins a row's entries with a
value read outside it: what the compile keeps of that join between two
reads is taken again only where no Python code ran in between. Here the
data's own numbers run code amid the compile that changes the rows."""
import gc

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.instance_values import InstanceValues
from loud_ints import LoudProduct as Loud


def conflicts(joined, rebound=None, form="data"):
    """Jobs j < j2 sharing a slot: `joined` writes the equality as a row
    join; otherwise as a sum the join does not take, which every row's run
    tests position by position. `rebound` ("j" or "s"): each term holds a
    sum over that element, which leaves it bound to its last value. `form`:
    the value the rows' slots are matched with, the slot s of S[j] ("data")
    or a slot k over T ("element"); or "number": the slot s, with 1 < j2
    for j < j2."""
    S = kvx.Placeholder("S", ndim=2)
    w = kvx.Placeholder("w", ndim=1)
    T = kvx.Placeholder("T")
    jobs = S.len_at(0)
    x = kvx.BinaryVar("x", shape=(jobs, T))
    j = kvx.Element("j", belong_to=jobs)
    j2 = kvx.Element("j2", belong_to=jobs)
    s = kvx.Element("k", belong_to=T) if form == "element" else kvx.Element("s", belong_to=S[j])
    s2 = kvx.Element("s2", belong_to=S[j2])
    same = (s2 == s) if joined else (s2 + 0 == s)
    outer = (1 < j2) if form == "number" else (j < j2)
    p = kvx.Problem("conflicts")
    term = w[j] * w[j2] * x[j, s] * x[j2, s2]
    if rebound:
        k = {"j": j, "s": s}[rebound]
        term = term * kvx.Sum(k, w[k])
    p += kvx.Sum([j, s, j2, (s2, outer & same)], term)
    return p


def shift_entries(S):
    for row in S:
        row[:] = [(v + 1) % 5 for v in row]


def reverse_rows(S):
    S[:] = [list(reversed(row)) for row in S]


def replace_rows(_rows):
    """The compile's instance values (reached through the collector) given
    new rows: the caller's rows stay."""
    for o in gc.get_objects():
        if type(o) is InstanceValues and "S" in o.jagged_data:
            o.jagged_data["S"] = [list(reversed(row)) for row in o.jagged_data["S"]]


def compiled(joined, change, at, form="data"):
    """The objective with the data's weights running `change` on the rows
    at their `at`-th product (of a term kept amid a row's run)."""
    S = [[0, 1, 2], [1, 0, 2, 3], [3, 2, 0], [0, 3, 4, 1], [4, 1, 3], [2, 4]]
    calls = []

    def act():
        calls.append(1)
        if change and len(calls) == at:
            change(S)

    w = np.empty(len(S), dtype=object)  # kept as these objects by the instance data
    w[:] = [Loud(v, act) for v in range(1, len(S) + 1)]
    return compile_model(conflicts(joined, form=form), {"S": S, "w": w, "T": 5}).objective.coeff


@pytest.mark.parametrize("change", [shift_entries, reverse_rows, replace_rows])
@pytest.mark.parametrize("at", [1, 3, 7, 13, 16, 19, 25, 28])
def test_rows_changed_by_a_term_are_read_again(change, at):
    got = compiled(True, change, at)
    assert got == compiled(False, change, at)
    assert got != compiled(True, None, at)  # the change shows in the objective


def flip_first_term(_rows):
    """The first term c < j2 (c: j or 1) becomes j2 < c in the compiled
    conditions (nodes the compile made, reached through the collector); the
    rows stay."""
    for o in gc.get_objects():
        if (type(o).__name__ == "ConditionOperator" and o.terms
                and str(o.terms[0]).endswith(" < j2)")):
            term = o.terms[0]
            term.left, term.right = term.right, term.left


@pytest.mark.parametrize("at", [1, 3, 10, 25, 37])
def test_a_condition_changed_by_a_term_is_read_again(at):
    got = compiled(True, flip_first_term, at)
    assert got == compiled(False, flip_first_term, at)
    assert got != compiled(True, None, at)


@pytest.mark.parametrize("rebound", ["j", "s"])
def test_an_element_the_join_reads_rebound_by_a_term(rebound):
    S = [[0, 1, 2], [1, 0, 2, 3], [3, 2, 0], [0, 3, 4, 1], [4, 1, 3], [2, 4]]
    data = {"S": S, "w": np.arange(1, 7), "T": 5}
    got = compile_model(conflicts(True, rebound), data).objective.coeff
    assert got == compile_model(conflicts(False, rebound), data).objective.coeff


# The join a run over rows reads is taken as the last one read, its element
# values and key read again, while no Python code ran: a term changing the
# condition or the rows in between is seen at the next run.
@pytest.mark.parametrize("form", ["data", "element", "number"])
@pytest.mark.parametrize("change", [flip_first_term, shift_entries, replace_rows])
@pytest.mark.parametrize("at", [1, 4, 9, 20, 31])
def test_a_join_kept_across_runs_is_read_again_after_python_code(form, change, at):
    got = compiled(True, change, at, form)
    assert got == compiled(False, change, at, form)
    if change is flip_first_term:
        assert got != compiled(True, None, at, form)
