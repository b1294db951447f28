"""A sum over sums adds the innermost terms straight into the outermost
accumulator. It must give exactly what merging each inner sum's polynomial
into the sum around it gives: the same keys in the same order, the same
coefficient, constant and order objects, every number operation in the same
order (float sums that depend on it, a number type that logs its operations),
the same errors at the same point. The reference is the same tree built of a
FoldOperator subclass, which every sum merges as a polynomial."""

import gc
from fractions import Fraction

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
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression
from kalvex_transpiler.core.variable_map import VariableMap

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

SUM, PROD = FoldOpeKind.SUM, FoldOpeKind.PROD
ADD, MUL = MultipleOpeKind.ADD, MultipleOpeKind.MUL
N = 3


class SlowFold(FoldOperator):
    """A subclass: the sum around it merges its polynomial."""


class Record(SubstitutedExpression):
    """A polynomial of a subclass."""


SHARED = SubstitutedExpression({(1,): 3.0, (4,): -1e16}, 0.5, 1)


class Odd(Number):
    """A term whose polynomial, at chosen bindings, is not one the sum may take
    entry by entry: keys of other kinds ((np.int64(k),) equals and hashes as
    (k,), ("s",) is a key of its own), a polynomial held elsewhere too, one of
    a subclass."""

    def __init__(self, value, mode, points):
        super().__init__(value)
        self.mode = mode
        self.points = points

    def _substitute(self, var_map, instance_values):
        ix = instance_values.indices
        point = (ix.get("i"), ix.get("j"), ix.get("t"))
        if point not in self.points:
            return SubstitutedExpression({(ix["j"] % 2,): 1.0}, 0.25, 1)
        if self.mode == "shared":
            return SHARED
        coeff = {(np.int64(ix["j"] % 2),): 0.5, ("s",): 2.0, (5,): 1e16}
        if self.mode == "subclass":
            return Record({(1,): 0.5, (5,): 1e16}, 0.25, 2)
        return SubstitutedExpression(coeff, 0.25, 1)


class Logged:
    """A number that logs every addition and multiplication; raises once the
    log reaches `Logged.limit` entries."""

    log = []
    limit = None

    def __init__(self, v):
        self.v = v

    def _op(self, name, other, swapped=False):
        if Logged.limit is not None and len(Logged.log) >= Logged.limit:
            raise ArithmeticError(f"limit at {name}")
        o = other.v if isinstance(other, Logged) else other
        Logged.log.append((name, self.v, o, swapped))
        a, b = (o, self.v) if swapped else (self.v, o)
        return Logged(a + b if name == "add" else a * b)

    def __add__(self, other):
        return self._op("add", other)

    def __radd__(self, other):
        return self._op("add", other, True)

    def __mul__(self, other):
        return self._op("mul", other)

    def __rmul__(self, other):
        return self._op("mul", other, True)

    def __ne__(self, other):
        return self.v != other

    def __eq__(self, other):
        return self.v == other

    __hash__ = None

    def __repr__(self):
        return f"Logged({self.v!r})"


def elements():
    return [Element(name, Number(0), Number(N)) for name in "ijtu"]


def cond(a, b, kind=OtherConstraintKind.NOTEQUAL):
    return OtherConstraintCondition(a, b, kind)


def mod(e, k, m=N):
    return DyadicOperator(MultipleOperator([e, Number(k)], ADD), Number(m), DyadicOpeKind.MOD)


