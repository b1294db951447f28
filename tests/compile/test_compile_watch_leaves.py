"""A sum of a product of leaves reads each leaf where it found it the term
before, for as long as no Python code ran since; Python code run amid the
compile that replaces the data read is seen from the next term on."""
import gc
import sys

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from loud_ints import LoudEq as Loud


def instance_values(loud):
    """The instance values of the compile running now (holding `loud`)."""
    found = [o for o in gc.get_objects() if type(o).__name__ == "InstanceValues"
             and any(v is loud for v in o.tensor_data.get("c", ()))]
    assert len(found) == 1
    return found[0]


def dense_model(shifted=False, label="x", lone=None):
    """(with label given: every entry registered by a sum before; with lone
    "entry" or "variable": the sum's operand is that leaf alone)"""
    c = kvx.Placeholder("c", ndim=1)
    w = kvx.Placeholder("w", ndim=1)
    n = w.len_at(0)
    x = kvx.BinaryVar(label, shape=(n,))
    i = kvx.Element("i", belong_to=n)
    p = kvx.Problem("dense")
    if label != "x":
        p += kvx.Sum(i, w[i] * x[i])
    at = (i + 1) % n if shifted else i
    # (the entry read at term i stays w[i], as the expected data assume)
    operand = {None: w[i] * w[i] * x[at], "entry": w[(i + n) % n if shifted else i],
               "variable": x[at]}[lone]
    p += kvx.Sum((i, c[i] == 2), operand)
    return p


def jagged_model(lone=False):
    c = kvx.Placeholder("c", ndim=1)
    S = kvx.Placeholder("S", ndim=2)
    jobs = S.len_at(0)
    x = kvx.BinaryVar("x", shape=(8,))
    j = kvx.Element("j", belong_to=jobs)
    s = kvx.Element("s", belong_to=S[j])
    p = kvx.Problem("jagged")
    p += kvx.Sum([j, (s, c[j] == 2)], x[s] if lone else x[s] * x[s])
    return p


N = 5
OLD_W = np.arange(1, N + 1) * 3
NEW_W = np.arange(1, N + 1) * 7
# rows of several lengths, the first holding every slot
OLD_S = [[0, 1, 2, 3, 4, 5, 6, 7], [2, 3, 4], [5], [6, 7], [1, 2, 3]]
NEW_S = [[7, 6, 5, 4, 3, 2, 1, 0], [5, 4, 0], [3], [1, 0], [6, 5, 4]]


def replace_dense(loud, kept):
    iv = instance_values(loud)
    kept.append(iv.tensor_data["w"])  # the old array stays alive
    iv.tensor_data["w"] = NEW_W.copy()


def replace_rows(loud, kept):
    iv = instance_values(loud)
    kept.append(iv.jagged_data["S"])
    iv.jagged_data["S"] = [list(r) for r in NEW_S]


def shuffle_rows_in_place(loud, kept):
    rows = instance_values(loud).jagged_data["S"]
    rows[:] = [list(r) for r in NEW_S]


# (model, data as given, the change made once amid the compile (at the
# first test of the condition on c[k] == 2 for the Loud c[k]), the data that
# term and the later ones then read)
CASES = {
    "dense array replaced": (
        dense_model, {"w": OLD_W}, replace_dense,
        {"w": NEW_W}),
    "dense array replaced, computed subscript": (
        lambda: dense_model(shifted=True), {"w": OLD_W}, replace_dense, {"w": NEW_W}),
    "jagged rows replaced": (jagged_model, {"S": OLD_S}, replace_rows, {"S": NEW_S}),
    "jagged rows changed in place": (
        jagged_model, {"S": OLD_S}, shuffle_rows_in_place, {"S": NEW_S}),
    # a sum of a lone leaf keeps its leaf's reading across terms alike
    "dense array replaced, lone entry": (
        lambda: dense_model(lone="entry"), {"w": OLD_W}, replace_dense, {"w": NEW_W}),
    "dense array replaced, lone entry, computed subscript": (
        lambda: dense_model(shifted=True, lone="entry"), {"w": OLD_W}, replace_dense,
        {"w": NEW_W}),
    "jagged rows replaced, lone variable": (
        lambda: jagged_model(lone=True), {"S": OLD_S}, replace_rows, {"S": NEW_S}),
    "jagged rows changed in place, lone variable": (
        lambda: jagged_model(lone=True), {"S": OLD_S}, shuffle_rows_in_place, {"S": NEW_S}),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("loud_at", [2, 3])
def test_data_replaced_amid_a_sum_is_read_from_then_on(case, loud_at):
    make, data, change, seen = CASES[case]
    # the terms before the change read the old data
    seen = {k: (np.concatenate([data[k][:loud_at], v[loud_at:]])
                if isinstance(v, np.ndarray) else data[k][:loud_at] + v[loud_at:])
            for k, v in seen.items()}
    plain = np.empty(N, dtype=object)
    plain[:] = [2] * N
    expected = compile_model(make(), {"c": plain, **seen}).objective
    kept, acted = [], []

    def act():
        if not acted:
            acted.append(1)
            change(loud, kept)

    loud = Loud(2, act)
    c = np.empty(N, dtype=object)  # kept as these objects by the instance data
    c[:] = [loud if k == loud_at else 2 for k in range(N)]
    got = compile_model(make(), {"c": c, **data}).objective
    assert acted
    assert list(got.coeff.items()) == list(expected.coeff.items())
    assert [type(v) for v in got.coeff.values()] == [type(v) for v in expected.coeff.values()]
    assert got.constant == expected.constant


@pytest.mark.parametrize("lone", [None, "variable"])
def test_registry_replaced_amid_a_sum_is_read_from_then_on(lone):
    """Python code amid the sum gives the registry a table whose entries have
    other indices: the terms after it take those, as an unwatched compile
    (a profiler set beforehand) does."""

    def renumber():
        (vm,) = [o for o in gc.get_objects() if type(o).__name__ == "VariableMap"
                 and isinstance(o.var_map, dict) and isinstance(o.var_num, int)
                 and len(o.var_map.get("x_renumbered", ())) == N and o.var_num < 100]
        vm.var_map = {label: {key: index + 100 for key, index in entries.items()}
                      for label, entries in vm.var_map.items()}
        vm.var_num += 100

    def compile_with(profiler):
        acted = []

        def act():
            if not acted:
                acted.append(1)
                renumber()

        c = np.empty(N, dtype=object)
        c[:] = [Loud(2, act) if k == 2 else 2 for k in range(N)]
        sys.setprofile(profiler)
        try:
            got = compile_model(dense_model(label="x_renumbered", lone=lone),
                                {"c": c, "w": OLD_W})
        finally:
            sys.setprofile(None)
        assert acted
        return got

    unwatched = compile_with(lambda frame, event, arg: None)
    watched = compile_with(None)
    assert list(watched.objective.coeff.items()) == list(unwatched.objective.coeff.items())
    assert watched.var_map.var_map == unwatched.var_map.var_map
