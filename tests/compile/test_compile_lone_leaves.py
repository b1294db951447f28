"""A sum whose operand is a lone leaf (Sum(s, x[j, s]), Sum(i, w[i]), Sum(i, 2))
adds each term without building the leaf's polynomial. Compiled models must be
exactly those the general path gives, which runs where the same leaves are of
a subclass: the same keys (values, types, tracking), coefficient, constant and
order objects, the same registrations in the same order, the same errors."""
import gc

import numpy as np
import pytest

import kalvex as kvx
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.compile import convert_to_substitutable as cts
from kalvex_transpiler.core.instance_values import InstanceValues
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
from recursion_limits import near_the_limit

# Extreme numpy values warn alike on both paths.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


class SlowSubscript(Subscript):
    """A subclass: a sum of it takes the general path."""


class SlowNumber(Number):
    """A subclass: a sum of it takes the general path."""


class SlowElement(Element):
    """A subclass: a subscript of it is substituted through its method, a
    level below the leaf's own."""


def slowed(record):
    """The converted record with every lone leaf summed by a fold made a subclass."""
    roots = [record.objective]
    for c in record.constraints.values():
        roots += [c.condition] + [cond for _, cond in c.forall]
    for p in record.penalties.values():
        roots += [p.expression] + [cond for _, cond in p.forall]
    slowed_any = False
    for root in roots:
        search = root.extract if hasattr(root, "extract") else root.extract_expr
        for fold in search(lambda n: type(n) is FoldOperator):
            leaf = fold.operand
            if type(leaf) is Subscript:
                fold.operand = SlowSubscript(leaf.variable, leaf.subscripts)
            elif type(leaf) is Number:
                fold.operand = SlowNumber(leaf.value)
            else:
                continue
            slowed_any = True
    assert slowed_any
    return record


def observe(make, data, fixed=None):
    """Everything a compile gives that the two paths must agree on (the
    collector kept off: a collection untracks tuples of ints)."""
    gc.disable()
    try:
        return observe_compile(make, data, fixed)
    finally:
        gc.enable()


def observe_compile(make, data, fixed):
    try:
        got = compile_model(make(), data, fixed)
    except Exception as exc:  # the error is the result to compare
        chain, e = [], exc
        while e is not None:
            chain.append((type(e), str(e), e.__cause__ is not None))
            e = e.__context__
        return ("error", chain)

    def poly(p):
        return ([(k, [type(e) for e in k], gc.is_tracked(k), repr(v), type(v))
                 for k, v in p.coeff.items()],
                repr(p.constant), type(p.constant), repr(p.order), type(p.order))

    def family(d):
        return [(label, [(key, poly(p)) for key, p in inst.items()]) for label, inst in d.items()]

    vm = got.var_map
    return ("ok", poly(got.objective), family(got.constraint), family(got.penalty),
            [(label, list(entries.items())) for label, entries in vm.var_map.items()],
            vm.var_num, repr(vm.integer_bound))


def both_paths(make, data, fixed=None, monkeypatch=None):
    fast = observe(make, data, fixed)
    original = cts.convert_problem_to_substutitable
    monkeypatch.setattr(cts, "convert_problem_to_substutitable",
                        lambda problem: slowed(original(problem)), raising=False)
    general = observe(make, data, fixed)
    monkeypatch.undo()
    return fast, general


def one_hot():
    """TSP's two families: each city once, each time once."""
    d = kvx.Placeholder("d", ndim=2)
    n = d.len_at(0)
    x = kvx.BinaryVar("x", shape=(n, n))
    i, t = kvx.Element("i", belong_to=n), kvx.Element("t", belong_to=n)
    p = kvx.Problem("one_hot")
    p += kvx.Constraint("time", kvx.Sum(t, x[i, t]) == 1, forall=i)
    p += kvx.Constraint("city", kvx.Sum(i, x[i, t]) == 1, forall=t)
    return p


def jagged():
    """Each job on one of its machines, the rows of several lengths."""
    S = kvx.Placeholder("S", ndim=2)
    jobs = S.len_at(0)
    x = kvx.BinaryVar("x", shape=(jobs, 4))
    j = kvx.Element("j", belong_to=jobs)
    s = kvx.Element("s", belong_to=S[j])
    p = kvx.Problem("jagged")
    p += kvx.Constraint("one", kvx.Sum(s, x[j, s]) == 1, forall=j)
    p += kvx.CustomPenaltyTerm("pen", kvx.Sum(s, x[s, j % 4]), forall=j)
    return p


