"""compile_model on hand-built converted records (the converter is replaced by
one that returns the record given to it)."""

import pytest

from compile_trees import (
    Boom, InstanceValues, TrueCondition, add, binvar, constraint, el, eq, forall, intvar, le, mul,
    num, penalty, ph, problem, sub,
)
from kalvex_transpiler.core.compile import compile as cc
from kalvex_transpiler.core.compile import convert_to_substitutable as cts
from kalvex_transpiler.core.compile.compiled_form import CompiledInstance
from kalvex_transpiler.core.compile.convert_to_substitutable import ProblemSense
from kalvex_transpiler.core.substitute.substitutable_expr.fold_operator import (
    FoldOpeKind, FoldOperator)
from kalvex_transpiler.core.variable_map import VariableMap
from kalvex_transpiler.exceptions import SubstituteError

x = binvar("x", 3)
y = binvar("y", 3)
z = binvar("z")
w = binvar("w", 2)
v = binvar("v")
i = el("i", 0, 3)
k = el("k", 0, 2)


@pytest.fixture
def compile_record(monkeypatch):
    """compile_model with the converter returning the record it is given."""
    monkeypatch.setattr(cts, "convert_problem_to_substutitable", lambda p: p, raising=False)

    def run(record, instance=None, fixed=None):
        return cc.compile_model(record, {} if instance is None else instance, fixed)

    return run


def full_record():
    return problem(
        objective=mul(3, z),
        constraints=[
            constraint("c1", le(sub(x, i), 1), i),
            constraint("fix", eq(sub(w, k), 1), k),
            constraint("c2", eq(add(sub(y, 0), z), 1)),
        ],
        penalties=[penalty("p", mul(v, sub(x, 0)))],
        sense=ProblemSense.MAXIMIZE,
    )


def test_result_fields_and_numbering(compile_record):
    y_scalar = binvar("y")
    rec = full_record()
    rec.constraints["c2"] = constraint("c2", eq(add(y_scalar, z), 1))
    result = compile_record(rec)
    assert type(result) is CompiledInstance
    assert result.sense is ProblemSense.MAXIMIZE and result.problem is rec
    # objective, then non-fixable constraints in order, then penalties
    assert result.var_map.var_map == {
        "z": {(): 0}, "x": {(0,): 1, (1,): 2, (2,): 3}, "y": {(): 4}, "v": {(): 5}}
    assert result.var_map.var_num == 6
    assert list(result.constraint) == ["c1", "c2"]
    assert list(result.constraint["c1"]) == [(0,), (1,), (2,)]
    assert list(result.penalty) == ["p"] and list(result.penalty["p"]) == [()]
    assert result.objective.coeff == {(0,): 3.0}
    # the fixable constraint is kept in the record and still shaped
    assert "fix" in result.problem.constraints
    assert result.deci_var_shape == {"z": (), "x": (3,), "w": (2,), "y": (), "v": ()}
    assert result.data.fixed_variables == {"w": {(0,): 1.0, (1,): 1.0}}
    assert result.data.indices == {"i": 2, "k": 1}


def test_given_fixed_map_used_in_place(compile_record):
    caller_inner = {(0,): 0}
    fixed = {"w": caller_inner}
    w = intvar("w", 2)
    rec = problem(objective=add(sub(w, 0), sub(w, 1)),
                  constraints=[constraint("fix", eq(sub(w, 0), 1)),
                               constraint("fix2", eq(sub(w, 1), 7)),
                               constraint("fix3", eq(sub(w, 1), 9))])
    result = compile_record(rec, fixed=fixed)
    assert result.data.fixed_variables is fixed
    # caller's value wins, then the earlier constraint
    assert fixed == {"w": {(1,): 7.0, (0,): 0}}
    assert caller_inner == {(0,): 0}
    assert result.constraint == {}
    assert result.var_map.var_map == {}
    assert result.objective.constant == 7.0


def test_empty_fixed_map_receives_values(compile_record):
    fixed = {}
    rec = problem(constraints=[constraint("f", eq(z, 1))])
    result = cc.compile_model(problem=rec, instance={}, fixed_variables=fixed)
    assert result.data.fixed_variables is fixed and fixed == {"z": {(): 1.0}}


def test_empty_problem(compile_record):
    result = compile_record(problem(objective=add(z, sub(binvar("u", ph("n")), 1))), {"n": 2})
    assert result.constraint == {} and result.penalty == {}
    assert result.deci_var_shape == {"z": (), "u": (2,)}
    assert result.data.fixed_variables == {}


def test_shapes_evaluated_last(compile_record):
    u = binvar("u", i)
    result = compile_record(problem(constraints=[constraint("c", le(add(sub(u, 0), sub(x, i)), 1), i)]))
    assert result.deci_var_shape["u"] == (2,)


@pytest.mark.parametrize("instance, fixed, message", [
    (None, None, "Argument 'instance' has incorrect type (expected dict, got NoneType)"),
    ((), None, "Argument 'instance' has incorrect type (expected dict, got tuple)"),
    (type("D", (dict,), {})(), None, "Argument 'instance' has incorrect type (expected dict, got D)"),
    ({}, [], "Argument 'fixed_variables' has incorrect type (expected dict, got list)"),
    (None, [], "Argument 'instance' has incorrect type (expected dict, got NoneType)"),
])
def test_argument_types(instance, fixed, message):
    with pytest.raises(TypeError) as info:
        cc.compile_model(object(), instance, fixed)
    assert str(info.value) == message


