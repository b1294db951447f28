"""A scalar Placeholder's value in a subscript is read from its 0-d array on
every read: the array may be written in place, reshaped, reinterpreted or
replaced between reads with nothing to tell, and every read must give what
the general path gives then (value, registered variables, error, warnings)."""

import pathlib
import sys
import warnings

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.expression import Number
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    DecisionVariable, Element, Placeholder, Subscript)
from kalvex_transpiler.core.variable_map import VariableMap

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from tests.foundation.test_fast_paths import SlowNumber, add, mod, mul  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


class SlowPlaceholder(Placeholder):
    """A subclass: never read by the shortcut."""


T = Element("t", Number(0), Number(4))
SHAPES = {
    "next": lambda n, one: mod(add(T, one), n),
    "alone": lambda n, one: mul(n, one),
    "half": lambda n, one: add(n, one, Number(0.5)),
    "modulus_of": lambda n, one: mod(mul(n, one), Number(7)),
}


def unaligned(value):
    raw = np.zeros(9, dtype=np.uint8)
    arr = raw[1:].view(np.int64).reshape(())
    arr[()] = value
    return arr


def read_only_int():
    arr = np.array(4)
    arr.setflags(write=False)
    return arr


VALUES = {
    "int": lambda: np.array(30),
    "negative": lambda: np.array(-7),
    "zero": lambda: np.array(0),
    "int64_max": lambda: np.array(2 ** 63 - 1),
    "int64_min": lambda: np.array(-2 ** 63),
    "float": lambda: np.array(3.0),
    "minus_zero": lambda: np.array(-0.0),
    "fraction": lambda: np.array(2.5),
    "huge_float": lambda: np.array(1e300),
    "nan": lambda: np.array(np.nan),
    "bool": lambda: np.array(True),
    "int32": lambda: np.array(5, dtype=np.int32),
    "uint64": lambda: np.array(2 ** 64 - 1, dtype=np.uint64),
    "big_endian": lambda: np.array(5, dtype=">i8"),
    "big_endian_float": lambda: np.array(5.0, dtype=">f8"),
    "object": lambda: np.array(5, dtype=object),
    "unaligned": lambda: unaligned(6),
    "read_only": read_only_int,
    "one_axis": lambda: np.array([5]),
    "two_axes": lambda: np.array([[5.0]]),
}


def write(value):
    def change(iv):
        iv.tensor_data["n"][...] = value
    return change


def reshape(iv):
    arr = iv.tensor_data["n"]
    arr.shape = (1,) if arr.ndim == 0 else ()  # a 0-d array gains an axis, a one-entry array loses its


def reinterpret(iv):
    arr = iv.tensor_data["n"]
    if arr.dtype.itemsize == 8:
        arr.dtype = np.float64 if arr.dtype.kind != "f" else np.int64


# A change that drops an array returns it: the caller keeps it alive, so that
# a read of the stale array cannot pass by a new one taking its address.

def replace(iv):
    old = iv.tensor_data["n"]
    iv.tensor_data["n"] = np.array(11)
    return old


def replace_float(iv):
    old = iv.tensor_data["n"]
    iv.tensor_data["n"] = np.array(6.0)
    return old


def remove(iv):
    return iv.tensor_data.pop("n")


CHANGES = {
    "none": lambda iv: None,
    "write_int": write(9),
    "write_zero": write(0),
    "write_negative": write(-3),
    "reshape": reshape,
    "reinterpret": reinterpret,
    "replace": replace,
    "replace_float": replace_float,
    "remove": remove,
}


def read(shape, value, change, fast, t_value=3):
    """Substitutes the subscript twice with `change` applied between."""
    n = (Placeholder if fast else SlowPlaceholder)("n", 0)
    one = (Number if fast else SlowNumber)(1)
    x = DecisionVariable.create_binaryvar("x", (Number(40), Number(40)))
    node = Subscript(x, [Number(1), SHAPES[shape](n, one)])
    iv = InstanceValues({"d": np.zeros((2, 2))}, {}, ["d"], indices={"t": t_value})
    iv.tensor_data["n"] = value()  # as it is: a copy would change alignment and flags
    return substitute_twice(node, iv, change)


def substitute_twice(node, iv, change):
    """node.substitute(...) outcomes (result or error, warnings), with
    `change(iv)` applied between the two; one outcome where it is refused."""
    outs = []
    for step in range(2):
        if step:
            try:
                dropped = change(iv)  # noqa: F841 (kept alive until the second read)
            except (ValueError, AttributeError, TypeError, OverflowError):
                return outs  # the array refuses the change: nothing more to compare
        vm = VariableMap({}, 0, {})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                res = node.substitute(vm, iv)
                out = ("ok", vm.var_map, res.coeff, repr(res.constant))
            except Exception as exc:  # the error is the result to compare
                out = ("error", type(exc), str(exc), type(exc.__context__),
                       str(exc.__context__))
        outs.append((out, [(w.category, str(w.message)) for w in caught]))
    return outs


@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("value", sorted(VALUES))
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_scalar_reads_follow_the_array_between_reads(shape, value, change):
    fast = read(shape, VALUES[value], CHANGES[change], True)
    assert fast == read(shape, VALUES[value], CHANGES[change], False)
    if value == "int" and shape == "next" and change in ("write_int", "replace"):
        # the second read sees the new value: (3 + 1) % 9 and (3 + 1) % 11
        assert [o[0][1] for o in fast] == [{"x": {(1, 4): 0}}] * 2
    if value == "int" and shape == "alone" and change == "write_int":
        assert [list(o[0][1]["x"]) for o in fast] == [[(1, 30)], [(1, 9)]]


def test_many_scalar_placeholders_read_in_turn():
    # More names than the data look-ups keep, read alternately, some
    # replaced or written between reads.
    names = [f"n{k}" for k in range(7)]

    def run(fast):
        cls, one = (Placeholder, Number(1)) if fast else (SlowPlaceholder, SlowNumber(1))
        x = DecisionVariable.create_binaryvar("x", (Number(1000),))
        total = add(*[mul(cls(name, 0), Number(k + 1)) for k, name in enumerate(names)], one)
        node = Subscript(x, [mod(total, Number(997))])
        iv = InstanceValues({name: k + 2 for k, name in enumerate(names)}, {}, [],
                            indices={})
        got = []
        for step in range(6):
            vm = VariableMap({}, 0, {})
            node.substitute(vm, iv)
            got.append(list(vm.var_map["x"]))
            if step % 2:
                iv.tensor_data[names[step]] = np.array(50 + step)
            else:
                iv.tensor_data[names[6 - step]][()] = 100 + step
        return got

    fast = run(True)
    assert fast == run(False)
    assert len({tuple(g) for g in fast}) == 6  # every change was seen
