"""The shortcuts taken for speed behave exactly like the general paths they
skip: the native registry, the paused collector, numpy constants in products
(zero tests and products with 1), and subscripts computed without
polynomials."""

import dataclasses
import gc
import pathlib
import sys

import numpy as np
import pytest

from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator import (
    DyadicOpeKind, DyadicOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number, SubstitutableExpr, TrueCondition)
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    ArrayLength, DecisionVariable, Element, Placeholder, Subscript)
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression
from kalvex_transpiler.core.variable_map import IntegerBound, VariableMap

ROOT = pathlib.Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from tests.substituted_form import subs_reference as ref  # noqa: E402

# Extreme numpy values (overflow, inf times 0) warn alike on both paths.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


# --- VariableMap --------------------------------------------------------------

def test_variable_map_is_a_plain_record():
    vm = VariableMap({}, var_num=0, integer_bound={})
    assert dataclasses.is_dataclass(vm)
    assert [f.name for f in dataclasses.fields(vm)] == ["var_map", "var_num", "integer_bound"]
    vm.add_int_variable(label="y", subscripts=(1,), lower=0, upper=3)
    assert repr(vm) == ("VariableMap(var_map={'y': {(1,): 0}}, var_num=1, "
                        "integer_bound={'y': {(1,): IntegerBound(lower=0, upper=3)}})")
    assert vm == VariableMap({"y": {(1,): 0}}, 1, {"y": {(1,): IntegerBound(0, 3)}})
    assert vm != VariableMap({"y": {(1,): 0}}, 2, {"y": {(1,): IntegerBound(0, 3)}})
    with pytest.raises(TypeError):
        hash(vm)
    vm.var_num = 10  # fields stay writable, and the next index follows them
    assert vm.add_variable(label="x", subscripts=()) == 10 and vm.var_num == 11
    assert dataclasses.replace(vm, var_num=0).var_num == 0


@pytest.mark.parametrize("key", [
    (), (0,), (-1,), (-2, 3), (7, -1, 2**40), (2**61 - 1, 2**61, -(2**62), -(2**63)),
    (1, 2, 3, 4), (1, 2, 3, 4, 5), (2**63, 1), (True, 1)])
def test_registered_int_keys_meet_keys_stored_elsewhere(key):
    """An entry stored from Python is found by add_variable, and one that
    add_variable stored is found from Python and by an equal key of other
    int objects: the key is hashed alike on every side."""
    vm = VariableMap({"x": {key: 5}}, var_num=9, integer_bound={})
    assert vm.add_variable(label="x", subscripts=key) == 5 and vm.var_num == 9
    vm = VariableMap({}, var_num=0, integer_bound={})
    assert vm.add_variable(label="x", subscripts=key) == 0
    assert vm.var_map["x"][key] == 0
    same = tuple(int(str(int(v))) for v in key)
    assert vm.add_variable(label="x", subscripts=same) == 0 and vm.var_num == 1


@pytest.mark.parametrize("call", [
    lambda vm: vm.add_variable("x", ()),
    lambda vm: vm.add_variable(label="x"),
    lambda vm: vm.add_int_variable(label="x", subscripts=(), lower=0),
    lambda vm: vm.add_variable(label="x", subscripts=(), extra=1),
])
def test_registration_takes_its_keywords_only(call):
    with pytest.raises(TypeError):
        call(VariableMap({}, 0, {}))


def test_subclass_and_stand_in_registries_are_called_by_method():
    calls = []

    class Recording(VariableMap):
        def add_variable(self, *, label, subscripts):
            calls.append((label, subscripts))
            return super().add_variable(label=label, subscripts=subscripts)

    rec = Recording({}, 0, {})
    # add_int_variable reaches the overriding add_variable, as a method would
    assert rec.add_int_variable(label="y", subscripts=(), lower=0, upper=1) == 0
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    iv = InstanceValues({}, {}, [], indices={})
    res = Subscript(x, [Number(2)]).substitute(rec, iv)
    assert res.coeff == {(1,): 1}
    assert calls == [("y", ()), ("x", (2,))]

    class StandIn:  # not a VariableMap at all
        def __init__(self):
            self.seen = []

        def add_variable(self, *, label, subscripts):
            self.seen.append((label, subscripts))
            return 7

    stand_in = StandIn()
    assert Subscript(x, [Number(0)]).substitute(stand_in, iv).coeff == {(7,): 1}
    assert stand_in.seen == [("x", (0,))]


@pytest.mark.parametrize("where", ["instance", "class"])
def test_replaced_add_variable_is_honoured(where, monkeypatch):
    vm = VariableMap({}, 0, {})
    replacement = (lambda *, label, subscripts: 42) if where == "instance" else (
        lambda self, *, label, subscripts: 42)
    monkeypatch.setattr(vm if where == "instance" else VariableMap, "add_variable", replacement)
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    iv = InstanceValues({}, {}, [], indices={})
    assert Subscript(x, [Number(2)]).substitute(vm, iv).coeff == {(42,): 1}
    assert vm.add_int_variable(label="y", subscripts=(), lower=0, upper=1) == 42
    assert vm.var_map == {} and vm.integer_bound == {"y": {(): IntegerBound(0, 1)}}


