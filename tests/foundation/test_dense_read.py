"""Entries of dense arrays read by subscripted placeholders (d[i, j] in a big
sum) are numpy's own indexing of the array as it is at that read: the same
value, class and bits, the same errors, for every dtype and layout, and every
change the caller makes to the array between reads is seen."""

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, SubstitutableExpr, TrueCondition)
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    DecisionVariable, Element, Placeholder, Subscript)
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression
from kalvex_transpiler.core.variable_map import VariableMap

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


class SlowPlaceholder(Placeholder):
    """A subclass: never read directly, so it shows the general path."""


class LoggedArray(np.ndarray):
    """An ndarray subclass: its own indexing runs at every read."""
    log = []

    def __getitem__(self, key):
        LoggedArray.log.append(key)
        return super().__getitem__(key)


def base():
    return np.arange(24, dtype=np.float64).reshape(4, 6) * 1.25 - 7.0


ARRAYS = {
    "float64": base(),
    "int64": np.arange(24, dtype=np.int64).reshape(4, 6) - 9,
    "int32": np.arange(24, dtype=np.int32).reshape(4, 6) * -3,
    "float32": base().astype(np.float32),
    "bool": (np.arange(24).reshape(4, 6) % 3 == 0),
    "object": np.array([[1, 2.5, "s", None, 2 ** 70, (1,)]] * 4, dtype=object),
    "big_endian": base().astype(">f8"),
    "complex": base() + 1j,
    "fortran": np.asfortranarray(base()),
    "strided_view": np.arange(96, dtype=np.float64).reshape(8, 12)[::2, 1::2],
    "transposed": base().T.copy().T,
    "reversed_view": np.arange(48, dtype=np.int64).reshape(8, 6)[::-2, ::-1],
    "three_d": np.arange(48, dtype=np.float64).reshape(4, 6, 2),
    "one_d": np.arange(6, dtype=np.float64) / 3,
    "one_d_int64": np.arange(6, dtype=np.int64) - 3,
    "zero_d": np.array(2.5),
    "subclass": base().view(LoggedArray),
    "readonly": np.frombuffer(base().tobytes(), dtype=np.float64).reshape(4, 6),
    "nan_and_signs": np.array([[np.nan, -0.0, np.inf, -np.inf, 5e-324, 1e308]] * 4),
    "nan_payloads": np.array([[0x7FF4000000000123, 0xFFF8000000000001, 0x7FF0000000000001,
                               0x8000000000000001, 0, 1]] * 4, dtype=np.uint64).view(np.float64),
    "int64_extremes": np.array([[-2 ** 63, 2 ** 63 - 1, -1, 0, 256, 257]] * 4, dtype=np.int64),
    "longlong": np.arange(24, dtype=np.longlong).reshape(4, 6),
    "uint64": np.arange(24, dtype=np.uint64).reshape(4, 6) + 2 ** 63,
    "with_metadata": base().astype(np.dtype(np.float64, metadata={"unit": "km"})),
    "unaligned": np.frombuffer(b"\0" + base().tobytes(), dtype=np.float64, offset=1).reshape(4, 6),
}

INDICES = [(0, 0), (3, 5), (1, 2), (-1, -1), (-4, -6), (4, 0), (0, 6), (-5, 0), (0, -7),
           (2,), (-1,), (6,), (1, 2, 1), (1, 2, 0, 0), (2 ** 70, 0)]


def outcome(value):
    if isinstance(value, np.ndarray):
        return ("array", type(value), value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, np.generic):
        return ("scalar", type(value), value.dtype.str, value.tobytes())
    return ("object", type(value), repr(value))


def read(placeholder_class, data, idx):
    ph = placeholder_class("d", 2)
    iv = InstanceValues({"d": data}, {}, ["d"], indices={})
    iv.tensor_data["d"] = data  # as given: construction may copy or convert it
    try:
        res = Subscript(ph, [Number(k) for k in idx]).substitute(VariableMap({}, 0, {}), iv)
    except Exception as exc:  # the error is the result to compare
        return ("error", type(exc), str(exc), type(exc.__context__), str(exc.__context__))
    return ("ok", outcome(res.constant))


@pytest.mark.parametrize("name", sorted(ARRAYS))
@pytest.mark.parametrize("idx", INDICES, ids=str)
def test_read_is_numpys_indexing(name, idx):
    data = ARRAYS[name]
    LoggedArray.log = []
    fast = read(Placeholder, data, idx)
    general = read(SlowPlaceholder, data, idx)
    reads_seen = len(LoggedArray.log)
    assert fast == general
    if fast[0] == "ok":
        assert fast[1] == outcome(data[idx])
    else:
        with pytest.raises(IndexError):
            data[idx]
        assert "IndexError: " in fast[2]
    if name == "subclass":  # read by its own indexing, once per read
        assert reads_seen == 2


class Change(SubstitutableExpr):
    """Changes the instance data when it is substituted; gives the constant 1."""

    def __init__(self, change):
        self.change = change

    def _substitute(self, var_map, instance_values):
        self.change(instance_values)
        return SubstitutedExpression({}, 1, 0)

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return "change"