def shapes():
    """name -> (levels, operand): levels outermost first, each (element index,
    condition maker or None, kind); the operand built from the elements."""
    x = DecisionVariable.create_binaryvar("x", (Number(N), Number(N)))
    y = DecisionVariable.create_binaryvar("y", (Number(N),))
    z = DecisionVariable.create_binaryvar("z", (Number(12),))
    c = Placeholder("c", 3)
    S = Subscript
    return {
        # the TSP's form: keys recur within and across inner runs
        "tsp": ([0, 1, 2], lambda i, j, t, u: [S(c, [i, j, t]), S(x, [i, t]), S(x, [j, mod(t, 1)])]),
        # one key for every term: each run sums into keys held before it
        "one_key": ([0, 1, 2], lambda i, j, t, u: [S(c, [i, j, t]), S(y, [Number(0)])]),
        # keys seen first in an inner run, then again at every level
        "by_inner": ([0, 1, 2], lambda i, j, t, u: [S(c, [i, j, t]), S(y, [t])]),
        "by_middle": ([0, 1, 2], lambda i, j, t, u: [S(c, [t, j, i]), S(y, [j]), S(x, [t, i])]),
        "two_levels": ([0, 1], lambda i, j, t, u: [S(c, [i, j, Number(0)]), S(y, [j])]),
        "four_levels": ([0, 1, 2, 3], lambda i, j, t, u: [S(c, [i, j, t]), S(y, [MultipleOperator([u, t], ADD)]),
                                                          S(x, [u, j])]),
        "squares": ([0, 1, 2], lambda i, j, t, u: [S(x, [i, j]), S(x, [i, j]), S(c, [j, t, i])]),
        "constants": ([0, 1, 2], lambda i, j, t, u: [S(c, [i, j, t]), Number(2)]),
        "number_first": ([0, 1, 2], lambda i, j, t, u: [Number(-0.5), S(c, [i, t, j]), S(y, [t])]),
        # terms of order 10: orders above the interpreter's small ints, each
        # a new object, compared with the 0 a run opens with and each other
        "high_orders": ([0, 1, 2], lambda i, j, t, u: [S(c, [i, j, t]), S(z, [i]), S(z, [t])] +
                        [S(z, [Number(k)]) for k in range(2, 10)]),
    }


def build(name, F, conditions, kinds=None):
    order, operand = shapes()[name]
    els = elements()
    node = MultipleOperator(operand(*els), MUL)
    for depth in reversed(range(len(order))):
        e = els[order[depth]]
        if conditions and depth > 0:
            c = cond(e, els[order[depth - 1]])
        elif conditions:
            c = cond(e, Number(1))
        else:
            c = TrueCondition()
        node = F(e, c, node, kinds[depth] if kinds else SUM)
    return node


def run(node, values, fixed=None):
    # The collector untracks tuples of ints whenever it happens to run: it
    # stays off until the result is described.
    enabled = gc.isenabled()
    gc.disable()
    try:
        return outcome(node, values, fixed)
    finally:
        if enabled:
            gc.enable()


def outcome(node, values, fixed):
    iv = InstanceValues({"c": values}, fixed or {}, ["c"], indices={})
    vm = VariableMap({}, 0, {})
    Logged.log = []
    try:
        res = node.substitute(vm, iv)
    except Exception as exc:
        ctx = exc.__context__
        return ("error", type(exc), str(exc), type(ctx), str(ctx), list(Logged.log))
    coeff = [(k, [type(e) for e in k] if isinstance(k, tuple) else None, gc.is_tracked(k),
              repr(v), type(v)) for k, v in res.coeff.items()]
    return ("ok", coeff, repr(res.constant), type(res.constant), repr(res.order),
            type(res.order), vm.var_map, vm.var_num, list(Logged.log))


def cube(values):
    it = iter(values)
    return [[[next(it) for _ in range(N)] for _ in range(N)] for _ in range(N)]


VALUES = {
    # float sums whose value depends on the order of the additions
    "cancel": cube([1e16, 1.0, -1e16] * 9),
    "cancel_np": np.array([1e16, 1.0, -1e16, 0.5, -0.5, 3.0, -0.0, 2.5, 1e-16] * 3).reshape(N, N, N),
    "zeros": cube([1.0, -1.0, 0.0] * 9),
    "ints": np.arange(27, dtype=np.int64).reshape(N, N, N) - 13,
    "big_ints": cube([2 ** 70, -(2 ** 70), 1] * 9),
    "fractions": cube([Fraction(1, k + 1) * (-1) ** k for k in range(27)]),
    "mixed": cube([1, 2.5, np.float64(-0.0), np.int64(4), Fraction(1, 3), True, 1e308, -1e308,
                   np.float32(0.1)] * 3),
    "logged": cube([Logged(k) for k in range(27)]),
}