def test_registry_with_mapping_fields_of_other_types():
    class Table(dict):
        def get(self, key, default=None):
            got = super().get(key, default)
            return None if key == "hidden" else got

    vm = VariableMap(Table(), 0, {})
    assert vm.add_variable(label="hidden", subscripts=()) == 0
    # the entry map is replaced, as `self.var_map[label] = {}` does every time
    assert vm.add_variable(label="hidden", subscripts=()) == 1
    assert vm.var_map == {"hidden": {(): 1}}


# --- the registry's index cache -----------------------------------------------
# A leaf reads an entry it registered before from the registry's cache; any
# change made to the registry from outside (entries, table, fields, methods,
# another registry, fixed values) is seen exactly as the method would see it.

def _read(vm, iv, k=2, x=None):
    x = x or DecisionVariable.create_binaryvar("x", (Number(9),))
    return Subscript(x, [Number(k)]).substitute(vm, iv).coeff


def _mutate_entry(vm, iv):
    vm.var_map["x"][(2,)] = 99


def _delete_entry(vm, iv):
    del vm.var_map["x"][(2,)]


def _replace_entries(vm, iv):
    vm.var_map["x"] = {(2,): 5}


def _replace_table(vm, iv):
    vm.var_map = {"x": {(2,): 6}}


def _bump_counter(vm, iv):
    del vm.var_map["x"][(2,)]
    vm.var_num = 40


def _fix_entry(vm, iv):
    iv.fixed_variables["x"] = {(2,): 1.5}


@pytest.mark.parametrize("change, expected, var_num, one", [
    (_mutate_entry, {(99,): 1}, 2, 0),
    (_delete_entry, {(2,): 1}, 3, 0),
    (_replace_entries, {(5,): 1}, 2, 2),  # (1,) is gone with the old entries
    (_replace_table, {(6,): 1}, 2, 2),
    (_bump_counter, {(40,): 1}, 41, 0),
    (_fix_entry, {}, 2, 0),
])
def test_cached_entries_follow_changes_from_outside(change, expected, var_num, one):
    vm = VariableMap({}, 0, {})
    iv = InstanceValues({}, {}, [], indices={})
    assert _read(vm, iv, 1) == {(0,): 1} and _read(vm, iv, 2) == {(1,): 1}
    assert _read(vm, iv, 2) == {(1,): 1}  # from the cache
    change(vm, iv)
    assert _read(vm, iv, 2) == expected
    assert _read(vm, iv, 2) == expected and vm.var_num == var_num
    assert _read(vm, iv, 1) == {(one,): 1}


@pytest.mark.parametrize("where", ["instance", "class"])
@pytest.mark.parametrize("k", [2, 5])  # an entry the cache knows; a new one
def test_add_variable_replaced_after_entries_were_cached(where, k, monkeypatch):
    vm = VariableMap({}, 0, {})
    iv = InstanceValues({}, {}, [], indices={})
    assert _read(vm, iv) == {(0,): 1} and _read(vm, iv) == {(0,): 1}
    assert _read(vm, iv, 3) == {(1,): 1}  # a registration made natively
    calls = []

    def replacement(*args, label, subscripts):
        calls.append((label, subscripts))
        return 42

    monkeypatch.setattr(vm if where == "instance" else VariableMap, "add_variable", replacement)
    assert _read(vm, iv, k) == {(42,): 1} and calls == [("x", (k,))]


def test_cached_entries_belong_to_their_registry():
    iv = InstanceValues({}, {}, [], indices={})
    first, second = VariableMap({}, 0, {}), VariableMap({}, 0, {})
    assert _read(first, iv, 3) == {(0,): 1} and _read(first, iv, 4) == {(1,): 1}
    assert _read(second, iv, 4) == {(0,): 1} and _read(first, iv, 4) == {(1,): 1}
    y = DecisionVariable.create_binaryvar("y", (Number(9),))
    assert _read(first, iv, 4, y) == {(2,): 1} and _read(first, iv, 3) == {(0,): 1}
    assert first.var_map == {"x": {(3,): 0, (4,): 1}, "y": {(4,): 2}}
    assert second.var_map == {"x": {(4,): 0}}


def _replace_entries_copied(vm):
    vm.var_map["x"] = dict(vm.var_map["x"])


def _advance_counter(vm):
    vm.var_num = vm.var_num + 10


def _replace_table_copied(vm):
    vm.var_map = {label: dict(entries) for label, entries in vm.var_map.items()}


@pytest.mark.parametrize("change", [_replace_entries_copied, _advance_counter,
                                    _replace_table_copied])
