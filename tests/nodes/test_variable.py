"""The leaves: Variable, Element, Placeholder, DecisionVariable with
DecisionVarKind, Subscript and ArrayLength; evaluation against InstanceValues
and registration in the VariableMap."""

import enum
import weakref

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression
from kalvex_transpiler.core.substitute.substitutable_expr import variable as var_mod
from kalvex_transpiler.core.substitute.substitutable_expr.expression import (
    Number,
    SubstitutableExpr,
)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    ArrayLength,
    DecisionVariable,
    DecisionVarKind,
    Element,
    Placeholder,
    Subscript,
    Variable,
)
from kalvex_transpiler.core.variable_map import IntegerBound, VariableMap
from kalvex_transpiler.exceptions import SubstituteError

DENSE = [[1, 2, 3], [4, 5, 6]]
JAGGED = [[1, 2], [3]]


def make_iv(fixed=None, indices=None, **extra):
    values = {"d": DENSE, "j": JAGGED, "s": 5, "lb": [0, 1, 2], "idx": [1, 0, 1]}
    values.update(extra)
    return InstanceValues(values, fixed if fixed is not None else {}, [],
                          indices=indices if indices is not None else {})


@pytest.fixture
def iv():
    return make_iv(indices={"i": 1, "k": 0, "n": 2})


def el(name, start=0, end=3):
    return Element(name, Number(start), Number(end))


def const(value):
    return SubstitutedExpression({}, value, 0)


def var_poly(index):
    return SubstitutedExpression({(index,): 1}, 0, 1)


def binary(name="x", shape=()):
    return DecisionVariable.create_binaryvar(name, shape)


# ---------------------------------------------------------------------------
# Classes, kinds and construction
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("cls, base", [
    (Variable, SubstitutableExpr),
    (Element, Variable),
    (DecisionVariable, Variable),
    (Placeholder, Variable),
    (Subscript, SubstitutableExpr),
    (ArrayLength, SubstitutableExpr),
])
def test_class_tree(cls, base):
    assert cls.__bases__ == (base,)
    assert cls.__module__ == var_mod.__name__


def test_decision_var_kind_is_a_plain_enumeration():
    assert issubclass(DecisionVarKind, enum.Enum) and not issubclass(DecisionVarKind, int)
    assert [(m.name, m.value) for m in DecisionVarKind] == [
        ("BINARY", 1), ("INTEGER", 2), ("CONTINUOUS", 3)]
    assert DecisionVarKind.BINARY != 1
    assert DecisionVarKind.__module__ == var_mod.__name__


def test_constructors_keep_the_objects_given():
    start, end = Number(0), Number(4)
    e = Element(name="i", start=start, end=end)
    assert (e.name, e.ndim, e.start, e.end) == ("i", 1, start, end)
    p = Placeholder("d", ndim=2)
    assert (p.name, p.ndim) == ("d", 2)
    v = Variable("v", 0)
    assert (v.name, v.ndim) == ("v", 0)
    shape = (Number(3), None)
    lower, upper = Number(-1), Number(9)
    x = DecisionVariable("x", shape, DecisionVarKind.INTEGER, lower, upper)
    assert x.shape is shape and x.ndim == 2 and x.kind is DecisionVarKind.INTEGER
    assert x.lower is lower and x.upper is upper
    subs = [e]
    s = Subscript(variable=p, subscripts=subs)
    assert s.variable is p and s.subscripts is subs
    a = ArrayLength(s, axis=1)
    assert a.array is s and a.axis == 1


@pytest.mark.parametrize("build, param", [
    (lambda: Variable(1, 0), "name"),
    (lambda: Variable("v", 1.0), "ndim"),
    (lambda: Placeholder("d", True), "ndim"),
    (lambda: Placeholder("d", np.int64(1)), "ndim"),
    (lambda: Element(b"i", Number(0), Number(1)), "name"),
    (lambda: DecisionVariable("x", [], DecisionVarKind.BINARY, None, None), "shape"),
    (lambda: DecisionVariable(1, [], DecisionVarKind.BINARY, None, None), "name"),
    (lambda: DecisionVariable.create_binaryvar("x", [3]), "shape"),
    (lambda: DecisionVariable.create_intvar(None, (), Number(0), Number(1)), "name"),
    (lambda: DecisionVariable.create_contvar("z", None, Number(0), Number(1)), "shape"),
    (lambda: Subscript(Placeholder("d", 1), (Number(0),)), "subscripts"),
    (lambda: ArrayLength(Placeholder("d", 1), 1.0), "axis"),
    (lambda: ArrayLength(Placeholder("d", 1), False), "axis"),
])
def test_constructors_refuse_wrong_types_naming_the_parameter(build, param):
    with pytest.raises(TypeError, match="'%s'" % param):
        build()