@pytest.mark.parametrize("args, message", [
    ((1,), "compile_model() takes at least 2 positional arguments (1 given)"),
    ((1, {}, None, 4), "compile_model() takes at most 3 positional arguments (4 given)"),
])
def test_argument_counts(args, message):
    with pytest.raises(TypeError) as info:
        cc.compile_model(*args)
    assert str(info.value) == message


def test_objective_error_prefixed_with_context_only(compile_record):
    with pytest.raises(SubstituteError) as info:
        compile_record(problem(objective=add(z, Boom())))
    assert str(info.value) == "In objective: (z+Boom) -> Boom -> boom"
    assert info.value.__cause__ is None
    assert str(info.value.__context__) == "(z+Boom) -> Boom -> boom"


def test_constraint_error_has_no_objective_prefix(compile_record):
    with pytest.raises(SubstituteError, match=r"^In constraint `c`: In constraint `c` forall="):
        compile_record(problem(constraints=[constraint("c", le(sub(x, i), Boom(when=2)), i)]))


def test_missing_placeholder_of_fixable_constraint(compile_record):
    rec = problem(constraints=[constraint("f", eq(sub(x, i), sub(ph("a", 1), i)), i)])
    with pytest.raises(ValueError, match="Placeholder `a` is needed in instance_values."):
        compile_record(rec)
    assert compile_record(rec, {"a": [1, 0, 1]}).data.fixed_variables["x"][(2,)] == 1


def test_calls_made(compile_record, monkeypatch):
    calls = []

    def spy_iv(*args, **kwargs):
        calls.append(("InstanceValues", args, kwargs))
        return InstanceValues(*args, **kwargs)

    def spy_vm(*args, **kwargs):
        calls.append(("VariableMap", args, kwargs))
        return VariableMap(*args, **kwargs)

    monkeypatch.setattr(cc, "InstanceValues", spy_iv)
    monkeypatch.setattr(cc, "VariableMap", spy_vm)
    a = ph("a")
    instance = {"a": 1}
    rec = problem(objective=add(a, z), constraints=[constraint("c", le(a, z))])
    result = compile_record(rec, instance)
    name, args, kwargs = calls[0]
    assert name == "InstanceValues" and args[0] is instance and args[2] == ["a", "a"]
    assert kwargs == {"indices": {}}
    name, args, kwargs = calls[1]
    assert name == "VariableMap" and kwargs == {"var_num": 0, "integer_bound": {}}
    # the run's registry: its map is the one z was registered in
    assert len(args) == 1 and args[0] is result.var_map.var_map == {"z": {(): 0}}
    # the shape evaluation's throw-away registry
    assert calls[2][0] == "VariableMap" and calls[2][1][1:] == (0, {}) and calls[2][2] == {}
    assert len(calls) == 3


def test_fixing_step_result_must_be_a_pair(compile_record, monkeypatch):
    monkeypatch.setattr(cc, "fixed_vars_from_fixable_constraint", lambda p, d: ({}, {}, {}))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        compile_record(problem())


def test_documentation():
    assert "CompiledInstance" in cc.compile_model.__doc__
    assert "precedence" in cc.fixed_vars_from_fixable_constraint.__doc__


def test_repeated_compiles_keep_memory_flat(compile_record):
    import gc
    import tracemalloc

    rec = full_record()
    for _ in range(50):
        compile_record(rec)
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(300):
        compile_record(rec, fixed={})
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert grown < 64 * 1024


def test_end_to_end_with_converter():
    if not hasattr(cts, "convert_problem_to_substutitable"):
        pytest.skip("problem converter not available yet")
    import kalvex as kvx

    x_ = kvx.BinaryVar("x", shape=(3,))
    c = kvx.Placeholder("c", ndim=1)
    i_ = kvx.Element("i", belong_to=(0, 3))
    prob = kvx.Problem("demo")
    prob += kvx.Sum(i_, c[i_] * x_[i_])
    prob += kvx.Constraint("one", kvx.Sum(i_, x_[i_]) == 1)
    prob += kvx.Constraint("first", x_[0] == 0)
    result = cc.compile_model(prob, {"c": [1, 2, 3]})
    assert result.data.fixed_variables == {"x": {(0,): 0.0}}
    assert result.var_map.var_map == {"x": {(1,): 0, (2,): 1}}
    assert result.objective.coeff == {(0,): 2.0, (1,): 3.0}
    assert list(result.constraint) == ["one"]
    assert result.constraint["one"][()].coeff == {(0,): 1.0, (1,): 1.0}
    assert result.constraint["one"][()].constant == -1.0
    assert result.deci_var_shape == {"x": (3,)}


def test_a_product_failing_after_a_rebinding_raises_its_error(compile_record):
    # x[i] * b[i + sum_{i in 0..1} 0] over the forall i: the inner sum (over
    # another element named i) rebinds i to 0 before b is read at i = 2, out
    # of b's bounds. Running the product again would read b[0] and compile.
    inner = FoldOperator(el("i", 0, 1), TrueCondition(), num(0), FoldOpeKind.SUM)
    product = mul(sub(x, i), sub(ph("b", 1), add(i, inner)))
    rec = problem(constraints=[constraint("c", le(product, 5), i)])
    with pytest.raises(SubstituteError) as info:
        compile_record(rec, {"b": [1, 2]})
    assert str(info.value).endswith("IndexError: index 2 is out of bounds for axis 0 with size 2")
