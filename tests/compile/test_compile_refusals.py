"""compile_model refuses models it would compile into something else: entries
outside a decision variable's shape, data of another number of dimensions than
its placeholder declares; and a binary entry is fixed to 0 or 1 only."""

import numpy as np
import pytest

import kalvex as kvx
from compile_trees import add, binvar, problem, sub
from kalvex_transpiler.core import compile_model
from kalvex_transpiler.core.compile import compile as cc
from kalvex_transpiler.core.compile import convert_to_substitutable as cts

d = kvx.Placeholder("d", ndim=1)
n = d.len_at(0)
x = kvx.BinaryVar("x", shape=(n,))
q = kvx.BinaryVar("q", shape=(n, 2))
y = kvx.IntegerVar("y", shape=(n,), lower_bound=0, upper_bound=3)
i = kvx.Element("i", belong_to=n)
D3 = {"d": [4, 5, 6]}


def _problem(objective=None, *items):
    p = kvx.Problem("p")
    if objective is not None:
        p += objective
    for item in items:
        p += item
    return p


@pytest.mark.parametrize("model, entry, name, shape", [
    (_problem(kvx.Sum(i, x[i + 1])), "(3,)", "x", "(3,)"),
    (_problem(kvx.Sum(i, d[i] * x[i - 1])), "(-1,)", "x", "(3,)"),
    (_problem(None, kvx.Constraint("c", y[i] + y[i + 2] <= 3, forall=i)), "(3,)", "y", "(3,)"),
    (_problem(None, kvx.CustomPenaltyTerm("p", q[i, i], forall=i)), "(2, 2)", "q", "(3, 2)"),
    (_problem(x[0] + q[1]), "(1,)", "q", "(3, 2)"),  # too few subscripts
    (_problem(x + 1), "()", "x", "(3,)"),  # no subscript at all
])
def test_entries_outside_the_shape_refused(model, entry, name, shape):
    with pytest.raises(ValueError) as info:
        compile_model(model, dict(D3))
    assert str(info.value) == "the entry %s of the decision variable '%s' lies outside its shape %s" % (
        entry, name, shape)


def test_entries_inside_the_shape_accepted():
    model = _problem(kvx.Sum(i, x[(i + 1) % n] * x[n - 1 - i] + q[i, 1] + y[i]),
                     kvx.Constraint("c", x[0] + x[2] <= 1))
    compiled = compile_model(model, dict(D3))
    assert sorted(compiled.var_map.var_map) == ["q", "x", "y"]
    # an entry the caller fixes is a constant, not a registered variable
    compiled = compile_model(_problem(x[5] + x[0]), dict(D3), {"x": {(5,): 1}})
    assert compiled.var_map.var_map == {"x": {(0,): 0}} and compiled.objective.constant == 1


def test_open_axes_are_not_checked(monkeypatch):
    monkeypatch.setattr(cts, "convert_problem_to_substutitable", lambda p: p, raising=False)
    u = binvar("u", None, 3)
    assert cc.compile_model(problem(objective=sub(u, 7, 2)), {}).deci_var_shape == {"u": (None, 3)}
    with pytest.raises(ValueError, match=r"^the entry \(7, 3\) of the decision variable 'u' lies "
                                         r"outside its shape \(None, 3\)$"):
        cc.compile_model(problem(objective=add(sub(u, 7, 2), sub(u, 7, 3))), {})


M = kvx.Placeholder("M", ndim=2)
s = kvx.Placeholder("s")