def test_str_subclass_names_are_refused():
    class Name(str):
        pass

    with pytest.raises(TypeError, match="'name'"):
        Placeholder(Name("d"), 1)


def test_class_operations_build_preset_variables():
    b = DecisionVariable.create_binaryvar("x", ())
    assert b.kind is DecisionVarKind.BINARY and b.ndim == 0
    assert type(b.lower) is Number and b.lower.value == 0.0
    assert type(b.upper) is Number and b.upper.value == 1.0
    lo, hi = Number(0), Number(10)
    i = DecisionVariable.create_intvar(name="y", shape=(Number(2),), lower=lo, upper=hi)
    assert (i.kind, i.lower, i.upper, i.ndim) == (DecisionVarKind.INTEGER, lo, hi, 1)
    c = DecisionVariable.create_contvar("z", (), lo, hi)
    assert c.kind is DecisionVarKind.CONTINUOUS


def test_class_operations_build_the_subclass():
    class MyVar(DecisionVariable):
        pass

    assert type(MyVar.create_binaryvar("x", ())) is MyVar


@pytest.mark.parametrize("node, text", [
    (Variable("v", 0), "v"),
    (el("i"), "i"),
    (Placeholder("d", 2), "d"),
    (binary("x"), "x"),
    (Subscript(Placeholder("d", 2), [el("i"), el("j")]), "d[i, j]"),
    (Subscript(Placeholder("d", 2), []), "d[]"),
    (Subscript(binary("x"), [Number(1), Subscript(Placeholder("p", 1), [el("i")])]), "x[1.0, p[i]]"),
])
def test_text_forms(node, text):
    assert str(node) == text


def test_array_length_has_the_default_text():
    a = ArrayLength(Placeholder("d", 1), 0)
    assert str(a).startswith("<%s.ArrayLength object at 0x" % var_mod.__name__)


# ---------------------------------------------------------------------------
# Element
# ---------------------------------------------------------------------------
def test_element_substitutes_to_its_current_value(vm, iv):
    assert el("n").substitute(vm, iv) == const(2)
    iv.indices["n"] = 7
    assert el("n").substitute(vm, iv) == const(7)
    assert vm.var_map == {}


def test_element_without_a_value_raises_a_bare_key_error(vm, iv):
    with pytest.raises(KeyError) as info:
        el("q").substitute(vm, iv)
    assert info.value.args == ("q",)


@pytest.mark.parametrize("start, end, values", [
    (0, 3, [0, 1, 2]),
    (3, 3, []),
    (5, 2, []),
    (1.9, 4.2, [1, 2, 3]),
    (-1.5, 1, [-1, 0]),
])
def test_get_index_values_of_number_bounds(vm, iv, start, end, values):
    r = el("q", start, end).get_index_values(vm, iv)
    assert type(r) is range and list(r) == values


def test_get_index_values_of_expression_bounds(vm, iv):
    e = Element("q", Subscript(Placeholder("lb", 1), [el("i")]), ArrayLength(Placeholder("d", 2), 1))
    assert e.get_index_values(var_map=vm, instance_values=iv) == range(1, 3)


def test_get_index_values_registers_decision_variables_in_bounds(vm, iv):
    e = Element("q", Number(0), binary("x"))
    assert e.get_index_values(vm, iv) == range(0, 0)
    assert vm.var_map == {"x": {(): 0}}


@pytest.mark.parametrize("bound, error, text", [
    (Number(float("nan")), ValueError, "cannot convert float NaN to integer"),
    (Number(float("inf")), OverflowError, "cannot convert float infinity to integer"),
    (Placeholder("lb", 1), TypeError, None),
])
def test_get_index_values_conversion_errors_are_unwrapped(vm, iv, bound, error, text):
    with pytest.raises(error) as info:
        Element("q", Number(0), bound).get_index_values(vm, iv)
    assert text is None or str(info.value) == text  # int()'s own message