@pytest.mark.parametrize("at", range(1, 9))
def test_collection_amid_a_new_label_is_seen(change, at):
    """A registration that adds a label to the table makes its entries dict,
    which may run a collection, whose callbacks may change the registry: the
    registrations after it use the table and counter as they are then (the
    `at`-th collection from the new label's read on makes the change)."""
    vm = VariableMap({}, 0, {})
    iv = InstanceValues({}, {}, [], indices={})
    assert _read(vm, iv, 1) == {(0,): 1} and _read(vm, iv, 2) == {(1,): 1}
    y = DecisionVariable.create_binaryvar("y", (Number(9),))
    node = Subscript(y, [Number(0)])
    seen = []

    def callback(phase, info):
        if phase == "start":
            seen.append(1)
            if len(seen) == at:
                change(vm)

    threshold = gc.get_threshold()
    held = [{} for _ in range(200)]  # the dicts kept for reuse taken: a new one is allocated
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    try:
        (key,) = node.substitute(vm, iv).coeff
    finally:
        del held
        gc.set_threshold(*threshold)
        gc.callbacks.remove(callback)
    bump = 10 if change is _advance_counter and len(seen) >= at else 0
    assert vm.var_map["y"] == {(0,): key[0]} and key[0] in (2, 2 + bump)
    assert vm.var_num == 3 + bump  # no step of the counter lost
    before = vm.var_num
    assert _read(vm, iv, 3) == {(before,): 1} and vm.var_num == before + 1
    assert vm.var_map["x"] == {(1,): 0, (2,): 1, (3,): before}
    assert _read(vm, iv, 2) == {(1,): 1}


def test_a_label_dropped_amid_a_new_label_is_registered_again():
    """A collection run while a registration makes a new label's entries dict
    may drop another label from the table, its entries dict freed: a later
    read of that label registers it anew instead of answering from the
    entries the cache kept."""
    vm = VariableMap({}, 0, {})
    iv = InstanceValues({}, {}, [], indices={})
    assert _read(vm, iv, 1) == {(0,): 1} and _read(vm, iv, 2) == {(1,): 1}
    y = DecisionVariable.create_binaryvar("y", (Number(9),))
    node = Subscript(y, [Number(0)])

    def callback(phase, info):
        if phase == "start":
            vm.var_map.pop("x", None)

    threshold = gc.get_threshold()
    held = [{} for _ in range(200)]  # the dicts kept for reuse taken: a new one is allocated
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    try:
        assert node.substitute(vm, iv).coeff == {(2,): 1}
    finally:
        del held
        gc.set_threshold(*threshold)
        gc.callbacks.remove(callback)
    assert "x" not in vm.var_map and vm.var_num == 3
    assert _read(vm, iv, 2) == {(3,): 1} and vm.var_map["x"] == {(2,): 3}


def test_integer_registrations_between_cached_reads():
    vm = VariableMap({}, 0, {})
    iv = InstanceValues({}, {}, [], indices={})
    y = DecisionVariable.create_intvar("y", (Number(9),), Number(0), Number(3))
    for k in range(3):
        assert _read(vm, iv, k) == {(2 * k,): 1}
        assert Subscript(y, [Number(k)]).substitute(vm, iv).coeff == {(2 * k + 1,): 1}
        assert _read(vm, iv, k) == {(2 * k,): 1}
    assert [_read(vm, iv, k) for k in range(3)] == [{(0,): 1}, {(2,): 1}, {(4,): 1}]
    assert vm.var_num == 6 and list(vm.integer_bound["y"]) == [(0,), (1,), (2,)]


def test_entries_with_keys_of_the_callers_are_looked_up_every_time():
    compared = []

    class Key:  # hashes like (2,), so every look-up of (2,) compares with it
        def __hash__(self):
            return hash((2,))

        def __eq__(self, other):
            compared.append(other)
            return False

    vm = VariableMap({"x": {Key(): 7}}, 8, {})
    iv = InstanceValues({}, {}, [], indices={})
    for _ in range(3):
        assert _read(vm, iv) == {(8,): 1}
    assert len(compared) >= 3 and compared.count((2,)) == len(compared)
    seen = len(compared)
    assert _read(vm, iv) == {(8,): 1} and len(compared) > seen


# --- element values kept between bindings --------------------------------------
# Leaves keep the element values they read until the element map changes; a
# change made from outside between two leaves is seen by the next one.

class Rebind(SubstitutableExpr):
    """Changes the element map when it is substituted; gives the constant 1."""

    def __init__(self, change):
        self.change = change

    def _substitute(self, var_map, instance_values):
        self.change(instance_values.indices)
        return SubstitutedExpression({}, 1, 0)

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return "rebind"


