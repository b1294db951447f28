"""Problems, constraints and custom penalty terms."""

import enum

from .functions import index_pairs
from .nodes import (
    BinaryVar, EqualOp, GreaterThanEqualOp, IntegerVar, LessThanEqualOp, _Cond, _add, _as_expr,
    _Node, _as_name, _bindings, _describe, _refuse_rebinding, _walk,
)

__all__ = ["ProblemSense", "Constraint", "CustomPenaltyTerm", "Problem"]

ProblemSense = enum.Enum("ProblemSense", [("MINIMIZE", 1), ("MAXIMIZE", 2)], module=__name__)

_CONSTRAINT_TYPES = (EqualOp, LessThanEqualOp, GreaterThanEqualOp)


class _Record:
    """Text form shared by constraints and custom penalty terms:
    "name: expression" followed by the forall list, if any."""

    def _check_bindings(self, what):
        inner = _bindings(self.expression)
        for _, condition in self.forall:
            inner += _bindings(condition)
        _refuse_rebinding([element for element, _ in self.forall], inner, "the forall of " + what)

    def _trees(self):
        """The expression, then every forall element and condition."""
        yield self.expression
        for element, condition in self.forall:
            yield element
            if condition is not None:
                yield condition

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
        self._check_bindings("Constraint %r" % name)


class CustomPenaltyTerm(_Record):
    """A named expression added to the penalty, one instance per value of `forall`
    (given as for `Constraint`)."""

    def __init__(self, name, expression, forall=None):
        self.name = _as_name(name, "name of CustomPenaltyTerm")
        self.expression = _as_expr(expression, "expression of CustomPenaltyTerm %r" % name)
        self.forall = [] if forall is None else index_pairs(
            forall, "forall of CustomPenaltyTerm %r" % name, allow_empty=True)
        self._check_bindings("CustomPenaltyTerm %r" % name)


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
        # name -> the first decision variable of that name added to the problem
        self._variables = {}

    def __iadd__(self, other):
        if isinstance(other, Constraint):
            if other.name in self.constraints:
                raise ValueError("problem %r already has a constraint named %r" % (self.name, other.name))
            self._register_variables(other._trees())
            self.constraints[other.name] = other
        elif isinstance(other, CustomPenaltyTerm):
            if other.name in self.custom_penalty_terms:
                raise ValueError("problem %r already has a custom penalty term named %r"
                                 % (self.name, other.name))
            self._register_variables(other._trees())
            self.custom_penalty_terms[other.name] = other
        elif isinstance(other, _Cond):
            raise TypeError("a condition cannot be added to the objective; "
                            "add it as kvx.Constraint(name, %s)" % other)
        else:
            term = _as_expr(other, "objective term of Problem %r" % self.name)
            self._register_variables([term])
            self.objective = term if self.objective is None else _add(self.objective, term)
        return self

    def _register_variables(self, trees):
        """Records the decision variables of `trees` by name. A name stands for one
        variable in the compiled model, so a second variable of that name must be
        the same kind with the same shape and bounds. Nothing is recorded when
        one differs."""
        found = dict(self._variables)
        for tree in trees:
            for node in _walk(tree):
                if not isinstance(node, (BinaryVar, IntegerVar)):
                    continue
                known = found.setdefault(node.name, node)
                if known is not node and not _same_variable(known, node):
                    raise ValueError(
                        "problem %r already has a different decision variable named %r: %s, "
                        "while this one is %s; give different variables different names"
                        % (self.name, node.name, _declaration(known), _declaration(node)))
        self._variables = found

    def __str__(self):
        lines = ["Problem %r (%s)" % (self.name, self.sense.name)]
        lines.append("  objective: %s" % ("0" if self.objective is None else self.objective))
        for constraint in self.constraints.values():
            lines.append("  constraint %s" % constraint)
        for term in self.custom_penalty_terms.values():
            lines.append("  penalty %s" % term)
        return "\n".join(lines)


def _declaration(variable):
    """How a decision variable was declared, e.g. "IntegerVar with shape (n,) and bounds 0..5"."""
    text = "%s with shape %s" % (type(variable).__name__, tuple(variable.shape))
    if isinstance(variable, IntegerVar):
        text += " and bounds %s..%s" % (variable.lower_bound, variable.upper_bound)
    return text


def _same_variable(a, b):
    return (type(a) is type(b) and _same_tree(a.shape, b.shape)
            and _same_tree(getattr(a, "lower_bound", None), getattr(b, "lower_bound", None))
            and _same_tree(getattr(a, "upper_bound", None), getattr(b, "upper_bound", None)))


def _same_tree(a, b):
    """Structural equality of node trees (`==` on nodes builds a comparison)."""
    if a is b:
        return True
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_same_tree(x, y) for x, y in zip(a, b))
    if isinstance(a, _Node) or isinstance(b, _Node):
        if type(a) is not type(b) or vars(a).keys() != vars(b).keys():
            return False
        return all(_same_tree(vars(a)[k], vars(b)[k]) for k in vars(a))
    try:
        return bool(a == b)
    except Exception:
        return False
