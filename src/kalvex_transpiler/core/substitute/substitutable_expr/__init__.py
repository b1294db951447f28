"""Node namespace: every substitutable node class and kind enumeration."""

from .expression import ExprType, Number, SubstitutableCondition, SubstitutableExpr, TrueCondition
from .variable import (
    ArrayLength,
    DecisionVariable,
    DecisionVarKind,
    Element,
    Placeholder,
    Subscript,
    Variable,
)
from .variadic_operator import MultipleOpeKind, MultipleOperator
from .monadic_operator import MonadicOpeKind, MonadicOperator
from .dyadic_operator import DyadicOpeKind, DyadicOperator
from .fold_operator import FoldOpeKind, FoldOperator
from .conditions import (
    CompareCondition,
    ConditionOperator,
    ConditionOperatorKind,
    ConstraintCondition,
    ConstraintKind,
    OtherConstraintCondition,
    OtherConstraintKind,
)

__all__ = [
    "SubstitutableExpr", "SubstitutableCondition", "Number", "TrueCondition", "ExprType",
    "Variable", "Element", "DecisionVarKind", "DecisionVariable", "Placeholder", "Subscript",
    "ArrayLength", "MultipleOpeKind", "MultipleOperator", "MonadicOpeKind", "MonadicOperator",
    "DyadicOpeKind", "DyadicOperator", "FoldOpeKind", "FoldOperator", "CompareCondition",
    "ConstraintKind", "OtherConstraintKind", "ConstraintCondition", "OtherConstraintCondition",
    "ConditionOperatorKind", "ConditionOperator",
]
