"""An entry of placeholder data inside a subscript, such as x[1, nxt[t]], is
read straight from the array's memory where it is an int64 or float64 array:
every read must give what the general path gives at that moment (value,
registered variables, error), whatever the array's layout, and after the
array was written, reshaped, reinterpreted, resized or replaced."""

import pathlib
import sys

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.expression import Number
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    DecisionVariable, Element, Placeholder, Subscript)

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from tests.foundation.test_fast_paths import add, mod  # noqa: E402
from tests.foundation.test_scalar_placeholder_reads import substitute_twice  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


class SlowSubscript(Subscript):
    """A subclass: never read by the shortcut."""


def unaligned(values):
    raw = np.zeros(8 * len(values) + 1, dtype=np.uint8)
    arr = raw[1:].view(np.int64)
    arr[:] = values
    return arr


def read_only(values):
    arr = np.array(values)
    arr.setflags(write=False)
    return arr


# The data, stored as they are (a copy would change layout and flags).
VALUES = {
    "int": lambda: np.array([3, 0, 1, 2, 4]),
    "negative": lambda: np.array([-1, -5, 2, -3, 0]),
    "int64_extremes": lambda: np.array([2 ** 63 - 1, -2 ** 63, 0, 1, 2]),
    "float": lambda: np.array([3.0, -0.0, 1.0, 2.0, 4.0]),
    "fraction": lambda: np.array([0.5, 1.0, 2.5, 3.0, 4.0]),
    "nan_inf": lambda: np.array([np.nan, np.inf, 2.0, 1e300, 4.0]),
    "int32": lambda: np.array([3, 0, 1, 2, 4], dtype=np.int32),
    "uint64": lambda: np.array([3, 0, 2 ** 64 - 1, 2, 4], dtype=np.uint64),
    "bool": lambda: np.array([True, False, True, False, True]),
    "big_endian": lambda: np.array([3, 0, 1, 2, 4], dtype=">i8"),
    "object": lambda: np.array([3, 0, 1, 2, 4], dtype=object),
    "strided": lambda: np.arange(10)[::2],
    "reversed": lambda: np.arange(5)[::-1],
    "unaligned": lambda: unaligned([3, 0, 1, 2, 4]),
    "read_only": lambda: read_only([3, 0, 1, 2, 4]),
    "empty": lambda: np.zeros(0, dtype=np.int64),
    "zero_axes": lambda: np.array(3),
    "two_axes": lambda: np.arange(10).reshape(2, 5),
    "two_axes_float": lambda: np.arange(10.0).reshape(2, 5),
    "transposed": lambda: np.arange(10).reshape(5, 2).T,
    "column": lambda: np.arange(15).reshape(5, 3)[:, 1],
}

T = Element("t", Number(0), Number(5))
# The entry's subscripts: one of them, two (a row and t), or t shifted.
READS = {
    "t": lambda: [T],
    "row_t": lambda: [Number(1), T],
    "t_row": lambda: [T, Number(-1)],
    "shifted": lambda: [mod(add(T, Number(1)), Number(5))],
}


def write(iv):
    iv.tensor_data["nxt"][...] = 2


def reshape(iv):
    arr = iv.tensor_data["nxt"]
    arr.shape = (arr.size,) if arr.ndim != 1 else (1, arr.size)


def reinterpret(iv):
    arr = iv.tensor_data["nxt"]
    if arr.dtype.itemsize == 8:
        arr.dtype = np.float64 if arr.dtype.kind != "f" else np.int64


def resize(iv):
    iv.tensor_data["nxt"].resize((3,), refcheck=False)


# A change that drops an array returns it: the caller keeps it alive, so that
# a read of the stale array cannot pass by a new one taking its address.

def replace(iv):
    old = iv.tensor_data["nxt"]
    iv.tensor_data["nxt"] = np.array([4, 3, 2, 1, 0])
    return old


def new_state(iv):
    arr = iv.tensor_data["nxt"]
    arr.__setstate__((1, (5,), np.dtype(np.int64), False, np.arange(5).tobytes()))


CHANGES = {
    "none": lambda iv: None,
    "write": write,
    "reshape": reshape,
    "reinterpret": reinterpret,
    "resize": resize,
    "replace": replace,
    "new_state": new_state,
}