@pytest.mark.parametrize("change, seen", [
    (lambda d: d.__setitem__("i", 3 - d["i"]), [(3,), (2,), (1,), (0,)]),
    (lambda d: (d.pop("i"), d.__setitem__("i", 2)), [(2,)]),
    (lambda d: d.update({"i": 1, "k": 0}), [(1,)]),
    (lambda d: None, [(0,), (1,), (2,), (3,)]),
])
@pytest.mark.parametrize("leaves_first", [True, False])
def test_element_reads_follow_changes_between_leaves(change, seen, leaves_first):
    i = Element("i", Number(0), Number(4))
    x = DecisionVariable.create_binaryvar("x", (Number(4),))
    y = DecisionVariable.create_binaryvar("y", (Number(4),))
    operands = [Subscript(x, [i]), Subscript(x, [i]), Rebind(change), Subscript(y, [i])]
    if not leaves_first:
        operands = operands[1:]
    node = FoldOperator(i, TrueCondition(),
                        MultipleOperator(operands, MultipleOpeKind.MUL), FoldOpeKind.SUM)
    vm = VariableMap({}, 0, {})
    node.substitute(vm, InstanceValues({}, {}, [], indices={}))
    assert list(vm.var_map["x"]) == [(0,), (1,), (2,), (3,)]
    assert list(vm.var_map["y"]) == seen


# --- the collector ------------------------------------------------------------

def _tsp():
    from examples.tsp import tsp_instance, tsp_problem
    return tsp_problem(), tsp_instance(4)


def _collector_cases():
    """(name, call that succeeds, call that fails, its error and message) of every bulk
    operation that pauses the collector while it runs."""
    from kalvex_transpiler.core.pubo.for_pubo import transpile_for_pubo
    problem, instance = _tsp()
    compiled = compile_model(problem, instance)
    builder = transpile_for_pubo(compiled)
    return {
        "compile_model": (lambda: compile_model(problem, instance), lambda: compile_model(problem, {}),
                          ValueError, "Placeholder `d` is needed"),
        "transpile_for_pubo": (lambda: transpile_for_pubo(compiled),
                               lambda: transpile_for_pubo(compiled, normalize="yes"), TypeError, "normalize"),
        "get_qubo": (builder.get_qubo, lambda: builder.get_qubo({"absent": 1.0}), ValueError, "absent"),
        "get_bqm": (builder.get_bqm, lambda: builder.get_bqm({"absent": 1.0}), ValueError, "absent"),
    }


@pytest.mark.parametrize("operation", ["compile_model", "transpile_for_pubo", "get_qubo", "get_bqm"])
@pytest.mark.parametrize("enabled", [True, False])
def test_bulk_operations_restore_the_collector(operation, enabled):
    succeeds, fails, error, message = _collector_cases()[operation]
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        succeeds()
        assert gc.isenabled() is enabled
        with pytest.raises(error, match=message):
            fails()
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


# --- numpy constants in products ----------------------------------------------

@pytest.mark.parametrize("constant", [
    np.float64(0.0), np.float64(-0.0), np.float64("nan"), np.float64("-inf"), np.float64(2.5),
    np.float64(-3.5),
    np.float32(0.0), np.float16(2.5), np.int64(7),
    np.int64(0), np.int64(-3), np.uint8(0), np.uint64(2 ** 64 - 1), np.int32(0),
    np.bool_(False), np.bool_(True), np.complex128(0), np.complex64(1j), np.longdouble(0),
])
@pytest.mark.parametrize("side", ["receiver", "argument"])
@pytest.mark.parametrize("other", [4, 0])
def test_numpy_constants_in_products_match_the_plain_rule(constant, side, other):
    def pair():
        a = ({(0,): 1, (1,): 1.5}, constant, 1)
        b = ({(1,): 1, (2,): 3}, other, 1)
        return (a, b) if side == "receiver" else (b, a)

    (ca, ka, oa), (cb, kb, ob) = pair()
    native = SubstitutedExpression(dict(ca), ka, oa)
    native.mul(SubstitutedExpression(dict(cb), kb, ob))
    plain = ref.Poly(dict(ca), ka, oa)
    ref.mul(plain, ref.Poly(dict(cb), kb, ob))
    assert list(native.coeff) == list(plain.coeff)
    for k in plain.coeff:
        got, want = native.coeff[k], plain.coeff[k]
        assert type(got) is type(want)
        assert repr(got) == repr(want)
    assert type(native.constant) is type(plain.constant)
    assert repr(native.constant) == repr(plain.constant)


# A numpy float64 plus a zero is that float64 itself where numpy's sum has its
# value; everything else is added as the plain rule adds it.
SUM_OPERANDS = [
    0, 1, 0.0, -0.0, 2.5, np.float64(0.0), np.float64(-0.0), np.float64(2.5), np.float64(-1e-320),
    np.float64("nan"), np.float64("inf"), np.float32(0.0), np.float16(0.0), np.int64(0),
    np.bool_(False), np.longdouble(0.0),
]


@pytest.mark.parametrize("a", SUM_OPERANDS, ids=repr)
@pytest.mark.parametrize("b", SUM_OPERANDS, ids=repr)
def test_numpy_zeros_in_sums_match_the_plain_rule(a, b):
    native = SubstitutedExpression({(0,): a}, a, 0)
    native.add(SubstitutedExpression({(0,): b, (1,): b}, b, 0))
    plain = ref.Poly({(0,): a}, a, 0)
    ref.add(plain, ref.Poly({(0,): b, (1,): b}, b, 0))
    for got, want in [(native.coeff[(0,)], plain.coeff[(0,)]), (native.constant, plain.constant)]:
        assert type(got) is type(want)
        assert repr(got) == repr(want)
        assert np.signbit(got) == np.signbit(want)


