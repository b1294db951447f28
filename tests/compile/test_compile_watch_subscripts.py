"""A binary leaf whose subscript is computed (x[i, (t + 1) % n]) and read
through a sum's leaf plan computes that subscript from the shape noted once:
it must register and read the very entries an unwatched compile (a profiler
set, where no plan is kept) reads, with the same declines to the general
arithmetic (overflow, floats beyond 2^53, a zero divisor) and the same errors,
and see data replaced amid the compile from the next term on."""
import gc
import sys
import warnings

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from loud_ints import LoudEq as Loud


def caught_texts(caught):
    return [(w.category, str(w.message)) for w in caught]


def compile_both(make, data):
    """(watched, unwatched) results of compiling make() on data(): each a
    (coeff items, var_map) pair or the error's type and text."""

    def one(profiler):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            sys.setprofile(profiler)
            try:
                got = compile_model(make(), data())
            except Exception as e:  # compared between the two compiles
                return type(e), str(e), caught_texts(caught)
            finally:
                sys.setprofile(None)
        items = list(got.objective.coeff.items())
        return items, [type(v) for _, v in items], got.var_map.var_map, caught_texts(caught)

    return one(None), one(lambda frame, event, arg: None)


def tsp_like(after, big=False):
    """Sum([i, t], w[i] * x[i, t % n] * x[i, after(t, n, m, k)]) over N
    cities; with `big`, t runs from the scalar s to the scalar e. Every entry
    of x is registered before, so that a wrong subscript is answered by the
    registry's cache rather than left to the general path."""

    def make():
        w = kvx.Placeholder("w", ndim=1)
        m = kvx.Placeholder("m", ndim=1)
        k = kvx.Placeholder("k")
        n = w.len_at(0)
        x = kvx.BinaryVar("x", shape=(n, n))
        i = kvx.Element("i", belong_to=n)
        t = kvx.Element("t", belong_to=(kvx.Placeholder("s"), kvx.Placeholder("e")) if big else n)
        p = kvx.Problem("p")
        u = kvx.Element("u", belong_to=n)
        p += kvx.Sum([i, u], x[i, u])
        p += kvx.Sum([i, t], w[i] * x[i, t % n] * x[i, after(t, n, m, k)])
        return p

    return make


N = 5
BIG = 2**62  # t + t leaves a C long
EXACT = 2**53  # a float rounds to even from here on


def data(k=3, start=0):
    return lambda: {"w": np.arange(1.0, N + 1), "m": np.arange(7), "k": k, "s": start,
                    "e": start + N}


# (model, data): every shape the plan notes, and the edges where it must
# decline and leave the subscript to the general arithmetic
CASES = {
    "remainder by an array's length": (tsp_like(lambda t, n, m, k: (t + 1) % n), data()),
    "another array's length": (tsp_like(lambda t, n, m, k: (t + 2) % m.len_at(0) % n), data()),
    "scalar placeholder, product": (tsp_like(lambda t, n, m, k: (t * 3 + 2) % k), data()),
    "negative divisor": (tsp_like(lambda t, n, m, k: t % -3 + 2), data()),
    "negative divisor from data": (tsp_like(lambda t, n, m, k: (t + 1) % k + 1), data(k=-2)),
    "sum of several, product in a sum": (
        tsp_like(lambda t, n, m, k: (t + t * 2 + k + 1) % n), data()),
    "remainder within a remainder": (
        tsp_like(lambda t, n, m, k: ((t + 3) % k + n) % n), data()),
    "int overflow": (tsp_like(lambda t, n, m, k: (t + t) % n, big=True), data(start=BIG)),
    "product overflow": (tsp_like(lambda t, n, m, k: (t * t) % n, big=True), data(start=BIG)),
    # (the constants are floats: an int meeting one must stay within 2^53)
    "float sum beyond 2^53": (tsp_like(lambda t, n, m, k: (t + 2) % n, big=True),
                              data(start=EXACT - 2)),
    "float sum from beyond 2^53 back within": (
        tsp_like(lambda t, n, m, k: (t - 3) % n, big=True), data(start=EXACT - 1)),
    "zero divisor at a later term": (tsp_like(lambda t, n, m, k: (t + 1) % (k - t)), data()),
    "zero divisor at a later term, a float one": (
        tsp_like(lambda t, n, m, k: (t + 1) % (3 - t)), data()),
}


@pytest.mark.parametrize("case", CASES)
def test_computed_subscript_read_as_unwatched(case):
    make, values = CASES[case]
    watched, unwatched = compile_both(make, values)
    assert watched == unwatched


def test_length_replaced_amid_a_sum_is_read_from_then_on():
    """The length noted for the plan is the array's as found: Python code
    that gives the data a longer array is seen from the next term on."""

    def make():
        c = kvx.Placeholder("c", ndim=1)
        m = kvx.Placeholder("m", ndim=1)
        x = kvx.BinaryVar("x", shape=(20,))
        i = kvx.Element("i", belong_to=N)
        p = kvx.Problem("p")
        p += kvx.Sum((i, c[i] == 2), x[(i + 6) % m.len_at(0)] * x[i])
        return p

    def compile_with(profiler):
        acted = []

        def act():
            if not acted:
                acted.append(1)
                (iv,) = [o for o in gc.get_objects() if type(o).__name__ == "InstanceValues"
                         and "m" in getattr(o, "tensor_data", {})
                         and any(v is loud for v in o.tensor_data["c"])]
                iv.tensor_data["m"] = np.arange(13)

        loud = Loud(2, act)
        c = np.empty(N, dtype=object)
        c[:] = [loud if k == 2 else 2 for k in range(N)]
        sys.setprofile(profiler)
        try:
            got = compile_model(make(), {"c": c, "m": np.arange(7)})
        finally:
            sys.setprofile(None)
        assert acted
        return list(got.objective.coeff.items()), got.var_map.var_map

    watched = compile_with(None)
    assert watched == compile_with(lambda frame, event, arg: None)
    # the terms from i = 2 on read the new length (13, not 7)
    assert list(watched[1]["x"]) == [(6,), (0,), (1,), (8,), (2,), (9,), (3,), (10,), (4,)]