def integer():
    w = kvx.Placeholder("w", ndim=1)
    n = w.len_at(0)
    y = kvx.IntegerVar("y", shape=(n,), lower_bound=-2, upper_bound=3)
    x = kvx.BinaryVar("x", shape=(n,))
    i = kvx.Element("i", belong_to=n)
    p = kvx.Problem("integer")
    p += kvx.Sum(i, y[i]) + kvx.Sum(i, x[(i + 1) % n])
    p += kvx.Constraint("cap", kvx.Sum(i, y[i]) <= 5)
    return p


def entries():
    """Sums of data entries and of numbers alone: constants only, then a term."""
    w = kvx.Placeholder("w", ndim=1)
    n = w.len_at(0)
    x = kvx.BinaryVar("x", shape=(n,))
    i, k = kvx.Element("i", belong_to=n), kvx.Element("k", belong_to=(1, n))
    p = kvx.Problem("entries")
    p += kvx.Sum(i, w[i]) + kvx.Sum(k, 2) + kvx.Sum(k, -0.5) + x[0]
    p += kvx.CustomPenaltyTerm("pen", kvx.Sum(k, w[k - 1]) * x[1])
    return p


def conditioned():
    w = kvx.Placeholder("w", ndim=1)
    n = w.len_at(0)
    x = kvx.BinaryVar("x", shape=(n, n))
    i, j = kvx.Element("i", belong_to=n), kvx.Element("j", belong_to=n)
    p = kvx.Problem("conditioned")
    p += kvx.Sum((i, w[i] > 0), w[i]) + kvx.Sum([i, (j, j != i)], x[i, j])
    p += kvx.Constraint("row", kvx.Sum((j, j != i), x[i, j]) <= 1, forall=(i, i != 1))
    p += kvx.CustomPenaltyTerm("pen", kvx.Sum([(i, i != 0), j], w[j]) * x[0, 0])
    return p


def nested():
    """Inner sums of a lone leaf run straight into the outer sum."""
    w = kvx.Placeholder("w", ndim=1)
    n = w.len_at(0)
    x = kvx.BinaryVar("x", shape=(n, n))
    i, j = kvx.Element("i", belong_to=n), kvx.Element("j", belong_to=n)
    p = kvx.Problem("nested")
    p += kvx.Sum(i, kvx.Sum(j, x[j, i])) + kvx.Sum(i, kvx.Sum(j, w[j])) + kvx.Sum(i, x[i, 0])
    return p


def out_of_range_variable():
    w = kvx.Placeholder("w", ndim=1)
    n = w.len_at(0)
    x = kvx.BinaryVar("x", shape=(n,))
    i = kvx.Element("i", belong_to=n)
    p = kvx.Problem("out")
    p += kvx.Constraint("c", kvx.Sum(i, x[i + 1]) == 1)
    return p


def out_of_range_entry():
    w = kvx.Placeholder("w", ndim=1)
    n = w.len_at(0)
    i = kvx.Element("i", belong_to=(0, n + 1))
    x = kvx.BinaryVar("x", shape=(2,))
    p = kvx.Problem("out")
    p += kvx.Sum(i, w[i]) + x[0]
    return p


def missing_row():
    S = kvx.Placeholder("S", ndim=2)
    x = kvx.BinaryVar("x", shape=(3, 4))
    j = kvx.Element("j", belong_to=3)
    s = kvx.Element("s", belong_to=S[j])
    p = kvx.Problem("missing")
    p += kvx.Constraint("one", kvx.Sum(s, x[j, S[j, s + 1]]) == 1, forall=j)
    return p


D4 = np.arange(16.0).reshape(4, 4)
ROWS = [[0, 1, 2], [3], [1, 3], [0, 1, 2, 3], [2]]
WS = {
    "int64": np.array([3, -1, 0, 7], dtype=np.int64),
    "float64": np.array([0.5, -0.0, np.nan, 1e308]),
    "int32": np.array([2, -5, 1, 0], dtype=np.int32),
    "float32": np.array([1.5, -2.5, 0.0, 3.25], dtype=np.float32),
    "list_int": [2, -3, 2 ** 70, 0],
    "list_float": [0.5, -0.0, 2.0, 1e308],
    "list_mixed": [1, 2.5, np.float64(-0.0), np.int64(4)],
}

