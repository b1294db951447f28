"""Converted problem records: a kalvex problem with its trees lowered into
substitutable nodes, as the compile pipeline reads it.

This module imports no extension module: the records only name the node types
in their annotations.
"""

from __future__ import annotations

import dataclasses
import enum

__all__ = ["Problem", "Constraint", "CustomPenalty", "ProblemSense", "convert_problem_to_substutitable"]


class ProblemSense(enum.Enum):
    MINIMIZE = 1
    MAXIMIZE = 2


@dataclasses.dataclass
class Constraint:
    """`forall`: list of (Element, SubstitutableCondition) pairs, outermost first;
    `condition`: a ConstraintCondition (left, right, kind)."""

    name: str
    forall: list
    condition: ConstraintCondition


@dataclasses.dataclass
class CustomPenalty:
    """`forall` as for `Constraint`; `expression`: a SubstitutableExpr."""

    name: str
    forall: list
    expression: SubstitutableExpr


@dataclasses.dataclass
class Problem:
    """`constraints` and `penalties` map each label to its record, in insertion order."""

    name: str
    sense: ProblemSense
    objective: SubstitutableExpr
    constraints: dict[str, Constraint]
    penalties: dict[str, CustomPenalty]


def _convert_forall(forall, el_map):
    """Lower (kvx Element, condition or None) pairs, outermost first, into
    (Element node, condition node) pairs. Each element is lowered before its
    condition, and the Element node is the one the lowering put in the map, so
    that the element names inside the trees match the forall names."""
    from ..substitute.substitutable_lowering import (
        convert_to_subs_condition,
        convert_to_substitutable,
    )

    pairs = []
    for element, condition in forall:
        _, el_map = convert_to_substitutable(element, el_map)
        node = el_map[element.name]
        cond, el_map = convert_to_subs_condition(condition, el_map)
        pairs.append((node, cond))
    return pairs, el_map


def convert_problem_to_substutitable(problem):
    """Lower a kvx.Problem into the converted records: the objective as a
    substitutable tree (Number(0) when empty), each constraint's forall and
    comparison, each custom penalty's forall and expression."""
    import kalvex as kvx

    from ..substitute.substitutable_expr import Number
    from ..substitute.substitutable_lowering import (
        convert_to_subs_condition,
        convert_to_substitutable,
    )

    if problem.objective is None:
        objective = Number(0)
    else:
        objective, _ = convert_to_substitutable(problem.objective, {})
    sense = ProblemSense.MAXIMIZE if problem.sense == kvx.ProblemSense.MAXIMIZE \
        else ProblemSense.MINIMIZE

    constraints = {}
    for label, constraint in problem.constraints.items():
        forall, el_map = _convert_forall(constraint.forall, {})
        condition, _ = convert_to_subs_condition(constraint.expression, el_map)
        constraints[label] = Constraint(name=constraint.name, forall=forall, condition=condition)

    penalties = {}
    for label, penalty in problem.custom_penalty_terms.items():
        forall, el_map = _convert_forall(penalty.forall, {})
        expression, _ = convert_to_substitutable(penalty.expression, el_map)
        penalties[label] = CustomPenalty(name=penalty.name, forall=forall, expression=expression)

    return Problem(name=problem.name, sense=sense, objective=objective,
                   constraints=constraints, penalties=penalties)
