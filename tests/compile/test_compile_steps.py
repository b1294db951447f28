"""The steps of model compilation on hand-built converted records."""

import pytest

from compile_trees import (
    Boom, add, binvar, constraint, data, el, eq, forall, le, ln, mul, ne, penalty, ph, problem,
    sub, varmap,
)
from kalvex_transpiler.core.compile import compile as cc
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression
from kalvex_transpiler.exceptions import SubstituteError

x = binvar("x", 3)
y = binvar("y", 3)
i = el("i", 0, 3)
j_below_i = el("j", 0, i)


def const(c):
    return SubstitutedExpression({}, c, 0)


def lin(coeff, c=0):
    return SubstitutedExpression(coeff, c, 1)


SUBSTITUTE = [
    ("constraint", lambda fa, expr: constraint("c1", eq(expr, 0), *fa), cc.constraint_substitute),
    ("penalty", lambda fa, expr: penalty("p1", expr, *fa), cc.penalty_substitute),
]


@pytest.fixture(params=SUBSTITUTE, ids=[s[0] for s in SUBSTITUTE])
def kind(request):
    return request.param


class TestInstances:
    def test_without_forall_one_instance(self, kind):
        _, make, fn = kind
        d = data()
        d.indices["k"] = 7
        assert fn(make([], sub(x, 1)), d, varmap()) == {(): lin({(0,): 1.0})}
        assert d.indices == {"k": 7}

    def test_keys_in_forall_order(self, kind):
        _, make, fn = kind
        d, vm = data(), varmap()
        result = fn(make([i], sub(x, i)), d, vm)
        assert list(result) == [(0,), (1,), (2,)]
        assert vm.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}}
        assert d.indices == {"i": 2}

    def test_two_elements_lexicographic(self, kind):
        _, make, fn = kind
        result = fn(make([i, j_below_i], mul(sub(x, i), sub(y, j_below_i))), data(), varmap())
        assert list(result) == [(1, 0), (2, 0), (2, 1)]

    def test_all_filtered_out_touches_nothing(self, kind):
        _, make, fn = kind
        vm = varmap()
        assert fn(make([(i, ne(0, 0))], add(sub(x, i), Boom())), data(), vm) == {}
        assert vm.var_map == {} and vm.var_num == 0

    def test_no_decision_variable_gives_constants(self, kind):
        _, make, fn = kind
        result = fn(make([i], add(i, 1)), data(), varmap())
        assert result == {(0,): const(1.0), (1,): const(2.0), (2,): const(3.0)}

    def test_other_errors_pass_unchanged(self, kind):
        _, make, fn = kind
        with pytest.raises(ValueError):
            fn(make([i], ln(add(i, -1))), data(), varmap())


def test_constraint_sides_subtracted_and_kind_ignored():
    d = data({"a": [4, 5, 6]})
    equal = cc.constraint_substitute(constraint("c", eq(sub(x, i), sub(ph("a", 1), i)), i), d, varmap())
    less = cc.constraint_substitute(constraint("c", le(sub(x, i), sub(ph("a", 1), i)), i), d, varmap())
    assert equal == less
    assert equal[(1,)].coeff == {(1,): 1.0}
    assert equal[(1,)].constant == -5


def test_constraint_failure_texts():
    d, vm = data(), varmap()
    cons = constraint("c1", eq(sub(x, i), Boom(when=1)), i)
    with pytest.raises(SubstituteError) as info:
        cc.constraint_substitute(cons, d, vm)
    outer = info.value
    inner = outer.__context__
    assert str(outer) == "In constraint `c1`: " + str(inner)
    assert str(inner).startswith("In constraint `c1` forall={'i': 1}: (x[i]+(-1.0*Boom)) -> ")
    assert str(inner).endswith("Boom -> boom")
    assert outer.__cause__ is None and not outer.__suppress_context__
    assert inner.__cause__ is not None and str(inner.__cause__).endswith("boom")
    # Entries registered before the failure stay: x[0], and x[1] met before Boom.
    assert vm.var_map == {"x": {(0,): 0, (1,): 1}}
    assert d.indices == {"i": 1}


def test_constraint_failure_without_forall_and_label_from_record():
    cons = constraint("c1", eq(0, Boom()))
    with pytest.raises(SubstituteError) as info:
        cc.constraint_substitute(cons, data(), varmap())
    assert str(info.value).startswith("In constraint `c1`: In constraint `c1` : ")