# --- subscripts computed without polynomials -----------------------------------

class SlowNumber(Number):
    """A subclass: never taken by the shortcut, so it shows the general path."""


def mod(a, b):
    return DyadicOperator(a, b, DyadicOpeKind.MOD)


def add(*terms):
    return MultipleOperator(list(terms), MultipleOpeKind.ADD)


def mul(*terms):
    return MultipleOperator(list(terms), MultipleOpeKind.MUL)


def nested_sum(term, one, levels):
    """(((term + one) + one) ...) with `levels` sums around `term`."""
    for _ in range(levels):
        term = add(term, one)
    return term


def subscript_cases():
    t = Element("t", Number(0), Number(4))
    n = ArrayLength(Placeholder("d", 2), 0)

    return {
        # around the depth up to which subscripts are computed as machine ints
        **{f"deep_{k}": (lambda one, k=k: mod(nested_sum(t, one, k), n)) for k in (14, 15, 16, 17)},
        "deep_divisor": lambda one: mod(t, nested_sum(n, one, 16)),
        "next": lambda one: mod(add(t, one), n),
        "scaled": lambda one: mod(mul(t, add(one, one)), n),
        "negative": lambda one: mod(add(t, mul(one, Number(-5))), n),
        "by_zero": lambda one: mod(t, add(one, Number(-1))),
        "missing_element": lambda one: add(Element("s", Number(0), Number(2)), one),
        "float_index": lambda one: add(t, one, Number(0.5)),
        "power": lambda one: DyadicOperator(t, add(one, one), DyadicOpeKind.POW),
        # floats meeting ints beyond 2^53 round in the general path
        "rounding": lambda one: add(t, mul(one, Number(-(2.0 ** 53)))),
        "big_product": lambda one: mod(mul(t, t, one), n),
        "negative_divisor": lambda one: mod(add(t, one), mul(n, Number(-1))),
    }


def substitute_entry(build, one, t_value):
    x = DecisionVariable.create_binaryvar("x", (Number(4), Number(4)))
    iv = InstanceValues({"d": np.zeros((4, 4))}, {}, ["d"], indices={"t": t_value})
    vm = VariableMap({}, 0, {})
    node = Subscript(x, [Number(1), build(one)])
    try:
        res = node.substitute(vm, iv)
    except Exception as exc:  # the error is the result to compare
        return ("error", type(exc), str(exc), type(exc.__context__), str(exc.__context__))
    return ("ok", vm.var_map, res.coeff, repr(res.constant))


@pytest.mark.parametrize("name", sorted(subscript_cases()))
@pytest.mark.parametrize("t_value", [0, 3, np.int64(2), 2.0, 2.5, -7, 2 ** 53 + 5, 2 ** 62, True])
@pytest.mark.parametrize("one_value", [1, 1.0])
def test_subscripts_match_the_general_path(name, t_value, one_value):
    build = subscript_cases()[name]
    fast = substitute_entry(build, Number(one_value), t_value)
    slow = substitute_entry(build, SlowNumber(one_value), t_value)
    assert fast == slow
    if name == "missing_element":
        assert fast[:2] == ("error", KeyError)
    if name == "by_zero" and type(t_value) is int:
        assert fast[:2] == ("error", ZeroDivisionError)


class ArraySub(np.ndarray):
    """An ndarray subclass: its length is not read by the shortcut."""


@pytest.mark.parametrize("data", [
    np.zeros((3, 2)), np.zeros(0), np.array(5), np.zeros((4, 2)).view(ArraySub),
    [[1, 2], [3]], [], np.zeros((2 ** 5, 1), dtype=np.int8),
], ids=["dense", "empty", "0-d", "subclass", "jagged", "empty_list", "int8"])
@pytest.mark.parametrize("axis", [0, 1, -1])
@pytest.mark.parametrize("t_value", [2, 7])
def test_array_lengths_in_subscripts_match_the_general_path(data, axis, t_value):
    t = Element("t", Number(0), Number(4))
    x = DecisionVariable.create_binaryvar("x", (Number(40),))
    length = ArrayLength(Placeholder("d", 2), axis)  # one object: its text is in the errors

    def run(one):
        jagged = isinstance(data, list)
        iv = InstanceValues({"d": data}, {}, [] if jagged else ["d"], indices={"t": t_value})
        vm = VariableMap({}, 0, {})
        node = Subscript(x, [mod(add(t, one), length)])
        try:
            res = node.substitute(vm, iv)
        except Exception as exc:  # the error is the result to compare
            return ("error", type(exc), str(exc), type(exc.__context__), str(exc.__context__))
        return ("ok", vm.var_map, res.coeff)

    assert run(Number(1)) == run(SlowNumber(1))


# A scalar Placeholder in subscript arithmetic: its value is read as the
# general path reads it (numpy scalars from 0-d arrays, or a value stored as
# given) and combined with numpy's own results, warnings and errors.