@pytest.mark.parametrize("data, declared, given", [
    ({"M": np.zeros((2, 2, 2)), "s": 1}, "'M' is declared with 2 dimensions", 3),
    ({"M": [1, 2], "s": 1}, "'M' is declared with 2 dimensions", 1),
    ({"M": [[[1], [2]]], "s": 1}, "'M' is declared with 2 dimensions", 3),
    ({"M": [np.zeros((1, 2))], "s": 1}, "'M' is declared with 2 dimensions", 3),
    ({"M": [[1]], "s": [2]}, "'s' is declared with 0 dimensions", 1),
    ({"M": [[1]], "s": np.array([2])}, "'s' is declared with 0 dimensions", 1),
])
def test_data_of_another_dimension_refused(data, declared, given):
    model = _problem(M[0, 0] * s * x[0])
    with pytest.raises(ValueError) as info:
        compile_model(model, dict(data, d=[1]))
    assert str(info.value) == "placeholder %s, but its data has %d" % (declared, given)


@pytest.mark.parametrize("data", [
    {"M": np.ones((2, 3)), "s": 2},
    {"M": [[1, 2], [3]], "s": 2.5},  # jagged rows of the declared depth
    {"M": [[], [1]], "s": np.float64(2)},
    {"M": [np.array([1, 2]), np.array([3])], "s": np.array(2)},  # rows given as arrays
    {"M": ((1, 2),), "s": np.int64(2)},
])
def test_data_of_the_declared_dimension_accepted(data):
    compiled = compile_model(_problem(M.len_at(0) * s * x[0]), dict(data, d=[1]))
    assert list(compiled.objective.coeff) == [(0,)]


@pytest.mark.parametrize("values, fixed", [
    ([1, 0, 1], {(0,): 1, (1,): 0, (2,): 1}),
    ([1.0, 0, True], {(0,): 1.0, (1,): 0, (2,): True}),
    ([1, 2, 0], None),
    ([0.5, 0, 1], None),
])
def test_binary_fixed_by_a_constraint_only_to_zero_or_one(values, fixed):
    a = kvx.Placeholder("a", ndim=1)
    model = _problem(kvx.Sum(i, x[i]), kvx.Constraint("f", x[i] == a[i], forall=i))
    compiled = compile_model(model, {"d": [0, 0, 0], "a": values})
    if fixed is not None:
        assert compiled.data.fixed_variables == {"x": fixed} and compiled.constraint == {}
    else:
        # the impossible value shows as a violation of the constraint
        assert compiled.data.fixed_variables == {}
        assert list(compiled.constraint["f"]) == [(0,), (1,), (2,)]
        assert [p.constant for p in compiled.constraint["f"].values()] == [-v for v in values]


def test_binary_fixing_keeps_its_precedence():
    # the caller's values first, then the first fixable constraint; one that
    # would fix a binary entry to 2 takes no part
    model = _problem(kvx.Sum(i, x[i]), kvx.Constraint("two", x[1] == 2), kvx.Constraint("one", x[i] == 1, forall=i),
                     kvx.Constraint("zero", x[i] == 0, forall=i))
    compiled = compile_model(model, dict(D3), {"x": {(0,): 0}})
    assert compiled.data.fixed_variables == {"x": {(0,): 0, (1,): 1, (2,): 1}}
    assert list(compiled.constraint) == ["two"] and compiled.objective.constant == 2


def test_fragments_refuse_entries_outside_the_shapes_they_evaluate():
    from kalvex_transpiler.core import VariableMap
    from kalvex_transpiler.core.compile.compile_fragment import compile_fragment

    var_map = VariableMap({}, 0, {})
    part = compile_fragment(kvx.Sum(i, x[n - 1 - i]), dict(D3), {}, var_map)
    assert part.deci_var_shape == {"x": (3,)}
    with pytest.raises(ValueError, match=r"^the entry \(3,\) of the decision variable 'x' lies outside "
                                         r"its shape \(3,\)$"):
        compile_fragment(kvx.Constraint("c", kvx.Sum(i, x[i + 1]) <= 1), dict(D3), {}, var_map)
    # a shape the fragment's data cannot give is not checked
    w = kvx.BinaryVar("w", shape=(kvx.Placeholder("m"),))
    part = compile_fragment(w[7] + x[0], dict(D3), {}, VariableMap({}, 0, {}))
    assert part.deci_var_shape == {"x": (3,)} and (7,) in part.var_map.var_map["w"]