def test_constraint_forall_failure_outer_only():
    cons = constraint("c1", eq(sub(x, i), 0), el("i", 0, Boom()))
    with pytest.raises(SubstituteError) as info:
        cc.constraint_substitute(cons, data(), varmap())
    assert str(info.value).startswith("In constraint `c1`: in forall: ")
    assert info.value.__cause__ is None


def test_penalty_failure_texts():
    with pytest.raises(SubstituteError) as info:
        cc.penalty_substitute(penalty("p1", add(sub(x, i), Boom(when=1)), i), data(), varmap())
    assert str(info.value).startswith("In penalty `p1` forall={'i': 1}: ")
    assert str(info.value).count("In penalty") == 1
    assert str(info.value) == ("In penalty `p1` forall={'i': 1}: " + str(info.value.__cause__))
    with pytest.raises(SubstituteError) as info:
        cc.penalty_substitute(penalty("p1", 1, el("i", 0, Boom())), data(), varmap())
    assert str(info.value).startswith("in forall: ")


def test_forall_text_names_every_element():
    cons = constraint("c", eq(mul(sub(x, i), sub(y, j_below_i)), Boom(when=2)), i, j_below_i)
    with pytest.raises(SubstituteError, match=r"In constraint `c` forall=\{'i': 2, 'j': 0\}: "):
        cc.constraint_substitute(cons, data(), varmap())


class TestCollection:
    def test_placeholders_in_walk_order(self):
        a, b, c, d = ph("a"), ph("b"), ph("c"), ph("d")
        rec = problem(
            objective=add(a, b),
            constraints=[constraint("c1", le(add(c, x), add(a, d)))],
            penalties=[penalty("p", mul(b, 2))],
        )
        assert [p.name for p in cc._get_ph_vars(rec)] == ["a", "b", "c", "a", "d", "b"]
        assert cc._get_ph_vars(problem()) == []

    def test_placeholder_only_in_shape_not_collected(self):
        n = ph("n")
        v = binvar("v", n)
        assert cc._get_ph_vars(problem(objective=v)) == []

    def test_decision_variables_last_node_first_position(self):
        x_other = binvar("x", 5)
        z = binvar("z")
        rec = problem(objective=sub(x, 0), constraints=[constraint("c", eq(z, sub(x_other, 1)))])
        dvs = cc._decision_variables(rec)
        assert list(dvs) == ["x", "z"]
        assert dvs["x"] is x_other
        assert cc.eval_deci_var_shape(rec, data()) == {"x": (5,), "z": ()}

    def test_shapes(self):
        n = ph("n")
        rec = problem(objective=add(binvar("a", None, 3), binvar("b", 3.7, -0.5, n)))
        assert cc.eval_deci_var_shape(rec, data({"n": 4})) == {"a": (None, 3), "b": (3, 0, 4)}
        with pytest.raises(SubstituteError):
            cc.eval_deci_var_shape(rec, data({}, names=[]))

    def test_records_without_maps(self):
        rec = problem()
        rec.constraints = None
        with pytest.raises(AttributeError, match="values"):
            cc._get_ph_vars(rec)


class TestFixing:
    def test_worked_example(self):
        k = el("k", 0, 2)
        first = constraint("f1", eq(sub(x, k), 1), k)
        second = constraint("f2", eq(sub(x, 1), 0))
        other = constraint("o", le(sub(x, 2), 1))
        caller_inner = {(0,): 0}
        caller = {"x": caller_inner}
        d = data(fixed=caller)
        rec = problem(constraints=[first, other, second])
        fixed, non_fixable = cc.fixed_vars_from_fixable_constraint(rec, d)
        assert fixed is caller
        assert fixed["x"] == {(1,): 1.0, (0,): 0}
        assert list(fixed["x"]) == [(1,), (0,)]
        assert caller_inner == {(0,): 0}
        assert non_fixable == {"o": other}

    def test_new_name_appended_empty_forall_adds_empty_map(self):
        d = data(fixed={"w": {(): 3}})
        rec = problem(constraints=[constraint("f", eq(sub(x, i), 1), el("i", 0, 0))])
        fixed, non_fixable = cc.fixed_vars_from_fixable_constraint(rec, d)
        assert list(fixed) == ["w", "x"] and fixed["x"] == {} and non_fixable == {}