def placeholder_subscript_cases():
    t = Element("t", Number(0), Number(4))
    n = Placeholder("n", 0)

    def element(one):  # Number holds floats: an Element keeps int arithmetic
        return t if type(one) is Number else SlowElement("t", Number(0), Number(4))

    return {
        "next": lambda one: mod(add(t, one), n),
        "int_next": lambda one: mod(element(one), n),
        "int_plus": lambda one: mod(add(element(one), n), Number(4)),
        "alone": lambda one: mul(n, one),
        "scaled": lambda one: mod(add(mul(t, n), one), Number(5)),
        "n_mod_t": lambda one: mod(n, add(t, one)),
        "by_n_plus_one": lambda one: mod(t, add(n, one)),
        "square": lambda one: mod(mul(n, n, one), Number(7)),
        "twice": lambda one: mod(add(n, n, one), Number(5)),
        "mod_tiny": lambda one: mod(mul(n, one), Number(1e-300)),
        "large_product": lambda one: mod(mul(n, Number(2 ** 61), one), Number(11)),
        "half": lambda one: add(n, one, Number(0.5)),
        "tiny_product": lambda one: add(mul(n, Number(1e-300), Number(1e-300), one), t),
        "float_mod": lambda one: mod(add(t, one, Number(0.25)), n),
    }


class SlowElement(Element):
    """A subclass: a subscript holding it takes the general path."""


MISSING = object()
PLACEHOLDER_VALUES = [
    5, -3, 0, 2.5, 2 ** 70, True, MISSING,
    np.int64(7), np.int64(-4), np.int64(0), np.int64(2 ** 62), np.int64(-2 ** 63),
    np.float64(3.0), np.float64(-2.5), np.float64(0.0), np.float64(1e308), np.float64(5e-324),
    np.float64("nan"), np.float64("inf"),
    np.True_, np.False_, np.array(6), np.array(-1.5), np.array(True),
    np.int32(5), np.float32(2.5), np.uint64(3), np.array([1, 2]),
]


def placeholder_entry(build, one, t_value, value, stored, strict):
    import warnings
    x = DecisionVariable.create_binaryvar("x", (Number(4), Number(4)))
    data = {"d": np.zeros((4, 4))}
    if value is not MISSING and stored == "array":
        data["n"] = value
    iv = InstanceValues(data, {}, ["d"], indices={"t": t_value})
    if value is not MISSING and stored == "as_given":
        iv.jagged_data = {"n": value}
    vm = VariableMap({}, 0, {})
    node = Subscript(x, [Number(1), build(one)])
    with warnings.catch_warnings(record=True) as caught, \
            np.errstate(all="raise" if strict else "warn"):
        warnings.simplefilter("always")
        try:
            res = node.substitute(vm, iv)
            out = ("ok", vm.var_map, res.coeff, repr(res.constant))
        except Exception as exc:  # the error is the result to compare
            out = ("error", type(exc), str(exc), type(exc.__context__), str(exc.__context__))
    return out, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("name", sorted(placeholder_subscript_cases()))
@pytest.mark.parametrize("value", PLACEHOLDER_VALUES, ids=repr)
@pytest.mark.parametrize("stored", ["array", "as_given"])
def test_placeholder_subscripts_match_the_general_path(name, value, stored):
    build = placeholder_subscript_cases()[name]
    for t_value in (0, 3):
        for strict in (False, True):
            fast = placeholder_entry(build, Number(1), t_value, value, stored, strict)
            slow = placeholder_entry(build, SlowNumber(1), t_value, value, stored, strict)
            assert fast == slow


@pytest.mark.parametrize("stored, value, error, cause", [
    ("as_given", 0, "ZeroDivisionError", "integer modulo by zero"),
    ("as_given", 0.0, "ZeroDivisionError", "float modulo"),
    ("array", MISSING, "SubstituteError", "KeyError: 'n'"),
])
def test_placeholder_modulus_errors_keep_their_text_and_chaining(stored, value, error, cause):
    build = placeholder_subscript_cases()["int_next" if cause.startswith("integer") else "next"]
    out, _ = placeholder_entry(build, Number(1), 2, value, stored, False)
    assert out[0] == "error"
    chain = [(out[1].__name__, out[2]), (out[3].__name__, out[4])]
    assert any(kind == error and cause in text for kind, text in chain), chain
    assert placeholder_entry(build, SlowNumber(1), 2, value, stored, False)[0] == out


# --- lengths of dense arrays ----------------------------------------------------

@pytest.mark.parametrize("name, subscripts, axis, expected", [
    ("a", (), 0, 3),
    ("a", (), 1, 4),
    ("a", (), -1, 4),
    ("a", (1,), 0, 4),
    ("a", (), 2, "IndexError: tuple index out of range"),
    ("a", (), 2 ** 70, "IndexError: cannot fit 'int' into an index-sized integer"),
    ("z", (), 0, "IndexError: tuple index out of range"),  # no axis at all
])
def test_array_lengths_read_without_views(name, subscripts, axis, expected):
    from kalvex_transpiler.exceptions import SubstituteError
    iv = InstanceValues({"a": np.zeros((3, 4)), "z": np.array(5)}, {}, ["a", "z"])
    if isinstance(expected, int):
        length = iv.get_length(name, subscripts, axis)
        assert type(length) is int and length == expected
    else:
        with pytest.raises(SubstituteError) as info:
            iv.get_length(name, subscripts, axis)
        assert str(info.value) == expected