def test_get_index_values_failure_carries_the_bound_chain(vm, iv):
    e = Element("q", Number(0), Subscript(Placeholder("lb", 1), [Number(7)]))
    with pytest.raises(SubstituteError) as info:
        e.get_index_values(vm, iv)
    assert str(info.value).startswith("lb[7.0] -> IndexError: ")


# ---------------------------------------------------------------------------
# Placeholder
# ---------------------------------------------------------------------------
def test_placeholder_substitutes_to_its_whole_value(vm, iv):
    scalar = Placeholder("s", 0).substitute(vm, iv)
    assert scalar.coeff == {} and scalar.order == 0
    assert isinstance(scalar.constant, np.integer) and scalar.constant == 5
    dense = Placeholder("d", 2).substitute(vm, iv)
    assert isinstance(dense.constant, np.ndarray) and dense.constant.tolist() == DENSE
    assert Placeholder("j", 2).substitute(vm, iv).constant is iv.jagged_data["j"]


def test_missing_placeholder_is_prefixed_with_its_name(vm, iv):
    with pytest.raises(SubstituteError) as info:
        Placeholder("q", 0).substitute(vm, iv)
    assert str(info.value) == "q -> KeyError: 'q'"


def test_placeholder_indexing_builds_subscripts():
    p, i, j = Placeholder("d", 2), el("i"), el("j")
    s = p[i]
    assert type(s) is Subscript and s.variable is p and s.subscripts == [i]
    pair = p[i, j]
    assert pair.subscripts == [(i, j)]
    assert p.__getitem__(i, j).subscripts == [i, j]
    assert p.__getitem__().subscripts == []
    assert p[i].subscripts is not s.subscripts


def test_subscript_indexing_extends_a_copy():
    p, i, j, k = Placeholder("d", 3), el("i"), el("j"), el("k")
    two = p.__getitem__(i, j)
    three = two[k]
    assert three.variable is p and three.subscripts == [i, j, k]
    assert two.subscripts == [i, j] and three.subscripts is not two.subscripts
    assert two[(j, k)].subscripts == [i, j, (j, k)]
    assert two.__getitem__(k, i).subscripts == [i, j, k, i]


def test_decision_variables_and_elements_are_not_indexable():
    with pytest.raises(TypeError):
        binary("x")[0]
    with pytest.raises(TypeError):
        el("i")[0]


# ---------------------------------------------------------------------------
# Subscript of a placeholder
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name, subscripts, expected", [
    ("d", [el("i"), el("k")], 4),
    ("d", [el("k"), el("n")], 3),
    ("d", [Number(1.7), Number(-0.5)], 4),
    ("d", [Number(-1), Number(-1)], 6),
    ("d", [el("i")], [4, 5, 6]),
    ("d", [], DENSE),
    ("j", [el("k"), el("i")], 2),
    ("j", [el("i")], [3]),
    ("j", [], JAGGED),
    ("d", [Subscript(Placeholder("idx", 1), [el("n")]), el("n")], 6),
    ("j", [ArrayLength(Placeholder("j", 1), 0), Number(0)], None),  # 2 is out of range
])
def test_subscript_of_placeholder(vm, iv, name, subscripts, expected):
    node = Subscript(Placeholder(name, 2), subscripts)
    if expected is None:
        with pytest.raises(SubstituteError, match=r"^j\[.*\] -> IndexError: "):
            node.substitute(vm, iv)
        return
    res = node.substitute(vm, iv)
    assert res.coeff == {} and res.order == 0
    c = res.constant
    assert (c.tolist() if isinstance(c, np.ndarray) else c) == expected
    assert vm.var_map == {}


def test_subscript_of_placeholder_reads_through_get_value(vm):
    calls = []

    class Recording(InstanceValues):
        def get_value(self, uuid, subscripts):
            calls.append((uuid, subscripts))
            return 42

    rec = Recording({"d": DENSE}, {}, [], indices={"i": 1})
    assert Subscript(Placeholder("d", 2), [el("i"), Number(2.9)]).substitute(vm, rec) == const(42)
    assert Placeholder("d", 2).substitute(vm, rec) == const(42)
    assert calls == [("d", (1, 2)), ("d", ())]
    assert all(type(v) is int for v in calls[0][1])