def read(values, subs, change, t_value, fast, alone=False):
    """Substitutes x[1, nxt[subs]] (or nxt[subs] `alone`: its value) twice
    with `change` applied between."""
    x = DecisionVariable.create_binaryvar("x", (Number(6), Number(6)))
    entry = (Subscript if fast else SlowSubscript)(Placeholder("nxt", 1), subs())
    node = entry if alone else Subscript(x, [Number(1), entry])
    iv = InstanceValues({"d": np.zeros((2, 2))}, {}, ["d"], indices={"t": t_value})
    iv.tensor_data["nxt"] = values()
    return substitute_twice(node, iv, change)


@pytest.mark.parametrize("alone", [False, True], ids=["in_subscript", "value"])
@pytest.mark.parametrize("t_value", [0, 4, -1, -5, 5, -6, 2 ** 63 - 1, -2 ** 64])
@pytest.mark.parametrize("subs", sorted(READS))
@pytest.mark.parametrize("values", sorted(VALUES))
def test_entries_match_the_general_path(values, subs, t_value, alone):
    fast = read(VALUES[values], READS[subs], CHANGES["none"], t_value, True, alone)
    assert fast == read(VALUES[values], READS[subs], CHANGES["none"], t_value, False, alone)


@pytest.mark.parametrize("alone", [False, True], ids=["in_subscript", "value"])
@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("values", ["int", "float", "strided", "two_axes", "zero_axes"])
@pytest.mark.parametrize("subs", ["t", "row_t"])
def test_entries_follow_the_array_between_reads(subs, values, change, alone):
    fast = read(VALUES[values], READS[subs], CHANGES[change], 2, True, alone)
    assert fast == read(VALUES[values], READS[subs], CHANGES[change], 2, False, alone)
    if (values, subs, change, alone) == ("float", "t", "write", True):
        assert [o[0][3] for o in fast] == ["np.float64(1.0)", "np.float64(2.0)"]
    if (values, subs, change, alone) == ("int", "t", "write", False):
        # nxt[2] is 1, then 2 after the write
        assert [list(o[0][1]["x"]) for o in fast] == [[(1, 1)], [(1, 2)]]
    if (values, subs, change, alone) == ("int", "t", "replace", False):
        assert [list(o[0][1]["x"]) for o in fast] == [[(1, 1)], [(1, 2)]]


class Int(int):
    """An int of another class: never one of the interpreter's own ints."""


# Entries of jagged rows and element values about the interpreter's own small
# ints (-5 to 256), which the reads tell by identity: inside, at both edges,
# just outside, beyond a C long, and ints of another class or made anew.
INT_VALUES = [-6, -5, -1, 0, 1, 7, 255, 256, 257, 2 ** 40, 2 ** 63, -2 ** 63 - 1,
              Int(3), Int(300), int("12"), 2 ** 70 - 2 ** 70 + 9]


@pytest.mark.parametrize("value", INT_VALUES, ids=repr)
@pytest.mark.parametrize("where", ["entry", "element"])
def test_small_ints_read_as_the_general_path(value, where):
    """x[j, S[j, t]] read from a jagged row: the entry's value, and the
    element values it is reached through, as the general path reads them."""
    outs = []
    for cls in (Subscript, SlowSubscript):
        x = DecisionVariable.create_binaryvar("x", (Number(400), Number(400)))
        j = Element("j", Number(0), Number(400))
        t = Element("t", Number(0), Number(5))
        node = Subscript(x, [j, cls(Placeholder("S", 2), [j, t])])
        row = [4, value] if where == "entry" else [4, 5]
        indices = {"j": 0, "t": 1} if where == "entry" else {"j": value, "t": 0}
        iv = InstanceValues({}, {}, [], indices=indices)
        iv.jagged_data = {"S": [row] * 300}
        outs.append(substitute_twice(node, iv, CHANGES["none"]))
    assert outs[0] == outs[1]
    if type(value) is int and 0 <= value < 400:
        key = (0, value) if where == "entry" else (value, 4)
        assert list(outs[0][0][0][1]["x"]) == [key]