# --- products of leaves without polynomials --------------------------------------

class SlowSubscript(Subscript):
    """A subclass: a product holding it takes the general path."""


def product_cases():
    i = Element("i", Number(0), Number(3))
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    y = DecisionVariable.create_intvar("y", (Number(3),), lower=Number(0), upper=Number(5))
    c = Placeholder("c", 1)

    def xs(k):
        return [x, [k]]

    return {
        "const_var_var": lambda S: [S(c, [i]), S(*xs(i)), S(*xs(Number(2)))],
        "square": lambda S: [S(*xs(i)), S(*xs(i))],
        "cube_and_const": lambda S: [S(*xs(i)), S(c, [i]), S(*xs(i)), S(*xs(i))],
        "reversed_keys": lambda S: [S(*xs(Number(2))), S(*xs(Number(0))), S(c, [i])],
        "fixed_entry": lambda S: [S(c, [i]), S(*xs(Number(1))), S(*xs(Number(0)))],
        "integer": lambda S: [S(y, [i]), S(c, [i]), S(y, [Number(1)])],
        "number_first": lambda S: [Number(2.5), S(*xs(i)), S(c, [i])],
        "only_constants": lambda S: [S(c, [i]), S(c, [Number(0)])],
        "single": lambda S: [S(*xs(i))],
        "bad_index": lambda S: [S(*xs(i)), S(c, [Number(7)])],
        "nine_leaves": lambda S: [S(*xs(Number(k % 3))) for k in range(9)],
        "const_var": lambda S: [S(c, [i]), S(*xs(i))],
        "vars_only": lambda S: [S(*xs(Number(2))), S(*xs(i)), S(*xs(Number(0))), S(*xs(i))],
        "int_number_vars": lambda S: [Number(-3), S(*xs(Number(2))), S(*xs(i))],
        "float_number_var": lambda S: [Number(0.25), S(*xs(i))],
        "inf_number_vars": lambda S: [Number(float("-inf")), S(*xs(i)), S(*xs(Number(0)))],
    }


@pytest.mark.parametrize("name", sorted(product_cases()))
@pytest.mark.parametrize("values", [
    np.array([0.0, 1.5, -2.0]), np.array([3, 0, -1]), np.array([np.nan, np.inf, 0.0]),
    np.array([1.5, 2.5, 0.5], dtype=np.float32), [[1, 2 ** 70], [0]],
])
def test_leaf_products_match_the_general_path(name, values):
    build = product_cases()[name]

    def run(S):
        c = values if not isinstance(values, list) else values[0]
        iv = InstanceValues({"c": c}, {"x": {(1,): 0.5}}, ["c"], indices={"i": 1})
        vm = VariableMap({}, 0, {})
        node = MultipleOperator(build(S), MultipleOpeKind.MUL)
        try:
            res = node.substitute(vm, iv)
        except Exception as exc:
            return ("error", type(exc), str(exc), type(exc.__context__), str(exc.__context__))
        coeff = [(k, repr(v), type(v)) for k, v in res.coeff.items()]
        return ("ok", coeff, repr(res.constant), type(res.constant), repr(res.order),
                vm.var_map, vm.var_num, repr(vm.integer_bound))

    assert run(Subscript) == run(SlowSubscript)


# --- lengths of subscripted rows (S[j].len_at(0)) --------------------------------

class SlowArrayLength(ArrayLength):
    """A subclass: never read directly, so it shows the general path."""


class LoggedRow(list):
    """A row of the caller's own list class: its indexing is seen."""
    log = []

    def __getitem__(self, k):
        LoggedRow.log.append(k)
        return super().__getitem__(k)

    def __len__(self):
        LoggedRow.log.append("len")
        return super().__len__()


ROWS = {
    "jagged": [[0, 1, 2], [3], [], [4, 5]],
    "logged_rows": [LoggedRow([0, 1, 2]), LoggedRow([3]), LoggedRow([]), LoggedRow([4, 5])],
    "logged_outer": LoggedRow([[0, 1, 2], [3], [], [4, 5]]),
    "tuples": [(0, 1, 2), (3,), (), (4, 5)],
    "nested": [[[0, 1], [2]], [[3]], [], [[4], [5], [6]]],
    "dense": np.arange(12).reshape(4, 3),
    "dense3": np.zeros((4, 2, 5)),
}
ROW_INDICES = [0, 1, 2, 3, -1, -4, 4, -5, np.int64(3), 1.0, 2 ** 70, "missing"]


