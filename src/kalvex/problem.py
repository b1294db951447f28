"""Problems, constraints and custom penalty terms."""

import enum

from .functions import index_pairs
from .nodes import (
    EqualOp, GreaterThanEqualOp, LessThanEqualOp, _Cond, _add, _as_expr, _as_name, _describe,
)

__all__ = ["ProblemSense", "Constraint", "CustomPenaltyTerm", "Problem"]

ProblemSense = enum.Enum("ProblemSense", [("MINIMIZE", 1), ("MAXIMIZE", 2)], module=__name__)

_CONSTRAINT_TYPES = (EqualOp, LessThanEqualOp, GreaterThanEqualOp)


class _Record:
    """Text form shared by constraints and custom penalty terms:
    "name: expression" followed by the forall list, if any."""

    def __str__(self):
        text = "%s: %s" % (self.name, self.expression)
        if not self.forall:
            return text
        parts = [str(element) if condition is None else "%s: %s" % (element, condition)
                 for element, condition in self.forall]
        return text + " forall " + ", ".join(parts)

    __repr__ = __str__


class Constraint(_Record):
    """A named constraint `expression` (==, <= or >=), one instance per value of
    `forall` (an Element, a pair (Element, condition) or a list of those,
    outermost first).  `forall` is kept as a list of (Element, condition or None)."""

    def __init__(self, name, expression, forall=None):
        self.name = _as_name(name, "name of Constraint")
        if not isinstance(expression, _CONSTRAINT_TYPES):
            raise TypeError(
                "expression of Constraint %r must be a comparison with ==, <= or >=, got %s"
                % (name, _describe(expression)))
        self.expression = expression
        self.forall = [] if forall is None else index_pairs(
            forall, "forall of Constraint %r" % name, allow_empty=True)


class CustomPenaltyTerm(_Record):
    """A named expression added to the penalty, one instance per value of `forall`
    (given as for `Constraint`)."""

    def __init__(self, name, expression, forall=None):
        self.name = _as_name(name, "name of CustomPenaltyTerm")
        self.expression = _as_expr(expression, "expression of CustomPenaltyTerm %r" % name)
        self.forall = [] if forall is None else index_pairs(
            forall, "forall of CustomPenaltyTerm %r" % name, allow_empty=True)


class Problem:
    """An optimisation problem.

    `problem += expression` adds to the objective (None while nothing was added);
    `problem += Constraint(...)` and `problem += CustomPenaltyTerm(...)` add under
    their names, which must not be taken yet.
    """

    def __init__(self, name, sense=ProblemSense.MINIMIZE):
        self.name = _as_name(name, "name of Problem")
        if not isinstance(sense, ProblemSense):
            raise TypeError("sense of Problem must be a ProblemSense member, got %s" % _describe(sense))
        self.sense = sense
        self.objective = None
        self.constraints = {}
        self.custom_penalty_terms = {}

    def __iadd__(self, other):
        if isinstance(other, Constraint):
            if other.name in self.constraints:
                raise ValueError("problem %r already has a constraint named %r" % (self.name, other.name))
            self.constraints[other.name] = other
        elif isinstance(other, CustomPenaltyTerm):
            if other.name in self.custom_penalty_terms:
                raise ValueError("problem %r already has a custom penalty term named %r"
                                 % (self.name, other.name))
            self.custom_penalty_terms[other.name] = other
        elif isinstance(other, _Cond):
            raise TypeError("a condition cannot be added to the objective; "
                            "add it as kvx.Constraint(name, %s)" % other)
        else:
            term = _as_expr(other, "objective term of Problem %r" % self.name)
            self.objective = term if self.objective is None else _add(self.objective, term)
        return self

    def __str__(self):
        lines = ["Problem %r (%s)" % (self.name, self.sense.name)]
        lines.append("  objective: %s" % ("0" if self.objective is None else self.objective))
        for constraint in self.constraints.values():
            lines.append("  constraint %s" % constraint)
        for term in self.custom_penalty_terms.values():
            lines.append("  penalty %s" % term)
        return "\n".join(lines)
