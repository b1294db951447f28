"""Converted problem records: a kalvex problem with its trees lowered into
substitutable nodes, as the compile pipeline reads it.

This module imports no extension module: the records only name the node types
in their annotations.
"""

from __future__ import annotations

import dataclasses
import enum

__all__ = ["Problem", "Constraint", "CustomPenalty", "ProblemSense"]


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


# ---------------------------------------------------------------------------
# convert_problem_to_substutitable(problem) belongs here: it lowers a
# kvx.Problem into the records above and is written together with the lowering
# (kalvex_transpiler.core.substitute.substitutable_lowering).
# ---------------------------------------------------------------------------