def test_jagged_value_is_the_callers_object(vm, iv):
    assert Subscript(Placeholder("j", 2), [el("k")]).substitute(vm, iv).constant is JAGGED[0]


def test_subscript_decision_variable_inside_a_subscript_is_registered(vm, iv):
    res = Subscript(Placeholder("d", 2), [binary("x"), el("i")]).substitute(vm, iv)
    assert res.constant == 2  # x has the constant 0
    assert vm.var_map == {"x": {(): 0}}


@pytest.mark.parametrize("subscript, error, text", [
    (Placeholder("lb", 1), TypeError, None),  # an array of three elements
    (Number(float("nan")), ValueError, "cannot convert float NaN to integer"),
    (Number(float("-inf")), OverflowError, "cannot convert float infinity to integer"),
    ((el("i"), el("k")), AttributeError, None),  # a tuple has no substitute
])
def test_subscript_conversion_errors_are_unwrapped(vm, iv, subscript, error, text):
    with pytest.raises(error) as info:
        Subscript(Placeholder("d", 2), [subscript]).substitute(vm, iv)
    assert text is None or str(info.value) == text  # int()'s own message


def test_integer_conversion_of_numpy_and_bool_constants(vm):
    class Const(SubstitutableExpr):
        def __init__(self, value):
            super().__init__()
            self.value = value

        def _substitute(self, var_map, instance_values):
            return SubstitutedExpression({}, self.value, 0)

    iv = make_iv()
    node = Subscript(binary("x", (Number(3),) * 4),
                     [Const(np.int64(1)), Const(True), Const(np.array(2.5)), Const(-1.9)])
    node.substitute(vm, iv)
    (key,) = vm.var_map["x"]
    assert key == (1, 1, 2, -1) and all(type(v) is int for v in key)


# ---------------------------------------------------------------------------
# Subscript of a decision variable
# ---------------------------------------------------------------------------
def test_binary_entry_is_registered_once(vm, iv):
    x = binary("x", (Number(3), Number(3)))
    node = Subscript(x, [el("k"), el("i")])
    first = node.substitute(vm, iv)
    assert first == var_poly(0)
    assert type(first.constant) is int and type(first.order) is int
    assert node.substitute(vm, iv) == var_poly(0)
    assert Subscript(x, [el("i"), el("k")]).substitute(vm, iv) == var_poly(1)
    assert vm.var_map == {"x": {(0, 1): 0, (1, 0): 1}} and vm.integer_bound == {}


def test_fixed_entries_are_substituted_not_registered(vm):
    x = binary("x", (Number(3),))
    iv = make_iv(fixed={"x": {(0,): 1, (2,): 0.5}})
    assert Subscript(x, [Number(0)]).substitute(vm, iv) == const(1)
    assert Subscript(x, [Number(2)]).substitute(vm, iv) == const(0.5)
    assert vm.var_map == {}
    assert Subscript(x, [Number(1)]).substitute(vm, iv) == var_poly(0)
    assert vm.var_map == {"x": {(1,): 0}}


def test_fixed_continuous_entry_is_substituted(vm):
    z = DecisionVariable.create_contvar("z", (Number(2),), Number(0), Number(1))
    iv = make_iv(fixed={"z": {(1,): 2.5}})
    assert Subscript(z, [Number(1)]).substitute(vm, iv) == const(2.5)


def test_integer_entry_bounds_are_arrays_indexed_by_the_tuple(vm, iv):
    y = DecisionVariable.create_intvar("y", (Number(3),), Placeholder("lb", 1), Placeholder("s", 0))
    assert Subscript(y, [Number(2)]).substitute(vm, iv) == var_poly(0)
    bound = vm.integer_bound["y"][(2,)]
    assert isinstance(bound.lower, np.integer) and bound.lower == 2
    assert isinstance(bound.upper, np.ndarray) and bound.upper.ndim == 0 and bound.upper == 5
    assert vm.var_map == {"y": {(2,): 0}}