@pytest.mark.parametrize("name", sorted(shapes()))
@pytest.mark.parametrize("values", sorted(VALUES))
@pytest.mark.parametrize("conditions", [False, True], ids=["all", "filtered"])
def test_nested_sums_match_merging(name, values, conditions):
    fast = run(build(name, FoldOperator, conditions), VALUES[values])
    slow = run(build(name, SlowFold, conditions), VALUES[values])
    assert fast == slow
    assert fast[0] == "ok"


@pytest.mark.parametrize("values", ["cancel", "cancel_np", "ints", "big_ints", "mixed", "nan_inf",
                                    "fractions", "logged"])
def test_runs_left_empty_keep_the_constant_around_them(values):
    """sum_u sum_i sum_t [i != 1] sum_j c[i, j, t] * 2: the run of t at i = 1
    is left empty after a run that gave the sum around it a constant."""
    def tree(F):
        u, i, j, t = (Element(n, Number(0), Number(N)) for n in "uijt")
        node = F(j, TrueCondition(), MultipleOperator([Subscript(Placeholder("c", 3), [i, j, t]),
                                                       Number(2)], MUL), SUM)
        node = F(t, cond(i, Number(1)), node, SUM)
        return F(u, TrueCondition(), F(i, TrueCondition(), node, SUM), SUM)

    data = VALUES[values] if values != "nan_inf" else cube(
        [float("nan"), float("inf"), -float("inf"), 1.5, -0.0, np.float64("nan")] * 4 + [0.0] * 3)
    fast = run(tree(FoldOperator), data)
    assert fast == run(tree(SlowFold), data)


def test_float_order_against_plain_dicts():
    # Sum(i, Sum(j, c[i, j, 0] * y[j % 2])) merged by hand.
    values = VALUES["cancel"]
    expected = {}
    for i in range(N):
        inner = {}
        for j in range(N):
            k, v = (j % 2,), values[i][j][0]
            inner[k] = inner[k] + v if k in inner else v
        for k, v in inner.items():
            expected[k] = expected[k] + v if k in expected else v
    y = DecisionVariable.create_binaryvar("y", (Number(N),))
    z = DecisionVariable.create_binaryvar("z", (Number(12),))
    c = Placeholder("c", 3)
    i, j = elements()[:2]
    node = FoldOperator(i, TrueCondition(), FoldOperator(
        j, TrueCondition(), MultipleOperator([Subscript(c, [i, j, Number(0)]),
                                              Subscript(y, [mod(j, 0, 2)])], MUL), SUM), SUM)
    res = node.substitute(VariableMap({}, 0, {}), InstanceValues({"c": values}, {}, ["c"], indices={}))
    assert list(res.coeff.items()) == list(expected.items())


@pytest.mark.parametrize("kinds", [[SUM, PROD, SUM], [SUM, SUM, PROD], [PROD, SUM, SUM]],
                         ids=["middle_prod", "inner_prod", "outer_prod"])
@pytest.mark.parametrize("values", ["cancel", "fractions", "logged"])
def test_products_between_sums(kinds, values):
    fast = run(build("by_inner", FoldOperator, False, kinds), VALUES[values])
    slow = run(build("by_inner", SlowFold, False, kinds), VALUES[values])
    assert fast == slow


@pytest.mark.parametrize("limit", [0, 1, 5, 17, 30, 44, 61, 80, 99, 140, 230])
@pytest.mark.parametrize("name", ["tsp", "by_inner", "by_middle", "four_levels"])
def test_an_error_in_the_middle_of_a_run(name, limit):
    # The number type raises at its `limit`-th operation: in a product, in an
    # inner sum or in a merge, depending on the limit.
    operations = len(run(build(name, FoldOperator, False), VALUES["logged"])[-1])
    try:
        Logged.limit = limit
        fast = run(build(name, FoldOperator, False), VALUES["logged"])
        slow = run(build(name, SlowFold, False), VALUES["logged"])
    finally:
        Logged.limit = None
    assert fast == slow
    assert (fast[0] == "error") == (limit < operations)


POINTS = {"early": ((1, 1, 0), (1, 2, 2), (2, 0, 1)), "late": ((1, 1, 2),),
          "first_run": ((0, 1, 1),), "last": ((2, 2, 2),)}