def reshape_in_place(a):
    a.shape = (a.shape[1], a.shape[0])


def resize_in_place(a):
    a.resize((a.shape[0] + 1, a.shape[1] + 1), refcheck=False)


def retype_in_place(a):
    a.dtype = np.int64


def restate_in_place(a):
    a.__setstate__(np.arange(20.0).reshape(5, 4).__reduce__()[2])


CHANGES = {
    "write": lambda iv: iv.tensor_data["d"].__setitem__((1, 1), 99.5),
    "replace": lambda iv: iv.tensor_data.__setitem__("d", np.full((4, 4), 3.0)),
    "replace_by_subclass": lambda iv: iv.tensor_data.__setitem__(
        "d", np.full((4, 4), 2.0).view(LoggedArray)),
    "reshape": lambda iv: reshape_in_place(iv.tensor_data["d"]),
    "resize": lambda iv: resize_in_place(iv.tensor_data["d"]),
    "retype": lambda iv: retype_in_place(iv.tensor_data["d"]),
    "setstate": lambda iv: restate_in_place(iv.tensor_data["d"]),
    "none": lambda iv: None,
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_changes_between_reads_of_one_fold_are_seen(change):
    # sum over i of d[i, 1] * change * x[i] * d[1, i]: the array changes
    # between two reads of every product and between the fold's values
    def run(P):
        d = np.arange(16, dtype=np.float64).reshape(4, 4) / 4
        iv = InstanceValues({"d": d}, {}, ["d"], indices={})
        vm = VariableMap({}, 0, {})
        i = Element("i", Number(0), Number(4))
        x = DecisionVariable.create_binaryvar("x", (Number(5),))
        D = P("d", 2)
        body = MultipleOperator([Subscript(D, [i, Number(1)]), Change(CHANGES[change]),
                                 Subscript(x, [i]), Subscript(D, [Number(1), i])],
                                MultipleOpeKind.MUL)
        node = FoldOperator(i, TrueCondition(), body, FoldOpeKind.SUM)
        try:
            res = node.substitute(vm, iv)
        except Exception as exc:
            return ("error", type(exc), str(exc), type(exc.__context__), str(exc.__context__))
        return ("ok", [(k, outcome(v)) for k, v in res.coeff.items()], vm.var_map)

    assert run(Placeholder) == run(SlowPlaceholder)


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_changes_between_two_substitutions_are_seen(change):
    d = np.arange(16, dtype=np.float64).reshape(4, 4) / 4
    iv = InstanceValues({"d": d}, {}, ["d"], indices={})
    reads = []
    for _ in range(2):
        for P in (Placeholder, SlowPlaceholder):
            node = Subscript(P("d", 2), [Number(1), Number(3)])
            try:
                reads.append(("ok", outcome(node.substitute(VariableMap({}, 0, {}), iv).constant)))
            except Exception as exc:
                reads.append(("error", type(exc), str(exc)))
        CHANGES[change](iv)
    assert reads[0] == reads[1] and reads[2] == reads[3]


class SlowElement(Element):
    """A subclass: its subscripts are never read directly."""


# values of the element k that no fold binds: kept as given in the indices
ELEMENT_VALUES = [0, 3, -1, -5, 6, 2 ** 70, -2 ** 63, 1.0, 2.5, True, np.int64(2)]
SUBSCRIPTS = {"i_k": "ik", "k_i": "ki", "i": "i", "k": "k", "i_k_i": "iki", "i_i_k_k": "iikk",
              "i_k_i_k_i": "ikiki"}


@pytest.mark.parametrize("name", sorted(ARRAYS))
@pytest.mark.parametrize("k", ELEMENT_VALUES, ids=repr)
@pytest.mark.parametrize("subs", sorted(SUBSCRIPTS))
def test_products_with_element_subscripts_read_as_the_general_path(name, k, subs):
    # sum over i of d[<elements>] * x[i, k] * d[<elements>]: a product's leaves
    # whose subscripts are all elements, read directly where they can be
    def run(E, P):
        data = ARRAYS[name]
        iv = InstanceValues({"d": data}, {}, ["d"], indices={"k": k})
        iv.tensor_data["d"] = data  # as given
        vm = VariableMap({}, 0, {})
        i = E("i", Number(0), Number(4))
        elements = {"i": i, "k": E("k", Number(0), Number(1))}
        x = DecisionVariable.create_binaryvar("x", (Number(5), Number(7)))
        d = P("d", 2)
        leaf = Subscript(d, [elements[c] for c in SUBSCRIPTS[subs]])
        body = MultipleOperator([leaf, Subscript(x, [i, elements["k"]]), leaf],
                                MultipleOpeKind.MUL)
        node = FoldOperator(i, TrueCondition(), body, FoldOpeKind.SUM)
        LoggedArray.log = []
        try:
            res = node.substitute(vm, iv)
        except Exception as exc:
            return ("error", type(exc), str(exc), type(exc.__context__), str(exc.__context__))
        return ("ok", [(key, outcome(v)) for key, v in res.coeff.items()], vm.var_map,
                len(LoggedArray.log))

    assert run(Element, Placeholder) == run(SlowElement, SlowPlaceholder)
