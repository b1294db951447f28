"""A sum of a product of leaves registers an entry it meets for the first
time from where it found the leaf's subscripts: the same keys, indices and
order as a compile that reads every leaf afresh (one under a profiler set
beforehand, which the watch leaves alone), also where the registration runs
Python code of the caller's or raises."""
import gc
import sys

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from loud_ints import LoudEq as Loud


def unwatched(make, data):
    sys.setprofile(lambda frame, event, arg: None)
    try:
        return make_and_compile(make, data)
    finally:
        sys.setprofile(None)


def make_and_compile(make, data):
    try:
        return compile_model(make(), data)
    except Exception as e:  # compared as raised, with its chain
        return e


def chain(e):
    out = []
    while e is not None:
        out.append((type(e), str(e)))
        e = e.__cause__ or e.__context__
    return out


def assert_same(got, expected):
    if isinstance(expected, Exception):
        assert isinstance(got, Exception), got
        assert chain(got) == chain(expected)
        return
    assert not isinstance(got, Exception), got
    assert list(got.objective.coeff.items()) == list(expected.objective.coeff.items())
    assert got.objective.constant == expected.objective.constant
    assert list(got.var_map.var_map.items()) == list(expected.var_map.var_map.items())
    keys = [k for entries in got.var_map.var_map.values() for k in entries]
    assert [type(i) for k in keys for i in k] == [int] * sum(len(k) for k in keys)
    assert got.var_map.var_num == expected.var_map.var_num


def dense_product(first="x"):
    """Sum(i, x[i] * w[i]) over the rows of c: x[i] registered at term i."""
    c = kvx.Placeholder("c", ndim=1)
    w = kvx.Placeholder("w", ndim=1)
    n = w.len_at(0)
    x = kvx.BinaryVar("x", shape=(n,))
    i = kvx.Element("i", belong_to=n)
    p = kvx.Problem("dense")
    p += kvx.Sum((i, c[i] == 2), x[i] * w[i] if first == "x" else w[i] * x[i])
    return p


def jagged_pairs():
    """x[j, s] * x[j, S[j, t]] over jagged rows: keys by elements and by an
    entry of the rows, registered in the order the terms meet them."""
    S = kvx.Placeholder("S", ndim=2)
    jobs = S.len_at(0)
    x = kvx.BinaryVar("x", shape=(4, 8))
    j = kvx.Element("j", belong_to=jobs)
    s = kvx.Element("s", belong_to=S[j])
    t = kvx.Element("t", belong_to=S[j].len_at(0))
    p = kvx.Problem("jagged")
    p += kvx.Sum([j, s, t], x[j, s] * x[j, S[j, t]])
    return p


def shifted():
    """x[(i + 2) % n, i] * w[i]: a computed subscript."""
    w = kvx.Placeholder("w", ndim=1)
    n = w.len_at(0)
    x = kvx.BinaryVar("x", shape=(n, n))
    i = kvx.Element("i", belong_to=n)
    p = kvx.Problem("shifted")
    p += kvx.Sum(i, x[(i + 2) % n, i] * w[i])
    return p


def two_labels():
    """x[i, t] * y[t, i] * z[i]: entries of three labels registered in
    turn, each registration seen by the other labels' next reads, an
    integer entry (registered apart from the leaf plans) among them."""
    w = kvx.Placeholder("w", ndim=1)
    n = w.len_at(0)
    x = kvx.BinaryVar("x", shape=(n, n))
    y = kvx.BinaryVar("y", shape=(n, n))
    z = kvx.IntegerVar("z", shape=(n,), lower_bound=0, upper_bound=3)
    i = kvx.Element("i", belong_to=n)
    t = kvx.Element("t", belong_to=n)
    p = kvx.Problem("labels")
    p += kvx.Sum([i, (t, t != 2)], x[i, t] * y[t, i] * w[t])
    p += kvx.Sum([i, t], y[i, t] * z[t] * x[t, i])
    return p


N = 5
W = np.arange(1, N + 1) * 3
PLAIN_C = np.full(N, 2)
ROWS = [[3, 1, 7], [0], [5, 2, 6, 4], [1, 1]]


@pytest.mark.parametrize("make, data", [
    (dense_product, {"c": PLAIN_C, "w": W}),
    (lambda: dense_product(first="w"), {"c": PLAIN_C, "w": W}),
    (jagged_pairs, {"S": ROWS}),
    (shifted, {"w": W}),
    (two_labels, {"w": W}),
], ids=["element", "element after an entry", "jagged entry", "computed", "labels in turn"])
def test_entries_registered_as_read_afresh(make, data):
    assert_same(make_and_compile(make, data), unwatched(make, data))


class Counter(int):
    """A registry counter whose step runs `act` (code of the caller's)."""

    def __new__(cls, value, act):
        self = super().__new__(cls, value)
        self.act = act
        return self

    def __add__(self, other):
        self.act()
        return int(self) + other


def registry_and_values(loud):
    (vm,) = [o for o in gc.get_objects() if type(o).__name__ == "VariableMap"
             and isinstance(o.var_map, dict) and "x" in o.var_map and len(o.var_map["x"]) < N]
    (iv,) = [o for o in gc.get_objects() if type(o).__name__ == "InstanceValues"
             and any(v is loud for v in o.tensor_data.get("c", ()))]
    return vm, iv


def replace_w(iv):
    iv.tensor_data["w"] = W * 7


def fail(iv):
    raise KeyError("counter")


@pytest.mark.parametrize("step", [replace_w, fail], ids=["replaces the data", "raises"])
@pytest.mark.parametrize("first", ["x", "w"])
def test_registration_running_code(step, first):
    """At term 2 the registry's counter becomes one whose step runs code:
    the registration of x[2] runs it, and the leaves read after it in that
    product read what it left (or its error is the leaf's)."""

    def compile_once(watch):
        done = []

        def arm():
            if not done:
                done.append(1)
                vm, iv = registry_and_values(loud)
                vm.var_num = Counter(vm.var_num, lambda: step(iv))

        loud = Loud(2, arm)
        c = np.empty(N, dtype=object)
        c[:] = [loud if k == 2 else 2 for k in range(N)]
        data = {"c": c, "w": W}
        make = lambda: dense_product(first=first)
        got = make_and_compile(make, data) if watch else unwatched(make, data)
        assert done
        return got

    assert_same(compile_once(True), compile_once(False))