def test_integer_entry_bounds_of_numbers_become_zero_dimensional_arrays(vm, iv):
    y = DecisionVariable.create_intvar("y", (Number(3),), Number(-2), Number(7))
    Subscript(y, [el("i")]).substitute(vm, iv)
    bound = vm.integer_bound["y"][(1,)]
    assert bound.lower.shape == () and bound.lower == -2.0
    assert bound.upper.shape == () and bound.upper == 7.0


class CountingNumber(Number):
    calls = 0

    def _substitute(self, var_map, instance_values):
        type(self).calls += 1
        return super()._substitute(var_map, instance_values)


def test_registered_integer_entry_reuses_its_index_without_bounds(vm, iv):
    CountingNumber.calls = 0
    y = DecisionVariable.create_intvar("y", (Number(3),), CountingNumber(0), CountingNumber(4))
    node = Subscript(y, [el("i")])
    assert node.substitute(vm, iv) == var_poly(0)
    assert CountingNumber.calls == 2
    binary("x").substitute(vm, iv)
    assert node.substitute(vm, iv) == var_poly(0)
    assert CountingNumber.calls == 2
    assert vm.var_num == 2


def test_integer_index_is_read_from_var_map_when_bounded(vm, iv):
    vm.var_map["y"] = {(1,): 41}
    vm.integer_bound["y"] = {(1,): IntegerBound(0, 1)}
    y = DecisionVariable.create_intvar("y", (Number(3),), Placeholder("missing", 0), Number(1))
    assert Subscript(y, [el("i")]).substitute(vm, iv) == var_poly(41)


def test_bound_with_too_few_dimensions_fails_with_numpy_index_error(vm, iv):
    y = DecisionVariable.create_intvar("y", (Number(2), Number(3)), Placeholder("lb", 1), Number(9))
    with pytest.raises(IndexError):
        Subscript(y, [el("i"), el("k")]).substitute(vm, iv)
    assert vm.var_map == {}


@pytest.mark.parametrize("kind", [DecisionVarKind.CONTINUOUS, None, 2, "BINARY"])
def test_subscripted_unknown_kinds(vm, iv, kind):
    z = DecisionVariable("z", (Number(2),), kind, Number(0), Number(1))
    with pytest.raises(SubstituteError) as info:
        Subscript(z, [Number(0)]).substitute(vm, iv)
    assert str(info.value) == "z[0.0] -> Unknown decision variable kind."


@pytest.mark.parametrize("target", [el("i"), Subscript(Placeholder("d", 2), [Number(0)]),
                                    Variable("v", 1), Number(3)])
def test_subscript_of_other_nodes_fails_after_its_subscripts(vm, iv, target):
    node = Subscript(target, [binary("x")])
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    assert str(info.value) == str(node) + " -> Unknown variable type."
    assert vm.var_map == {"x": {(): 0}}


# ---------------------------------------------------------------------------
# Unsubscripted decision variables
# ---------------------------------------------------------------------------
def test_binary_variable_registers_the_empty_tuple(vm, iv):
    x = binary("x")
    assert x.substitute(vm, iv) == var_poly(0)
    assert x.substitute(vm, iv) == var_poly(0)
    assert vm.var_map == {"x": {(): 0}} and vm.var_num == 1


def test_integer_variable_passes_its_bound_constants(vm, iv):
    y = DecisionVariable.create_intvar("y", (), Number(0), Placeholder("s", 0))
    assert y.substitute(vm, iv) == var_poly(0)
    bound = vm.integer_bound["y"][()]
    assert type(bound.lower) is float and bound.lower == 0.0
    assert isinstance(bound.upper, np.integer) and bound.upper == 5


def test_integer_variable_registers_every_time_and_its_bound_variables(vm, iv):
    calls = []

    class Recording(VariableMap):
        def add_int_variable(self, **kwargs):
            calls.append(sorted(kwargs))
            return super().add_int_variable(**kwargs)

    rec = Recording({}, 0, {})
    y = DecisionVariable.create_intvar("y", (), Number(0), binary("u"))
    y.substitute(rec, iv)
    y.substitute(rec, iv)
    assert calls == [["label", "lower", "subscripts", "upper"]] * 2
    assert rec.var_map == {"u": {(): 0}, "y": {(): 1}}


