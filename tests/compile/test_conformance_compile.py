"""Module namespaces of the compile pipeline and a few cases of model
compilation that the other files of this folder leave open."""

import builtins

import numpy as np
import pytest

from compile_trees import (
    Boom, DecisionVariable, add, binvar, constraint, el, eq, intvar, le, ph, problem, sub, varmap,
)
from kalvex_transpiler.core.compile import compile as cc
from kalvex_transpiler.core.compile import compile_fragment as cf
from kalvex_transpiler.core.compile import convert_to_substitutable as cts
from kalvex_transpiler.core.compile import fixable_constraint as fc
from kalvex_transpiler.exceptions import SubstituteError

kvx = pytest.importorskip("kalvex")

x = binvar("x", 3)
y = binvar("y")
z = binvar("z")
i = el("i", 0, 3)


@pytest.mark.parametrize("module, name, expected", [
    (cc, "convert_problem_to_substutitable", lambda: cts.convert_problem_to_substutitable),
    (cf, "convert_problem_to_substutitable", lambda: cts.convert_problem_to_substutitable),
    (fc, "zip", lambda: builtins.zip),
])
def test_names_bound_at_initialisation(module, name, expected):
    assert getattr(module, name) is expected()


def test_compile_model_calls_its_own_converter_name(monkeypatch):
    rec = problem(objective=add(z, 1))
    seen = []
    monkeypatch.setattr(cc, "convert_problem_to_substutitable", lambda p: seen.append(p) or rec)
    marker = object()
    result = cc.compile_model(marker, {})
    assert seen == [marker] and result.problem is rec
    assert result.var_map.var_map == {"z": {(): 0}}


def test_compile_fragment_calls_its_own_converter_name(monkeypatch):
    rec = problem(constraints=[constraint("c", le(z, 1))])
    seen = []
    monkeypatch.setattr(cf, "convert_problem_to_substutitable", lambda p: seen.append(p) or rec)
    result = cf.compile_fragment(kvx.Constraint("c", kvx.BinaryVar("z") <= 1), {}, {}, varmap())
    assert len(seen) == 1 and isinstance(seen[0], kvx.Problem)
    assert result.problem is rec and list(result.constraint) == ["c"]


@pytest.fixture
def compile_record(monkeypatch):
    monkeypatch.setattr(cts, "convert_problem_to_substutitable", lambda p: p)
    monkeypatch.setattr(cc, "convert_problem_to_substutitable", lambda p: p, raising=False)

    def run(record, instance=None, fixed=None):
        return cc.compile_model(record, {} if instance is None else instance, fixed)

    return run


def test_fixed_values_of_constraints_skip_the_form_check(compile_record):
    z = intvar("z")
    # A row of a 2-D placeholder fixes z: an array, which the caller could not
    # have given, is stored as computed.
    b = ph("b", 2)
    result = compile_record(problem(objective=z, constraints=[constraint("f", eq(z, sub(b, 1)))]),
                            {"b": [[1, 2], [3, 4]]})
    np.testing.assert_array_equal(result.data.fixed_variables["z"][()], [3, 4])
    assert result.constraint == {} and result.var_map.var_map == {}
    with pytest.raises(TypeError):
        compile_record(problem(objective=z), {}, {"z": {(): np.array([1, 2])}})


def test_subscript_over_decision_variable_stays_a_constraint(compile_record):
    fixed = {}
    result = compile_record(problem(constraints=[constraint("c", eq(sub(x, y), 1))]), fixed=fixed)
    assert fixed == {} and list(result.constraint) == ["c"]
    assert list(result.constraint["c"]) == [()]


def test_placeholders_of_integer_bounds_are_collected(compile_record):
    v = DecisionVariable.create_intvar("v", (), ph("lo"), ph("hi"))
    assert [p.name for p in cc._get_ph_vars(problem(objective=v))] == ["lo", "hi"]
    with pytest.raises(ValueError, match="Placeholder `lo` is needed in instance_values."):
        compile_record(problem(objective=v), {"hi": 3})


def test_error_texts_use_the_record_name(compile_record):
    rec = problem(constraints=[constraint("real", le(sub(x, i), Boom(when=1)), i)])
    rec.constraints = {"key": rec.constraints["real"]}
    with pytest.raises(SubstituteError,
                       match=r"^In constraint `real`: In constraint `real` forall=\{'i': 1\}: "):
        compile_record(rec)
