"""Compiled instances built by hand for the mip bridge tests, and real solved
mip models with chosen values."""

import mip

from kalvex_transpiler.core import IntegerBound, InstanceValues, VariableMap
from kalvex_transpiler.core.compile import CompiledInstance
from kalvex_transpiler.core.compile.convert_to_substitutable import (
    Constraint,
    CustomPenalty,
    Problem,
    ProblemSense,
)
from kalvex_transpiler.core.substitute import SubstitutedExpression
from kalvex_transpiler.core.substitute import substitutable_expr as se

EQ = se.ConstraintKind.EQUAL
LE = se.ConstraintKind.LESSTHANEQUAL


def poly(coeff=None, constant=0):
    return SubstitutedExpression(dict(coeff or {}), constant, 1)


def compiled(var_map=None, integer_bound=None, objective=None, constraints=None,
             sense=ProblemSense.MINIMIZE, name="p", penalties=None, shapes=None):
    """A CompiledInstance from plain maps.

    var_map: label -> subscript tuple -> index; integer_bound: label ->
    subscript tuple -> (lower, upper); objective: a polynomial; constraints:
    label -> (kind, forall key -> polynomial); penalties: label -> forall key
    -> polynomial; shapes: label -> shape (default: one open axis per
    subscript)."""
    var_map = {k: dict(v) for k, v in (var_map or {}).items()}
    bounds = {label: {s: IntegerBound(lo, up) for s, (lo, up) in entries.items()}
              for label, entries in (integer_bound or {}).items()}
    num = 1 + max((i for e in var_map.values() for i in e.values()), default=-1)
    vm = VariableMap(var_map, num, bounds)
    constraints = constraints or {}
    records = {label: Constraint(name=label, forall=[],
                                 condition=se.ConstraintCondition(se.Number(0), se.Number(0), kind))
               for label, (kind, _) in constraints.items()}
    penalties = penalties or {}
    pen_records = {label: CustomPenalty(name=label, forall=[], expression=se.Number(0))
                   for label in penalties}
    if shapes is None:
        shapes = {}
        for label, entries in var_map.items():
            first = next(iter(entries), ())
            shapes[label] = tuple(None for _ in first)
    problem = Problem(name=name, sense=sense, objective=se.Number(0),
                      constraints=records, penalties=pen_records)
    return CompiledInstance(
        sense=sense,
        objective=objective if objective is not None else poly(),
        constraint={label: dict(inst) for label, (_, inst) in constraints.items()},
        penalty={label: dict(inst) for label, inst in penalties.items()},
        var_map=vm,
        data=InstanceValues({}, {}, []),
        problem=problem,
        deci_var_shape=shapes,
    )


def solved_model(columns):
    """A real mip model, solved by CBC, whose variables are named as `columns`
    (name -> a list of at most one value) and fixed to those values; with empty
    lists the model is infeasible and holds no solution."""
    model = mip.Model(sense=mip.MINIMIZE, solver_name="CBC")
    model.verbose = 0
    solutions = {len(values) for values in columns.values()}
    assert solutions <= {0, 1}, "a solved model here holds at most one solution"
    for name, values in columns.items():
        value = values[0] if values else 0.0
        model.add_var(name, lb=value, ub=value, var_type=mip.CONTINUOUS)
    if not columns or solutions == {0}:
        model.add_var("infeasible_", lb=1.0, ub=0.0)
    model.optimize()
    return model