CASES = {
    "one-hot": (one_hot, {"d": D4}, None),
    "one-hot, partly fixed": (one_hot, {"d": D4}, {"x": {(0, 1): 1, (2, 3): 0, (3, 0): 0.5}}),
    "one-hot, fixed throughout": (
        one_hot, {"d": D4[:2, :2]}, {"x": {(a, b): a ^ b for a in range(2) for b in range(2)}}),
    "jagged": (jagged, {"S": ROWS}, None),
    "jagged, partly fixed": (jagged, {"S": ROWS}, {"x": {(0, 1): 1, (3, 2): 0}}),
    "out-of-range variable": (out_of_range_variable, {"w": WS["int64"]}, None),
    "out-of-range entry": (out_of_range_entry, {"w": WS["int64"]}, None),
    "missing row entry": (missing_row, {"S": ROWS[:3]}, None),
}
for dtype, w in WS.items():
    CASES[f"integer, {dtype}"] = (integer, {"w": w}, None)
    CASES[f"integer fixed, {dtype}"] = (integer, {"w": w}, {"y": {(1,): 2, (3,): -1}})
    CASES[f"entries, {dtype}"] = (entries, {"w": w}, None)
    CASES[f"conditioned, {dtype}"] = (conditioned, {"w": w}, None)
    CASES[f"nested, {dtype}"] = (nested, {"w": w}, None)


@pytest.mark.parametrize("case", CASES)
def test_lone_leaf_sums_match_the_general_path(case, monkeypatch):
    make, data, fixed = CASES[case]
    fast, general = both_paths(make, data, fixed, monkeypatch)
    assert fast == general
    assert fast[0] == ("error" if case.startswith(("out-of-range", "missing")) else "ok")


def test_the_error_of_a_lone_leaf_is_chained_once():
    # the leaf's own prefix once, then the sum's and the objective's
    outcome, chain = observe(out_of_range_entry, {"w": WS["int64"]})
    assert outcome == "error"
    error = "IndexError: index 4 is out of bounds for axis 0 with size 4"
    assert [text for _, text, _ in chain] == [
        f"In objective: (sum_{{i}}(w[i])+x[0.0]) -> sum_{{i}}(w[i]) -> w[i] -> {error}",
        f"(sum_{{i}}(w[i])+x[0.0]) -> sum_{{i}}(w[i]) -> w[i] -> {error}",
        f"sum_{{i}}(w[i]) -> w[i] -> {error}",
        f"w[i] -> {error}",
        error,
        "index 4 is out of bounds for axis 0 with size 4",
    ]


LIMIT_LEAVES = {
    "binary": lambda x, c, i: Subscript(x, [i]),
    "computed subscript": lambda x, c, i: Subscript(x, [DyadicOperator(
        MultipleOperator([i, Number(1)], MultipleOpeKind.ADD), Number(3), DyadicOpeKind.MOD)]),
    "entry": lambda x, c, i: Subscript(c, [i]),
    # the subscript's level lies below the leaf's, the deepest of the sum's
    "binary, subscript of a subclass": lambda x, c, i: Subscript(
        x, [SlowElement("i", Number(0), Number(3))]),
    "entry, subscript of a subclass": lambda x, c, i: Subscript(
        c, [SlowElement("i", Number(0), Number(3))]),
    "number": lambda x, c, i: Number(2.5),
}


@pytest.mark.parametrize("leaf", LIMIT_LEAVES)
@pytest.mark.parametrize("levels", [1, 3])
def test_recursion_limit_at_a_lone_leaf_as_in_a_product_over_it(leaf, levels):
    # A product over the same values takes the general path and enters the
    # same levels: under every limit both fail alike or both succeed.
    def run(kind):
        x = DecisionVariable.create_binaryvar("x", (Number(3),))
        c = Placeholder("c", 1)
        i = Element("i", Number(0), Number(3))
        node = FoldOperator(i, TrueCondition(), LIMIT_LEAVES[leaf](x, c, i), kind)
        for k in range(levels - 1):
            node = FoldOperator(Element(f"e{k}", Number(0), Number(1)), TrueCondition(), node,
                                FoldOpeKind.SUM)
        data = {"c": np.array([1.5, -2.0, 3.0])}
        # made beforehand: making them enters levels too
        fresh = [(VariableMap({}, 0, {}), InstanceValues(data, {}, ["c"], indices={}))
                 for _ in range(50)]

        def go():
            vm, iv = fresh.pop()
            try:
                node.substitute(vm, iv)
            except Exception as exc:  # read once the limit is back
                return exc
            return "ok"

        def chain(outcome):
            out, e = [], outcome
            while isinstance(e, Exception):
                out.append((type(e), str(e)))
                e = e.__context__
            return out or outcome

        return [chain(o) for _, o in near_the_limit(go)]

    fast, general = run(FoldOpeKind.SUM), run(FoldOpeKind.PROD)
    assert fast == general
    assert "ok" in fast and fast[0] != "ok"
