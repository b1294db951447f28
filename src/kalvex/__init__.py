"""kalvex: a small modeling library for optimisation problems.

    import kalvex as kvx

    d = kvx.Placeholder("d", ndim=2)
    n = d.len_at(0)
    x = kvx.BinaryVar("x", shape=(n, n))
    i = kvx.Element("i", belong_to=n)
    problem = kvx.Problem("example")
    problem += kvx.Sum(i, d[i, i] * x[i, i])
    problem += kvx.Constraint("one", kvx.Sum(i, x[i, 0]) == 1)
"""

from .functions import Prod, Sum, abs, ceil, floor, ln, log2, log10, max, min
from .nodes import (
    AbsOp, AddOp, AndOp, ArrayLength, BinaryVar, CeilOp, Element, EqualOp, FloorOp,
    GreaterThanEqualOp, GreaterThanOp, IntegerVar, LessThanEqualOp, LessThanOp, LnOp,
    Log2Op, Log10Op, MaxOp, MinOp, ModOp, MulOp, NotEqualOp, NumberLit, OrOp,
    Placeholder, PowOp, ProdOp, Range, Subscript, SumOp, XorOp,
)
from .problem import Constraint, CustomPenaltyTerm, Problem, ProblemSense
from .records import Evaluation, MeasuringTime, Record, SampleSet

__all__ = [
    "NumberLit", "Placeholder", "ArrayLength", "BinaryVar", "IntegerVar", "Subscript",
    "Element", "Range", "AddOp", "MulOp", "MaxOp", "MinOp", "LnOp", "Log2Op", "Log10Op",
    "CeilOp", "FloorOp", "AbsOp", "ModOp", "PowOp", "SumOp", "ProdOp", "EqualOp",
    "NotEqualOp", "LessThanOp", "LessThanEqualOp", "GreaterThanOp", "GreaterThanEqualOp",
    "AndOp", "OrOp", "XorOp",
    "Sum", "Prod", "max", "min", "abs", "ln", "log2", "log10", "ceil", "floor",
    "Constraint", "CustomPenaltyTerm", "Problem", "ProblemSense",
    "Record", "Evaluation", "SampleSet", "MeasuringTime",
]
