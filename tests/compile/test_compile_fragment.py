"""compile_fragment: one item compiled with the caller's VariableMap, merged with
CompiledInstance.add. The converter is replaced by one that returns a
hand-built record, so the tests fix exactly what reaches substitution."""

import pytest

from compile_trees import (
    Boom, add, binvar, constraint, data, el, eq, le, mul, penalty, ph, problem, sub, varmap,
)
from kalvex_transpiler.core.compile import convert_to_substitutable as cts
from kalvex_transpiler.core.compile.compiled_form import CompiledInstance
from kalvex_transpiler.exceptions import SubstituteError

cf = pytest.importorskip("kalvex_transpiler.core.compile.compile_fragment")
kvx = pytest.importorskip("kalvex")

x = binvar("x", 3)
z = binvar("z")
i = el("i", 0, 3)
a = ph("a", 1)


@pytest.fixture
def converted(monkeypatch):
    """Makes the converter return the given record; records the problems it got."""
    seen = []

    def use(record):
        def convert(prob):
            seen.append(prob)
            return record
        monkeypatch.setattr(cts, "convert_problem_to_substutitable", convert, raising=False)
        return seen

    return use


def item():
    return kvx.Constraint("c", kvx.BinaryVar("x", shape=(3,))[0] == 1)


def test_constraint_fragment(converted):
    rec = problem(constraints=[constraint("c", eq(sub(x, i), sub(a, i)), i)])
    seen = converted(rec)
    fixed = {}
    vm = varmap()
    result = cf.compile_fragment(item(), {"a": [1, 2, 3]}, fixed, vm)
    assert type(result) is CompiledInstance
    assert len(seen) == 1 and isinstance(seen[0], kvx.Problem) and seen[0].name == ""
    assert "c" in seen[0].constraints
    assert result.var_map is vm and result.problem is rec
    assert result.data.fixed_variables is fixed and fixed == {}
    assert result.data.indices == {"i": 2}
    assert result.deci_var_shape == {"x": (3,)}
    # an equality with a constant stays a constraint here
    assert list(result.constraint) == ["c"] and list(result.constraint["c"]) == [(0,), (1,), (2,)]
    assert result.constraint["c"][(2,)].constant == -3
    assert result.penalty == {}
    assert vm.var_map == {"x": {(0,): 0, (1,): 1, (2,): 2}}


def test_fixed_entries_get_no_index(converted):
    converted(problem(objective=add(sub(x, 0), sub(x, 1))))
    vm = varmap()
    result = cf.compile_fragment(item(), {}, {"x": {(0,): 1}}, vm)
    assert vm.var_map == {"x": {(1,): 0}}
    assert result.objective.constant == 1


def test_fragments_share_numbering_and_merge(converted):
    vm = varmap()
    converted(problem(objective=add(sub(x, 1), z)))
    base = cf.compile_fragment(item(), {}, {}, vm)
    converted(problem(penalties=[penalty("p", mul(z, sub(x, 2)), )],
                      constraints=[constraint("c", le(sub(x, 1), 1))]))
    frag = cf.compile_fragment(item(), {}, {}, vm)
    assert vm.var_map == {"x": {(1,): 0, (2,): 2}, "z": {(): 1}}
    assert frag.penalty["p"][()].coeff == {(1, 2): 1.0}
    base.add(frag)
    assert list(base.constraint) == ["c"] and list(base.penalty) == ["p"]
    assert base.problem.constraints["c"] is frag.problem.constraints["c"]
    assert base.problem.penalties["p"] is frag.problem.penalties["p"]


def test_errors(converted):
    converted(problem(objective=add(z, Boom()), constraints=[constraint("c", le(Boom(), 1))]))
    with pytest.raises(SubstituteError) as info:
        cf.compile_fragment(item(), {}, {}, varmap())
    assert str(info.value) == "(z+Boom) -> Boom -> boom"
    converted(problem(constraints=[constraint("c", le(Boom(), 1))]))
    with pytest.raises(SubstituteError, match=r"^In constraint `c`: In constraint `c` : "):
        cf.compile_fragment(item(), {}, {}, varmap())
    converted(problem(objective=sub(a, 0)))
    with pytest.raises(ValueError, match="Placeholder `a` is needed in instance_values."):
        cf.compile_fragment(item(), {}, {}, varmap())


@pytest.mark.parametrize("args, message", [
    ((1, None, {}, None), "Argument 'instance_values' has incorrect type (expected dict, got NoneType)"),
    ((1, {}, None, None), "Argument 'fixed_variables' has incorrect type (expected dict, got NoneType)"),
    ((1, [], None, None), "Argument 'instance_values' has incorrect type (expected dict, got list)"),
    ((1, {}, {}), "compile_fragment() takes exactly 4 positional arguments (3 given)"),
])
def test_argument_checks(args, message):
    with pytest.raises(TypeError) as info:
        cf.compile_fragment(*args)
    assert str(info.value) == message


def test_item_refused_by_problem(converted):
    converted(problem())
    with pytest.raises(Exception):
        cf.compile_fragment(object(), {}, {}, varmap())


def test_end_to_end_with_converter():
    if not hasattr(cts, "convert_problem_to_substutitable"):
        pytest.skip("problem converter not available yet")
    x_ = kvx.BinaryVar("x", shape=(3,))
    i_ = kvx.Element("i", belong_to=(0, 3))
    vm = varmap()
    obj = cf.compile_fragment(kvx.Sum(i_, x_[i_]), {}, {}, vm)
    cons = cf.compile_fragment(kvx.Constraint("one", x_[2] + x_[0] == 1), {}, {}, vm)
    pen = cf.compile_fragment(kvx.CustomPenaltyTerm("p", x_[1] * x_[2]), {}, {}, vm)
    assert obj.constraint == {} and obj.penalty == {}
    assert list(cons.constraint) == ["one"] and cons.penalty == {}
    assert list(pen.penalty) == ["p"] and pen.constraint == {}
    obj.add(cons)
    obj.add(pen)
    assert obj.constraint["one"][()].coeff == {(2,): 1.0, (0,): 1.0}
    assert obj.penalty["p"][()].coeff == {(1, 2): 1.0}