@pytest.mark.parametrize("fixed, expected", [
    ({"x": {(): 3}}, 3),
    ({"x": {(): 0.25, (1,): 1}}, 0.25),
])
def test_fixed_unsubscripted_variable(vm, fixed, expected):
    iv = make_iv(fixed=fixed)
    for x in (binary("x"), DecisionVariable.create_contvar("x", (), Number(0), Number(1))):
        assert x.substitute(vm, iv) == const(expected)
    assert vm.var_map == {}


def test_variable_fixed_only_for_other_tuples_raises_key_error(vm):
    iv = make_iv(fixed={"x": {(0,): 1}})
    with pytest.raises(KeyError):
        binary("x").substitute(vm, iv)


@pytest.mark.parametrize("kind, text", [
    (DecisionVarKind.CONTINUOUS, "Continuous variables are not supported yet."),
    (None, "Unknown decision variable kind."),
    (1, "Unknown decision variable kind."),
])
def test_unsubscripted_kind_errors(vm, iv, kind, text):
    x = DecisionVariable("x", (), kind, Number(0), Number(1))
    with pytest.raises(SubstituteError) as info:
        x.substitute(vm, iv)
    assert str(info.value) == "x -> " + text
    assert vm.var_map == {}


def test_failing_bound_registers_nothing_for_the_variable(vm, iv):
    y = DecisionVariable.create_intvar("y", (), binary("u"), Placeholder("missing", 0))
    with pytest.raises(SubstituteError) as info:
        y.substitute(vm, iv)
    assert str(info.value) == "y -> missing -> KeyError: 'missing'"
    assert vm.var_map == {"u": {(): 0}}


def test_bare_variable_is_not_substitutable(vm, iv):
    with pytest.raises(NotImplementedError, match="^substitute is not implemented for Variable$"):
        Variable("v", 0).substitute(vm, iv)


# ---------------------------------------------------------------------------
# ArrayLength
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("array, axis, expected", [
    (Placeholder("d", 2), 0, 2),
    (Placeholder("d", 2), 1, 3),
    (Placeholder("d", 2), -1, 3),
    (Placeholder("j", 2), 0, 2),
    (Subscript(Placeholder("d", 2), [el("i")]), 0, 3),
    (Subscript(Placeholder("j", 2), [el("i")]), 0, 1),
    (Subscript(Placeholder("j", 2), [el("k")]), 0, 2),
])
def test_array_length(vm, iv, array, axis, expected):
    res = ArrayLength(array, axis).substitute(vm, iv)
    assert res == const(expected) and type(res.constant) is int


@pytest.mark.parametrize("array, axis, text", [
    (Placeholder("j", 2), 1, "JaggedArray can not get length of axis 1"),
    (Placeholder("d", 2), 2, "IndexError: tuple index out of range"),
    (binary("x"), 0, "Unknown variable type."),
    (Number(2), 0, "Unknown variable type."),
])
def test_array_length_errors(vm, iv, array, axis, text):
    node = ArrayLength(array, axis)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    assert str(info.value) == str(node) + " -> " + text


def test_array_length_of_a_subscript_calls_get_length_after_its_subscripts(vm):
    calls = []

    class Recording(InstanceValues):
        def get_length(self, name, subscripts, axis):
            calls.append((name, subscripts, axis))
            return 9

    rec = Recording({"x": DENSE}, {}, [], indices={"i": 2})
    node = ArrayLength(Subscript(binary("x", (Number(3),)), [el("i"), binary("u")]), 0)
    assert node.substitute(vm, rec) == const(9)
    assert calls == [("x", (2, 0), 0)]
    assert vm.var_map == {"u": {(): 0}}


def test_array_length_of_a_subscripted_decision_variable_fails_in_get_length(vm, iv):
    node = ArrayLength(Subscript(binary("x", (Number(3),)), [el("i")]), 0)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    assert str(info.value) == str(node) + " -> KeyError: 'x'"


