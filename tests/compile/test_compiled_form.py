"""CompiledInstance: the record and its in-place merge `add`."""

import dataclasses

import pytest

from kalvex_transpiler.core.compile.compiled_form import CompiledInstance
from kalvex_transpiler.core.compile.convert_to_substitutable import (
    Constraint, CustomPenalty, Problem, ProblemSense,
)
from kalvex_transpiler.core.substitute.substituted_form import SubstitutedExpression

FIELDS = ["sense", "objective", "constraint", "penalty", "var_map", "data", "problem",
          "deci_var_shape"]


def poly(coeff=None, constant=0, order=None):
    coeff = {} if coeff is None else coeff
    return SubstitutedExpression(coeff, constant, (1 if coeff else 0) if order is None else order)


def record(constraints=(), penalties=()):
    return Problem(
        name="p", sense=ProblemSense.MINIMIZE, objective=None,
        constraints={c: Constraint(c, [], None) for c in constraints},
        penalties={p: CustomPenalty(p, [], None) for p in penalties},
    )


def compiled(constraint=None, penalty=None, objective=None, problem=None):
    constraint = {} if constraint is None else constraint
    penalty = {} if penalty is None else penalty
    return CompiledInstance(
        sense=ProblemSense.MINIMIZE,
        objective=poly() if objective is None else objective,
        constraint=constraint,
        penalty=penalty,
        var_map=object(),
        data=object(),
        problem=record(constraint, penalty) if problem is None else problem,
        deci_var_shape={"x": (2,)},
    )


class TestRecord:
    def test_is_dataclass_with_text_annotations(self):
        assert dataclasses.is_dataclass(CompiledInstance)
        assert [f.name for f in dataclasses.fields(CompiledInstance)] == FIELDS
        assert CompiledInstance.__annotations__["constraint"] == (
            "dict[str, dict[tuple[int, ...], SubstitutedExpression]]")
        assert CompiledInstance.__annotations__["deci_var_shape"] == (
            "dict[str, tuple[int | None, ...]]")
        assert CompiledInstance.__mro__ == (CompiledInstance, object)
        assert CompiledInstance.add.__annotations__ == {"source": "CompiledInstance"}
        assert CompiledInstance.__doc__

    @pytest.mark.parametrize("args, kwargs", [
        ((1, 2, 3, 4, 5, 6, 7), {}),
        ((1, 2, 3, 4, 5, 6, 7, 8, 9), {}),
        ((1, 2, 3, 4, 5, 6, 7, 8), {"bogus": 1}),
        ((1, 2, 3, 4, 5, 6, 7), {"sense": 1, "deci_var_shape": 8}),
    ])
    def test_bad_construction(self, args, kwargs):
        with pytest.raises(TypeError):
            CompiledInstance(*args, **kwargs)

    def test_any_values_kept_as_given(self):
        values = [object() for _ in FIELDS]
        c = CompiledInstance(*values[:4], **dict(zip(FIELDS[4:], values[4:])))
        assert all(getattr(c, f) is v for f, v in zip(FIELDS, values))

    def test_equality_and_hash(self):
        a = CompiledInstance(1, poly(constant=1), {}, {}, None, None, None, {})
        b = CompiledInstance(1, poly(constant=1), {}, {}, None, None, None, {})
        assert a == b and not a != b
        b.objective.add(poly(constant=1))
        assert a != b
        assert a != (1, poly(constant=1), {}, {}, None, None, None, {})
        with pytest.raises(TypeError):
            hash(a)

    def test_text_form(self):
        c = CompiledInstance("s", 1, {}, {}, None, None, None, {"x": ()})
        assert repr(c) == ("CompiledInstance(sense='s', objective=1, constraint={}, penalty={}, "
                           "var_map=None, data=None, problem=None, deci_var_shape={'x': ()})")
        c.data = c
        assert "data=..." in repr(c)


