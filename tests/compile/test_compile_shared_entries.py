"""A float entry that a sum's leaf reads again with the very same bits (d[i, j]
at every t) may be handed out as the scalar made before: the compiled values
must be those of an unwatched compile (a profiler set, where no leaf plan is
kept), bit for bit, and the PUBO road must neither change a value that several
terms hold nor give another model."""
import struct
import sys

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.pubo.for_pubo import transpile_for_pubo

N = 4


def problem(two=False):
    """(two: each term reads d[i, j] and d[j, i], in turn)"""
    d = kvx.Placeholder("d", ndim=2)
    n = d.len_at(0)
    x = kvx.BinaryVar("x", shape=(n, n))
    i, j, t = (kvx.Element(name, belong_to=n) for name in "ijt")
    p = kvx.Problem("p")
    entries = d[i, j] * d[j, i] if two else d[i, j]
    p += kvx.Sum([i, j, t], entries * x[i, t] * x[j, (t + 1) % n])
    p += kvx.Constraint("one", kvx.Sum(i, x[i, t]) == 1, forall=t)
    return p


def bits(v):
    return type(v), struct.pack("<d", v) if isinstance(v, float) else v


def compiled(d, profiler, two=False):
    sys.setprofile(profiler)
    try:
        return compile_model(problem(two), {"d": d})
    finally:
        sys.setprofile(None)


def unwatched(d, two=False):
    return compiled(d, lambda frame, event, arg: None, two)


# entries repeated at other places and distinct ones, each read at N values
# of t in turn, alone or with another entry read between
DATA = {
    "repeated values": np.array([[1.5, 2.5, 1.5, -1.5]] * N),
    "distinct values": np.arange(1, N * N + 1, dtype=np.float64).reshape(N, N) / 7,
}


@pytest.mark.parametrize("two", [False, True])
@pytest.mark.parametrize("case", DATA)
def test_entries_read_again_are_the_values_an_unwatched_compile_gives(case, two):
    d = DATA[case]
    got, want = compiled(d, None, two).objective, unwatched(d, two).objective
    assert list(got.coeff) == list(want.coeff)
    assert [bits(v) for v in got.coeff.values()] == [bits(v) for v in want.coeff.values()]
    assert bits(got.constant) == bits(want.constant)


def test_values_several_terms_hold_outlive_the_pubo_road():
    d = np.full((N, N), 0.75)  # every term's value the same
    got, want = compiled(d, None), unwatched(d)
    before = [bits(v) for v in got.objective.coeff.values()]
    roads = []
    for c in (got, want):
        builder = transpile_for_pubo(c)
        roads.append((builder.get_qubo(), builder.get_pubo(multipliers={"one": 3.0})))
    assert [bits(v) for v in got.objective.coeff.values()] == before
    assert roads[0] == roads[1]
    assert [bits(v) for v in got.objective.coeff.values()] == [
        bits(v) for v in want.objective.coeff.values()]
