"""Subscripts read from placeholder data, such as x[t, nxt[t]] with nxt a list
of ints: read directly where they can be, they give what the general path
gives (the same terms, indices, errors), for every class of data and entry,
and a change of the data between two substitutions is seen."""

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, TrueCondition)
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator import (
    DyadicOpeKind, DyadicOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    DecisionVariable, Element, Placeholder, Subscript)
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)
from kalvex_transpiler.core.variable_map import VariableMap

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


class SlowPlaceholder(Placeholder):
    """A subclass: never read directly, so it shows the general path."""


class MyList(list):
    pass


class MyInt(int):
    pass


# the data of nxt, read at nxt[t] for t in 0..3 and at nxt[k]
DATA = {
    "ints": [1, 2, 3, 0, 2],
    "negative": [-1, -2, 0, 1, 3],
    "out_of_range": [1, 2, 9, 0, 2],
    "bools": [True, False, True, 1, 0],
    "floats": [1.0, 2.0, 3.0, 0.0, 1.0],
    "fraction": [1.5, 2, 3, 0, 1],
    "big": [2 ** 70, 1, 2, 3, 0],
    "int_subclass": [MyInt(1), 2, 3, 0, 1],
    "numpy_ints": [np.int64(1), 2, 3, 0, 1],
    "short": [1, 2],
    "nested": [[1], [2], [3], [0], [1]],
    "tuple": (1, 2, 3, 0, 1),
    "list_subclass": MyList([1, 2, 3, 0, 1]),
    "none": [None, 1, 2, 3, 0],
    "int64_array": np.array([1, 2, 3, 0, -1], dtype=np.int64),
    "int32_array": np.array([1, 2, 3, 0, 1], dtype=np.int32),
    "float64_array": np.array([1.0, 2.0, 3.0, 0.0, 1.0]),
    "fraction_array": np.array([1.0, 2.5, 3.0, 0.0, 1.0]),
    "bool_array": np.array([True, False, True, True, False]),
    "extreme_array": np.array([1, 2 ** 62, 3, 0, -2 ** 63], dtype=np.int64),
    "two_d_array": np.arange(10, dtype=np.int64).reshape(5, 2) % 4,
    "grid": np.arange(16, dtype=np.int64).reshape(4, 4) % 5 - 1,
    "fortran_grid": np.asfortranarray(np.arange(16, dtype=np.int64).reshape(4, 4) % 5 - 1),
    "strided_array": np.arange(10, dtype=np.int64)[::2] % 4,
    "reversed_array": np.arange(5, dtype=np.int64)[::-1] - 1,
    "big_endian_array": np.array([1, 2, 3, 0, 1], dtype=">i8"),
    "longlong_array": np.array([1, 2, 3, 0, 1], dtype=np.longlong),
    "uint64_array": np.array([1, 2, 3, 0, 1], dtype=np.uint64),
    "readonly_array": np.frombuffer(np.array([1, 2, 3, 0, 1], dtype=np.int64).tobytes(),
                                    dtype=np.int64),
}

# values of the element k that no fold binds
K_VALUES = [0, 4, -1, -6, 1.0, True, 2 ** 70]


def subscripts(form, t, k, nxt):
    at_t = Subscript(nxt, [t])
    if form == "next":  # x[t, nxt[t]]
        return [t, at_t]
    if form == "shifted":  # x[(nxt[t] + 1) % 4, t]
        plus = MultipleOperator([at_t, Number(1)], MultipleOpeKind.ADD)
        return [DyadicOperator(plus, Number(4), DyadicOpeKind.MOD), t]
    if form == "by_k":  # x[nxt[k], t]
        return [Subscript(nxt, [k]), t]
    if form == "grid":  # x[nxt[k, t], t]
        return [Subscript(nxt, [k, t]), t]
    return [Subscript(nxt, [at_t]), t]  # x[nxt[nxt[t]], t]


def run(P, data, k, form, change=None):
    iv = InstanceValues({}, {}, [], indices={"k": k})
    where = iv.tensor_data if isinstance(data, np.ndarray) else iv.jagged_data
    where["nxt"] = data
    out = []
    for _ in range(2):
        vm = VariableMap({}, 0, {})
        t = Element("t", Number(0), Number(4))
        x = DecisionVariable.create_binaryvar("x", (Number(8), Number(8)))
        leaf = Subscript(x, subscripts(form, t, Element("k", Number(0), Number(1)), P("nxt", 1)))
        node = FoldOperator(t, TrueCondition(), leaf, FoldOpeKind.SUM)
        try:
            res = node.substitute(vm, iv)
            out.append(("ok", sorted(res.coeff.items()), vm.var_map))
        except Exception as exc:  # the error is the result to compare
            out.append(("error", type(exc), str(exc), type(exc.__context__),
                        str(exc.__context__)))
        if change:
            change(where)
    return out


@pytest.mark.parametrize("name", sorted(DATA))
@pytest.mark.parametrize("k", K_VALUES, ids=repr)
@pytest.mark.parametrize("form", ["next", "shifted", "by_k", "twice", "grid"])
def test_data_subscripts_read_as_the_general_path(name, k, form):
    assert run(Placeholder, DATA[name], k, form) == run(SlowPlaceholder, DATA[name], k, form)


def _write(where):
    where["nxt"][1] = 3


def _replace(where):
    where["nxt"] = [3, 3, 3, 3, 3] if isinstance(where["nxt"], list) else np.zeros(5, np.int64)


@pytest.mark.parametrize("change", [_write, _replace], ids=["write", "replace"])
@pytest.mark.parametrize("name", ["ints", "int64_array"])
def test_changes_between_two_substitutions_are_seen(change, name):
    def copy():
        return list(DATA[name]) if name == "ints" else DATA[name].copy()

    fast = run(Placeholder, copy(), 0, "next", change)
    assert fast == run(SlowPlaceholder, copy(), 0, "next", change)
    assert fast[0] != fast[1]
