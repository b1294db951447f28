"""The dimod bridge's model built term by term through dimod's own operators,
the slow recipe the native builder must match, and a bit-exact picture of
dimod models for comparing the two."""

import math
import types

import dimod

from kalvex_transpiler.core import CompiledInstance, IntegerBound, VariableMap
from kalvex_transpiler.core.compile.convert_to_substitutable import ProblemSense
from kalvex_transpiler.core.substitute import SubstitutedExpression
from kalvex_transpiler.core.substitute.substitutable_expr import ConstraintKind


def recipe_conversion(expr, var_models):
    result = dimod.QuadraticModel()
    for key, coefficient in expr.coeff.items():
        term = dimod.QuadraticModel(offset=1)
        for index in key:
            term *= var_models[index]
        result += term * coefficient
    result += expr.constant
    return result


def recipe_var_models(compiled):
    models = {}
    bounds = compiled.var_map.integer_bound
    for name, entries in compiled.var_map.var_map.items():
        for subscripts, index in entries.items():
            if name in bounds:
                bound = bounds[name][subscripts]
                models[index] = dimod.Integer((name, subscripts), lower_bound=bound.lower,
                                              upper_bound=bound.upper)
            else:
                models[index] = dimod.Binary((name, subscripts))
    return models


def recipe_transpile(compiled):
    """(constrained model, objective model, custom-penalty models)."""
    models = recipe_var_models(compiled)
    cqm = dimod.ConstrainedQuadraticModel()
    for label, instances in compiled.constraint.items():
        for key, poly in instances.items():
            model = recipe_conversion(poly, models)
            kind = compiled.problem.constraints[label].condition.kind
            comparison = model == 0 if kind == ConstraintKind.EQUAL else model <= 0
            cqm.add_constraint(comparison, label=label + "_" + str(key))
    penalties = {}
    for label, instances in compiled.penalty.items():
        total = dimod.QuadraticModel(offset=0.0)
        for poly in instances.values():
            total += recipe_conversion(poly, models)
        penalties[label] = total
    objective = recipe_conversion(compiled.objective, models)
    if compiled.problem.sense != ProblemSense.MINIMIZE:
        objective *= -1
    return cqm, objective, penalties


def bits(x):
    x = float(x)
    return "nan" if math.isnan(x) else x.hex()


def model_picture(model):
    """Everything dimod holds of a (constraint or objective) model, with
    biases as exact bit patterns: variables in order with vartypes and bounds,
    linear biases, quadratic biases keyed by variable positions, offset."""
    variables = list(model.variables)
    position = {v: i for i, v in enumerate(variables)}
    described = []
    for v in variables:
        vartype = model.vartype(v)
        entry = (v, vartype.name, bits(model.get_linear(v)))
        if vartype == dimod.INTEGER:
            entry += (bits(model.lower_bound(v)), bits(model.upper_bound(v)))
        described.append(entry)
    quadratic = sorted((min(position[u], position[v]), max(position[u], position[v]), bits(b))
                       for u, v, b in model.iter_quadratic())
    return described, quadratic, bits(model.offset)


def cqm_picture(cqm):
    variables = []
    for v in cqm.variables:
        vartype = cqm.vartype(v)
        entry = (v, vartype.name)
        if vartype == dimod.INTEGER:
            entry += (bits(cqm.lower_bound(v)), bits(cqm.upper_bound(v)))
        variables.append(entry)
    constraints = [(label, c.sense.value, bits(c.rhs), model_picture(c.lhs))
                   for label, c in cqm.constraints.items()]
    return variables, constraints, model_picture(cqm.objective)


class FakeProblem(types.SimpleNamespace):
    """The converted problem record as the bridge reads it."""


def compiled_instance(var_map, integer_bound, objective, constraints=(), penalties=(),
                      sense=ProblemSense.MINIMIZE):
    """A CompiledInstance over a VariableMap built from `var_map` (label ->
    {subscripts: index}) and `integer_bound` (label -> {subscripts: (lower, upper)});
    `constraints`: (label, kind, {key: poly}); `penalties`: (label, {key: poly})."""
    bounds = {name: {s: IntegerBound(lo, up) for s, (lo, up) in entries.items()}
              for name, entries in integer_bound.items()}
    var_num = 1 + max([i for entries in var_map.values() for i in entries.values()], default=-1)
    vm = VariableMap(var_map, var_num, bounds)
    records = {label: types.SimpleNamespace(condition=types.SimpleNamespace(kind=kind))
               for label, kind, _ in constraints}
    problem = FakeProblem(name="p", sense=sense, objective=None, constraints=records,
                          penalties={label: None for label, _ in penalties})
    shapes = {name: (None,) * len(next(iter(entries), ())) for name, entries in var_map.items()}
    return CompiledInstance(sense, objective, {label: inst for label, _, inst in constraints},
                            {label: inst for label, inst in penalties}, vm, None, problem, shapes)


def poly(coeff, constant=0):
    return SubstitutedExpression(coeff, constant, 2)