def test_array_length_prefixes_a_subscript_chain(vm, iv):
    node = ArrayLength(Subscript(Placeholder("d", 2), [Subscript(Placeholder("lb", 1), [Number(9)])]), 0)
    with pytest.raises(SubstituteError) as info:
        node.substitute(vm, iv)
    assert str(info.value) == (str(node) + " -> lb[9.0] -> IndexError: "
                               "index 9 is out of bounds for axis 0 with size 3")


# ---------------------------------------------------------------------------
# The chain of prefixes through native nodes
# ---------------------------------------------------------------------------
def test_chain_two_levels_deep_through_subscripts(vm, iv):
    inner = Subscript(Placeholder("lb", 1), [Number(5)])
    outer = Subscript(binary("x", (Number(3),)), [inner])
    with pytest.raises(SubstituteError) as info:
        outer.substitute(vm, iv)
    message = "index 5 is out of bounds for axis 0 with size 3"
    assert str(info.value) == "x[lb[5.0]] -> lb[5.0] -> IndexError: " + message
    first = info.value.__context__
    assert type(first) is SubstituteError and str(first) == "lb[5.0] -> IndexError: " + message
    assert info.value.__cause__ is None and first.__cause__ is None
    assert type(first.__context__) is SubstituteError
    assert isinstance(first.__context__.__cause__, IndexError)


def test_key_error_of_an_element_crosses_subscripts_unwrapped(vm, iv):
    node = Subscript(binary("x", (Number(3),)), [Subscript(Placeholder("lb", 1), [el("q")])])
    with pytest.raises(KeyError):
        node.substitute(vm, iv)


def test_substitute_error_from_an_element_lookup_is_chained(vm):
    class Raising(dict):
        def __getitem__(self, key):
            raise SubstituteError("no " + key)

    iv = make_iv()
    iv.indices = Raising()
    with pytest.raises(SubstituteError) as info:
        Subscript(binary("x", (Number(3),)), [el("i")]).substitute(vm, iv)
    assert str(info.value) == "x[i] -> i -> no i"
    with pytest.raises(SubstituteError) as info:
        el("i").substitute(vm, iv)
    assert str(info.value) == "i -> no i"


def test_deep_subscripts_give_recursion_error_not_a_crash(vm, iv):
    node = Number(0)
    for _ in range(100_000):
        node = Subscript(Placeholder("lb", 1), [node])
    with pytest.raises(RecursionError):
        node.substitute(vm, iv)
    del node


# ---------------------------------------------------------------------------
# extract and extract_type
# ---------------------------------------------------------------------------
def always(node):
    return True


def never(node):
    return False


def test_extract_orders(vm):
    start, end = Number(0), Placeholder("n", 0)
    i = Element("i", start, end)
    assert i.extract(always) == [i, start, end]
    assert i.extract(never) == []
    assert i.extract(always) is not i.extract(always)

    x = binary("x", (Number(3),))
    assert x.extract(always) == [x, x.lower, x.upper]

    d = Placeholder("d", 1)
    s = d[i]
    assert s.extract(always) == [s, d, i, start, end]
    a = ArrayLength(s, 0)
    assert a.extract(always) == [a, s, d, i, start, end]
    v = Variable("v", 0)
    assert v.extract(always) == [v] and d.extract(never) == []


def test_extract_does_not_visit_the_shape():
    axis = Number(3)
    x = binary("x", (axis,))
    assert axis not in x.extract(always)


def test_extract_type_lists_a_repeated_variable_twice_in_pre_order():
    x = binary("x", (Number(3),))
    y = DecisionVariable.create_intvar("y", (), Number(0), Subscript(x, [Number(0)]))
    tree = Subscript(x, [Subscript(Placeholder("idx", 1), [ArrayLength(Subscript(y, []), 0)])])
    assert tree.extract_type(DecisionVariable) == [x, y, x]
    seen = []

    def check(node):
        seen.append(node)
        return node is y

    assert tree.extract_type(DecisionVariable, check) == [y]
    assert seen == [x, y, x]
    assert tree.extract_type(Placeholder) == [tree.subscripts[0].variable]


def test_extract_check_is_called_once_per_node_before_children():
    order = []

    def check(node):
        order.append(str(node))
        return False

    Subscript(Placeholder("d", 2), [el("i"), Number(1)]).extract(check)
    assert order == ["d[i, 1.0]", "d", "i", "0.0", "3.0", "1.0"]