def odd_tree(F, with_odd, mode="keys", points="early"):
    """Sum(i, Sum(j, Sum(t, c[i, j, t] * x[(i + j) % N, t] + Odd))): the inner
    operand is no product; at some bindings its polynomial is one the sum
    cannot take entry by entry. Keys recur within a run, across runs and from
    before the outermost run."""
    x = DecisionVariable.create_binaryvar("x", (Number(N), Number(N)))
    c = Placeholder("c", 3)
    i, j, t = elements()[:3]
    row = DyadicOperator(MultipleOperator([i, j], ADD), Number(N), DyadicOpeKind.MOD)
    prod = MultipleOperator([Subscript(c, [i, j, t]), Subscript(x, [row, t])], MUL)
    operand = MultipleOperator([prod, Odd(0, mode, POINTS[points])], ADD) if with_odd else prod
    node = operand
    for e in (t, j, i):
        node = F(e, TrueCondition(), node, SUM)
    return node


@pytest.mark.parametrize("with_odd", [False, True])
@pytest.mark.parametrize("points", sorted(POINTS))
@pytest.mark.parametrize("values", ["cancel", "cancel_np", "logged"])
def test_results_with_keys_of_other_kinds(with_odd, points, values):
    fast = run(odd_tree(FoldOperator, with_odd, "keys", points), VALUES[values])
    slow = run(odd_tree(SlowFold, with_odd, "keys", points), VALUES[values])
    assert fast == slow
    if with_odd:
        assert ("s",) in [entry[0] for entry in fast[1]]


@pytest.mark.parametrize("mode", ["shared", "subclass"])
@pytest.mark.parametrize("values", ["cancel", "logged"])
def test_results_the_sum_does_not_own(mode, values):
    fast = run(odd_tree(FoldOperator, True, mode, "late"), VALUES[values])
    slow = run(odd_tree(SlowFold, True, mode, "late"), VALUES[values])
    assert fast == slow
    assert dict(SHARED.coeff) == {(1,): 3.0, (4,): -1e16}


def test_an_inner_kind_changed_while_running():
    # A condition of the outer sum turns the middle sum into a product.
    y = DecisionVariable.create_binaryvar("y", (Number(N),))
    z = DecisionVariable.create_binaryvar("z", (Number(12),))
    c = Placeholder("c", 3)
    i, j, t = elements()[:3]

    def tree(F):
        prod = MultipleOperator([Subscript(c, [i, j, t]), Subscript(y, [t])], MUL)
        middle = F(j, TrueCondition(), F(t, TrueCondition(), prod, SUM), SUM)

        class Flip(Number):
            def _substitute(self, var_map, instance_values):
                if instance_values.indices["i"] == 1:
                    middle.kind = PROD
                return super()._substitute(var_map, instance_values)

        return F(i, cond(Flip(0), Number(1)), middle, SUM)

    assert run(tree(FoldOperator), VALUES["fractions"]) == run(tree(SlowFold), VALUES["fractions"])


class Reentrant(Logged):
    """Its additions substitute the very tree being summed, with other data,
    in the middle of the runs."""

    tree = None
    inner = []
    adds = 0

    def _op(self, name, other, swapped=False):
        if name == "add" and Reentrant.tree is not None:
            Reentrant.adds += 1
        if name == "add" and Reentrant.adds in (3, 20) and Reentrant.tree is not None:
            tree, log, Reentrant.tree = Reentrant.tree, Logged.log, None
            Reentrant.inner.append(outcome(tree, VALUES["cancel"], None)[:2])
            Reentrant.tree, Logged.log = tree, log
        result = super()._op(name, other, swapped)
        return Reentrant(result.v)


@pytest.mark.parametrize("name", ["tsp", "by_middle", "four_levels"])
def test_additions_that_substitute_the_same_tree(name):
    values = cube([Reentrant(k) for k in range(27)])
    found = []
    for F in (FoldOperator, SlowFold):
        Reentrant.tree, Reentrant.inner, Reentrant.adds = build(name, F, False), [], 0
        found.append((run(Reentrant.tree, values), Reentrant.inner))
    Reentrant.tree = None
    assert found[0] == found[1]
    assert len(found[0][1]) == 2
