"""Builders for hand-made substitutable trees and converted problem records
(imported by the tests of this folder)."""

from kalvex_transpiler.core.compile.convert_to_substitutable import (
    Constraint, CustomPenalty, Problem, ProblemSense,
)
from kalvex_transpiler.core.instance_values import InstanceValues
from kalvex_transpiler.core.substitute.substitutable_expr import (
    conditions, expression, monadic_operator, variable, variadic_operator,
)
from kalvex_transpiler.core.variable_map import VariableMap
from kalvex_transpiler.exceptions import SubstituteError

Number = expression.Number
TrueCondition = expression.TrueCondition
Element = variable.Element
Placeholder = variable.Placeholder
Subscript = variable.Subscript
DecisionVariable = variable.DecisionVariable
MultipleOperator = variadic_operator.MultipleOperator
MultipleOpeKind = variadic_operator.MultipleOpeKind
ConstraintCondition = conditions.ConstraintCondition
ConstraintKind = conditions.ConstraintKind
OtherConstraintCondition = conditions.OtherConstraintCondition
OtherConstraintKind = conditions.OtherConstraintKind


def num(v):
    return v if isinstance(v, expression.SubstitutableExpr) else Number(v)


def el(name, start, end):
    return Element(name, num(start), num(end))


def binvar(name, *shape):
    return DecisionVariable.create_binaryvar(name, tuple(None if s is None else num(s) for s in shape))


def intvar(name, *shape, lower=-10, upper=10):
    return DecisionVariable.create_intvar(name, tuple(None if s is None else num(s) for s in shape),
                                          num(lower), num(upper))


def ph(name, ndim=0):
    return Placeholder(name, ndim)


def sub(var, *idx):
    return Subscript(var, [num(i) for i in idx])


def add(*ops):
    return MultipleOperator([num(o) for o in ops], MultipleOpeKind.ADD)


def mul(*ops):
    return MultipleOperator([num(o) for o in ops], MultipleOpeKind.MUL)


def eq(left, right):
    return ConstraintCondition(num(left), num(right), ConstraintKind.EQUAL)


def le(left, right):
    return ConstraintCondition(num(left), num(right), ConstraintKind.LESSTHANEQUAL)


def ne(left, right):
    return OtherConstraintCondition(num(left), num(right), OtherConstraintKind.NOTEQUAL)


def ln(operand):
    return monadic_operator.MonadicOperator(num(operand), monadic_operator.MonadicOpeKind.LN)


def forall(*elements):
    """(Element, condition) pairs; an Element alone gets a TrueCondition."""
    return [e if isinstance(e, tuple) else (e, TrueCondition()) for e in elements]


class Boom(expression.SubstitutableExpr):
    """Fails with SubstituteError("boom") (only while element `i` holds `when`, if
    given); otherwise substitutes to 0."""

    def __init__(self, when=None, element="i"):
        self.when = when
        self.element = element

    def _substitute(self, var_map, instance_values):
        if self.when is None or instance_values.indices.get(self.element) == self.when:
            raise SubstituteError("boom")
        return Number(0).substitute(var_map, instance_values)

    def extract(self, check):
        return [self] if check(self) else []

    def __str__(self):
        return "Boom"


def constraint(name, condition, *fa):
    return Constraint(name, forall(*fa), condition)


def penalty(name, expression_, *fa):
    return CustomPenalty(name, forall(*fa), num(expression_))


def problem(objective=0, constraints=(), penalties=(), sense=ProblemSense.MINIMIZE):
    return Problem(
        name="prob", sense=sense, objective=num(objective),
        constraints={c.name: c for c in constraints},
        penalties={p.name: p for p in penalties},
    )


def data(instance=None, fixed=None, names=None):
    instance = {} if instance is None else instance
    return InstanceValues(instance, {} if fixed is None else fixed,
                          list(instance) if names is None else names, indices={})


def varmap():
    return VariableMap({}, 0, {})