def row_length_outcomes(L, data, j_value, axis, form):
    x = DecisionVariable.create_binaryvar("x", (Number(8),))
    S = Placeholder("S", 2)
    indices = {} if isinstance(j_value, str) else {"j": j_value}
    iv = InstanceValues({"S": data}, {}, ["S"], indices=indices)
    vm = VariableMap({}, 0, {})
    length = L(Subscript(S, [Element("j", Number(0), Number(4))]), axis)
    LoggedRow.log = log = []  # what the evaluation reads of the caller's rows
    try:
        if form == "bound":
            res = Element("k", Number(0), length).get_index_values(vm, iv)
        elif form == "subscript":
            res = Subscript(x, [add(length, Number(-1))]).substitute(vm, iv)
            res = (res.coeff, repr(res.constant), vm.var_map)
        else:  # both bounds from rows: start at the row's length minus two
            res = Element("k", add(length, Number(-2)), length).get_index_values(vm, iv)
        out = ("ok", res)
    except Exception as exc:  # the error is the result to compare
        def text(e):  # the length node's default text names its class and address
            return str(e).replace(repr(length), "<length>")
        out = ("error", type(exc), text(exc), type(exc.__context__), text(exc.__context__))
    LoggedRow.log = []
    return out, log


@pytest.mark.parametrize("data", sorted(ROWS))
@pytest.mark.parametrize("axis", [0, 1, -1, 2])
@pytest.mark.parametrize("form", ["bound", "subscript", "start_and_end"])
def test_row_lengths_match_the_general_path(data, axis, form):
    """The length of a subscripted placeholder's row, as an element's bound
    or in subscript arithmetic: value, type, error and chaining, and every
    read of the caller's own row objects, as on the general path."""
    for j_value in ROW_INDICES:
        fast = row_length_outcomes(ArrayLength, ROWS[data], j_value, axis, form)
        slow = row_length_outcomes(SlowArrayLength, ROWS[data], j_value, axis, form)
        assert fast == slow, j_value
    if data == "jagged" and axis == 0 and form == "bound":
        assert row_length_outcomes(ArrayLength, ROWS[data], 0, 0, form)[0] == ("ok", range(0, 3))


def _rows_replaced(iv):
    iv.jagged_data["S"] = [[0], [1, 2, 3, 4]]


def _jagged_data_replaced(iv):
    iv.jagged_data = {"S": [[0, 1, 2, 3, 4, 5], []]}


def _dense_added(iv):  # dense data of the same name come first
    iv.tensor_data = {"S": np.zeros((2, 7))}


def _other_name_added(iv):
    iv.jagged_data["T"] = [[0]]


def _element_rebound(iv):
    iv.indices["j"] = 0


@pytest.mark.parametrize("change, expected", [
    (_rows_replaced, range(0, 4)),
    (_jagged_data_replaced, range(0, 0)),
    (_dense_added, range(0, 7)),
    (_other_name_added, range(0, 2)),
    (_element_rebound, range(0, 3)),
])
def test_row_lengths_follow_changed_instance_values(change, expected):
    """The same instance values read again after a change of their data or
    indices: the new row is read, never the one read before."""
    S = Placeholder("S", 2)
    iv = InstanceValues({}, {}, [], indices={"j": 1})
    iv.jagged_data = {"S": [[0, 1, 2], [3, 4]]}
    vm = VariableMap({}, 0, {})
    for cls in (ArrayLength, SlowArrayLength):
        bound = Element("k", Number(0), cls(Subscript(S, [Element("j", Number(0), Number(2))]), 0))
        assert bound.get_index_values(vm, iv) == range(0, 2)
    change(iv)
    for cls in (ArrayLength, SlowArrayLength):
        bound = Element("k", Number(0), cls(Subscript(S, [Element("j", Number(0), Number(2))]), 0))
        assert bound.get_index_values(vm, iv) == expected


# --- class tests answered from the type ------------------------------------------
# isinstance is answered from a node's type only where its __class__ is that
# type; a node that reports another class is asked.

def _reporting(base, reported, **attrs):
    return type("Reporting", (base,), dict(attrs, __class__=property(lambda self: reported)))


def _extract_placeholders():
    node = _reporting(Number, Placeholder)(1)
    return node.extract_type(Placeholder) == [node]


def _collect_decision_variables():
    from kalvex_transpiler.core.compile import compile as compile_module
    from kalvex_transpiler.core.compile.convert_to_substitutable import Problem, ProblemSense

    node = _reporting(Number, DecisionVariable, name="fake")(1)
    record = Problem(name="p", sense=ProblemSense.MINIMIZE, objective=node, constraints={},
                     penalties={})
    return compile_module._decision_variables(record) == {"fake": node}


def _lowering_kind():
    import kalvex as kvx
    from kalvex_transpiler.core.substitute import substitutable_lowering as low

    node = _reporting(kvx.NumberLit, kvx.MulOp, terms=[kvx.NumberLit(2)])(1)
    lowered, _ = low.convert_to_substitutable(node, {})
    return lowered.kind is MultipleOpeKind.MUL


@pytest.mark.parametrize("case", [_extract_placeholders, _collect_decision_variables, _lowering_kind])
def test_class_tests_ask_a_node_that_reports_another_class(case):
    assert case()
