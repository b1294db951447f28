"""The outside converter: kvx.Problem -> converted problem records."""

import kalvex as kvx
import pytest

from kalvex_transpiler.core.compile import convert_to_substitutable as conv
from kalvex_transpiler.core.substitute import substitutable_expr as se


def build():
    n = kvx.Placeholder("n")
    w = kvx.Placeholder("w", ndim=1)
    x = kvx.BinaryVar("x", shape=(n, n))
    i = kvx.Element("i", belong_to=n)
    j = kvx.Element("j", belong_to=(0, n))
    problem = kvx.Problem("p", sense=kvx.ProblemSense.MAXIMIZE)
    problem += kvx.Constraint("row", kvx.Sum(j, x[i, j]) >= 1, forall=[i, (j, j != i)])
    problem += kvx.CustomPenaltyTerm("pen", w[i] * x[i, i], forall=i)
    return problem


def test_records_and_forall_pairs():
    out = conv.convert_problem_to_substutitable(build())
    assert isinstance(out, conv.Problem)
    assert (out.name, out.sense) == ("p", conv.ProblemSense.MAXIMIZE)
    # no objective was added
    assert isinstance(out.objective, se.Number) and out.objective.value == 0.0

    row = out.constraints["row"]
    assert isinstance(row, conv.Constraint) and row.name == "row"
    assert type(row.forall) is list
    (ei, ci), (ej, cj) = row.forall
    assert (ei.name, ej.name) == ("i", "j")
    assert isinstance(ci, se.TrueCondition)
    assert isinstance(cj, se.OtherConstraintCondition)
    assert cj.kind == se.OtherConstraintKind.NOTEQUAL
    # >= swaps the sides into <=
    assert row.condition.kind == se.ConstraintKind.LESSTHANEQUAL
    assert isinstance(row.condition.left, se.Number)

    pen = out.penalties["pen"]
    assert isinstance(pen, conv.CustomPenalty) and pen.name == "pen"
    assert [e.name for e, _ in pen.forall] == ["i"]
    assert isinstance(pen.expression, se.MultipleOperator)


def test_minimize_and_objective():
    x = kvx.BinaryVar("x")
    problem = kvx.Problem("q")
    problem += 2 * x
    out = conv.convert_problem_to_substutitable(problem)
    assert out.sense == conv.ProblemSense.MINIMIZE
    assert str(out.objective) == "(2.0*x)"
    assert out.constraints == {} and out.penalties == {}


def test_lowering_errors_pass_unchanged():
    problem = kvx.Problem("bad")
    problem += kvx.Placeholder("p", ndim=1)  # an array where a scalar is needed is fine to lower
    problem.objective = object()
    with pytest.raises(Exception, match="Cannot convert"):
        conv.convert_problem_to_substutitable(problem)