class TestAdd:
    def test_new_constraint_label_is_shared_and_record_taken_over(self):
        inner = {(0,): poly(constant=1)}
        target = compiled(constraint={"a": {(): poly()}})
        source = compiled(constraint={"b": inner})
        assert target.add(source) is None
        assert list(target.constraint) == ["a", "b"]
        assert target.constraint["b"] is inner
        assert target.problem.constraints["b"] is source.problem.constraints["b"]

    def test_new_penalty_label_is_shared_and_record_taken_over(self):
        # A merged penalty keeps its record so that transpilers find it.
        inner = {(): poly(constant=2)}
        target = compiled(penalty={"p": {(): poly()}})
        source = compiled(penalty={"q": inner})
        target.add(source)
        assert list(target.penalty) == ["p", "q"]
        assert target.penalty["q"] is inner
        assert target.problem.penalties["q"] is source.problem.penalties["q"]

    @pytest.mark.parametrize("field", ["constraint", "penalty"])
    def test_shared_label_merges_keys(self, field):
        p0, p1, s1, s2 = poly(constant=1), poly({(0,): 1.0}), poly({(0,): 2.0}, 3), poly(constant=5)
        target = compiled(**{field: {"c": {(0,): p0, (1,): p1}}})
        source = compiled(**{field: {"c": {(1,): s1, (2,): s2}}})
        records_before = dict(target.problem.constraints), dict(target.problem.penalties)
        target.add(source)
        inner = getattr(target, field)["c"]
        assert list(inner) == [(0,), (1,), (2,)]
        assert inner[(0,)] is p0 and p0 == poly(constant=1)
        assert inner[(1,)] is p1 and p1 == poly({(0,): 3.0}, 3)
        assert inner[(2,)] is s2
        assert s1 == poly({(0,): 2.0}, 3)
        assert (dict(target.problem.constraints), dict(target.problem.penalties)) == records_before

    def test_objective_added_in_place(self):
        objective = poly({(0,): 1.0}, 2)
        target = compiled(objective=objective)
        target.add(compiled(objective=poly({(0,): 1.0, (1,): 4.0}, 1)))
        assert target.objective is objective
        assert objective == poly({(0,): 2.0, (1,): 4.0}, 3)
        target.add(compiled(objective=poly()))
        assert objective == poly({(0,): 2.0, (1,): 4.0}, 3)

    def test_merging_same_source_twice_doubles_adopted(self):
        source = compiled(constraint={"b": {(0,): poly({(1,): 1.0}, 1)}},
                          penalty={"q": {(): poly(constant=2)}})
        target = compiled()
        target.add(source)
        target.add(source)
        assert source.constraint["b"][(0,)] == poly({(1,): 2.0}, 2)
        assert target.penalty["q"][()] == poly(constant=4)

    def test_merging_into_itself_doubles_everything(self):
        c = compiled(objective=poly({(0,): 1.0}, 1), constraint={"a": {(0,): poly({(0,): 1.0}, -1)}},
                     penalty={"p": {(): poly(constant=3)}})
        records = dict(c.problem.constraints), dict(c.problem.penalties)
        c.add(c)
        assert c.objective == poly({(0,): 2.0}, 2)
        assert c.constraint == {"a": {(0,): poly({(0,): 2.0}, -2)}}
        assert c.penalty == {"p": {(): poly(constant=6)}}
        assert (dict(c.problem.constraints), dict(c.problem.penalties)) == records

    def test_receiver_objects_kept(self):
        target = compiled()
        kept = [target.sense, target.var_map, target.data, target.deci_var_shape, target.problem]
        target.add(compiled(constraint={"b": {(): poly()}}))
        assert [target.sense, target.var_map, target.data, target.deci_var_shape,
                target.problem] == kept
        assert all(a is b for a, b in zip(
            [target.sense, target.var_map, target.data, target.deci_var_shape, target.problem], kept))

    def test_missing_record_is_key_error_after_adoption(self):
        inner = {(): poly()}
        source = compiled(constraint={"b": inner}, problem=record())
        target = compiled()
        with pytest.raises(KeyError):
            target.add(source)
        assert target.constraint["b"] is inner

    @pytest.mark.parametrize("missing", ["constraint", "penalty", "objective"])
    def test_source_without_field(self, missing):
        source = compiled()
        setattr(source, missing, None)
        with pytest.raises(AttributeError):
            compiled().add(source)

    def test_call_errors(self):
        c = compiled()
        with pytest.raises(TypeError):
            c.add()
        with pytest.raises(TypeError):
            c.add(c, c)
        c.add(source=compiled())
