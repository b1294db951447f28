"""Detection of fixable equality constraints and their fixed values."""

import numpy as np
import pytest

from compile_trees import (
    Boom, add, binvar, constraint, data, el, eq, forall, intvar, le, mul, ne, ph, sub,
)
from kalvex_transpiler.core.compile import fixable_constraint as fc
from kalvex_transpiler.exceptions import SubstituteError

x = binvar("x", 3)
y = binvar("y", 3)
z = binvar("z")
i = el("i", 0, 3)
a = ph("a", 1)
u = intvar("u", 3)


@pytest.mark.parametrize("expr, expected", [
    (x, True),
    (sub(x, 0), True),
    (sub(a, x), True),  # inside a subscript
    (add(1, mul(2, sub(y, i))), True),
    (add(1, sub(a, i)), False),
    (i, False),
])
def test_has_deci_var(expr, expected):
    assert fc.has_deci_var(expr) is expected


@pytest.mark.parametrize("condition", [
    eq(1, x),
    eq(add(sub(x, 0), 0), 1),
    eq(sub(x, 0), sub(y, 0)),
    eq(sub(x, 0), mul(2, z)),
    le(sub(x, 0), 1),
    le(z, 0),
    eq(sub(a, 0), 1),  # subscript of a placeholder: not fixable, no error
    eq(sub(x, z), 1),  # subscript over a decision variable: stays a constraint
    eq(sub(x, add(i, sub(y, 0))), 1),
])
def test_not_fixable(condition):
    assert fc.check_fixable_constraint(condition) is None
    assert fc.convert_to_fixed_vars(constraint("c", condition, i), data()) is None


def test_fixable_triple_shares_nodes():
    left = sub(x, i)
    right = add(sub(a, i), 1)
    triple = fc.check_fixable_constraint(eq(left, right))
    assert type(triple) is tuple and len(triple) == 3
    assert triple[0] is x and triple[1] is left.subscripts and triple[2] is right
    bare = fc.check_fixable_constraint(eq(z, 1))
    assert bare[0] is z and bare[1] == [] and bare[2].value == 1.0


def test_convert_over_forall():
    d = data({"a": [5, 6, 7]})
    fixed = fc.convert_to_fixed_vars(constraint("c", eq(sub(u, i), sub(a, i)), i), d)
    assert list(fixed) == ["u"]
    assert list(fixed["u"]) == [(0,), (1,), (2,)]
    assert [int(v) for v in fixed["u"].values()] == [5, 6, 7]
    assert d.indices == {"i": 2}


@pytest.mark.parametrize("cons, instance, expected", [
    (constraint("c", eq(z, 1)), {}, {"z": {(): 1.0}}),
    # The last combination wins for a repeated subscript tuple.
    (constraint("c", eq(sub(u, 0), i), i), {}, {"u": {(0,): 2}}),
    (constraint("c", eq(sub(x, i), 1), el("i", 3, 3)), {}, {"x": {}}),
    (constraint("c", eq(sub(x, i), 1), (i, ne(0, 0))), {}, {"x": {}}),
    # Subscripts are truncated toward zero.
    (constraint("c", eq(sub(x, 2.7), 1)), {}, {"x": {(2,): 1.0}}),
    (constraint("c", eq(sub(x, -0.5), 1)), {}, {"x": {(0,): 1.0}}),
])
def test_convert_table(cons, instance, expected):
    fixed = fc.convert_to_fixed_vars(cons, data(instance))
    assert fixed == expected
    for inner, inner_expected in zip(fixed.values(), expected.values()):
        assert [type(v) for v in inner.values()] == [type(v) for v in inner_expected.values()]


def test_array_row_as_fixed_value():
    b = ph("b", 2)
    fixed = fc.convert_to_fixed_vars(constraint("c", eq(intvar("v"), sub(b, 1))),
                                     data({"b": [[1, 2], [3, 4]]}))
    np.testing.assert_array_equal(fixed["v"][()], [3, 4])


def test_empty_range_evaluates_nothing():
    # Neither the subscript nor the right side is substituted.
    assert fc.convert_to_fixed_vars(
        constraint("c", eq(sub(x, Boom()), Boom()), el("i", 0, 0)), data()) == {"x": {}}


def test_errors_carry_no_label():
    with pytest.raises(SubstituteError) as info:
        fc.convert_to_fixed_vars(constraint("c", eq(sub(x, Boom()), 1), i), data())
    assert not str(info.value).startswith(("in forall", "In constraint"))
    assert str(info.value).endswith("Boom -> boom")
    with pytest.raises(SubstituteError, match="^in forall: "):
        fc.convert_to_fixed_vars(constraint("c", eq(sub(x, i), 1), el("i", 0, Boom())), data())


def test_lookups_through_module_names(monkeypatch):
    seen = []

    def fake_unfold(fa, d):
        seen.append(fa)
        return [[1], [0]]

    monkeypatch.setattr(fc, "unfold_forall", fake_unfold)
    cons = constraint("c", eq(sub(x, i), i), i)
    assert fc.convert_to_fixed_vars(cons, data()) == {"x": {(1,): 1, (0,): 0}}
    assert seen == [cons.forall]
    monkeypatch.setattr(fc, "has_deci_var", lambda expr: True)
    assert fc.check_fixable_constraint(eq(z, 1)) is None


def test_argument_counts():
    with pytest.raises(TypeError, match=r"check_fixable_constraint\(\) takes exactly 1 positional argument \(2 given\)"):
        fc.check_fixable_constraint(1, 2)
    with pytest.raises(TypeError, match=r"convert_to_fixed_vars\(\) takes exactly 2 positional arguments \(1 given\)"):
        fc.convert_to_fixed_vars(1)
    assert fc.has_deci_var(expr=z) is True
    assert "solved directly" in fc.check_fixable_constraint.__doc__


@pytest.mark.parametrize("values, fixable", [
    ([1, 0, 1], True),
    ([1.0, 0.0, True], True),
    (np.array([1, 0, 1], dtype=np.int64), True),
    ([1, 2, 0], False),
    ([0, 1, -1], False),
    ([0, 0.5, 1], False),
    ([0, 1, float("nan")], False),
    ([[0, 1], [1, 0], [0, 0]], False),  # rows: no single value
])
def test_binary_entries_fix_only_to_zero_or_one(values, fixable):
    # A binary variable fixed to 2 would compile as a variable holding 2: such a
    # constraint stays a constraint; an integer variable takes any value.
    b = ph("b", np.ndim(values))
    cons = constraint("c", eq(sub(x, i), sub(b, i)), i)
    fixed = fc.convert_to_fixed_vars(cons, data({"b": values}))
    if fixable:
        assert list(fixed["x"]) == [(0,), (1,), (2,)]
        assert [v == w for v, w in zip(fixed["x"].values(), values)] == [True] * 3
    else:
        assert fixed is None
    integer = fc.convert_to_fixed_vars(constraint("c", eq(sub(u, i), sub(b, i)), i), data({"b": values}))
    assert list(integer["u"]) == [(0,), (1,), (2,)]
