"""A sum whose operand is a product of leaves adds each term straight into its
accumulator. It must give exactly what adding the product's polynomial gives:
the same keys in the same order, the same coefficient, constant and order
objects (values and types), the same registrations and the same errors.
Integer subscripts such as (t + 1) % n, computed with machine integers where
they fit, must equal what the interpreter's int operations give."""

import gc
import warnings

import numpy as np
import pytest

from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr.conditions import (
    OtherConstraintCondition, OtherConstraintKind)
from kalvex_transpiler.core.substitute.substitutable_expr.dyadic_operator import (
    DyadicOpeKind, DyadicOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.expression import Number, TrueCondition
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.substitute.substitutable_expr.variable import (
    DecisionVariable, Element, Placeholder, Subscript)
from kalvex_transpiler.core.substitute.substitutable_expr.variadic_operator import (
    MultipleOpeKind, MultipleOperator)
from kalvex_transpiler.core.variable_map import VariableMap

# Extreme numpy values (overflow, inf times 0) warn alike on every path.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

SUM = FoldOpeKind.SUM


class SlowProduct(MultipleOperator):
    """A subclass: the sum adds the polynomial this product returns."""


class SlowSubscript(Subscript):
    """A subclass: the product itself takes the general path."""


# A leaf's float: the sum's coefficients are new objects, never this one.
FLOAT_C = float("-2.5")


def operands(S):
    """Products of leaves over i in 0..3 and j in 0..2; `S` builds subscripts."""
    x = DecisionVariable.create_binaryvar("x", (Number(4),))
    y = DecisionVariable.create_intvar("y", (Number(4),), lower=Number(-1), upper=Number(3))
    c = Placeholder("c", 1)
    i = Element("i", Number(0), Number(4))
    j = Element("j", Number(0), Number(3))
    return {
        "coeff_var_var": [S(c, [i]), S(x, [i]), S(x, [j])],
        "repeated_keys": [S(x, [j]), S(c, [j]), S(x, [Number(0)])],
        "square": [S(x, [i]), S(x, [i]), S(c, [j])],
        "fixed_entries": [S(c, [i]), S(x, [i])],
        "integer_vars": [S(y, [i]), S(c, [j]), S(y, [j])],
        "number_leaf": [Number(-0.5), S(c, [j]), S(x, [i])],
        "constants_only": [S(c, [i]), S(c, [j])],
        "single_leaf": [S(x, [j])],
        "bad_index": [S(x, [i]), S(c, [MultipleOperator([i, Number(2)], MultipleOpeKind.ADD)])],
        # one monomial: at most one leading constant, then indices
        "vars_only": [S(x, [j]), S(x, [i]), S(x, [Number(0)])],
        "int_number_vars": [Number(3), S(x, [j]), S(x, [i])],
        "big_int_number_var": [Number(-(2 ** 70)), S(x, [j])],
        "float_number_vars": [Number(FLOAT_C), S(x, [i]), S(x, [j])],
        "float_number_var": [Number(FLOAT_C), S(x, [j])],
        "zero_number_vars": [Number(-0.0), S(x, [i]), S(x, [j])],
        "nan_number_vars": [Number(float("nan")), S(x, [i]), S(x, [j])],
        "bool_number_vars": [Number(True), S(x, [i]), S(x, [j])],
        "numpy_number_vars": [Number(np.float64(-1.5)), S(x, [i]), S(x, [j])],
        "numpy_int_number_vars": [Number(np.int64(-4)), S(x, [j]), S(x, [i])],
        # one monomial after several constants of one type, multiplied first
        "coeff_coeff_vars": [S(c, [i]), S(c, [j]), S(x, [j]), S(x, [i])],
        "three_constants_var": [S(c, [j]), S(c, [i]), S(c, [j]), S(x, [i])],
        "numpy_number_coeff_var": [Number(np.float64(1e-300)), S(c, [i]), S(x, [j])],
        "int_number_coeff_var": [Number(np.int64(2 ** 61)), S(c, [j]), S(x, [i])],
    }


VALUES = [
    np.array([0.0, 1.5, -2.0, -0.0]),
    np.array([3, 0, -1, 7]),
    np.array([np.nan, np.inf, 0.0, -1.0]),
    np.array([1.5, 2.5, 0.5, -0.0], dtype=np.float32),
    [2, -3, 0, 5],
    [0.5, -0.0, 2.0, 1e308],
    [2 ** 70, 1, -(2 ** 65), 0],
    [1, 2.5, np.float64(-0.0), np.int64(4)],
    # products of two or three of them overflow, underflow or leave subnormals
    np.array([1e200, 1e-200, 1e-160, -3.0]),
    np.array([2 ** 62, 4, -(2 ** 31), -3]),
    [1e308, 1e-308, 5e-324, -2.0],
]


def not_equal(j, k):
    return OtherConstraintCondition(j, Number(k), OtherConstraintKind.NOTEQUAL)


def build(name, product_cls, S, nested, condition):
    i = Element("i", Number(0), Number(4))
    j = Element("j", Number(0), Number(3))
    inner = FoldOperator(j, not_equal(j, 1) if condition else TrueCondition(),
                         product_cls(operands(S)[name], MultipleOpeKind.MUL), SUM)
    return FoldOperator(i, TrueCondition(), inner, SUM) if nested else inner


def run(node, values, fixed):
    iv = InstanceValues({"c": values}, fixed, ["c"], indices={"i": 2})
    vm = VariableMap({}, 0, {})
    try:
        res = node.substitute(vm, iv)
    except Exception as exc:  # the error is the result to compare
        ctx = exc.__context__
        return ("error", type(exc), str(exc), type(ctx), str(ctx),
                type(ctx.__context__) if ctx is not None else None)
    coeff = [(k, gc.is_tracked(k), repr(v), type(v), v is FLOAT_C) for k, v in res.coeff.items()]
    return ("ok", coeff, repr(res.constant), type(res.constant), repr(res.order),
            type(res.order), vm.var_map, vm.var_num, repr(vm.integer_bound))


@pytest.mark.parametrize("name", sorted(operands(Subscript)))
@pytest.mark.parametrize("values", VALUES, ids=range(len(VALUES)))
@pytest.mark.parametrize("nested", [False, True], ids=["flat", "nested"])
@pytest.mark.parametrize("condition", [False, True], ids=["all", "filtered"])
def test_native_terms_match_adding_the_polynomial(name, values, nested, condition):
    fixed = {"x": {(1,): 0.5, (2,): -0.0}, "y": {(3,): 2}}
    fast = run(build(name, MultipleOperator, Subscript, nested, condition), values, fixed)
    added = run(build(name, SlowProduct, Subscript, nested, condition), values, fixed)
    general = run(build(name, SlowProduct, SlowSubscript, nested, condition), values, fixed)
    assert fast == added == general
    if name == "bad_index":
        assert fast[0] == "error"


@pytest.mark.parametrize("name", ["coeff_coeff_vars", "three_constants_var",
                                  "numpy_number_coeff_var", "int_number_coeff_var"])
@pytest.mark.parametrize("values", VALUES[-3:], ids=range(3))
@pytest.mark.parametrize("errstate", ["warn", "raise"])
def test_leading_constants_warn_and_raise_as_the_general_path(name, values, errstate):
    fixed = {"x": {(1,): 0.5}}

    def observed(product_cls, S):
        with warnings.catch_warnings(record=True) as caught, np.errstate(all=errstate):
            warnings.simplefilter("always")
            result = run(build(name, product_cls, S, True, False), values, fixed)
        return result, [(w.category, str(w.message)) for w in caught]

    assert observed(MultipleOperator, Subscript) == observed(SlowProduct, SlowSubscript)


def test_terms_merge_into_a_nonempty_accumulator_in_order():
    # Terms of one sum hitting the same keys again, with float coefficients
    # whose sum depends on the order of the additions.
    x = DecisionVariable.create_binaryvar("x", (Number(2),))
    c = Placeholder("c", 1)
    i = Element("i", Number(0), Number(6))

    def node(P):
        return FoldOperator(i, TrueCondition(), P([Subscript(c, [i]), Subscript(x, [Number(0)]),
                                                   Subscript(x, [Number(1)])],
                                                  MultipleOpeKind.MUL), SUM)

    values = np.array([0.1, 0.2, 0.3, 1e16, -1e16, 0.7])
    fast, added = run(node(MultipleOperator), values, {}), run(node(SlowProduct), values, {})
    assert fast == added
    assert fast[1] == [((0, 1), False, repr(sum(values[1:], values[0])), np.float64, False)]


def test_a_replaced_operand_list_or_kind_takes_the_general_path():
    x = DecisionVariable.create_binaryvar("x", (Number(3),))
    i = Element("i", Number(0), Number(3))
    prod = MultipleOperator([Subscript(x, [i]), Number(2)], MultipleOpeKind.MUL)
    node = FoldOperator(i, TrueCondition(), prod, SUM)
    iv = InstanceValues({}, {}, [], indices={})
    first = node.substitute(VariableMap({}, 0, {}), iv)
    assert first.coeff == {(0,): 2, (1,): 2, (2,): 2}
    prod.kind = MultipleOpeKind.ADD
    second = node.substitute(VariableMap({}, 0, {}), iv)
    assert second.coeff == {(0,): 1, (1,): 1, (2,): 1} and second.constant == 6
    prod.operands = (Subscript(x, [i]), Number(3))  # not a list
    prod.kind = MultipleOpeKind.MUL
    third = node.substitute(VariableMap({}, 0, {}), iv)
    assert third.coeff == {(0,): 3, (1,): 3, (2,): 3}


# --- subscripts computed natively ------------------------------------------------

class SlowElement(Element):
    """A subclass: the subscript holding it takes the general path."""


def mod_subscript(kind, E):
    """(t + k) % m or (t * k) % m, every value read from an element."""
    t, k, m = (E(name, Number(0), Number(4)) for name in "tkm")
    ope = MultipleOpeKind.ADD if kind == "add_mod" else MultipleOpeKind.MUL
    return DyadicOperator(MultipleOperator([t, k], ope), m, DyadicOpeKind.MOD)


BIG = 2 ** 63


@pytest.mark.parametrize("kind", ["add_mod", "mul_mod"])
@pytest.mark.parametrize("t_value", [0, 7, -7, BIG - 1, -BIG, BIG, 2 ** 40, 2 ** 53 + 1, -2.5,
                                     float("inf"), float("nan"), -0.0])
@pytest.mark.parametrize("k, m", [(1, 4), (-1, -4), (2 ** 62, 3), (2 ** 40, -1), (3, 1), (5, 0),
                                  (-1, 2 ** 64), (0.5, 4), (-1.5, -2), (1e308, 0.75), (0, -0.0),
                                  (2, 0.0), (1, 2 ** 53 + 1), (1.0, 4), (np.int64(3), 5)])
def test_subscript_arithmetic_matches_the_general_path(kind, t_value, k, m):
    def entry(E):
        # a wide variable: a negative entry would be counted from its end
        x = DecisionVariable.create_binaryvar("x", (Number(10 ** 6),))
        iv = InstanceValues({}, {}, [], indices={"t": t_value, "k": k, "m": m})
        vm = VariableMap({}, 0, {})
        try:
            res = Subscript(x, [mod_subscript(kind, E)]).substitute(vm, iv)
        except Exception as exc:
            return ("error", type(exc), str(exc), type(exc.__context__), str(exc.__context__))
        return ("ok", [(key, [type(e) for e in key]) for key in vm.var_map["x"]], res.coeff)

    assert entry(Element) == entry(SlowElement)


class SubRegistry(VariableMap):
    """A subclass: its entries are never read from the registry's cache."""


def _mutate_entries(vm, iv):
    for key in vm.var_map["x"]:
        vm.var_map["x"][key] += 10


def _fix_entries(vm, iv):
    iv.fixed_variables["x"] = {key: -0.5 for key in vm.var_map["x"]}


@pytest.mark.parametrize("t_value", [0, 3, True, 2.0, np.int64(2), 2 ** 62, -1, None])
@pytest.mark.parametrize("fixed", [{}, {"x": {(1, 2): 0.5}}, {"y": {}}], ids=["none", "x", "y"])
@pytest.mark.parametrize("registry", [VariableMap, SubRegistry])
@pytest.mark.parametrize("dims", [2, 5])
@pytest.mark.parametrize("change", [None, _mutate_entries, _fix_entries])
def test_leaves_read_through_the_registry_cache_match_the_general_path(t_value, fixed, registry,
                                                                       dims, change):
    # Binary leaves of a product read twice: the second time from the cache,
    # which answers only from plain subscripts, no fixed values, an exact
    # registry and entries as it last saw them.
    def run(S):
        x = DecisionVariable.create_binaryvar("x", tuple(Number(4) for _ in range(dims)))
        y = DecisionVariable.create_intvar("y", (Number(4),), lower=Number(0), upper=Number(2))
        c = Placeholder("c", 1)
        t = Element("t", Number(0), Number(4))
        nxt = DyadicOperator(MultipleOperator([t, Number(1.0)], MultipleOpeKind.ADD), Number(4),
                             DyadicOpeKind.MOD)
        node = MultipleOperator([S(c, [Number(1)]), S(x, [Number(1), nxt] + [t] * (dims - 2)),
                                 S(x, [t] + [Number(2)] * (dims - 1)), S(y, [t])],
                                MultipleOpeKind.MUL)
        iv = InstanceValues({"c": np.array([1.5, -2.0, 3.0, 4.0])},
                            {k: dict(v) for k, v in fixed.items()}, ["c"],
                            indices={} if t_value is None else {"t": t_value})
        vm = registry({}, 0, {})
        seen = []
        for step in range(2):
            try:
                res = node.substitute(vm, iv)
                seen.append(("ok", list(res.coeff.items()), repr(res.constant), res.order))
            except Exception as exc:  # the error is the result to compare
                seen.append(("error", type(exc), str(exc), type(exc.__context__)))
            if step == 0 and change and "x" in vm.var_map:
                change(vm, iv)
        return seen, vm.var_map, vm.var_num, repr(vm.integer_bound)

    fast, general = run(Subscript), run(SlowSubscript)
    assert fast == general


KEY_ORDERS = {
    "box": [(a, b) for a in range(6) for b in range(5)],
    "growing": [(0, 0), (5, 3), (100, 2), (3, 200), (1, 1), (64, 64), (0, 7)],
    "sparse": [(0, 0), (4000, 1), (1, 4000), (2, 2)],
    "negative": [(1, 1), (-1, 4), (2, 2), (4, -3)],
    "large": [(0, 1), (2 ** 21, 0), (3, 3), (2 ** 40, 2 ** 40)],
}


@pytest.mark.parametrize("order", sorted(KEY_ORDERS))
def test_registry_cache_answers_every_registered_entry(order):
    # Entries registered in a scattered order (the cache widens, or gives up,
    # its dense grid as they arrive), then every one read back twice.
    keys = KEY_ORDERS[order]

    def run(registry, S):
        x = DecisionVariable.create_binaryvar("x", (Number(2 ** 41), Number(2 ** 41)))
        vm = registry({}, 0, {})
        iv = InstanceValues({}, {}, [], indices={})
        seen = []
        for key in keys + keys[::-1] + keys:
            node = MultipleOperator([Number(2.0), S(x, [Number(key[0]), Number(key[1])])],
                                    MultipleOpeKind.MUL)
            seen.append(list(node.substitute(vm, iv).coeff.items()))
        return seen, vm.var_map, vm.var_num

    assert run(VariableMap, Subscript) == run(SubRegistry, SlowSubscript)


def _minus(a, b):
    return MultipleOperator([a, MultipleOperator([Number(-1), b], MultipleOpeKind.MUL)],
                            MultipleOpeKind.ADD)


# The inner sums' range per value of the outer one: the first value adds no
# key, fewer keys or more keys than the later ones.
INNER_ENDS = {
    "grows": lambda i: i,
    "shrinks": lambda i: _minus(Number(5), i),
    "even": lambda i: Number(4),
}


@pytest.mark.parametrize("ends", sorted(INNER_ENDS))
@pytest.mark.parametrize("single", [False, True], ids=["pairs", "with_singles"])
def test_nested_sums_sized_after_their_first_value_match_the_general_path(ends, single):
    # Sum(i, Sum(j, Sum(k, c[j] * x[i] * x[j] (+ c[k] * x[k])))): after its
    # first value the outermost sum gives its accumulator room for the rest.
    def node(P, S):
        x = DecisionVariable.create_binaryvar("x", (Number(6),))
        c = Placeholder("c", 1)
        i = Element("i", Number(0), Number(5))
        j = Element("j", Number(0), INNER_ENDS[ends](i))
        k = Element("k", Number(0), Number(2))
        terms = [S(c, [j]), S(x, [i]), S(x, [j])] if not single else [S(c, [k]), S(x, [k])]
        inner = FoldOperator(k, TrueCondition(), P(terms, MultipleOpeKind.MUL), SUM)
        middle = FoldOperator(j, TrueCondition(), inner, SUM)
        return FoldOperator(i, TrueCondition(), middle, SUM)

    values = np.array([0.1, 0.2, 0.3, 1e16, -1e16, 0.7])
    fast = run(node(MultipleOperator, Subscript), values, {})
    general = run(node(SlowProduct, SlowSubscript), values, {})
    assert fast == general
    assert fast[0] == "ok"


@pytest.mark.parametrize("start", [-(2 ** 61), -5, 0, 2 ** 40, 2 ** 61 - 3])
def test_bound_values_read_as_machine_ints_match_the_general_path(start):
    # Values bound by the fold far from zero, read by the terms' subscripts
    # as machine ints.
    def node(P, S):
        x = DecisionVariable.create_binaryvar("x", (Number(7),))
        c = Placeholder("c", 1)
        i = Element("i", Number(start), Number(start + 3))
        j = Element("j", Number(0), Number(2))
        wrap = DyadicOperator(MultipleOperator([i, j, Number(1)], MultipleOpeKind.ADD), Number(7),
                              DyadicOpeKind.MOD)
        inner = FoldOperator(j, TrueCondition(),
                             P([S(c, [j]), S(x, [wrap]), S(x, [j])], MultipleOpeKind.MUL), SUM)
        return FoldOperator(i, TrueCondition(), inner, SUM)

    values = np.array([0.5, -1.5, 2.0])
    fast = run(node(MultipleOperator, Subscript), values, {})
    assert fast == run(node(SlowProduct, SlowSubscript), values, {})
    assert fast[0] == "ok"