# ---------------------------------------------------------------------------
# Python subclasses and stand-ins
# ---------------------------------------------------------------------------
class ShiftedElement(Element):
    def _substitute(self, var_map, instance_values):
        res = super()._substitute(var_map, instance_values)
        return SubstitutedExpression(res.coeff, res.constant + 1, res.order)


class RenamedPlaceholder(Placeholder):
    @property
    def name(self):
        return "d"


class MyBinary(DecisionVariable):
    pass


class MySubscript(Subscript):
    def __str__(self):
        return "mine"


def test_subclass_hooks_are_called_as_children(vm, iv):
    k = ShiftedElement("k", Number(0), Number(3))
    assert k.substitute(vm, iv) == const(1)
    assert Subscript(Placeholder("d", 2), [k, k]).substitute(vm, iv).constant == 5
    assert str(k) == "k" and k.ndim == 1


def test_subclass_fields_are_read_as_attributes(vm, iv):
    p = RenamedPlaceholder.__new__(RenamedPlaceholder)
    assert p.substitute(vm, iv).constant.tolist() == DENSE
    assert p[el("k")].substitute(vm, iv).constant.tolist() == [1, 2, 3]
    assert ArrayLength(p, 1).substitute(vm, iv) == const(3)
    assert str(p) == "d"


def test_subclassed_decision_variable_and_subscript(vm, iv):
    x = MyBinary.create_binaryvar("x", (Number(3),))
    node = MySubscript(x, [el("i")])
    assert node.substitute(vm, iv) == var_poly(0)
    assert vm.var_map == {"x": {(1,): 0}}
    assert type(node[el("k")]) is Subscript  # indexing builds the module's class
    bad = MySubscript(el("i"), [])
    with pytest.raises(SubstituteError, match="^mine -> Unknown variable type.$"):
        bad.substitute(vm, iv)


def test_stand_in_registry_gets_keywords(iv):
    calls = []

    class Registry:
        def add_variable(self, **kwargs):
            calls.append(("add_variable", kwargs))
            return 7

    res = Subscript(binary("x", (Number(3),)), [el("k")]).substitute(Registry(), iv)
    assert res == var_poly(7)
    assert calls == [("add_variable", {"label": "x", "subscripts": (0,)})]


def test_stand_in_instance_values_are_read_by_attribute(vm):
    class FakeValues:
        indices = {"i": 2}
        fixed_variables = {"x": {(2,): 4}}

        def get_value(self, uuid, subscripts):
            return (uuid, subscripts)

        def get_length(self, name, subscripts, axis):
            return 11

    fake = FakeValues()
    assert Subscript(Placeholder("d", 2), [el("i")]).substitute(vm, fake).constant == ("d", (2,))
    assert Subscript(binary("x", (Number(3),)), [el("i")]).substitute(vm, fake) == const(4)
    assert ArrayLength(Placeholder("d", 2), 0).substitute(vm, fake) == const(11)
    assert vm.var_map == {}


def test_deleted_fields_raise_attribute_errors(vm, iv):
    s = Subscript(Placeholder("d", 2), [el("i")])
    del s.subscripts
    with pytest.raises(AttributeError):
        s.substitute(vm, iv)
    e = el("i")
    del e.name
    with pytest.raises(AttributeError):
        e.substitute(vm, iv)


def test_fields_are_writable_and_read_at_substitution(vm, iv):
    e = el("i")
    e.name = "k"
    assert e.substitute(vm, iv) == const(0)
    s = Subscript(Placeholder("d", 2), [e])
    s.variable = Placeholder("lb", 1)
    assert s.substitute(vm, iv).constant == 0
    assert str(s) == "lb[k]"


def test_leaves_accept_attributes_and_weak_references():
    for node in (Variable("v", 0), el("i"), binary("x"), Placeholder("d", 1),
                 Subscript(Placeholder("d", 1), []), ArrayLength(Placeholder("d", 1), 0)):
        node.tag = 1
        assert node.__dict__ == {"tag": 1}
        assert weakref.ref(node)() is node


def test_nodes_hash_by_identity():
    a, b = Placeholder("d", 1), Placeholder("d", 1)
    assert a != b and len({a, b}) == 2
